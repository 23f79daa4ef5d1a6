#include "extract/jobs.h"

namespace ExtractPass {

bool FailJob::complete()
{
    m_pass.outcome = m_failure;
    return false;
}

void SmallEntriesJob::add(std::unique_ptr<EntryPlan> plan, const ContentFormat &format, const SharedBytes &stored,
                          EntryRecord record)
{
    m_storedBytes += stored.size;
    m_items.emplace_back();
    Item &item = m_items.back();
    item.plan = std::move(plan);
    item.format = format;
    item.stored = stored;
    item.record = std::move(record);
}

void SmallEntriesJob::run()
{
    // What the job decodes into memory, all entries together, is bounded.
    qint64 budget = Extraction::MaxJobOutput;
    const bool parallel = m_pass.target.writesInParallel();
    for (Item &item : m_items) {
        if (item.format.framing != ContentFormat::Plain) {
            item.decoded.borrowFrom(m_pass.outputs);
            item.decoded.setLimit(budget);
            if (m_pass.salvage())
                salvageInto(item, item.decoded);
            else
                item.status = decodeInto(m_pass, item.format, item.stored, item.decoded, &item.message);
            budget -= qint64(item.decoded.bytes().size());
            if (!item.decoded.overflow())
                item.stored = SharedBytes();
        }
        if (parallel && !item.plan->ordered && !item.decoded.overflow())
            store(item);
    }
}

bool SmallEntriesJob::complete()
{
    for (size_t i = 0; i < m_items.size(); ++i) {
        Item &item = m_items[i];
        if (!item.stored_done)
            store(item);
        if (m_pass.salvage()) {
            if (completeSalvaged(item))
                continue;
            m_undoFrom = i + 1;
            discard();
            return false;
        }
        if (!item.failure.failed())
            continue;
        m_pass.outcome = item.failure;
        // Entries after it in this job may have been written already.
        m_undoFrom = i + 1;
        discard();
        return false;
    }
    return true;
}

void SmallEntriesJob::discard()
{
    for (size_t i = m_items.size(); i > m_undoFrom; --i)
        m_pass.target.undo(*m_items[i - 1].plan, m_items[i - 1].created);
}

void SmallEntriesJob::salvageInto(Item &item, ByteSink &sink)
{
    salvageContent(m_pass, item.format, item.stored, item.record.entry.size,
                   item.plan->offset + HeaderSize, sink, item.salvaged);
    item.status = item.salvaged.status;
}

bool SmallEntriesJob::completeSalvaged(Item &item)
{
    EntryRecord &record = item.record;
    if (item.failure.kind == Kind::Write) {
        m_pass.outcome = item.failure;
        return false;
    }
    if (item.failure.failed())
        record.end(Status::Lost, item.failure.message);
    for (const PayloadLoss &loss : item.salvaged.losses)
        m_pass.addDamage(loss.offset, loss.length, loss.message);
    record.lostPayloads += int(item.salvaged.losses.size());
    if (!item.salvaged.losses.empty())
        record.damage(item.salvaged.losses.front().message);
    if (!m_pass.countPayloads(item.salvaged.decrypted, wrongKeysOf(item.salvaged.losses)))
        return false;
    m_pass.addEntry(record);
    return true;
}

void SmallEntriesJob::store(Item &item)
{
    item.stored_done = true;
    QString error;
    std::unique_ptr<EntryOutput> output = m_pass.target.open(*item.plan, &error);
    if (!output) {
        fail(item, Kind::CreateFile, error);
        return;
    }
    item.created = true;
    if (item.format.framing == ContentFormat::Plain) {
        if (!output->writeWhole(item.stored.data, item.stored.size))
            return fail(item, Kind::Write, output->error());
        item.record.bytes = item.stored.size;
    } else if (item.decoded.overflow() && m_pass.salvage()) {
        salvageInto(item, *output);
        if (item.status == DecodeStatus::SinkFailed)
            return fail(item, Kind::Write, output->error());
        item.record.bytes = item.salvaged.bytes;
    } else if (item.decoded.overflow()) {
        // Too large to hold: decoded again, straight to the output.
        item.status = decodeInto(m_pass, item.format, item.stored, *output, &item.message);
        if (item.status == DecodeStatus::SinkFailed)
            return fail(item, Kind::Write, output->error());
    } else if (item.status == DecodeStatus::Ok) {
        const std::vector<char> &bytes = item.decoded.bytes();
        if (!bytes.empty() && !output->writeWhole(bytes.data(), qint64(bytes.size())))
            return fail(item, Kind::Write, output->error());
        item.record.bytes = qint64(bytes.size());
    }
    if (item.status == DecodeStatus::Failed) {
        output->abandon();
        return fail(item, Kind::Decode, item.message);
    }
    if (!output->close())
        fail(item, Kind::Write, output->error());
}

void SmallEntriesJob::fail(Item &item, Kind kind, const QString &message)
{
    item.failure = ExtractFailure::of(kind, item.plan->header, item.plan->offset, message);
}

bool TruncatedEntryJob::complete()
{
    QString error;
    if (std::unique_ptr<EntryOutput> output = m_pass.target.open(*m_plan, &error))
        output->abandon();
    m_pass.outcome = m_failure;
    return false;
}

bool OpenJob::complete()
{
    QString error;
    m_entry->output = m_pass.target.open(*m_entry->plan, &error);
    if (!m_entry->output && m_pass.salvage()) {
        m_entry->record.end(Status::Lost, error);
        return true;
    }
    return m_entry->output || fail(Kind::CreateFile, error);
}

bool CloseJob::complete()
{
    if (m_entry->output && !m_entry->output->close())
        return fail(Kind::Write, m_entry->output->error());
    if (m_pass.salvage())
        m_pass.addEntry(m_entry->record);
    return true;
}

bool WriteJob::complete()
{
    if (!m_entry->output)
        return true;
    m_entry->record.bytes += m_bytes.size;
    return m_entry->output->writeWhole(m_bytes.data, m_bytes.size)
           || fail(Kind::Write, m_entry->output->error());
}

void PayloadJob::run()
{
    m_decoded.borrowFrom(m_pass.outputs);
    m_decoded.reserveForPayload(m_payload.size);
    m_status = decodePayload(m_pass, m_format, m_payload, m_decoded, &m_message);
    if (m_pass.salvage() && m_status == DecodeStatus::Failed && m_format.decrypt && m_tellsOfPassword)
        m_wrongKey = decryptionFails(m_pass.password, m_payload.data, m_payload.size);
}

bool PayloadJob::complete()
{
    if (!m_entry->output)
        return true;
    EntryOutput &output = *m_entry->output;
    if (m_decoded.overflow()) {
        CountingSink counted(output);
        m_status = decodePayload(m_pass, m_format, m_payload, counted, &m_message);
        m_entry->record.bytes += counted.count();
        if (m_status == DecodeStatus::SinkFailed)
            return fail(Kind::Write, output.error());
    } else if (m_status == DecodeStatus::Ok) {
        const std::vector<char> &bytes = m_decoded.bytes();
        if (!bytes.empty() && !output.writeWhole(bytes.data(), qint64(bytes.size())))
            return fail(Kind::Write, output.error());
        m_entry->record.bytes += qint64(bytes.size());
    }
    if (m_pass.salvage())
        return completeSalvaged();
    if (m_status != DecodeStatus::Failed)
        return true;
    output.abandon();
    return fail(Kind::Decode, m_message);
}

bool PayloadJob::completeSalvaged()
{
    if (m_status != DecodeStatus::Failed)
        return m_pass.countPayloads(m_format.decrypt ? 1 : 0, 0);
    m_pass.addDamage(m_offset, m_length, m_message);
    m_entry->record.damage(m_message);
    ++m_entry->record.lostPayloads;
    return m_pass.countPayloads(0, m_wrongKey ? 1 : 0);
}

bool EntryFailJob::complete()
{
    // Salvage keeps what was recovered: the pass fails for another reason.
    if (m_pass.salvage()) {
        if (m_entry->output)
            m_entry->output->close();
        m_entry->record.damage(m_failure.message);
        m_pass.addEntry(m_entry->record);
    } else if (m_failure.kind != Kind::Write) {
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
    if (m_loss.offset >= 0) {
        m_pass.addDamage(m_loss.offset, m_loss.length, m_loss.message);
        m_entry->record.damage(m_loss.message);
        m_entry->record.lostPayloads += m_countsAsPayload ? 1 : 0;
    }
    return m_pass.countPayloads(m_decrypted, m_loss.wrongKey ? 1 : 0);
}

} // namespace ExtractPass
