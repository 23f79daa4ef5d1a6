#ifndef EVIZAD_PASS_H
#define EVIZAD_PASS_H

// The reading side of one pass: one walk over the entries, whatever their
// size, and the policy it consults on damage. Internal to extract/.

#include "extract/extraction.h"
#include "extract/jobs.h"
#include "extract/positionalfile.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "pipeline/pipeline.h"

#include <QByteArray>

#include <memory>

class QIODevice;

namespace ExtractPass {

// What the reader takes at once: no more than one job may be given.
constexpr qint64 ReadBlockSize = Extraction::MaxJobInput;

class Pass;

// What the walk does where the archive or an entry is damaged: extraction
// stops there, salvage goes on past it (salvagepass.cpp). Chosen once for
// the pass; the walk consults it, never the mode.
class WalkPolicy
{
public:
    virtual ~WalkPolicy() = default;

    // Where the walk goes after a header. SkipToFound: on at a header
    // found after it; ReadUpToFound: the entry it began is read with the
    // bytes up to that header (or to the end of an archive cut short),
    // `record` set; ReadAsDeclared: as its header has it; Stop at the end.
    enum class Resync { Stop, SkipToFound, ReadUpToFound, ReadAsDeclared };
    // A header that does not read.
    virtual Resync headerFailed(EntryHeader &header, SalvageRecord &record) = 0;
    // A header that reads, whose size may still run past the end of the
    // archive or past the next header.
    virtual Resync headerRead(EntryHeader &header, qint64 offset, SalvageRecord &record) = 0;
    // The end marker.
    virtual void endFound() = 0;

    // What becomes of an entry: Read on, Next (done with, the walk goes
    // on), or Stop.
    enum class Verdict { Read, Next, Stop };
    // One the caller left out.
    virtual Verdict leftOut(const EntryHeader &header, SalvageRecord &record) = 0;
    // One whose path would leave the destination.
    virtual Verdict refused(const EntryHeader &header, qint64 offset, SalvageRecord &record) = 0;
    // How its content is stored.
    virtual Verdict formatOf(const EntryHeader &header, qint64 offset, SalvageRecord &record,
                             ContentFormat &format) = 0;
    // How its file is to be made.
    virtual void planned(EntryPlan &plan) = 0;
    // The target would not take it.
    virtual Verdict notPrepared(const EntryPlan &plan, const ExtractFailure &failure, SalvageRecord &record) = 0;
    // Its content runs past the end of the archive.
    virtual void contentCut(std::unique_ptr<EntryPlan> plan) = 0;
    // A chunk length that cannot be right; false when the pass must stop.
    virtual bool framingFailed(const std::shared_ptr<EntryInFlight> &entry, PayloadFramer &framer, bool cut) = 0;

    // After the walk and its jobs.
    virtual void finish() = 0;
};

std::unique_ptr<WalkPolicy> strictWalk(Pass &pass);
std::unique_ptr<WalkPolicy> salvageWalk(Pass &pass);

// The reading side of one pass.
class Pass
{
public:
    Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
         const Extraction::Options &options, OutputTarget &target, SalvageReport *report);
    ExtractFailure run();

private:
    friend class StrictWalk;
    friend class SalvageWalk;
    using Resync = WalkPolicy::Resync;
    using Verdict = WalkPolicy::Verdict;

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
    void stopInEntry(const std::shared_ptr<EntryInFlight> &entry);

    ExtractFailure readerFailure(const EntryHeader &header, bool hasEntry);
    bool stopRequested();
    void progress();

    // Every entry to the end marker; in salvage past damage.
    void walk();
    bool sendEntry(EntryHeader header, qint64 offset, SalvageRecord record);
    void fitReadAheadToPaths();
    bool sendContent(const std::shared_ptr<EntryInFlight> &entry);
    bool sendPlain(const std::shared_ptr<EntryInFlight> &entry);
    bool sendCopied(const std::shared_ptr<EntryInFlight> &entry);
    bool sendPayloads(const std::shared_ptr<EntryInFlight> &entry);
    bool sendPayload(const std::shared_ptr<EntryInFlight> &entry, qint64 size, const PayloadPlace &place);
    // Passes over entries the caller did not choose.
    bool skipEntry(const EntryHeader &header);
    bool goesOn(Verdict verdict) const { return verdict != Verdict::Stop; }

    static ExtractFailure noPassword();

    ArchiveSettings m_settings;
    const QByteArray &m_password;
    const Extraction::Options &m_options;
    PassContext m_context;
    Pipeline m_pipeline;
    // The reader's blocks: closed when the pipeline stops, so that the
    // reader, which may wait for one that stopped jobs hold, waits no more.
    const std::shared_ptr<BufferPool> m_blocks;
    // The archive's file as the reader reads it where workers copy from it:
    // at positions, so that passing over content costs no call.
    const std::unique_ptr<PositionalFile> m_positional;
    ArchiveReader m_reader;
    // The archive's file, where small plain entries are copied from by
    // whoever writes them; -1 when they are read here.
    int m_copyFrom = -1;
    std::unique_ptr<JobBatch> m_batch;
    // The last header's prefix, which the next one most often shares.
    QByteArray m_lastPrefix;
    // Counts batches handed over: an entry opened and closed in the same
    // one is written by it alone.
    quint64 m_batchSerial = 0;
    const std::unique_ptr<WalkPolicy> m_policy;
    // A server's file, whose read-ahead makes room for the paths' record
    // as it grows, and what it kept fetched ahead at first.
    FetchingDevice *const m_fetching;
    const qint64 m_fullReadAhead;
    quint64 m_entriesSent = 0;
};

} // namespace ExtractPass

#endif
