#ifndef EVIZAD_JOBS_H
#define EVIZAD_JOBS_H

// The pipeline jobs of a pass. Every entry takes one route, whatever its
// size: opened, its stored bytes handed on piece by piece (plain slices,
// whole payloads, or parts of a payload too large for one job), closed.
// Pieces of several entries travel together in one batch. Each job decodes
// on a worker and is settled in archive order; an entry that lies whole in
// one batch is written by that batch's worker, any other in order. What
// the jobs of one pass share comes first: the shelves of decoders and
// output buffers, the salvage record of an entry, the pass context.
// Internal to extract/.

#include "base/bufferpool.h"
#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "extract/extraction.h"
#include "extract/extractfailure.h"
#include "extract/outputtarget.h"
#include "extract/salvagereport.h"
#include "format/contentformat.h"
#include "format/entryheader.h"
#include "pipeline/pipeline.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace ExtractPass {

using Kind = ExtractFailure::Kind;
using Status = SalvageReport::Status;

// Payload decoders lent to jobs, so that each keeps the library state it
// set up; there are never more than jobs running at once. A bzip2 decoder
// holds some 2 MB of it (4 bytes a byte of a chunk's 512000), and with the
// output its job holds some 2.5 MB in all: MaxBzip2Decoders is as many as
// fit under a 48 MiB peak beside the libraries (some 11 MiB), the read
// blocks and the outputs of jobs done ahead of their turn (12 passed it).
// Past that a job waits for one to come back, which it always does, as no
// decoder is held while anything waits; a bzip2 archive starts no more
// workers than that, one less from a pipe.
class DecoderShelf
{
public:
    static constexpr int MaxBzip2Decoders = 11;

    DecoderShelf(const QByteArray &password, int jobsInFlight) : m_password(password), m_keep(size_t(jobsInFlight)) {}

    class Lease
    {
    public:
        Lease(DecoderShelf &shelf, const ContentFormat &format) : m_shelf(shelf)
        {
            m_decoder = shelf.take(format);
        }
        ~Lease() { m_shelf.giveBack(std::move(m_decoder)); }
        PayloadDecoder &operator*() { return *m_decoder; }
        PayloadDecoder *operator->() { return m_decoder.get(); }

    private:
        DecoderShelf &m_shelf;
        std::unique_ptr<PayloadDecoder> m_decoder;
    };

private:
    static bool isBzip2(const ContentFormat &format)
    {
        return format.framing == ContentFormat::Chunks && format.type == CompressionBzip2;
    }

    std::unique_ptr<PayloadDecoder> take(const ContentFormat &format)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                    if ((*it)->format() == format) {
                        std::unique_ptr<PayloadDecoder> decoder = std::move(*it);
                        m_free.erase(it);
                        return decoder;
                    }
                }
                if (!isBzip2(format) || m_bzip2Decoders < MaxBzip2Decoders)
                    break;
                m_returned.wait(lock);
            }
            if (isBzip2(format))
                ++m_bzip2Decoders;
        }
        return std::make_unique<PayloadDecoder>(format, m_password);
    }
    // From a lease's end, which no exception may leave: a decoder that
    // finds no room on the shelf goes.
    void giveBack(std::unique_ptr<PayloadDecoder> decoder)
    {
        std::unique_ptr<PayloadDecoder> dropped;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            try {
                m_free.push_back(std::move(decoder));
            } catch (const std::bad_alloc &) {
                dropped = std::move(decoder);
            }
            // Formats of an archive are few; keep no more than can run at once.
            if (!dropped && m_free.size() > m_keep) {
                dropped = std::move(m_free.front());
                m_free.erase(m_free.begin());
            }
            if (dropped && isBzip2(dropped->format()))
                --m_bzip2Decoders;
        }
        m_returned.notify_all();
    }

    const QByteArray m_password;
    const size_t m_keep;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<PayloadDecoder>> m_free;
    // Made and not dropped, lent or on the shelf.
    int m_bzip2Decoders = 0;
};

// Real chunks hold 512000 bytes of plaintext: what a payload is expected to
// decode to at most, with room to spare.
constexpr qint64 TypicalPayloadOutput = 512000 + 4096;

