#include "extract/extraction.h"

#include "base/bufferpool.h"
#include "base/fetchingdevice.h"
#include "extract/pass.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <new>

namespace ExtractPass {

namespace {

// A bzip2 archive's decoders read little for the work they do: a server's
// file keeps this much fetched ahead (four connections in pieces of 256
// KiB), not 4 MiB, and the room goes to decoders.
constexpr qint64 Bzip2ReadAhead = 1024 * 1024;
// An encrypted archive's jobs each hold a chunk's plaintext besides the
// output: at -j 15 from a server's file 2 MiB leaves the room they take.
constexpr qint64 EncryptedReadAhead = 2 * 1024 * 1024;
// What a bzip2 decoder costs with its job's output.
constexpr qint64 Bzip2DecoderRoom = 2500 * 1000;

// The paths of some 200000 entries: a server's file keeps all its read-ahead
// up to there. They are looked at every so many entries.
constexpr qint64 PathsRoom = 4 * 1024 * 1024;
constexpr quint64 PathsCheckEvery = 4096;
constexpr qint64 MinReadAhead = 1024 * 1024;

const FetchingDevice *fetchingOf(QIODevice &archive)
{
    return dynamic_cast<const FetchingDevice *>(&archive);
}

// Whether the device holds memory of its own beside the reader's blocks:
// a pipe's read-ahead, a server's file's pieces and transfers.
bool holdsOwnMemory(QIODevice &archive)
{
    return ArchiveReader::blocksAheadOf(archive) > 0 || fetchingOf(archive);
}

// Bzip2 decoders left out for what the device holds: one for a pipe's
// blocks, one for each whole decoder's room a server's file's pieces and
// transfers take (8.5 MiB: 3, and -j 15 peaks at 45.4-46.1 MiB, as from
// the file).
int decodersGivenUp(QIODevice &archive)
{
    if (ArchiveReader::blocksAheadOf(archive) > 0)
        return 1;
    const FetchingDevice *const fetching = fetchingOf(archive);
    return fetching ? int(fetching->heldAtMost() / Bzip2DecoderRoom) : 0;
}

// Blocks the reader may hold at once, with the jobs that share them: a
// fixed bound on stored bytes in flight, whatever the thread count. A
// device that reads ahead into them holds a few more; for a bzip2 archive,
// whose decoders leave little room, one of the reader's goes to them where
// the device holds memory of its own.
int blocksFor(const ArchiveSettings &settings, QIODevice &archive)
{
    const int ahead = ArchiveReader::blocksAheadOf(archive);
    return (settings.compression == CompressionBzip2 && holdsOwnMemory(archive) ? 5 : 6) + ahead;
}

// A small archive needs no full-size blocks: whatever it holds fits anyway.
// A stream's size is not known.
qint64 blockSizeFor(QIODevice &archive)
{
    if (archive.isSequential())
        return ReadBlockSize;
    const qint64 left = archive.size() - archive.pos();
    return std::clamp<qint64>(left, 64 * 1024, ReadBlockSize);
}

// Salvage keeps within 64 MiB whatever -j asks: about 24 MiB for the read
// blocks, the reading side and the report, and up to 5 MiB a worker (a
// bzip2 decoder's state, a batch's output, an encrypted chunk's plaintext).
constexpr int SalvageWorkers = 8;

// From this many workers on, the reading thread bounds a run of small files
// (measured on the site tree: -j 2 slower, -j 4 and 6 a fifth to a third
// faster), so the workers take over the folders and the copying of plain
// content from it.
constexpr int ReaderBoundWorkers = 4;

// One thread does everything on the calling thread, with no workers. Each
// job of a bzip2 archive decodes with a decoder of its own: workers past
// the decoders that may live at once would only wait, each holding its
// batch's output, and the waiting took twice as long at -j 15. A device
// that reads ahead (a pipe) holds blocks of its own, some 3 MiB, where one
// decoder less, a read block less and a job less in flight keep the peak
// under 48 MiB; a server's file holds more (its transfers, its pieces),
// and gives up as many decoders as that takes the room of.
int workersFor(const Extraction::Options &options, const ArchiveSettings &settings, QIODevice &archive)
{
    int threads = options.salvage ? std::min(options.threads, SalvageWorkers) : options.threads;
    if (settings.compression == CompressionBzip2)
        threads = std::min(threads, std::max(2, ExtractPass::DecoderShelf::MaxBzip2Decoders - decodersGivenUp(archive)));
    return threads > 1 ? threads : 0;
}

// The archive's file, when small plain entries are to be copied from it by
// the workers that write them, file to file: the reading thread, which would
// copy every byte once more, then reads headers alone. With fewer workers
// they bound the run, and it reads on in whole blocks, in fewer calls. Only
// from a file as it is: a device of another kind (the window's counts what
// it reads, for its progress) reads all there is. -1 otherwise.
int fileToCopyFrom(QIODevice &archive, const ArchiveSettings &settings, const Extraction::Options &options,
                   const OutputTarget &target)
{
    const auto *file = archive.metaObject() == &QFile::staticMetaObject ? static_cast<QFile *>(&archive) : nullptr;
    if (file && !file->isSequential() && file->handle() >= 0 && !options.salvage && target.copiesFromArchive()
        && settings.compression == CompressionNone && !settings.encrypted
        && workersFor(options, settings, archive) >= ReaderBoundWorkers)
        return file->handle();
    return -1;
}

// The archive's file read at positions, where workers copy from it.
std::unique_ptr<PositionalFile> positionalFor(QIODevice &archive, int file, int workers)
{
    if (file < 0 || workers < ReaderBoundWorkers)
        return nullptr;
    auto positional = std::make_unique<PositionalFile>(file, archive.size());
    positional->seek(archive.pos());
    return positional;
}

// Jobs that copy hold no read blocks and decode nothing into memory: more
// of them in flight ride out a worker that falls behind, for the memory of
// a few job records (measured on the site tree at -j 6: a tenth faster).
// A bzip2 job done ahead of its turn holds a chunk's output: from a device
// that reads ahead, past 8 jobs, one more than the workers.
int jobsInFlight(int workers, bool copying, const ArchiveSettings &settings, QIODevice &archive)
{
    if (copying)
        return 4 * workers + 2;
    if (settings.compression == CompressionBzip2 && holdsOwnMemory(archive))
        return std::min(Pipeline::jobsInFlight(workers), std::max(8, workers + 1));
    return Pipeline::jobsInFlight(workers);
}

} // namespace

Pass::Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
           const Extraction::Options &options, OutputTarget &target, SalvageReport *report)
    : m_settings(settings), m_password(password), m_options(options),
      m_context(target, password, report, options.entryDone, Pipeline::jobsInFlight(workersFor(options, settings, archive))),
      m_pipeline(workersFor(options, settings, archive),
                 jobsInFlight(workersFor(options, settings, archive), fileToCopyFrom(archive, settings, options, target) >= 0,
                              settings, archive)),
      m_blocks(BufferPool::create(blockSizeFor(archive), blocksFor(settings, archive))),
      m_positional(positionalFor(archive, fileToCopyFrom(archive, settings, options, target), m_pipeline.workers())),
      m_reader(m_positional ? *m_positional : archive, m_blocks),
      m_policy(report ? salvageWalk(*this) : strictWalk(*this)),
      m_fetching(dynamic_cast<FetchingDevice *>(&archive)),
      m_fullReadAhead(m_fetching ? m_fetching->readAheadLimit() : 0)
{
    m_pipeline.setOnStop([blocks = m_blocks] { blocks->close(); });
    // Reading no more than it needs, the reader may slice a block for each
    // small entry it reads among entries it passes over: a batch then holds
    // them all, and is handed over when the reader needs another.
    m_blocks->setOnEmpty([this] { flush(); });
    const int file = fileToCopyFrom(archive, settings, options, target);
    // Where enough of the workers started (an address-space limit may leave fewer).
    if (m_positional) {
        m_copyFrom = file;
        m_reader.setReadsAhead(false);
        m_reader.setReadsHeaderLeads(true);
    }
    if (options.exactReads)
        m_reader.setReadsAhead(false);
}

