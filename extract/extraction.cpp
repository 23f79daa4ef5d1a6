#include "extract/extraction.h"

#include "base/bufferpool.h"
#include "extract/pass.h"

#include <QIODevice>

#include <algorithm>

namespace ExtractPass {

namespace {

// Blocks the reader may hold at once, with the jobs that share them: a
// fixed bound on stored bytes in flight, whatever the thread count.
constexpr int BlocksInFlight = 6;

// A small archive needs no full-size blocks: whatever it holds fits anyway.
// A stream's size is not known.
qint64 blockSizeFor(QIODevice &archive)
{
    if (archive.isSequential())
        return ReadBlockSize;
    const qint64 left = archive.size() - archive.pos();
    return std::clamp<qint64>(left, 64 * 1024, ReadBlockSize);
}

} // namespace

Pass::Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
           const Extraction::Options &options, OutputTarget &target, SalvageReport *report)
    : m_settings(settings), m_password(password), m_options(options),
      m_context(target, password, report),
      m_pipeline(options.threads > 1 ? options.threads : 0),
      m_reader(archive, BufferPool::create(blockSizeFor(archive), BlocksInFlight))
{
}

ExtractFailure Pass::run()
{
    if (m_settings.encrypted && m_password.isEmpty())
        stop(noPassword());
    else if (m_context.salvage())
        walkSalvage();
    else
        walk();
    flushSmallEntries();
    m_pipeline.finish();
    m_context.target.finishUndo();
    if (m_context.salvage())
        finishReport();
    return m_context.outcome;
}

bool Pass::submit(std::unique_ptr<Pipeline::Job> job)
{
    if (flushSmallEntries())
        return m_pipeline.submit(std::move(job));
    job->discard();
    return false;
}

bool Pass::flushSmallEntries()
{
    if (!m_small || m_small->isEmpty())
        return true;
    return m_pipeline.submit(std::move(m_small));
}

void Pass::stopOnReader(const EntryHeader &header, bool hasEntry)
{
    stop(readerFailure(header, hasEntry));
}

void Pass::stopInEntry(std::unique_ptr<EntryPlan> plan)
{
    const ExtractFailure failure = readerFailure(plan->header, true);
    if (m_context.salvage()) {
        stop(failure);
        return;
    }
    submit(std::make_unique<TruncatedEntryJob>(m_context, std::move(plan), failure));
}

void Pass::stopInEntry(const std::shared_ptr<EntryStream> &entry)
{
    submit(std::make_unique<EntryFailJob>(m_context, entry, readerFailure(entry->plan->header, true)));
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
        switch (m_reader.next(header)) {
        case ArchiveReader::Step::Failed:
            stopOnReader(header, false);
            return;
        case ArchiveReader::Step::End:
            progress();
            return;
        case ArchiveReader::Step::Entry:
            break;
        }
        const qint64 offset = m_reader.headerOffset();
        if (m_options.select && !m_options.select(header)) {
            if (!m_reader.contentFits() || !m_reader.skip(header.size)) {
                stopOnReader(header, true);
                return;
            }
            continue;
        }
        if (isRefusedEntryPath(header.prefix, header.name)) {
            stop(ExtractFailure::of(Kind::Refused, header, offset));
            return;
        }
        auto plan = std::make_unique<EntryPlan>();
        plan->header = std::move(header);
        plan->offset = offset;
        ExtractFailure failure;
        if (!m_context.target.prepare(*plan, failure)) {
            stop(failure);
            return;
        }
        if (!m_reader.contentFits()) {
            // Its file is made, left empty, as for any content that ends short.
            stopInEntry(std::move(plan));
            return;
        }
        if (!sendEntry(std::move(plan)))
            return;
        progress();
    }
}

bool Pass::sendEntry(std::unique_ptr<EntryPlan> plan)
{
    const EntryHeader &header = plan->header;
    const ContentFormat format =
        ContentFormat::forEntry(m_settings, header.name, !m_password.isEmpty());
    if (header.size <= SmallEntryLimit) {
        SharedBytes stored;
        if (!m_reader.contiguous(header.size, stored)) {
            stopInEntry(std::move(plan));
            return false;
        }
        if (!m_small)
            m_small = std::make_unique<SmallEntriesJob>(m_context);
        m_small->add(std::move(plan), format, stored);
        return !m_small->isFull() || flushSmallEntries();
    }
    auto entry = std::make_shared<EntryStream>(std::move(plan));
    if (!submit(std::make_unique<OpenJob>(m_context, entry)))
        return false;
    const bool sent = format.framing == ContentFormat::Plain ? sendPlain(entry)
                                                             : sendPayloads(entry, format);
    return sent && submit(std::make_unique<CloseJob>(m_context, entry));
}

bool Pass::sendPlain(const std::shared_ptr<EntryStream> &entry)
{
    while (m_reader.contentLeft() > 0) {
        if (stopRequested())
            return false;
        SharedBytes piece;
        if (!m_reader.content(ReadBlockSize, piece)) {
            stopInEntry(entry);
            return false;
        }
        if (!submit(std::make_unique<WriteJob>(m_context, entry, piece)))
            return false;
        progress();
    }
    return true;
}