// Output buffers of payload jobs, handed back and out again: fresh memory
// for every payload costs page faults that can outweigh decoding it. Each
// keeps the pages one chunk decodes to; what a batch of small entries took
// past them goes back to the system when it returns, or every buffer on
// the shelf would come to hold its whole room.
class OutputShelf
{
public:
    struct Unmap
    {
        void operator()(char *bytes) const { munmap(bytes, size_t(Extraction::MaxJobOutput)); }
    };
    // Room for what one batch may decode: Extraction::MaxJobOutput bytes.
    using Buffer = std::unique_ptr<char, Unmap>;

    explicit OutputShelf(int jobsInFlight) : m_keep(size_t(jobsInFlight)) {}
    Buffer take()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                Buffer bytes = std::move(m_spare.back());
                m_spare.pop_back();
                return bytes;
            }
        }
        // Memory that is not there (ulimit -v) only sends the bytes the
        // slower way, straight to the output: never an abort.
        void *bytes = mmap(nullptr, size_t(Extraction::MaxJobOutput), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return Buffer(bytes == MAP_FAILED ? nullptr : static_cast<char *>(bytes));
    }
    // From a batch's end, which no exception may leave. Its decoders may
    // have written anywhere in its room.
    void giveBack(Buffer bytes)
    {
        if (!bytes)
            return;
        madvise(bytes.get() + KeptBytes, size_t(Extraction::MaxJobOutput - KeptBytes), MADV_DONTNEED);
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() >= m_keep)
            return;
        try {
            m_spare.push_back(std::move(bytes));
        } catch (const std::bad_alloc &) {
        }
    }

private:
    // A whole chunk's output, in whole pages.
    static constexpr qint64 KeptBytes = (TypicalPayloadOutput + 4095) / 4096 * 4096;

    const size_t m_keep;
    std::mutex m_mutex;
    std::vector<Buffer> m_spare;
};

// Collects decoded bytes up to a limit: what the payloads of one batch
// decode into memory, one after another. Decoders may write into its room
// in place.
class BoundedOutput final : public ByteSink
{
public:
    BoundedOutput() = default;
    BoundedOutput(const BoundedOutput &) = delete;
    BoundedOutput &operator=(const BoundedOutput &) = delete;
    ~BoundedOutput() override
    {
        if (m_shelf)
            m_shelf->giveBack(std::move(m_bytes));
    }
    // Takes its buffer from `shelf`, and gives it back when done.
    void borrowFrom(OutputShelf &shelf)
    {
        m_shelf = &shelf;
        m_bytes = shelf.take();
    }
    bool write(const char *data, qint64 size) override
    {
        if (size > room()) {
            m_overflow = true;
            return false;
        }
        std::memcpy(m_bytes.get() + m_size, data, size_t(size));
        m_size += size;
        return true;
    }
    qint64 room() const override { return m_bytes ? Extraction::MaxJobOutput - m_size : 0; }
    char *space() override { return m_bytes ? m_bytes.get() + m_size : nullptr; }
    void commit(qint64 size) override { m_size += size; }

    qint64 size() const { return m_size; }
    const char *data() const { return m_bytes.get(); }
    // Drops what was written from `size` on, and the overflow with it.
    void rewind(qint64 size)
    {
        m_size = size;
        m_overflow = false;
    }
    bool overflow() const { return m_overflow; }

private:
    OutputShelf::Buffer m_bytes;
    qint64 m_size = 0;
    bool m_overflow = false;
    OutputShelf *m_shelf = nullptr;
};

// Passes bytes on and counts them.
class CountingSink final : public ByteSink
{
public:
    explicit CountingSink(ByteSink &out) : m_out(out) {}
    bool write(const char *data, qint64 size) override
    {
        if (!m_out.write(data, size))
            return false;
        m_count += size;
        return true;
    }
    qint64 count() const { return m_count; }

private:
    ByteSink &m_out;
    qint64 m_count = 0;
};

// What becomes of one entry in a salvage pass. Changed by the entry's own
// jobs in turn, where its output is written; told in archive order,
// whatever the thread count.
struct SalvageRecord
{
    SalvageReport::Entry entry;
    // Stored as compressed streams, each carrying a checksum of its own;
    // plain and encrypted-only content carries none.
    bool checksummed = false;
    qint64 bytes = 0;
    int lostPayloads = 0;
    int goodPayloads = 0;