ExtractFailure Pass::run()
{
    // Memory that runs out on the reading side (a block, a header, the
    // registry of paths) ends the walk; the jobs handed over complete in
    // order, so a failure before that point in the archive is the one told.
    bool ranOut = false;
    try {
        if (m_settings.encrypted && m_password.isEmpty())
            stop(noPassword());
        else
            walk();
        flush();
    } catch (const std::bad_alloc &) {
        ranOut = true;
        // What the batch holds comes before in archive order: it is done
        // if it can still be handed over.
        try {
            flush();
        } catch (const std::bad_alloc &) {
            dropBatch();
        }
    }
    try {
        m_pipeline.finish();
    } catch (const std::bad_alloc &) {
        ranOut = true;
    }
    // A pipeline that stopped with nothing said was stopped by memory.
    if ((ranOut || m_pipeline.stopped()) && !m_context.outcome.failed())
        m_context.outcome = ExtractFailure::outOfMemory(m_reader.position());
    try {
        m_context.target.finishUndo();
        m_policy->finish();
    } catch (const std::bad_alloc &) {
        // A salvage report that misses entries would keep a folder it does not describe.
        if (!m_context.outcome.failed() || m_context.salvage())
            m_context.outcome = ExtractFailure::outOfMemory(m_reader.position());
    }
    return m_context.outcome;
}

