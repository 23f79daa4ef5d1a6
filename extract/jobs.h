#ifndef EVIZAD_JOBS_H
#define EVIZAD_JOBS_H

// The pipeline jobs of a pass. Every entry takes one route, whatever its
// size: opened, its stored bytes handed on piece by piece (plain slices,
// whole payloads, or parts of a payload too large for one job), closed.
// Pieces of several entries travel together in one batch. Each job decodes
// on a worker and is settled in archive order; an entry that lies whole in
// one batch is written by that batch's worker, any other in order.
// Internal to extract/.

#include "extract/passcontext.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ExtractPass {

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

    explicit JobBatch(PassContext &pass) : m_pass(pass) {}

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
struct EntryStream
{
    EntryStream(std::unique_ptr<EntryPlan> plan, const ContentFormat &format)
        : plan(std::move(plan)), format(format)
    {
    }
    const std::unique_ptr<EntryPlan> plan;
    const ContentFormat format;
    std::unique_ptr<EntryOutput> output;
    // Opened, written and closed by the worker that runs its one batch:
    // set by the reading side before the batch is handed over.
    bool early = false;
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
    EntryRecord record;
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
    virtual bool payloadLost(EntryStream &entry, const QString &message, bool wentOut,
                             ExtractFailure &failure) const = 0;
    virtual void payloadRecovered(EntryStream &entry, bool leftOver) const = 0;
    // Whether the entry's output is left as it was before the entry:
    // nothing of it was recovered.
    virtual bool leavesOutput(const EntryStream &entry) const = 0;
    // Worker, any order: whether a failed payload shows a wrong password.
    virtual bool showsWrongKey(const EntryStream &entry, const SharedBytes &payload,
                               const PayloadPlace &place) const = 0;

    // In archive order. False stops the pass.
    virtual bool payloadSettled(const EntryStream &entry, const PayloadPlace &place, bool lost, bool wrongKey,
                                const QString &message) = 0;
    // Its file could not be made.
    virtual bool notOpened(EntryStream &entry, int errorNumber) = 0;
    // Its output is closed, or left.
    virtual void closed(EntryStream &entry) = 0;
    // The pass stops at it with `failure`; `cut`: the archive failed
    // inside its content, and its output is still open.
    virtual void stoppedAt(EntryStream &entry, const ExtractFailure &failure, bool cut) = 0;
};

std::unique_ptr<DamagePolicy> strictPolicy(PassContext &pass);
std::unique_ptr<DamagePolicy> salvagePolicy(PassContext &pass);

// A job that carries a piece of one entry. Its body is one: decode() on a
// worker, in any order, then write(), on that worker when the whole entry
// went in its batch (early), else in archive order; settle() in archive
// order tells the pass what came of it.
class EntryStreamJob : public Pipeline::Job
{
public:
    EntryStreamJob(PassContext &pass, std::shared_ptr<EntryStream> entry)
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
    DamagePolicy &policy() const { return *m_pass.policy; }

    PassContext &m_pass;
    const std::shared_ptr<EntryStream> m_entry;

private:
    bool m_failed = false;
    ExtractFailure m_failure;
};

class OpenJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    void discard() override { m_pass.target.undo(*m_entry->plan); }

private:
    void write() override;
    bool settle() override;
    int m_error = 0;
};

class CloseJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;

private:
    void write() override;
    bool settle() override;
};

// A slice of a plain entry's stored bytes.
class WriteJob final : public EntryStreamJob
{
public:
    WriteJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &bytes)
        : EntryStreamJob(pass, std::move(entry)), m_bytes(bytes)
    {
    }

private:
    void write() override;
    const SharedBytes m_bytes;
};

// One whole payload: a chunk without its length, or an encrypted unit.
class PayloadJob final : public EntryStreamJob
{
public:
    PayloadJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &payload,
               const PayloadPlace &place, BoundedOutput &decoded)
        : EntryStreamJob(pass, std::move(entry)), m_payload(payload), m_place(place), m_decoded(decoded)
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
// to the last. Never early: the entry spans batches.
class PayloadPartJob final : public EntryStreamJob
{
public:
    PayloadPartJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &part,
                   qint64 payloadSize, bool first, bool last, const PayloadPlace &place)
        : EntryStreamJob(pass, std::move(entry)), m_part(part), m_payloadSize(payloadSize), m_first(first),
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
class EntryFailJob final : public EntryStreamJob
{
public:
    EntryFailJob(PassContext &pass, std::shared_ptr<EntryStream> entry, ExtractFailure failure)
        : EntryStreamJob(pass, std::move(entry)), m_cause(std::move(failure))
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
        EntryRecord record;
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
class EntryDamageJob final : public EntryStreamJob
{
public:
    EntryDamageJob(PassContext &pass, std::shared_ptr<EntryStream> entry, PayloadLoss loss)
        : EntryStreamJob(pass, std::move(entry)), m_loss(std::move(loss))
    {
    }

private:
    void write() override;
    bool settle() override;
    const PayloadLoss m_loss;
};

} // namespace ExtractPass

#endif
