#ifndef EVIZAD_RESTORERUN_H
#define EVIZAD_RESTORERUN_H

#include "extract/extraction.h"
#include "extract/extractfailure.h"

#include <QByteArray>
#include <QString>

class OutputTarget;
class QIODevice;
class RestoreArchive;
struct ArchiveSettings;

// How a run of the extraction ended, as the restore reads it.
struct RestoreOutcome
{
    // None when every entry was written, checked or compared.
    ExtractFailure failure;
    // A stream ended without its end marker: that is why it failed.
    bool cut = false;
    // With `cut`: where the stream stops, as one line.
    QString whereItEnds;
    // The first encrypted content the run decoded is what failed: nothing
    // encrypted decrypted with the password.
    bool wrongPassword = false;
    // A stop signal ended it, or came during it.
    bool interrupted = false;

    bool failed() const { return failure.failed(); }
};

// Runs the extraction of `archive`, read from `device` as `settings` say,
// into `target`, and reads its end: for a stream, whether it was cut (read
// to its end now, unless the run was stopped); whether the password is wrong.
RestoreOutcome runRestore(RestoreArchive &archive, QIODevice &device, const ArchiveSettings &settings,
                          const QByteArray &password, const Extraction::Options &options, OutputTarget &target);

#endif