bool Pass::sendPayloads(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format)
{
    const EntryHeader &header = entry->plan->header;
    // What salvage reads of an entry cut by the end of the archive.
    const qint64 storedSize = m_context.salvage() ? m_reader.contentLeft() : header.size;
    const bool cut = storedSize < header.size;
    PayloadFramer framer(format.framing, storedSize);
    while (m_reader.contentLeft() > 0) {
        if (stopRequested())
            return false;
        const qint64 fieldOffset = m_reader.position();
        const qint64 fieldLength = framer.sizeFieldLength();
        SharedBytes field;
        if (fieldLength > 0 && !m_reader.contiguous(fieldLength, field)) {
            stopInEntry(entry);
            return false;
        }
        qint64 size = 0;
        const bool framed = framer.takePayloadSize(field.data, fieldLength, size);
        if (!framed && m_context.salvage()) {
            // Not searched for the next chunk boundary: the rest is passed over.
            const qint64 rest = m_reader.contentLeft();
            const QString message = cut ? QStringLiteral("Cut by the end of the archive: its last chunk is incomplete")
                                        : QStringLiteral("Invalid chunk size: the rest of the entry is lost");
            return m_reader.skip(rest)
                   && submit(std::make_unique<EntryDamageJob>(
                       m_context, entry, PayloadLoss{fieldOffset, fieldLength + rest, message, false}, 0, true));
        }
        if (!framed) {
            // In order: the entry's output exists once the jobs before complete.
            submit(std::make_unique<EntryFailJob>(
                m_context, entry, ExtractFailure::of(Kind::Decode, header, entry->plan->offset, framer.message())));
            return false;
        }
        // A payload cut by the end of the archive says nothing of the password.
        m_payloadAt = PayloadLoss{fieldOffset, fieldLength + size, QString(), !(cut && size >= m_reader.contentLeft())};
        const bool sent = size <= Extraction::MaxJobInput ? sendPayload(entry, format, size)
                                                           : streamPayload(entry, format, size);
        if (!sent)
            return false;
        framer.payloadTaken(size);
        progress();
    }
    return true;
}

bool Pass::sendPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                       qint64 size)
{
    SharedBytes payload;
    if (!m_reader.contiguous(size, payload)) {
        stopInEntry(entry);
        return false;
    }
    auto job = std::make_unique<PayloadJob>(m_context, entry, format, payload);
    job->locate(m_payloadAt.offset, m_payloadAt.length, m_payloadAt.wrongKey);
    return submit(std::move(job));
}

bool Pass::streamPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                         qint64 size)
{
    if (!m_pipeline.drain())
        return false;
    if (!entry->output) // salvage: it could not be created
        return m_reader.skip(size) || (stopInEntry(entry), false);
    EntryOutput &output = *entry->output;
    CountingSink counted(output);
    DecoderShelf::Lease decoder(m_context.decoders, format);
    bool ok = decoder->begin(size, counted);
    qint64 left = size;
    while (ok && left > 0) {
        if (stopRequested())
            return false;
        SharedBytes piece;
        if (!m_reader.content(std::min(left, ReadBlockSize), piece)) {
            stopInEntry(entry);
            return false;
        }
        left -= piece.size;
        ok = decoder->feed(piece.data, piece.size);
        progress();
    }
    const DecodeStatus status = ok ? decoder->end() : decoder->status();
    if (m_context.salvage() && status != DecodeStatus::SinkFailed) {
        entry->record.bytes += counted.count();
        // Only this payload's bytes are passed over.
        if (!m_reader.skip(left)) {
            stopInEntry(entry);
            return false;
        }
        PayloadLoss loss = m_payloadAt;
        loss.message = decoder->message();
        // Payloads this large are not checked for a wrong password: the
        // ones before and after them are.
        loss.wrongKey = false;
        if (status == DecodeStatus::Ok)
            loss.offset = -1;
        const int decrypted = status == DecodeStatus::Ok && format.decrypt ? 1 : 0;
        return submit(std::make_unique<EntryDamageJob>(m_context, entry, loss, decrypted, true));
    }
    // What the decoder did not take is still owed to the reader.
    if (!ok && m_reader.contentLeft() > 0)
        m_reader.skip(m_reader.contentLeft());
    if (status == DecodeStatus::Ok)
        return true;
    const bool written = status == DecodeStatus::SinkFailed;
    submit(std::make_unique<EntryFailJob>(
        m_context, entry,
        ExtractFailure::of(written ? Kind::Write : Kind::Decode, entry->plan->header, entry->plan->offset,
                           written ? output.error() : decoder->message())));
    return false;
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
    return Pass(m_archive, m_settings, m_password, m_options, target, nullptr).run();
}

ExtractFailure Extraction::run(OutputTarget &target, SalvageReport &report)
{
    report = SalvageReport();
    return Pass(m_archive, m_settings, m_password, m_options, target, m_options.salvage ? &report : nullptr)
        .run();
}