    // Every payload was lost: nothing of it was recovered.
    bool allLost() const { return lostPayloads > 0 && goodPayloads == 0 && bytes == 0; }

    void damage(const QString &message)
    {
        if (entry.status == Status::Lost || entry.status == Status::Refused)
            return;
        entry.status = Status::Damaged;
        if (!entry.message.contains(message))
            entry.message += (entry.message.isEmpty() ? QString() : QStringLiteral("; ")) + message;
    }
    void end(Status status, const QString &message)
    {
        entry.status = status;
        entry.message = message;
    }
    SalvageReport::Entry final() const
    {
        SalvageReport::Entry out = entry;
        if (lostPayloads > 0 && out.status == Status::Damaged) {
            const QString lost = allLost() ? QStringLiteral("all of its chunks lost")
                                           : QStringLiteral("%1 of its chunks lost").arg(lostPayloads);
            out.message = out.message.isEmpty() ? lost : out.message + QStringLiteral("; ") + lost;
            if (allLost())
                out.status = Status::Lost;
        }
        out.verified = out.status == Status::Ok && checksummed;
        return out;
    }
};

SalvageRecord recordOf(const EntryHeader &header, qint64 offset);

// A payload lost in salvage, with where it lies in the archive.
struct PayloadLoss
{
    qint64 offset = -1;
    qint64 length = 0;
    QString message;
};

// Encrypted payloads that fail this way, with none decrypting before them,
// mean a wrong password: stop before a folder of empty files grows.
constexpr int WrongKeyLimit = 4;

ExtractFailure wrongPassword();

class DamagePolicy;

// What every job of one pass shares.
struct PassContext
{
    PassContext(OutputTarget &target, const QByteArray &password, SalvageReport *report,
                const std::function<void(const EntryHeader &)> &entryDone, int jobsInFlight);
    ~PassContext();
    PassContext(const PassContext &) = delete;
    PassContext &operator=(const PassContext &) = delete;
    OutputTarget &target;
    DecoderShelf decoders;
    OutputShelf outputs;
    const QByteArray password;
    // Set by the job that stops the pipeline: completions never overlap.
    ExtractFailure outcome;
    // Salvage only; what follows is used in complete() only.
    SalvageReport *const report;
    // Told in completion order; may be empty.
    const std::function<void(const EntryHeader &)> &entryDone;
    int encryptedOk = 0;
    int wrongKeys = 0;
    bool lastEntryWhole = false;
    // What the jobs do on damage: strict, or salvage with a report.
    const std::unique_ptr<DamagePolicy> policy;

    bool salvage() const { return report != nullptr; }

    void addDamage(qint64 offset, qint64 length, const QString &message)
    {
        report->damage.append(SalvageReport::Damage{offset, length, message});
    }
    void addEntry(const SalvageRecord &record)
    {
        const SalvageReport::Entry entry = record.final();
        report->add(entry);
        if (entry.status == Status::Ok || entry.status == Status::Damaged)
            report->bytesRecovered += record.bytes;
        lastEntryWhole = entry.status == Status::Ok;
    }
    // Damage that starts where an entry ends may have taken its last bytes
    // too, or its size was wrong (one shortened to a chunk boundary decodes
    // whole): only a valid header or the end marker after it proves its size.
    void damageAfterEntry(qint64 offset)
    {
        SalvageReport::Entry *last = lastEntryWhole ? report->last() : nullptr;
        lastEntryWhole = false;
        if (!last)
            return;
        SalvageReport::Entry &entry = *last;
        if (entry.offset + HeaderSize + entry.size != offset)
            return;
        entry.status = Status::Damaged;
        entry.verified = false;
        entry.message = QStringLiteral("Damage follows it: its last bytes and its size cannot be verified");
    }
    // Encrypted payloads, in archive order. False once the password is
    // known to be wrong.
    bool countPayloads(int decrypted, int failedKeys)
    {
        encryptedOk += decrypted;
        wrongKeys += failedKeys;
        if (encryptedOk > 0 || wrongKeys < WrongKeyLimit)
            return true;
        outcome = wrongPassword();
        return false;
    }
};