void Pass::dropBatch()
{
    if (!m_batch)
        return;
    try {
        m_batch->discard();
    } catch (const std::bad_alloc &) {
    }
    m_batch.reset();
}

JobBatch &Pass::batch()
{
    if (m_batch && m_batch->isFull())
        flush();
    if (!m_batch)
        m_batch = std::make_unique<JobBatch>(m_context);
    return *m_batch;
}

bool Pass::submit(std::unique_ptr<Pipeline::Job> job, qint64 storedBytes, qint64 expectedOutput)
{
    batch().add(std::move(job), storedBytes, expectedOutput);
    return !m_pipeline.stopped();
}

bool Pass::flush()
{
    if (!m_batch || m_batch->isEmpty())
        return !m_pipeline.stopped();
    ++m_batchSerial;
    return m_pipeline.submit(std::move(m_batch));
}

void Pass::stop(ExtractFailure failure)
{
    submit(std::make_unique<FailJob>(m_context, std::move(failure)));
    flush();
}

void Pass::stopOnReader(const EntryHeader &header, bool hasEntry)
{
    stop(readerFailure(header, hasEntry));
}

void Pass::stopInEntry(const std::shared_ptr<EntryInFlight> &entry)
{
    submit(std::make_unique<EntryFailJob>(m_context, entry, readerFailure(entry->plan->header, true)));
    flush();
}

ExtractFailure Pass::readerFailure(const EntryHeader &header, bool hasEntry)
{
    ExtractFailure failure;
    switch (m_reader.error()) {
    case ArchiveReader::Error::None:
    case ArchiveReader::Error::Truncated:
        failure.kind = Kind::Truncated;
        break;
    case ArchiveReader::Error::Unreadable:
        failure.kind = Kind::Unreadable;
        break;
    case ArchiveReader::Error::InvalidHeader:
        failure.kind = Kind::InvalidHeader;
        break;
    case ArchiveReader::Error::DamagedEnd:
        failure.kind = Kind::DamagedEnd;
        break;
    }
    failure.offset = m_reader.errorOffset();
    failure.message = m_reader.errorMessage();
    if (hasEntry) {
        failure.entry = header;
        failure.hasEntry = true;
    }
    return failure;
}

bool Pass::stopRequested()
{
    if (m_options.stop && m_options.stop->load(std::memory_order_relaxed)) {
        ExtractFailure failure;
        failure.kind = Kind::Interrupted;
        failure.offset = m_reader.position();
        stop(failure);
        return true;
    }
    return false;
}

void Pass::progress()
{
    if (m_options.progress)
        m_options.progress(m_reader.position());
}

void Pass::walk()
{
    for (;;) {
        if (stopRequested() || m_pipeline.stopped())
            return;
        EntryHeader header;
        // Most entries share the prefix of the one before. (Salvage names
        // what it finds of a header that does not read: it starts afresh.)
        if (!m_context.salvage())
            header.prefix = m_lastPrefix;
        // Salvage: what becomes of the entry, set by the policy.
        SalvageRecord record;
        Resync resync = Resync::Stop;
        const ArchiveReader::Step step = m_reader.next(header);
        m_lastPrefix = header.prefix;
        switch (step) {
        case ArchiveReader::Step::Failed:
            resync = m_policy->headerFailed(header, record);
            break;
        case ArchiveReader::Step::End:
            m_policy->endFound();
            progress();
            return;
        case ArchiveReader::Step::Entry:
            resync = m_policy->headerRead(header, m_reader.headerOffset(), record);
            break;
        }
        if (resync == Resync::Stop)
            return;
        if (resync == Resync::SkipToFound)
            continue;
        if (m_options.select && !m_options.select(header)) {
            if (!goesOn(m_policy->leftOut(header, record)) || !skipEntry(header))
                return;
            continue;
        }
        if (!sendEntry(std::move(header), m_reader.headerOffset(), std::move(record)))
            return;
        progress();
    }
}

