/*
 * Turns the stored pieces of archive entries into output files, decoding in parallel while
 * outcomes are settled in archive order. A JobBatch runs its jobs one after another on a worker,
 * and its complete() later settles them in the same order, so the first failure in the archive is
 * the one that lands in the pass outcome. Jobs of one entry share an EntryInFlight, and once one
 * of them fails the rest leave the output alone. What damage means is left to a DamagePolicy,
 * strict or salvage, picked once by whether a report was given. The salvage record changes where
 * the entry is written, while the report and the password counters change in ordered completion.
 */
#include "extract/jobs.h"

#include "codec/unitdecryptor.h"
#include "format/archivereader.h"

#include <algorithm>
#include <new>

namespace ExtractPass {

// The policy is made from *this, which works because it is the last member declared and its
// constructor keeps nothing but the reference. entryDone is held by reference too, so the caller's
// function must outlive the pass.
PassContext::PassContext(OutputTarget &target, const QByteArray &password, SalvageReport *report,
                         const std::function<void(const EntryHeader &)> &entryDone, int jobsInFlight)
    : target(target), decoders(password, jobsInFlight), outputs(jobsInFlight), password(password), report(report),
      entryDone(entryDone), policy(report ? salvagePolicy(*this) : strictPolicy(*this))
{
}

// Defined out of line because the header has merely a forward declaration of DamagePolicy at the
// point where PassContext owns one.
PassContext::~PassContext() = default;

SalvageRecord recordOf(const EntryHeader &header, qint64 offset)
{
    SalvageRecord record;
    record.entry.named = true;
    record.entry.rawPath = entryPath(header);
    record.entry.path = entryText(record.entry.rawPath);
    record.entry.offset = offset;
    record.entry.size = header.size;
    return record;
}

ExtractFailure wrongPassword()
{
    ExtractFailure failure;
    failure.kind = Kind::WrongPassword;
    failure.message = QStringLiteral("The password is wrong: no encrypted content decrypts with it");
    return failure;
}

DecodeStatus decodePayload(PassContext &pass, const ContentFormat &format,
                           const SharedBytes &payload, ByteSink &sink, QString *message, bool *leftOver)
{
    // The lease must last until the message and the left-over flag are read: on return the decoder
    // goes back to the shelf, where another thread may take it and overwrite both.
    DecoderShelf::Lease decoder(pass.decoders, format);
    const DecodeStatus status = decoder->decode(payload.data, payload.size, sink);
    *message = decoder->message();
    *leftOver = decoder->leftOver();
    return status;
}


bool FailJob::complete()
{
    m_pass.outcome = m_failure;
    return false;
}

void JobBatch::add(std::unique_ptr<Pipeline::Job> job, qint64 storedBytes, qint64 expectedOutput)
{
    m_jobs.push_back(std::move(job));
    m_storedBytes += storedBytes;
    m_expectedOutput += expectedOutput;
}

bool JobBatch::isFull() const
{
    // The output test keeps room for one more typical payload. With payloads expected at 516096
    // bytes each, the threshold is 1048576 - 516096 = 532480: one leaves the batch open, a second
    // brings it to 1032192, which still fits the buffer, and the batch is full.
    return m_entries >= MaxEntries || m_storedBytes >= MaxStoredBytes
           || m_expectedOutput > Extraction::MaxJobOutput - TypicalPayloadOutput;
}

void JobBatch::run()
{
    // A batch that expects no decoded output, such as one of plain slices, takes no buffer from
    // the shelf.
    if (m_expectedOutput > 0)
        m_output.borrowFrom(m_pass.outputs);
    size_t i = 0;
    try {
        for (; i < m_jobs.size(); ++i)
            m_jobs[i]->run();
    } catch (const std::bad_alloc &) {
        // The exception stays here and the index of the job that threw is kept: the jobs before it
        // ran whole and must still be completed in archive order before the pass fails.
        m_ranOutAt = i;
    }
}

bool JobBatch::complete()
{
    // m_ranOutAt is SIZE_MAX when run() got through, so this gives the count of jobs that ran to
    // their end.
    const size_t ran = std::min(m_ranOutAt, m_jobs.size());
    size_t i = 0;
    try {
        for (; i < ran; ++i) {
            // A job that returns false has set the outcome and dealt with its own entry, so
            // discarding starts after it. One that runs out of memory has not, so below discarding
            // starts at the job itself.
            if (!m_jobs[i]->complete()) {
                // Jobs after it in this batch may have written already.
                m_discardFrom = i + 1;
                discard();
                return false;
            }
        }
    } catch (const std::bad_alloc &) {
        m_ranOutAt = i;
    }
    if (m_ranOutAt >= m_jobs.size())
        return true;
    // What came before in archive order is done; from here nothing is.
    m_pass.outcome = ExtractFailure::outOfMemory();
    m_discardFrom = m_ranOutAt;
    discard();
    return false;
}

void JobBatch::discard()
{
    // Goes backwards, so that later jobs are undone before earlier ones. Counting with i - 1 keeps
    // the unsigned index from wrapping when m_discardFrom is 0, its value until a completion
    // fails, which discards the whole batch.
    for (size_t i = m_jobs.size(); i > m_discardFrom; --i)
        m_jobs[i - 1]->discard();
}

void JobBatch::outOfMemory()
{
    m_pass.outcome = ExtractFailure::outOfMemory();
    m_discardFrom = 0;
    discard();
}

namespace {

// Stops at the first failure: the entry's output is left empty when its
// content does not decode, and the pass fails.
class StrictPolicy final : public DamagePolicy
{
public:
    explicit StrictPolicy(PassContext &pass) : m_pass(pass) {}

