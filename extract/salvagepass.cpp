// The salvage walk of a pass: past damage to the next header, and, without
// the settings entry, each entry's format inferred from its bytes.

#include "extract/pass.h"

#include <QtEndian>

#include <algorithm>

namespace ExtractPass {

void Pass::walkSalvage()
{
    for (;;) {
        if (stopRequested() || m_pipeline.stopped())
            return;
        EntryHeader header;
        switch (m_reader.next(header)) {
        case ArchiveReader::Step::Failed:
            if (!resynchronise(header))
                return;
            continue;
        case ArchiveReader::Step::End: {
            NoteJob::Note note;
            note.endFound = true;
            submit(std::make_unique<NoteJob>(m_context, std::move(note)));
            progress();
            return;
        }
        case ArchiveReader::Step::Entry:
            break;
        }
        const qint64 offset = m_reader.headerOffset();
        bool cut = false;
        if (!m_reader.contentFits()) {
            // A wrong size, or an archive cut short: a header after it tells which.
            qint64 found = -1;
            if (!m_reader.resync(m_reader.position(), &found)) {
                stopOnReader(header, true);
                return;
            }
            if (found >= 0) {
                EntryRecord record = recordOf(header, offset);
                record.entry.size = -1;
                record.end(Status::Lost, QStringLiteral("The size in its header runs past the end of the archive"));
                note(offset, found - offset,
                     QStringLiteral("Damaged entry header at offset %1: its size runs past the end of the "
                                    "archive; reading resumed at offset %2")
                         .arg(offset)
                         .arg(found),
                     &record, true);
                continue;
            }
            if (!m_reader.resumeContent(offset, header.size)) {
                stopOnReader(header, true);
                return;
            }
            cut = true;
        }
        if (m_options.select && !m_options.select(header)) {
            if (!m_reader.skip(m_reader.contentLeft())) {
                stopOnReader(header, true);
                return;
            }
            continue;
        }
        EntryRecord record = recordOf(header, offset);
        if (cut)
            record.damage(QStringLiteral("Cut by the end of the archive: %1 of its %2 stored bytes remain")
                              .arg(m_reader.contentLeft())
                              .arg(header.size));
        if (!sendSalvaged(std::move(header), offset, std::move(record)))
            return;
        progress();
    }
}

bool Pass::sendSalvaged(EntryHeader header, qint64 offset, EntryRecord record)
{
    ContentFormat format;
    bool keep = true;
    if (isRefusedEntryPath(header.prefix, header.name)) {
        record.end(Status::Refused, QStringLiteral("Its path would leave the destination"));
        keep = false;
    } else {
        if (!readSettingsEntry(header, record))
            return false;
        keep = chooseFormat(header, record, format);
    }
    auto plan = std::make_unique<EntryPlan>();
    plan->header = std::move(header);
    plan->offset = offset;
    ExtractFailure failure;
    if (keep && !m_context.target.prepare(*plan, failure)) {
        record.end(failure.kind == Kind::Conflict ? Status::Refused : Status::Lost, failure.message);
        keep = false;
    }
    if (!keep) {
        if (!m_reader.skip(m_reader.contentLeft())) {
            stopOnReader(plan->header, true);
            return false;
        }
        NoteJob::Note entry;
        entry.hasEntry = true;
        entry.record = std::move(record);
        return submit(std::make_unique<NoteJob>(m_context, std::move(entry)));
    }
    record.plain = format.framing == ContentFormat::Plain;
    const qint64 size = m_reader.contentLeft();
    if (size <= SmallEntryLimit) {
        SharedBytes stored;
        if (!m_reader.contiguous(size, stored)) {
            stopInEntry(std::move(plan));
            return false;
        }
        if (!m_small)
            m_small = std::make_unique<SmallEntriesJob>(m_context);
        m_small->add(std::move(plan), format, stored, std::move(record));
        return !m_small->isFull() || flushSmallEntries();
    }
    auto entry = std::make_shared<EntryStream>(std::move(plan));
    entry->record = std::move(record);
    if (!submit(std::make_unique<OpenJob>(m_context, entry)))
        return false;
    const bool sent = format.framing == ContentFormat::Plain ? sendPlain(entry)
                                                             : sendPayloads(entry, format);
    return sent && submit(std::make_unique<CloseJob>(m_context, entry));
}

bool Pass::readSettingsEntry(const EntryHeader &header, EntryRecord &record)
{
    if (m_settings.found() || m_settingsRead || !isMetadataFile(header.name))
        return true;
    m_settingsRead = true;
    const qint64 size = m_reader.contentLeft();
    const char *data = nullptr;
    ArchiveSettings settings;
    if (size == header.size && size <= ReadBlockSize && (size == 0 || m_reader.peek(size, &data)))
        settings = ArchiveSettings::fromJson(QByteArray(data, int(size)));
    if (settings.found()) {
        m_settings = settings;
        if (m_settings.encrypted && m_password.isEmpty()) {
            stop(noPassword());
            return false;
        }
        return true;
    }
    record.damage(QStringLiteral("The settings do not read"));
    noteSettingsLost(record.entry.offset, HeaderSize + size);
    return true;
}

void Pass::noteSettingsLost(qint64 offset, qint64 length)
{
    if (m_settingsNoted)
        return;
    m_settingsNoted = true;
    note(offset, length,
         QStringLiteral("The settings entry is missing or unreadable: each entry's format is inferred from its bytes"));
}

bool Pass::chooseFormat(const EntryHeader &header, EntryRecord &record, ContentFormat &format)
{
    const bool havePassword = !m_password.isEmpty();
    format = ContentFormat::forEntry(m_settings, header.name, havePassword);
    if (m_settings.found() || isMetadataFile(header.name))
        return true;
    noteSettingsLost(0, 0);
    const qint64 headSize = std::min(m_reader.contentLeft(), ReadBlockSize);
    const char *head = nullptr;
    if (headSize > 0 && !m_reader.peek(headSize, &head))
        return true;
    const StoredGuess guess = guessStoredFormat(head, headSize, header.size);
    const QString unverified =
        QStringLiteral("Unverified: without the settings entry its stored bytes are kept as they are");
    switch (guess.kind) {
    case StoredGuess::Chunks:
        format.framing = ContentFormat::Chunks;
        format.type = guess.type;
        return true;
    case StoredGuess::EncryptedChunks: {
        if (!havePassword) {
            record.end(Status::Lost, QStringLiteral("Its content looks encrypted and no password was given"));
            return false;
        }
        format.framing = ContentFormat::Chunks;
        format.decrypt = true;
        // The type its first payload decrypts to; a guess when it does
        // not decrypt, whose payloads then fail and tell of the password.
        format.type = CompressionZlib;
        const qint64 length = qFromBigEndian<quint32>(head);
        QByteArray plain;
        if (ChunkLengthSize + length <= headSize
            && decryptWhole(m_password, head + ChunkLengthSize, length, &plain)
            && streamSignature(plain.constData(), plain.size()) != CompressionNone)
            format.type = streamSignature(plain.constData(), plain.size());
        return true;
    }
    case StoredGuess::Units: {
        QByteArray plain;
        if (havePassword && decryptWhole(m_password, head, std::min(EncryptedUnitSize, headSize), &plain)) {
            format.framing = ContentFormat::Units;
            format.decrypt = true;
            record.damage(QStringLiteral("Unverified: without the settings entry its units are checked "
                                         "by their padding only"));
            return true;
        }
        break;
    }
    case StoredGuess::Plain:
        break;
    }
    record.damage(unverified);
    return true;
}

bool Pass::resynchronise(const EntryHeader &header)
{
    const qint64 offset = m_reader.errorOffset();
    const ArchiveReader::Error error = m_reader.error();
    if (error == ArchiveReader::Error::Unreadable) {
        stopOnReader(header, false);
        return false;
    }
    if (error == ArchiveReader::Error::Truncated) {
        const qint64 left = m_reader.archiveSize() - offset;
        note(offset, left,
             left == 0 ? QStringLiteral("The archive ends without its end marker")
                       : QStringLiteral("The archive ends inside an entry header at offset %1").arg(offset));
        return false;
    }
    EntryRecord record;
    EntryRecord *lost = nullptr;
    if (error == ArchiveReader::Error::DamagedEnd || m_reader.damagedHeaderNamed()) {
        // A zeroed header is an entry that cannot be named; one with its
        // names whole is named.
        record.entry.named = error != ArchiveReader::Error::DamagedEnd;
        if (record.entry.named)
            record = recordOf(header, offset);
        record.entry.offset = offset;
        record.entry.size = -1;
        record.end(Status::Lost, QStringLiteral("Its header is damaged"));
        lost = &record;
    }
    const QString why = m_reader.errorMessage();
    qint64 found = -1;
    if (!m_reader.resync(std::max(offset + 1, m_reader.position()), &found)) {
        stopOnReader(header, false);
        return false;
    }
    const qint64 end = found >= 0 ? found : m_reader.archiveSize();
    note(offset, end - offset,
         found >= 0 ? why + QStringLiteral("; reading resumed at offset %1").arg(found)
                    : why + QStringLiteral("; no entry header follows"),
         lost, true);
    return found >= 0;
}

void Pass::note(qint64 offset, qint64 length, const QString &message, EntryRecord *record,
                bool reachesBack)
{
    NoteJob::Note note;
    note.reachesBack = reachesBack;
    note.hasDamage = true;
    note.damage = SalvageReport::Damage{offset, length, message};
    if (record) {
        note.hasEntry = true;
        note.record = *record;
    }
    submit(std::make_unique<NoteJob>(m_context, std::move(note)));
}

void Pass::finishReport()
{
    SalvageReport &report = *m_context.report;
    if (!m_context.outcome.failed() && m_context.encryptedOk == 0 && m_context.wrongKeys > 0)
        m_context.outcome = wrongPassword();
    report.complete = report.endMarkerFound && report.damage.isEmpty()
                      && report.count(Status::Ok) == report.entries.size();
}

} // namespace ExtractPass
