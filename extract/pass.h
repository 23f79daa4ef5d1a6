#ifndef EVIZAD_PASS_H
#define EVIZAD_PASS_H

// The reading side of one pass: one walk over the entries, whatever their
// size; what salvage does on damage lives in salvagepass.cpp. Internal to
// extract/.

#include "extract/extraction.h"
#include "extract/jobs.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "pipeline/pipeline.h"

#include <QByteArray>

#include <memory>

class QIODevice;

namespace ExtractPass {

// What the reader takes at once: no more than one job may be given.
constexpr qint64 ReadBlockSize = Extraction::MaxJobInput;

// The reading side of one pass.
class Pass
{
public:
    Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
         const Extraction::Options &options, OutputTarget &target, SalvageReport *report);
    ExtractFailure run();

private:
    // Jobs gather in a batch, handed over when it is full or a failure
    // must be told. False once the pipeline has stopped.
    bool submit(std::unique_ptr<Pipeline::Job> job, qint64 storedBytes = 0, qint64 expectedOutput = 0);
    bool flush();
    // Memory ran out even to hand the batch over: its jobs never run.
    void dropBatch();
    // The batch being filled; a full one is handed over first.
    JobBatch &batch();

    // A failure met while reading: it counts only if nothing before it failed.
    void stop(ExtractFailure failure);

    void stopOnReader(const EntryHeader &header, bool hasEntry);

    // The reader failed inside an entry's content: the entry is left empty.
    void stopInEntry(std::unique_ptr<EntryPlan> plan);
    void stopInEntry(const std::shared_ptr<EntryStream> &entry);

    ExtractFailure readerFailure(const EntryHeader &header, bool hasEntry);
    bool stopRequested();
    void progress();

    // Every entry to the end marker; in salvage past damage.
    void walk();
    bool sendEntry(EntryHeader header, qint64 offset, EntryRecord record);
    bool sendContent(const std::shared_ptr<EntryStream> &entry);
    bool sendPlain(const std::shared_ptr<EntryStream> &entry);
    bool sendPayloads(const std::shared_ptr<EntryStream> &entry);
    bool sendPayload(const std::shared_ptr<EntryStream> &entry, qint64 size, const PayloadPlace &place);
    // Passes over entries the caller did not choose.
    bool skipEntry(const EntryHeader &header);

    // Salvage, what to do on damage (salvagepass.cpp). After a header that
    // does not read: SkipToFound when reading goes on at a header after it,
    // ReadUpToFound when the entry it began is read with the bytes up to
    // that header (or to the end of an archive cut short), `record` set;
    // Stop at the end. ReadAsDeclared: nothing to mend, the entry is read
    // as its header has it.
    enum class Resync { Stop, SkipToFound, ReadUpToFound, ReadAsDeclared };
    Resync resynchronise(EntryHeader &header, EntryRecord &record);
    // A header whose size runs past the end of the archive.
    Resync salvageOversized(EntryHeader &header, qint64 offset, EntryRecord &record);
    Resync keepUpTo(EntryHeader &header, qint64 offset, qint64 found, const QString &why, EntryRecord &record,
                    bool reachesBack = true);
    // A size that fits the archive with neither a header, the end marker nor
    // the archive's end after it: a header inside its content is where it
    // ends (ReadUpToFound, `record` set), as when a cut archive has another
    // joined to it; ReadAsDeclared when nothing says otherwise, Stop when
    // the pass must stop.
    Resync salvageUnproven(EntryHeader &header, qint64 offset, EntryRecord &record);
    // An entry left out, in order with the rest.
    bool passOver(const EntryHeader &header, EntryRecord record);
    // A chunk length that cannot be right: the entry's bytes up to the
    // next chunk boundary, or all of them, are lost; false when the pass must stop.
    bool salvageFraming(const std::shared_ptr<EntryStream> &entry, PayloadFramer &framer, bool cut);
    // The first offset from `from` on in `data` where a chunk starts that
    // decodes as `format` (as far as `size` shows it), or -1. `last`: the
    // entry's stored bytes end with `data`.
    qint64 nextChunkStart(const char *data, qint64 size, qint64 from, qint64 storedLeft, bool last,
                          const ContentFormat &format) const;
    // Payload bytes a candidate chunk start must show to be judged, and the
    // pieces they are decoded in, so that most fail after the first.
    static constexpr qint64 CandidateShown = 256 * 1024;
    static constexpr qint64 CandidatePiece = 16 * 1024;

    // Without settings, the first settings entry met is read on the way:
    // what it says holds from then on. False when the pass must stop.
    bool readSettingsEntry(const EntryHeader &header, EntryRecord &record);
    // Whether the entry's first chunk fails as the settings say and decodes
    // as compressed or encrypted chunks of another kind.
    bool readsOtherwise(const EntryHeader &header);
    void noteSettingsLost(qint64 offset, qint64 length);

    // How an entry is stored: as the settings say, or, without them, as its
    // bytes say. False when nothing of it can be recovered.
    bool chooseFormat(const EntryHeader &header, EntryRecord &record, ContentFormat &format);
    // Whether the first payload of `head` decodes as `format` would have it.
    bool firstPayloadDecodes(const char *head, qint64 headSize, const ContentFormat &format) const;

    // A stretch of damage, and the entry it took, in order with the rest.
    void note(qint64 offset, qint64 length, const QString &message, EntryRecord *record = nullptr,
              bool reachesBack = false);
    void finishReport();
    static ExtractFailure noPassword();

    ArchiveSettings m_settings;
    bool m_settingsRead = false;
    bool m_settingsNoted = false;
    // Where another archive may begin: the first header after damage or a
    // block of zeros, or where an entry whose size ran on was cut at a
    // header. A settings entry at the root right there governs what follows.
    qint64 m_partStart = -1;
    const QByteArray &m_password;
    const Extraction::Options &m_options;
    PassContext m_context;
    Pipeline m_pipeline;
    ArchiveReader m_reader;
    std::unique_ptr<JobBatch> m_batch;
    // Counts batches handed over: an entry opened and closed in the same
    // one is written by it alone.
    quint64 m_batchSerial = 0;
};

} // namespace ExtractPass

#endif