bool Pass::skipEntry(const EntryHeader &header)
{
    // Read exactly, each entry kept lies in a block of its own, let go at
    // the seek past the next: the batch is handed over first, or entries
    // kept one in two would hold every block while the reader waits for one.
    if (m_options.exactReads && !flush())
        return false;
    if (m_reader.contentFits() && m_reader.skip(m_reader.contentLeft()))
        return true;
    stopOnReader(header, true);
    return false;
}

// Past the room a site's paths take, what the paths' record holds more is
// taken from a server's file's read-ahead, down to a small one (400000
// entries: 4 -> 1 MiB).
void Pass::fitReadAheadToPaths()
{
    const qint64 over = m_context.target.pathsMemory() - PathsRoom;
    if (over > 0)
        m_fetching->limitReadAhead(std::max(MinReadAhead, m_fullReadAhead - over));
}

bool Pass::sendEntry(EntryHeader header, qint64 offset, SalvageRecord record)
{
    Verdict verdict = Verdict::Read;
    ContentFormat format;
    if (isRefusedEntryPath(header.prefix, header.name))
        verdict = m_policy->refused(header, offset, record);
    else
        verdict = m_policy->formatOf(header, offset, record, format);
    if (verdict != Verdict::Read)
        return goesOn(verdict);
    auto plan = std::make_unique<EntryPlan>();
    plan->header = std::move(header);
    plan->offset = offset;
    m_policy->planned(*plan);
    plan->foldersLater = plan->fileLater && m_pipeline.workers() >= ReaderBoundWorkers;
    ExtractFailure failure;
    if (!m_context.target.prepare(*plan, failure))
        return goesOn(m_policy->notPrepared(*plan, failure, record));
    if (m_fetching && ++m_entriesSent % PathsCheckEvery == 0)
        fitReadAheadToPaths();
    if (!m_reader.contentFits()) {
        m_policy->contentCut(std::move(plan));
        return false;
    }
    record.checksummed = format.framing == ContentFormat::Chunks;
    auto entry = std::make_shared<EntryInFlight>(std::move(plan), format);
    entry->record = std::move(record);
    return sendContent(entry);
}

bool Pass::sendContent(const std::shared_ptr<EntryInFlight> &entry)
{
    // A small entry copied from the archive's file goes whole in one job,
    // which its batch's worker runs.
    if (m_copyFrom >= 0 && entry->format.framing == ContentFormat::Plain && m_reader.contentLeft() > 0
        && m_reader.contentLeft() <= JobBatch::MaxStoredBytes
        && !(m_options.stop && m_options.stop->load(std::memory_order_relaxed)))
        return sendCopied(entry);
    JobBatch &opening = batch();
    opening.countEntry();
    entry->openedInBatch = m_batchSerial;
    if (!submit(std::make_unique<OpenJob>(m_context, entry)))
        return false;
    const bool sent = entry->format.framing == ContentFormat::Plain ? sendPlain(entry) : sendPayloads(entry);
    if (!sent)
        return false;
    JobBatch &closing = batch();
    // Whole in one batch: its worker makes and writes it, beside other
    // workers making and writing other entries. Set only while nothing of
    // the entry has been handed over: no worker reads it meanwhile.
    if (entry->openedInBatch == m_batchSerial && !entry->hasParts && !entry->plan->ordered
        && m_context.target.writesInParallel())
        entry->writtenByWorker = true;
    closing.add(std::make_unique<CloseJob>(m_context, entry), 0, 0);
    return !m_pipeline.stopped();
}

bool Pass::sendCopied(const std::shared_ptr<EntryInFlight> &entry)
{
    const qint64 offset = m_reader.position();
    const qint64 size = m_reader.contentLeft();
    JobBatch &into = batch();
    into.countEntry();
    if (!m_reader.skip(size)) {
        // Its file is made, and left empty, as where its content cannot be read.
        if (submit(std::make_unique<OpenJob>(m_context, entry)))
            stopInEntry(entry);
        return false;
    }
    // Set before the batch is handed over: no worker reads it meanwhile.
    entry->writtenByWorker = !entry->plan->ordered && m_context.target.writesInParallel();
    into.add(std::make_unique<CopiedFileJob>(m_context, entry, m_copyFrom, offset, size), size, 0);
    progress();
    return !m_pipeline.stopped();
}