    bool payloadLost(EntryInFlight &entry, const QString &message, bool, ExtractFailure &failure) const override
    {
        entry.output->abandon();
        failure = ExtractFailure::of(Kind::Decode, entry.plan->header, entry.plan->offset, message);
        return false;
    }
    void payloadRecovered(EntryInFlight &, bool) const override {}
    bool leavesOutput(const EntryInFlight &) const override { return false; }
    bool showsWrongKey(const EntryInFlight &, const SharedBytes &, const PayloadPlace &) const override
    {
        return false;
    }
    bool payloadSettled(const EntryInFlight &, const PayloadPlace &, bool, bool, const QString &) override
    {
        return true;
    }
    bool notOpened(EntryInFlight &, int) override { return false; }
    void closed(EntryInFlight &entry) override { told(m_pass, entry); }
    void stoppedAt(EntryInFlight &entry, const ExtractFailure &failure, bool cut) override
    {
        // Without `cut` there is nothing to do here: a decoding failure has already abandoned the
        // output in payloadLost(). After a write failure the output is not emptied.
        if (cut && failure.kind != Kind::Write && entry.output)
            entry.output->abandon();
    }

    static void told(PassContext &pass, const EntryInFlight &entry)
    {
        pass.target.entryDone(*entry.plan);
        if (pass.entryDone)
            pass.entryDone(entry.plan->header);
    }

private:
    PassContext &m_pass;
};

// Keeps going past damage: a payload that fails is lost alone, leaving
// none of its output, an entry whose file cannot be made is lost alone,
// and each goes in the report.
class SalvagePolicy final : public DamagePolicy
{
public:
    explicit SalvagePolicy(PassContext &pass) : m_pass(pass) {}