// One payload (a chunk without its length, or a unit), decoded whole;
// `leftOver` tells of bytes after its stream, which no checksum covers.
DecodeStatus decodePayload(PassContext &pass, const ContentFormat &format,
                           const SharedBytes &payload, ByteSink &sink, QString *message, bool *leftOver);


class FailJob final : public Pipeline::Job
{
public:
    FailJob(PassContext &pass, ExtractFailure failure) : m_pass(pass), m_failure(std::move(failure)) {}
    bool complete() override;

private:
    PassContext &m_pass;
    const ExtractFailure m_failure;
};

// Jobs handed over together: one hand-over between threads for a handful
// of small entries. Runs them in order, completes them in order, and what
// follows one that fails is discarded.
class JobBatch final : public Pipeline::Job
{
public:
    // Limits of one batch: hand-overs are cheap once per this many entries,
    // and what its jobs decode into memory stays within one job's share.
    static constexpr int MaxEntries = 32;
    static constexpr qint64 MaxStoredBytes = 1024 * 1024;

    explicit JobBatch(PassContext &pass) : m_pass(pass) { m_jobs.reserve(MaxEntries); }

    void add(std::unique_ptr<Pipeline::Job> job, qint64 storedBytes, qint64 expectedOutput);
    void countEntry() { ++m_entries; }
    bool isEmpty() const { return m_jobs.empty(); }
    bool isFull() const;
    // Where the batch's payloads decode to, one after another.
    BoundedOutput &output() { return m_output; }

    void run() override;
    bool complete() override;
    void discard() override;
    void outOfMemory() override;

private:
    PassContext &m_pass;
    BoundedOutput m_output;
    std::vector<std::unique_ptr<Pipeline::Job>> m_jobs;
    size_t m_discardFrom = 0;
    // run() stopped here, for want of memory: what comes before completes,
    // then the pass fails as out of memory.
    size_t m_ranOutAt = SIZE_MAX;
    int m_entries = 0;
    qint64 m_storedBytes = 0;
    qint64 m_expectedOutput = 0;
};

// One entry on its way: shared by the jobs that carry its pieces.
struct EntryInFlight
{
    EntryInFlight(std::unique_ptr<EntryPlan> plan, const ContentFormat &format)
        : plan(std::move(plan)), format(format)
    {
    }
    const std::unique_ptr<EntryPlan> plan;
    const ContentFormat format;
    std::unique_ptr<EntryOutput> output;
    // Opened, written and closed by the worker that runs its one batch:
    // set by the reading side before the batch is handed over.
    bool writtenByWorker = false;
    quint64 openedInBatch = 0;
    // Written to in order by a payload too large for one job.
    bool hasParts = false;
    // A job of it failed: the jobs after it leave its output alone.
    bool stopped = false;
    // A payload decoded part by part, in order.
    std::unique_ptr<PayloadDecoder> partDecoder;
    std::unique_ptr<CountingSink> partSink;
    bool partOk = true;
    // Salvage: what became of it. Changed only where its output is
    // written, by its jobs in turn.
    SalvageRecord record;
};

// Where a payload lies in the archive, its length field included, and
// whether its failure may count as a sign of a wrong password (salvage).
struct PayloadPlace
{
    qint64 offset = -1;
    qint64 length = 0;
    bool tellsOfPassword = true;
};

// What the jobs do when an entry's content or output fails: extraction
// stops at the first failure, salvage keeps what it can and reports each
// loss. Chosen once for the pass; the jobs consult it, never the mode.
class DamagePolicy
{
public:
    virtual ~DamagePolicy() = default;

    // Where the entry's output is written (its worker, or in order).
    // A payload that failed to decode, its output gone out already when
    // `wentOut`: false, with `failure`, when the entry stops there.
    virtual bool payloadLost(EntryInFlight &entry, const QString &message, bool wentOut,
                             ExtractFailure &failure) const = 0;
    virtual void payloadRecovered(EntryInFlight &entry, bool leftOver) const = 0;
    // Whether the entry's output is left as it was before the entry:
    // nothing of it was recovered.
    virtual bool leavesOutput(const EntryInFlight &entry) const = 0;
    // Worker, any order: whether a failed payload shows a wrong password.
    virtual bool showsWrongKey(const EntryInFlight &entry, const SharedBytes &payload,
                               const PayloadPlace &place) const = 0;