bool Pass::sendPlain(const std::shared_ptr<EntryInFlight> &entry)
{
    // In one piece (an entry whose stop came as it did: its file is made
    // first, as for any entry that meets one).
    if (m_copyFrom >= 0 && m_reader.contentLeft() > 0 && m_reader.contentLeft() <= JobBatch::MaxStoredBytes) {
        if (stopRequested())
            return false;
        const qint64 offset = m_reader.position();
        const qint64 size = m_reader.contentLeft();
        if (!m_reader.skip(size)) {
            stopInEntry(entry);
            return false;
        }
        if (!submit(std::make_unique<CopyJob>(m_context, entry, m_copyFrom, offset, size), size, 0))
            return false;
        progress();
        return true;
    }
    while (m_reader.contentLeft() > 0) {
        if (stopRequested())
            return false;
        SharedBytes piece;
        if (!m_reader.content(ReadBlockSize, piece)) {
            stopInEntry(entry);
            return false;
        }
        if (!submit(std::make_unique<WriteJob>(m_context, entry, piece), piece.size, 0))
            return false;
        progress();
    }
    return true;
}

bool Pass::sendPayloads(const std::shared_ptr<EntryInFlight> &entry)
{
    const EntryHeader &header = entry->plan->header;
    // What salvage reads of an entry cut by the end of the archive.
    const qint64 storedSize = m_reader.contentLeft();
    const bool cut = storedSize < header.size;
    PayloadFramer framer(entry->format.framing, storedSize);
    while (m_reader.contentLeft() > 0) {
        if (stopRequested())
            return false;
        const qint64 fieldOffset = m_reader.position();
        const qint64 fieldLength = framer.sizeFieldLength();
        const char *field = nullptr;
        if (fieldLength > 0 && !m_reader.peek(fieldLength, &field)) {
            stopInEntry(entry);
            return false;
        }
        qint64 size = 0;
        if (!framer.takePayloadSize(field, fieldLength, size)) {
            if (!m_policy->framingFailed(entry, framer, cut))
                return false;
            continue;
        }
        m_reader.skip(fieldLength);
        // A payload cut by the end of the archive says nothing of the password.
        const PayloadPlace place{fieldOffset, fieldLength + size, !(cut && size >= m_reader.contentLeft())};
        if (!sendPayload(entry, size, place))
            return false;
        framer.payloadTaken(size);
        progress();
    }
    return true;
}

bool Pass::sendPayload(const std::shared_ptr<EntryInFlight> &entry, qint64 size, const PayloadPlace &place)
{
    if (size <= Extraction::MaxJobInput) {
        SharedBytes payload;
        if (!m_reader.contiguous(size, payload)) {
            stopInEntry(entry);
            return false;
        }
        JobBatch &into = batch();
        // So that a batch seldom outgrows what its jobs may hold.
        // A payload with more of its entry after it is a whole chunk or
        // unit, which the writer fills: it takes a batch of its own, since
        // decoding it outlasts a hand-over many times and a batch's memory
        // stays taken until it completes. What ends an entry may hold less.
        const bool whole = m_reader.contentLeft() > 0;
        const qint64 expected = whole ? Extraction::MaxJobOutput
                                      : std::min(std::max(size * 4, size + 4096), TypicalPayloadOutput);
        into.add(std::make_unique<PayloadJob>(m_context, entry, payload, place, into.output()), size,
                 expected);
        return !m_pipeline.stopped();
    }
    entry->hasParts = true;
    qint64 left = size;
    bool first = true;
    while (left > 0) {
        if (stopRequested())
            return false;
        SharedBytes part;
        if (!m_reader.content(std::min(left, ReadBlockSize), part)) {
            stopInEntry(entry);
            return false;
        }
        left -= part.size;
        if (!submit(std::make_unique<PayloadPartJob>(m_context, entry, part, size, first, left == 0, place),
                    part.size, 0))
            return false;
        first = false;
        progress();
    }
    return true;
}

// Stops at the first damage, as the reader or the target met it.
class StrictWalk final : public WalkPolicy
{
public:
    explicit StrictWalk(Pass &pass) : m_pass(pass) {}

