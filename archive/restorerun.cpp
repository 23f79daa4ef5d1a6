#include "archive/restorerun.h"

#include "archive/restorearchive.h"
#include "format/archivesettings.h"

RestoreOutcome runRestore(RestoreArchive &archive, QIODevice &device, const ArchiveSettings &settings,
                          const QByteArray &password, const Extraction::Options &options, OutputTarget &target)
{
    RestoreOutcome outcome;
    outcome.failure = Extraction(device, settings, password, options).run(target);
    const auto stopped = [&options] { return options.stop && options.stop->load(); };
    outcome.interrupted = stopped() || outcome.failure.kind == ExtractFailure::Kind::Interrupted;
    if (!outcome.failed())
        return outcome;
    // A file's end marker was checked before anything was written; a
    // stream's is met only now, and a cut one fails as the file would.
    outcome.cut = !outcome.interrupted && archive.isStream() && archive.streamWasCut();
    if (outcome.cut)
        outcome.whereItEnds = archive.whereItEnds();
    outcome.wrongPassword = archive.showsWrongPassword(outcome.failure, settings.encrypted);
    return outcome;
}