    // In archive order. False stops the pass.
    virtual bool payloadSettled(const EntryInFlight &entry, const PayloadPlace &place, bool lost, bool wrongKey,
                                const QString &message) = 0;
    // Its file could not be made.
    virtual bool notOpened(EntryInFlight &entry, int errorNumber) = 0;
    // Its output is closed, or left.
    virtual void closed(EntryInFlight &entry) = 0;
    // The pass stops at it with `failure`; `cut`: the archive failed
    // inside its content, and its output is still open.
    virtual void stoppedAt(EntryInFlight &entry, const ExtractFailure &failure, bool cut) = 0;
};

std::unique_ptr<DamagePolicy> strictPolicy(PassContext &pass);
std::unique_ptr<DamagePolicy> salvagePolicy(PassContext &pass);

// A job that carries a piece of one entry. Its body is one: decode() on a
// worker, in any order, then write(), on that worker when the whole entry
// went in its batch (writtenByWorker), else in archive order; settle() in archive
// order tells the pass what came of it.
class EntryJob : public Pipeline::Job
{
public:
    EntryJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry)
        : m_pass(pass), m_entry(std::move(entry))
    {
    }
    void run() final;
    bool complete() final;

protected:
    virtual void decode() {}
    virtual void write() = 0;
    virtual bool settle() { return true; }

    // Whether the entry has an output its jobs still write.
    bool writable() const { return m_entry->output && !m_entry->stopped; }
    // The entry stops here; settled in order, the pass with it.
    void fail(ExtractFailure failure);
    void fail(Kind kind, const QString &message)
    {
        fail(ExtractFailure::of(kind, m_entry->plan->header, m_entry->plan->offset, message));
    }
    // The system refused: its error number says why.
    void failOn(Kind kind, int errorNumber)
    {
        fail(ExtractFailure::ofSystem(kind, m_entry->plan->header, m_entry->plan->offset, errorNumber));
    }
    // A decoder's library or buffer found no memory: the pass stops, in
    // salvage too, where the content may well be sound.
    void failOutOfMemory() { fail(ExtractFailure::outOfMemory(m_entry->plan->offset)); }
    // Plain content from the archive's file into the entry's output; false
    // when the entry stops there.
    bool copyFromArchive(int archive, qint64 offset, qint64 size);
    DamagePolicy &policy() const { return *m_pass.policy; }

    PassContext &m_pass;
    const std::shared_ptr<EntryInFlight> m_entry;

private:
    bool m_failed = false;
    ExtractFailure m_failure;
};

class OpenJob final : public EntryJob
{
public:
    using EntryJob::EntryJob;
    void discard() override { m_pass.target.undo(*m_entry->plan); }

private:
    void write() override;
    bool settle() override;
    int m_error = 0;
};

class CloseJob final : public EntryJob
{
public:
    using EntryJob::EntryJob;

private:
    void write() override;
    bool settle() override;
};

// A slice of a plain entry's stored bytes.
class WriteJob final : public EntryJob
{
public:
    WriteJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, const SharedBytes &bytes)
        : EntryJob(pass, std::move(entry)), m_bytes(bytes)
    {
    }

private:
    void write() override;
    const SharedBytes m_bytes;
};

// A plain entry's stored bytes, copied from the archive's file by whoever
// writes the entry: the reading thread passes over them.
class CopyJob final : public EntryJob
{
public:
    CopyJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, int archive, qint64 offset, qint64 size)
        : EntryJob(pass, std::move(entry)), m_archive(archive), m_offset(offset), m_size(size)
    {
    }

private:
    void write() override;
    const int m_archive;
    const qint64 m_offset;
    const qint64 m_size;
};

// A small plain entry whole, in one job of one batch: its file made, its
// stored bytes copied from the archive's file and the file closed, as the
// opening, copying and closing jobs would one after another.
class CopiedFileJob final : public EntryJob
{
public:
    CopiedFileJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, int archive, qint64 offset, qint64 size)
        : EntryJob(pass, std::move(entry)), m_archive(archive), m_offset(offset), m_size(size)
    {
    }
    void discard() override { m_pass.target.undo(*m_entry->plan); }

