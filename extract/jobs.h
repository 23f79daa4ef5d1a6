#ifndef EVIZAD_JOBS_H
#define EVIZAD_JOBS_H

// The pipeline jobs of a pass. Every entry takes one route, whatever its
// size: opened, its stored bytes handed on piece by piece (plain slices,
// whole payloads, or parts of a payload too large for one job), closed.
// Pieces of several entries travel together in one batch. Each job decodes
// on a worker in run() and writes or reports in complete(), in archive
// order; an entry that lies whole in one batch is written in run().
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
    // Opened, written and closed in the run() of one batch: set by the
    // reading side before the batch is handed over.
    bool early = false;
    quint64 openedInBatch = 0;
    // Written to in complete() by a payload too large for one job.
    bool hasParts = false;
    // Early: a failure met in run(), told in complete().
    bool stopped = false;
    ExtractFailure failure;
    // A payload decoded part by part, in order.
    std::unique_ptr<PayloadDecoder> partDecoder;
    std::unique_ptr<CountingSink> partSink;
    bool partOk = true;
    // Salvage: what became of it.
    EntryRecord record;
};

class EntryStreamJob : public Pipeline::Job
{
public:
    EntryStreamJob(PassContext &pass, std::shared_ptr<EntryStream> entry)
        : m_pass(pass), m_entry(std::move(entry))
    {
    }
    bool fail(Kind kind, const QString &message)
    {
        return stopWith(ExtractFailure::of(kind, m_entry->plan->header, m_entry->plan->offset, message));
    }
    // The system refused: its error number says why.
    bool failOn(Kind kind, int errorNumber)
    {
        return stopWith(ExtractFailure::ofSystem(kind, m_entry->plan->header, m_entry->plan->offset, errorNumber));
    }
    // A decoder's library or buffer found no memory: the pass stops, in
    // salvage too, where the content may well be sound.
    bool failOutOfMemory() { return stopWith(ExtractFailure::outOfMemory(m_entry->plan->offset)); }
    // Stops the pass; in salvage an entry whose file could not be written
    // whole is reported with what it holds.
    bool stopWith(ExtractFailure failure);

protected:
    // Early: a failure met in run(), to be told in order.
    void failEarly(Kind kind, const QString &message);
    void failEarlyOn(Kind kind, int errorNumber);
    void failEarlyOutOfMemory();
    // Early: whether this job failed its entry in run().
    bool failedHere() const { return m_failedHere; }

    PassContext &m_pass;
    const std::shared_ptr<EntryStream> m_entry;
    bool m_failedHere = false;
};

class OpenJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    void run() override;
    bool complete() override;
    void discard() override { m_pass.target.undo(*m_entry->plan); }

private:
    bool opened(int error);
    // The file could not be made or opened: in the target's words when it has any.
    ExtractFailure notOpened(int error) const;
    int m_error = 0;
};

class CloseJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    void run() override;
    bool complete() override;

private:
    // The entry is whole: the target and the caller are told, in order.
    void told();
};

// A slice of a plain entry's stored bytes.
class WriteJob final : public EntryStreamJob
{
public:
    WriteJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &bytes)
        : EntryStreamJob(pass, std::move(entry)), m_bytes(bytes)
    {
    }
    void run() override;
    bool complete() override;

private:
    bool write();
    const SharedBytes m_bytes;
};

// Where a payload lies in the archive, its length field included, and
// whether its failure may count as a sign of a wrong password (salvage).
struct PayloadPlace
{
    qint64 offset = -1;
    qint64 length = 0;
    bool tellsOfPassword = true;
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

    void run() override;
    bool complete() override;

private:
    // Writes the decoded bytes, or decodes again straight to the output
    // when they did not fit in memory. False when the output refused them.
    bool store(EntryOutput &output);
    bool completeSalvaged();

    const SharedBytes m_payload;
    const PayloadPlace m_place;
    // The batch's: this payload's bytes are [m_from, m_to) of it.
    BoundedOutput &m_decoded;
    qint64 m_from = 0;
    qint64 m_to = 0;
    bool m_overflow = false;
    bool m_leftOver = false;
    bool m_wrongKey = false;
    DecodeStatus m_status = DecodeStatus::Ok;
    QString m_message;
};

// A part of a payload too large for one job: decoded in order, straight
// to the entry's output, by a decoder the entry keeps from the first part
// to the last.
class PayloadPartJob final : public EntryStreamJob
{
public:
    PayloadPartJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &part,
                   qint64 payloadSize, bool first, bool last, const PayloadPlace &place)
        : EntryStreamJob(pass, std::move(entry)), m_part(part), m_payloadSize(payloadSize), m_first(first),
          m_last(last), m_place(place)
    {
    }
    bool complete() override;

private:
    bool finishPayload();

    const SharedBytes m_part;
    const qint64 m_payloadSize;
    const bool m_first;
    const bool m_last;
    const PayloadPlace m_place;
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
        : EntryStreamJob(pass, std::move(entry)), m_failure(std::move(failure))
    {
    }
    bool complete() override;

private:
    const ExtractFailure m_failure;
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
    bool complete() override;

private:
    const PayloadLoss m_loss;
};

} // namespace ExtractPass

#endif