    Resync headerFailed(EntryHeader &header, SalvageRecord &) override
    {
        m_pass.stopOnReader(header, false);
        return Resync::Stop;
    }
    // A size past the end fails once the entry's file is made.
    Resync headerRead(EntryHeader &, qint64, SalvageRecord &) override { return Resync::ReadAsDeclared; }
    void endFound() override {}
    Verdict leftOut(const EntryHeader &, SalvageRecord &) override { return Verdict::Read; }
    Verdict refused(const EntryHeader &header, qint64 offset, SalvageRecord &) override
    {
        m_pass.stop(ExtractFailure::of(Kind::Refused, header, offset));
        return Verdict::Stop;
    }
    Verdict formatOf(const EntryHeader &header, qint64, SalvageRecord &, ContentFormat &format) override
    {
        format = ContentFormat::forEntry(m_pass.m_settings, header.name, !m_pass.m_password.isEmpty());
        return Verdict::Read;
    }
    // Its file is made by the thread that writes it, which tells its failure.
    void planned(EntryPlan &plan) override { plan.fileLater = true; }
    Verdict notPrepared(const EntryPlan &, const ExtractFailure &failure, SalvageRecord &) override
    {
        m_pass.stop(failure);
        return Verdict::Stop;
    }
    // Its file is made, left empty, as for any content that ends short.
    void contentCut(std::unique_ptr<EntryPlan> plan) override
    {
        const ExtractFailure failure = m_pass.readerFailure(plan->header, true);
        m_pass.submit(std::make_unique<TruncatedEntryJob>(m_pass.m_context, std::move(plan), failure));
        m_pass.flush();
    }
    bool framingFailed(const std::shared_ptr<EntryInFlight> &entry, PayloadFramer &framer, bool) override
    {
        // In order: the entry's output exists once the jobs before complete.
        const EntryPlan &plan = *entry->plan;
        m_pass.submit(std::make_unique<EntryFailJob>(
            m_pass.m_context, entry, ExtractFailure::of(Kind::Decode, plan.header, plan.offset, framer.message())));
        m_pass.flush();
        return false;
    }
    void finish() override {}

private:
    Pass &m_pass;
};

std::unique_ptr<WalkPolicy> strictWalk(Pass &pass)
{
    return std::make_unique<StrictWalk>(pass);
}

ExtractFailure Pass::noPassword()
{
    ExtractFailure failure;
    failure.kind = Kind::NoPassword;
    failure.message = QStringLiteral("The backup is encrypted and no password was given");
    return failure;
}

} // namespace ExtractPass

using ExtractPass::Pass;

Extraction::Extraction(QIODevice &archive, const ArchiveSettings &settings,
                       const QByteArray &password, const Options &options)
    : m_archive(archive), m_settings(settings), m_password(password), m_options(options)
{
}

void Extraction::fitReadAhead()
{
    auto *const fetching = dynamic_cast<FetchingDevice *>(&m_archive);
    if (fetching && m_settings.compression == CompressionBzip2)
        fetching->limitReadAhead(ExtractPass::Bzip2ReadAhead);
    else if (fetching && m_settings.encrypted)
        fetching->limitReadAhead(ExtractPass::EncryptedReadAhead);
}

ExtractFailure Extraction::run(OutputTarget &target)
{
    // Storage guessed as plain would write ciphertext or raw chunks as
    // files; salvage works it out from each entry's bytes instead.
    if (!m_options.salvage && m_settings.unusable()) {
        ExtractFailure failure;
        failure.kind = ExtractFailure::Kind::Settings;
        failure.offset = m_settings.offset;
        failure.message = m_settings.problemText();
        return failure;
    }
    if (m_options.salvage) {
        SalvageReport report;
        return run(target, report);
    }
    fitReadAhead();
    return Pass(m_archive, m_settings, m_password, m_options, target, nullptr).run();
}

ExtractFailure Extraction::run(OutputTarget &target, SalvageReport &report)
{
    // Fresh, still told to whoever takes its entries.
    std::function<void(const SalvageReport::Entry &)> onEntry = std::move(report.onEntry);
    report = SalvageReport();
    report.onEntry = std::move(onEntry);
    fitReadAhead();
    return Pass(m_archive, m_settings, m_password, m_options, target, m_options.salvage ? &report : nullptr)
        .run();
}