    bool payloadLost(EntryInFlight &entry, const QString &message, bool wentOut, ExtractFailure &failure) const override
    {
        // Nothing is kept of a payload that fails, whatever went out first.
        if (wentOut && !entry.output->rewind(entry.record.bytes)) {
            failure = ExtractFailure::ofSystem(Kind::Write, entry.plan->header, entry.plan->offset,
                                               entry.output->errorNumber());
            return false;
        }
        entry.record.damage(message);
        ++entry.record.lostPayloads;
        return true;
    }
    void payloadRecovered(EntryInFlight &entry, bool leftOver) const override
    {
        ++entry.record.goodPayloads;
        if (leftOver)
            entry.record.checksummed = false;
    }
    // Nothing of it was recovered: no empty file stands for it, and an
    // earlier copy of its path stays as it was.
    bool leavesOutput(const EntryInFlight &entry) const override { return entry.record.allLost(); }
    bool showsWrongKey(const EntryInFlight &entry, const SharedBytes &payload, const PayloadPlace &place) const override
    {
        return entry.format.decrypt && place.tellsOfPassword
               && decryptionFails(m_pass.password, payload.data, payload.size);
    }
    bool payloadSettled(const EntryInFlight &entry, const PayloadPlace &place, bool lost, bool wrongKey,
                        const QString &message) override
    {
        if (!lost)
            return m_pass.countPayloads(entry.format.decrypt ? 1 : 0, 0);
        // The damage is noted before the count, so the loss that proves the password wrong is in
        // the report as well. One encrypted payload that decodes keeps the limit from stopping the
        // pass from then on.
        m_pass.addDamage(place.offset, place.length, message);
        return m_pass.countPayloads(0, wrongKey ? 1 : 0);
    }
    // In the target's words when it has any, as when its file is made
    // where the walk meets it.
    bool notOpened(EntryInFlight &entry, int errorNumber) override
    {
        const QString &why = entry.plan->openFailure;
        // Lost is final: damage() ignores an entry in that state, so later jobs of it cannot turn
        // it into a damaged one. They write nothing either, as there is no output.
        entry.record.end(Status::Lost, why.isEmpty() ? systemReason(errorNumber) : why);
        return true;
    }
    void closed(EntryInFlight &entry) override
    {
        if (entry.output) {
            // The target hears of the copy while the plan and output still exist, then undoes it
            // if nothing was recovered. An entry that is undone is not told as done, but its
            // record goes in the report all the same.
            const bool lost = leavesOutput(entry);
            const OutputTarget::Copy copy = lost ? OutputTarget::Copy::Lost
                                            : entry.record.final().status == Status::Ok ? OutputTarget::Copy::Whole
                                                                                        : OutputTarget::Copy::Damaged;
            m_pass.target.copyDone(*entry.plan, *entry.output, copy);
            if (lost)
                m_pass.target.undo(*entry.plan);
            else
                StrictPolicy::told(m_pass, entry);
        }
        m_pass.addEntry(entry.record);
    }
    // What was recovered is kept: the pass fails for another reason.
    void stoppedAt(EntryInFlight &entry, const ExtractFailure &failure, bool cut) override
    {
        if (cut) {
            if (entry.output)
                entry.output->close();
            entry.record.damage(failure.message);
        } else if (failure.kind == Kind::Write) {
            entry.record.damage(QStringLiteral("Its file could not be written whole: %1").arg(failure.message));
        } else {
            // Neither the archive nor the output failed this entry, as when memory runs out, so it
            // gets no line in the report.
            return;
        }
        m_pass.addEntry(entry.record);
    }

private:
    PassContext &m_pass;
};

} // namespace

std::unique_ptr<DamagePolicy> strictPolicy(PassContext &pass)
{
    return std::make_unique<StrictPolicy>(pass);
}

std::unique_ptr<DamagePolicy> salvagePolicy(PassContext &pass)
{
    return std::make_unique<SalvagePolicy>(pass);
}

void EntryJob::run()
{
    // Decoding may happen out of order, but writing here relies on all of the entry's jobs being
    // in this one batch, where they run in sequence: open, pieces, close.
    decode();
    if (m_entry->writtenByWorker)
        write();
}

bool EntryJob::complete()
{
    if (!m_entry->writtenByWorker)
        write();
    // A failure met on the worker waits in m_failure until this point, so one that lies later in
    // the archive cannot overtake an earlier one.
    if (!m_failed)
        return settle();
    policy().stoppedAt(*m_entry, m_failure, false);
    m_pass.outcome = std::move(m_failure);
    return false;
}

void EntryJob::fail(ExtractFailure failure)
{
    // Makes writable() false for the entry's remaining jobs, some of which may run before the
    // failure is settled.
    m_entry->stopped = true;
    m_failure = std::move(failure);
    m_failed = true;
}

namespace {

// Whether the entry has its output, else the pass is told why not.
bool settleOpened(PassContext &pass, EntryInFlight &entry, int error)
{
    // In salvage this can be true without an output: the entry is recorded as lost and the pass
    // goes on, so later jobs must check for a null output.
    if (entry.output || pass.policy->notOpened(entry, error))
        return true;
    // In the target's words when it has any.
    const EntryPlan &plan = *entry.plan;
    ExtractFailure failure = ExtractFailure::ofSystem(plan.openFailed, plan.header, plan.offset, error);
    if (!plan.openFailure.isEmpty())
        failure.message = plan.openFailure;
    pass.outcome = std::move(failure);
    return false;
}

} // namespace

void OpenJob::write()
{
    // An open that fails is not passed to fail() here: settle() asks the policy first, since
    // salvage can go on without the file.
    m_entry->output = m_pass.target.open(*m_entry->plan, &m_error);
}

bool OpenJob::settle()
{
    return settleOpened(m_pass, *m_entry, m_error);
}

void CloseJob::write()
{
    if (!writable())
        return;
    // This must come after every payload of the entry has been counted, as the choice between
    // leaving and closing rests on those totals. A failed close stops the entry, so closed() is
    // not called for it.
    if (policy().leavesOutput(*m_entry))
        m_entry->output->leave();
    else if (!m_entry->output->close())
        failOn(Kind::Write, m_entry->output->errorNumber());
}

bool CloseJob::settle()
{
    policy().closed(*m_entry);
    return true;
}

void WriteJob::write()
{
    if (!writable())
        return;
    m_entry->record.bytes += m_bytes.size;
    if (!m_entry->output->writeWhole(m_bytes.data, m_bytes.size))
        failOn(Kind::Write, m_entry->output->errorNumber());
}

void CopyJob::write()
{
    if (writable())
        copyFromArchive(m_archive, m_offset, m_size);
}

bool EntryJob::copyFromArchive(int archive, qint64 offset, qint64 size)
{
    EntryOutput &output = *m_entry->output;
    // copyFrom() moves `reached` forward as it goes, so a partial copy is counted too: starting at
    // 1000 and stopping at 1600 adds 600 bytes.
    qint64 reached = offset;
    const EntryOutput::Copied copied = output.copyFrom(archive, reached, size);
    m_entry->record.bytes += reached - offset;
    if (copied == EntryOutput::Copied::Whole)
        return true;
    if (copied == EntryOutput::Copied::Unwritable) {
        failOn(Kind::Write, output.errorNumber());
        return false;
    }
    // As where the reading thread meets it: the entry is left empty.
    const bool cut = copied == EntryOutput::Copied::Short;
    // A short archive is reported at the entry's own offset, a read error at the position where
    // reading stopped.
    const qint64 at = cut ? m_entry->plan->offset : reached;
    const ArchiveReader::Error error = cut ? ArchiveReader::Error::Truncated : ArchiveReader::Error::Unreadable;
    // Has to happen here, because complete() reports the failure with `cut` false and the strict
    // policy then leaves the output as it is.
    output.abandon();
    fail(ExtractFailure::of(cut ? Kind::Truncated : Kind::Unreadable, m_entry->plan->header, at,
                            ArchiveReader::describe(error, at)));
    return false;
}

void CopiedFileJob::write()
{
    m_entry->output = m_pass.target.open(*m_entry->plan, &m_openError);
    if (!writable() || !copyFromArchive(m_archive, m_offset, m_size))
        return;
    EntryOutput &output = *m_entry->output;
    if (policy().leavesOutput(*m_entry))
        output.leave();
    else if (!output.close())
        failOn(Kind::Write, output.errorNumber());
}

bool CopiedFileJob::settle()
{
    // Nothing was written if the open failed, yet salvage still goes on to closed(), which puts
    // the lost entry in the report.
    if (!settleOpened(m_pass, *m_entry, m_openError))
        return false;
    policy().closed(*m_entry);
    return true;
}

void PayloadJob::decode()
{
    // The batch's payloads share one buffer, each starting where the one before it ended.
    m_from = m_decoded.size();
    m_status = decodePayload(m_pass, m_entry->format, m_payload, m_decoded, &m_message, &m_leftOver);
    // What did not fit is decoded again, straight to the output; what
    // failed never reaches it.
    m_overflow = m_decoded.overflow();
    // Besides freeing the room, this clears the shared overflow flag, or the next payload would be
    // taken for one that did not fit. With 512000 bytes in the buffer, 536576 are left: a payload
    // of 600000 overflows, and the end goes back to 512000 for the next.
    if (m_overflow || m_status != DecodeStatus::Ok)
        m_decoded.rewind(m_from);
    m_to = m_decoded.size();
    // Tested here on the worker, so that the extra decryption does not hold up ordered completion;
    // the answer is counted in settle().
    if (m_status == DecodeStatus::Failed)
        m_wrongKey = policy().showsWrongKey(*m_entry, m_payload, m_place);
}

void PayloadJob::write()
{
    if (!writable())
        return;
    m_written = true;
    EntryOutput &output = *m_entry->output;
    qint64 written = 0;
    if (m_overflow) {
        CountingSink counted(output);
        // Starts again from the payload's first byte, and replaces the status, message and
        // left-over flag of the first attempt: those told of the full buffer, not of the content.
        m_status = decodePayload(m_pass, m_entry->format, m_payload, counted, &m_message, &m_leftOver);
        written = counted.count();
    } else if (m_status == DecodeStatus::Ok && m_to > m_from) {
        if (output.writeWhole(m_decoded.data() + m_from, m_to - m_from))
            written = m_to - m_from;
        else
            m_status = DecodeStatus::SinkFailed;
    }
    ExtractFailure failure;
    switch (m_status) {
    case DecodeStatus::Ok:
        // Added once the payload is whole, never for part of one, which keeps this total usable as
        // the point a later rewind returns to.
        m_entry->record.bytes += written;
        policy().payloadRecovered(*m_entry, m_leftOver);
        return;
    case DecodeStatus::SinkFailed:
        return failOn(Kind::Write, output.errorNumber());
    case DecodeStatus::NoMemory:
        return failOutOfMemory();
    case DecodeStatus::Failed:
        // m_overflow tells whether bytes went out: a payload that fails in memory never reached
        // the file, one decoded straight to it may have.
        if (!policy().payloadLost(*m_entry, m_message, m_overflow, failure))
            fail(std::move(failure));
        return;
    }
}

bool PayloadJob::settle()
{
    // When the entry had stopped or had no output, the payload counts neither as damage nor for or
    // against the password.
    return !m_written
           || policy().payloadSettled(*m_entry, m_place, m_status == DecodeStatus::Failed, m_wrongKey, m_message);
}

void PayloadPartJob::write()
{
    EntryInFlight &entry = *m_entry;
    // A part after its payload failed has nothing left to go to.
    if (!writable() || (!m_first && !entry.partDecoder))
        return;
    if (m_first) {
        // The sink is made first because the decoder writes to it from reset() until
        // finishPayload() drops both.
        entry.partSink = std::make_unique<CountingSink>(*entry.output);
        entry.partDecoder = std::make_unique<PayloadDecoder>(entry.format, m_pass.password);
        entry.partOk = entry.partDecoder->reset(m_payloadSize, *entry.partSink) == DecodeStatus::Ok;
    }
    if (entry.partOk && m_part.size > 0)
        entry.partOk = entry.partDecoder->feed(m_part.data, m_part.size) == DecodeStatus::Ok;
    // A failure ends the payload early. Dropping the decoder is what makes the remaining parts
    // return at the top of write(), until a part marked first starts another payload.
    if (m_last || !entry.partOk)
        finishPayload();
}

void PayloadPartJob::finishPayload()
{
    EntryInFlight &entry = *m_entry;
    // finish() is for a stream whose parts were all accepted; otherwise the decoder's status tells
    // which failure stopped it.
    const DecodeStatus status = entry.partOk ? entry.partDecoder->finish() : entry.partDecoder->status();
    m_message = entry.partDecoder->message();
    const bool leftOver = entry.partDecoder->leftOver();
    const qint64 written = entry.partSink->count();
    // Message, left-over flag and count are read before this, as they go with these objects. The
    // decoder goes before the sink it writes to.
    entry.partDecoder.reset();
    entry.partSink.reset();
    m_finished = true;
    ExtractFailure failure;
    switch (status) {
    case DecodeStatus::Ok:
        entry.record.bytes += written;
        policy().payloadRecovered(entry, leftOver);
        return;
    case DecodeStatus::SinkFailed:
        return failOn(Kind::Write, entry.output->errorNumber());
    case DecodeStatus::NoMemory:
        return failOutOfMemory();
    case DecodeStatus::Failed:
        m_lost = true;
        // Parts go straight to the output, so `wentOut` is true and salvage rewinds whatever this
        // payload had written.
        if (!policy().payloadLost(entry, m_message, true, failure))
            fail(std::move(failure));
        return;
    }
}

bool PayloadPartJob::settle()
{
    // Payloads this large are not checked for a wrong password: the ones
    // before and after them are.
    return !m_finished || policy().payloadSettled(*m_entry, m_place, m_lost, false, m_message);
}

bool TruncatedEntryJob::complete()
{
    // If the file cannot be made, that error is passed over: the pass fails with the reading
    // failure in either case.
    if (std::unique_ptr<EntryOutput> output = m_pass.target.open(*m_plan, nullptr))
        output->abandon();
    m_pass.outcome = m_failure;
    return false;
}

void EntryFailJob::write() {}

bool EntryFailJob::settle()
{
    // Settled here and not through fail(), because complete() would pass `cut` as false. The
    // entry's earlier jobs have completed by now, so its output holds all they wrote and is still
    // open.
    policy().stoppedAt(*m_entry, m_cause, true);
    m_pass.outcome = m_cause;
    return false;
}

bool NoteJob::complete()
{
    if (m_note.hasDamage) {
        // Must come before this note's own entry is added, since it looks at the last entry in the
        // report. That one is downgraded if it was whole and ends exactly where the damage begins.
        if (m_note.reachesBack)
            m_pass.damageAfterEntry(m_note.damage.offset);
        m_pass.addDamage(m_note.damage.offset, m_note.damage.length, m_note.damage.message);
    }
    if (m_note.hasEntry)
        m_pass.addEntry(m_note.record);
    if (m_note.endFound)
        m_pass.report->endMarkerFound = true;
    return true;
}

void EntryDamageJob::write()
{
    // Done in write() so that it takes its turn among the entry's payloads: the closing job then
    // sees the loss when it decides whether anything was recovered.
    m_entry->record.damage(m_loss.message);
    ++m_entry->record.lostPayloads;
}

bool EntryDamageJob::settle()
{
    // An entry whose file could not be made is lost whole: its content
    // tells of no damage, as when it is passed over.
    if (!m_entry->output)
        return true;
    // Goes to the report directly and not through payloadSettled(), so framing that does not read
    // never counts towards a wrong password.
    m_pass.addDamage(m_loss.offset, m_loss.length, m_loss.message);
    return true;
}

} // namespace ExtractPass