private:
    void write() override;
    bool settle() override;
    const int m_archive;
    const qint64 m_offset;
    const qint64 m_size;
    int m_openError = 0;
};

// One whole payload: a chunk without its length, or an encrypted unit.
class PayloadJob final : public EntryJob
{
public:
    PayloadJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, const SharedBytes &payload,
               const PayloadPlace &place, BoundedOutput &decoded)
        : EntryJob(pass, std::move(entry)), m_payload(payload), m_place(place), m_decoded(decoded)
    {
    }

private:
    void decode() override;
    void write() override;
    bool settle() override;

    const SharedBytes m_payload;
    const PayloadPlace m_place;
    // The batch's: this payload's bytes are [m_from, m_to) of it.
    BoundedOutput &m_decoded;
    qint64 m_from = 0;
    qint64 m_to = 0;
    // It did not fit in the batch's memory: decoded again, straight to the output.
    bool m_overflow = false;
    bool m_leftOver = false;
    bool m_wrongKey = false;
    // Its outcome reached the entry's output.
    bool m_written = false;
    DecodeStatus m_status = DecodeStatus::Ok;
    QString m_message;
};

// A part of a payload too large for one job: decoded in order, straight
// to the entry's output, by a decoder the entry keeps from the first part
// to the last. Never written by a worker: the entry spans batches.
class PayloadPartJob final : public EntryJob
{
public:
    PayloadPartJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, const SharedBytes &part,
                   qint64 payloadSize, bool first, bool last, const PayloadPlace &place)
        : EntryJob(pass, std::move(entry)), m_part(part), m_payloadSize(payloadSize), m_first(first),
          m_last(last), m_place(place)
    {
    }

private:
    void write() override;
    bool settle() override;
    void finishPayload();

    const SharedBytes m_part;
    const qint64 m_payloadSize;
    const bool m_first;
    const bool m_last;
    const PayloadPlace m_place;
    // The payload ended with this part.
    bool m_finished = false;
    bool m_lost = false;
    QString m_message;
};

// An entry whose content cannot be read: its file is made and left empty,
// as for any content that cannot be decoded.
class TruncatedEntryJob final : public Pipeline::Job
{
public:
    TruncatedEntryJob(PassContext &pass, std::unique_ptr<EntryPlan> plan, ExtractFailure failure)
        : m_pass(pass), m_plan(std::move(plan)), m_failure(std::move(failure))
    {
    }
    bool complete() override;
    void discard() override { m_pass.target.undo(*m_plan); }

private:
    PassContext &m_pass;
    const std::unique_ptr<EntryPlan> m_plan;
    const ExtractFailure m_failure;
};

// An entry that failed while it was read: unless its bytes could not be
// stored, it is left empty.
class EntryFailJob final : public EntryJob
{
public:
    EntryFailJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, ExtractFailure failure)
        : EntryJob(pass, std::move(entry)), m_cause(std::move(failure))
    {
    }

private:
    void write() override;
    bool settle() override;
    const ExtractFailure m_cause;
};

// Salvage: what the reading side found, put in the report in archive order.
class NoteJob final : public Pipeline::Job
{
public:
    struct Note
    {
        bool hasDamage = false;
        SalvageReport::Damage damage;
        bool hasEntry = false;
        SalvageRecord record;
        bool endFound = false;
        // The damage may have reached back into the entry before it.
        bool reachesBack = false;
    };

    NoteJob(PassContext &pass, Note note) : m_pass(pass), m_note(std::move(note)) {}
    bool complete() override;

private:
    PassContext &m_pass;
    const Note m_note;
};

// Salvage: stored bytes of an entry the reading side passed over (framing
// that does not read), in order with its payloads.
class EntryDamageJob final : public EntryJob
{
public:
    EntryDamageJob(PassContext &pass, std::shared_ptr<EntryInFlight> entry, PayloadLoss loss)
        : EntryJob(pass, std::move(entry)), m_loss(std::move(loss))
    {
    }

private:
    void write() override;
    bool settle() override;
    const PayloadLoss m_loss;
};

} // namespace ExtractPass

#endif
