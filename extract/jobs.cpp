#include "extract/jobs.h"

#include "extract/payloadsalvage.h"

#include <algorithm>
#include <new>

namespace ExtractPass {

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
    return m_entries >= MaxEntries || m_storedBytes >= MaxStoredBytes
           || m_expectedOutput > Extraction::MaxJobOutput - TypicalPayloadOutput;
}

void JobBatch::run()
{
    if (m_expectedOutput > 0)
        m_output.borrowFrom(m_pass.outputs);
    size_t i = 0;
    try {
        for (; i < m_jobs.size(); ++i)
            m_jobs[i]->run();
    } catch (const std::bad_alloc &) {
        m_ranOutAt = i;
    }
}

bool JobBatch::complete()
{
    const size_t ran = std::min(m_ranOutAt, m_jobs.size());
    size_t i = 0;
    try {
        for (; i < ran; ++i) {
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
    for (size_t i = m_jobs.size(); i > m_discardFrom; --i)
        m_jobs[i - 1]->discard();
}

void JobBatch::outOfMemory()
{
    m_pass.outcome = ExtractFailure::outOfMemory();
    m_discardFrom = 0;
    discard();
}

bool EntryStreamJob::stopWith(ExtractFailure failure)
{
    if (m_pass.salvage() && failure.kind == Kind::Write) {
        m_entry->record.damage(QStringLiteral("Its file could not be written whole: %1").arg(failure.message));
        m_pass.addEntry(m_entry->record);
    }
    m_pass.outcome = std::move(failure);
    return false;
}

void EntryStreamJob::failEarly(Kind kind, const QString &message)
{
    m_entry->stopped = true;
    m_entry->failure = ExtractFailure::of(kind, m_entry->plan->header, m_entry->plan->offset, message);
    m_failedHere = true;
}

void EntryStreamJob::failEarlyOutOfMemory()
{
    m_entry->stopped = true;
    m_entry->failure = ExtractFailure::outOfMemory(m_entry->plan->offset);
    m_failedHere = true;
}

void EntryStreamJob::failEarlyOn(Kind kind, int errorNumber)
{
    m_entry->stopped = true;
    m_entry->failure = ExtractFailure::ofSystem(kind, m_entry->plan->header, m_entry->plan->offset, errorNumber);
    m_failedHere = true;
}

ExtractFailure OpenJob::notOpened(int error) const
{
    const EntryPlan &plan = *m_entry->plan;
    ExtractFailure failure = ExtractFailure::ofSystem(Kind::CreateFile, plan.header, plan.offset, error);
    if (!plan.openFailure.isEmpty())
        failure.message = plan.openFailure;
    return failure;
}

void OpenJob::run()
{
    if (!m_entry->early)
        return;
    m_entry->output = m_pass.target.open(*m_entry->plan, &m_error);
    if (!m_entry->output && !m_pass.salvage()) {
        m_entry->stopped = true;
        m_entry->failure = notOpened(m_error);
        m_failedHere = true;
    }
}

bool OpenJob::complete()
{
    if (!m_entry->early)
        m_entry->output = m_pass.target.open(*m_entry->plan, &m_error);
    return opened(m_error);
}

bool OpenJob::opened(int error)
{
    if (m_entry->output)
        return true;
    if (m_pass.salvage()) {
        m_entry->record.end(Status::Lost, systemReason(error));
        return true;
    }
    return stopWith(notOpened(error));
}

void CloseJob::run()
{
    if (m_entry->early && !m_entry->stopped && m_entry->output && !m_entry->output->close())
        failEarlyOn(Kind::Write, m_entry->output->errorNumber());
}

bool CloseJob::complete()
{
    if (failedHere())
        return stopWith(m_entry->failure);
    // Nothing of it was recovered: no empty file stands for it, and an
    // earlier copy of its path stays as it was.
    const bool lost = m_pass.salvage() && m_entry->record.allLost();
    if (!m_entry->early && m_entry->output) {
        if (lost)
            m_entry->output->leave();
        else if (!m_entry->output->close())
            return failOn(Kind::Write, m_entry->output->errorNumber());
    }
    if (!m_pass.salvage()) {
        told();
        return true;
    }
    if (m_entry->output) {
        const OutputTarget::Copy copy = lost ? OutputTarget::Copy::Lost
                                        : m_entry->record.final().status == Status::Ok ? OutputTarget::Copy::Whole
                                                                                       : OutputTarget::Copy::Damaged;
        m_pass.target.copyDone(*m_entry->plan, *m_entry->output, copy);
    }
    if (m_entry->output && lost)
        m_pass.target.undo(*m_entry->plan);
    else if (m_entry->output)
        told();
    m_pass.addEntry(m_entry->record);
    return true;
}

void CloseJob::told()
{
    m_pass.target.entryDone(*m_entry->plan);
    if (m_pass.entryDone)
        m_pass.entryDone(m_entry->plan->header);
}

bool WriteJob::write()
{
    m_entry->record.bytes += m_bytes.size;
    return m_entry->output->writeWhole(m_bytes.data, m_bytes.size);
}

void WriteJob::run()
{
    if (m_entry->early && !m_entry->stopped && m_entry->output && !write())
        failEarlyOn(Kind::Write, m_entry->output->errorNumber());
}

bool WriteJob::complete()
{
    if (failedHere())
        return stopWith(m_entry->failure);
    if (m_entry->early || !m_entry->output)
        return true;
    return write() || failOn(Kind::Write, m_entry->output->errorNumber());
}

void PayloadJob::run()
{
    m_from = m_decoded.size();
    m_status = decodePayload(m_pass, m_entry->format, m_payload, m_decoded, &m_message, &m_leftOver);
    // What did not fit is decoded again, straight to the output; what
    // failed never reaches it.
    m_overflow = m_decoded.overflow();
    if (m_overflow || m_status != DecodeStatus::Ok)
        m_decoded.rewind(m_from);
    m_to = m_decoded.size();
    if (m_pass.salvage() && m_status == DecodeStatus::Failed && m_entry->format.decrypt && m_place.tellsOfPassword)
        m_wrongKey = decryptionFails(m_pass.password, m_payload.data, m_payload.size);
    if (!m_entry->early || m_entry->stopped || !m_entry->output)
        return;
    if (!store(*m_entry->output)) {
        failEarlyOn(Kind::Write, m_entry->output->errorNumber());
    } else if (m_status == DecodeStatus::NoMemory) {
        failEarlyOutOfMemory();
    } else if (m_status == DecodeStatus::Failed && !m_pass.salvage()) {
        m_entry->output->abandon();
        failEarly(Kind::Decode, m_message);
    }
}

bool PayloadJob::store(EntryOutput &output)
{
    if (m_overflow) {
        CountingSink counted(output);
        m_status = decodePayload(m_pass, m_entry->format, m_payload, counted, &m_message, &m_leftOver);
        // Salvage keeps nothing of a payload that fails, whatever went out first.
        if (m_status == DecodeStatus::Failed && m_pass.salvage())
            return output.rewind(m_entry->record.bytes);
        m_entry->record.bytes += counted.count();
        return m_status != DecodeStatus::SinkFailed;
    }
    if (m_status != DecodeStatus::Ok)
        return true;
    if (m_to > m_from && !output.writeWhole(m_decoded.data() + m_from, m_to - m_from))
        return false;
    m_entry->record.bytes += m_to - m_from;
    return true;
}

bool PayloadJob::complete()
{
    if (failedHere())
        return stopWith(m_entry->failure);
    if (!m_entry->output)
        return true;
    EntryOutput &output = *m_entry->output;
    if (!m_entry->early && !store(output))
        return failOn(Kind::Write, output.errorNumber());
    if (m_status == DecodeStatus::NoMemory)
        return failOutOfMemory();
    if (m_pass.salvage())
        return completeSalvaged();
    if (m_status != DecodeStatus::Failed)
        return true;
    output.abandon();
    return fail(Kind::Decode, m_message);
}

bool PayloadJob::completeSalvaged()
{
    if (m_status != DecodeStatus::Failed) {
        ++m_entry->record.goodPayloads;
        if (m_leftOver)
            m_entry->record.checksummed = false;
        return m_pass.countPayloads(m_entry->format.decrypt ? 1 : 0, 0);
    }
    m_pass.addDamage(m_place.offset, m_place.length, m_message);
    m_entry->record.damage(m_message);
    ++m_entry->record.lostPayloads;
    return m_pass.countPayloads(0, m_wrongKey ? 1 : 0);
}

bool PayloadPartJob::complete()
{
    EntryStream &entry = *m_entry;
    if (!entry.output)
        return true;
    if (m_first) {
        entry.partSink = std::make_unique<CountingSink>(*entry.output);
        entry.partDecoder = std::make_unique<PayloadDecoder>(entry.format, m_pass.password);
        entry.partOk = entry.partDecoder->reset(m_payloadSize, *entry.partSink) == DecodeStatus::Ok;
    }
    if (entry.partOk && m_part.size > 0)
        entry.partOk = entry.partDecoder->feed(m_part.data, m_part.size) == DecodeStatus::Ok;
    const DecodeStatus status = entry.partDecoder->status();
    const bool failed = !entry.partOk
        && (!m_pass.salvage() || status == DecodeStatus::SinkFailed || status == DecodeStatus::NoMemory);
    return m_last || failed ? finishPayload() : true;
}

bool PayloadPartJob::finishPayload()
{
    EntryStream &entry = *m_entry;
    const DecodeStatus status = entry.partOk ? entry.partDecoder->finish() : entry.partDecoder->status();
    const QString message = entry.partDecoder->message();
    const bool leftOver = entry.partDecoder->leftOver();
    const qint64 written = entry.partSink->count();
    entry.partDecoder.reset();
    entry.partSink.reset();
    if (status == DecodeStatus::SinkFailed)
        return failOn(Kind::Write, entry.output->errorNumber());
    if (status == DecodeStatus::NoMemory)
        return failOutOfMemory();
    // Salvage keeps nothing of a payload that fails, whatever went out first.
    if (status == DecodeStatus::Failed && m_pass.salvage() && !entry.output->rewind(entry.record.bytes))
        return failOn(Kind::Write, entry.output->errorNumber());
    if (status != DecodeStatus::Failed || !m_pass.salvage())
        entry.record.bytes += written;
    if (m_pass.salvage()) {
        if (status == DecodeStatus::Ok) {
            ++entry.record.goodPayloads;
            if (leftOver)
                entry.record.checksummed = false;
            return m_pass.countPayloads(entry.format.decrypt ? 1 : 0, 0);
        }
        // Payloads this large are not checked for a wrong password: the
        // ones before and after them are.
        m_pass.addDamage(m_place.offset, m_place.length, message);
        entry.record.damage(message);
        ++entry.record.lostPayloads;
        return m_pass.countPayloads(0, 0);
    }
    if (status == DecodeStatus::Ok)
        return true;
    entry.output->abandon();
    return fail(Kind::Decode, message);
}

bool TruncatedEntryJob::complete()
{
    if (std::unique_ptr<EntryOutput> output = m_pass.target.open(*m_plan, nullptr))
        output->abandon();
    m_pass.outcome = m_failure;
    return false;
}

bool EntryFailJob::complete()
{
    // Salvage keeps what was recovered: the pass fails for another reason.
    if (m_pass.salvage()) {
        if (m_entry->output)
            m_entry->output->close();
        m_entry->record.damage(m_failure.message);
        m_pass.addEntry(m_entry->record);
    } else if (m_failure.kind != Kind::Write && m_entry->output) {
        m_entry->output->abandon();
    }
    m_pass.outcome = m_failure;
    return false;
}

bool NoteJob::complete()
{
    if (m_note.hasDamage) {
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

bool EntryDamageJob::complete()
{
    m_pass.addDamage(m_loss.offset, m_loss.length, m_loss.message);
    m_entry->record.damage(m_loss.message);
    ++m_entry->record.lostPayloads;
    return true;
}

} // namespace ExtractPass
