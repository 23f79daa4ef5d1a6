// What a pass does on damage in salvage: past it to the next header or
// chunk, and, without the settings entry, each entry's format inferred
// from its bytes.

#include "extract/pass.h"
#include "codec/unitdecryptor.h"
#include "format/headerscan.h"

#include <algorithm>

namespace ExtractPass {

// Goes on past damage: to the next header or chunk, and, without the
// settings entry, each entry's format inferred from its bytes.
class SalvageWalk final : public WalkPolicy
{
public:
    explicit SalvageWalk(Pass &pass)
        : m_pass(pass), m_reader(pass.m_reader), m_recovery(pass.m_reader), m_settings(pass.m_settings),
          m_password(pass.m_password), m_context(pass.m_context)
    {
    }

    Resync headerFailed(EntryHeader &header, SalvageRecord &record) override { return resynchronise(header, record); }
    Resync headerRead(EntryHeader &header, qint64 offset, SalvageRecord &record) override;
    void endFound() override
    {
        NoteJob::Note note;
        note.endFound = true;
        m_pass.submit(std::make_unique<NoteJob>(m_context, std::move(note)));
    }
    // Settings left out still govern what follows them.
    Verdict leftOut(const EntryHeader &header, SalvageRecord &record) override
    {
        return readSettingsEntry(header, record) ? Verdict::Read : Verdict::Stop;
    }
    Verdict refused(const EntryHeader &header, qint64, SalvageRecord &record) override
    {
        record.end(Status::Refused, QStringLiteral("Its path would leave the destination"));
        return passOver(header, std::move(record));
    }
    Verdict formatOf(const EntryHeader &header, qint64 offset, SalvageRecord &record, ContentFormat &format) override;
    // Its file is made by the thread that writes it, as in extraction; a
    // later copy of a path is kept aside, made where the walk meets it. A
    // file that cannot be made is told as where the walk meets it.
    void planned(EntryPlan &plan) override
    {
        plan.fileLater = true;
        plan.keepsWholeCopy = true;
    }
    Verdict notPrepared(const EntryPlan &plan, const ExtractFailure &failure, SalvageRecord &record) override
    {
        record.end(failure.kind == Kind::Conflict ? Status::Refused : Status::Lost, failure.message);
        return passOver(plan.header, std::move(record));
    }
    // What was made for it goes: the report does not name it.
    void contentCut(std::unique_ptr<EntryPlan> plan) override
    {
        const ExtractFailure failure = m_pass.readerFailure(plan->header, true);
        m_context.target.undo(*plan);
        m_pass.stop(failure);
    }
    bool framingFailed(const std::shared_ptr<EntryInFlight> &entry, PayloadFramer &framer, bool cut) override
    {
        return salvageFraming(entry, framer, cut);
    }
    void finish() override { finishReport(); }

private:
    Resync resynchronise(EntryHeader &header, SalvageRecord &record);
    // A header that does not read, and what follows it up to `found` (-1:
    // no header follows): the entry it began is lost, named when its names
    // read (`named`) or a block of zeros (`zeroed`).
    Resync passOverDamage(const EntryHeader &header, qint64 offset, qint64 found, const QString &why, bool named,
                          bool zeroed);
    // A header whose size runs past the end of the archive.
    Resync salvageOversized(EntryHeader &header, qint64 offset, SalvageRecord &record);
    Resync keepUpTo(EntryHeader &header, qint64 offset, qint64 found, const QString &why, SalvageRecord &record,
                    bool reachesBack = true);
    // A size that fits the archive with neither a header, the end marker nor
    // the archive's end after it: a header inside its content is where it
    // ends (ReadUpToFound, `record` set), as when a cut archive has another
    // joined to it; ReadAsDeclared when nothing says otherwise, Stop when
    // the pass must stop.
    Resync salvageUnproven(EntryHeader &header, qint64 offset, SalvageRecord &record);
    // An entry left out, in order with the rest.
    Verdict passOver(const EntryHeader &header, SalvageRecord record);
    // The entry's bytes up to the next chunk boundary, or all of them, are
    // lost; false when the pass must stop.
    bool salvageFraming(const std::shared_ptr<EntryInFlight> &entry, PayloadFramer &framer, bool cut);
    // The first offset from `from` on in `data` where a chunk starts that
    // decodes as `format` (as far as `size` shows it), or -1. `last`: the
    // entry's stored bytes end with `data`.
    qint64 nextChunkStart(const char *data, qint64 size, qint64 from, qint64 storedLeft, bool last,
                          const ContentFormat &format) const;
    // Payload bytes a candidate chunk start must show to be judged, and the
    // pieces they are decoded in, so that most fail after the first.
    static constexpr qint64 CandidateShown = 256 * 1024;
    static constexpr qint64 CandidatePiece = 16 * 1024;

    // Without settings, the first settings entry met is read on the way:
    // what it says holds from then on. False when the pass must stop.
    bool readSettingsEntry(const EntryHeader &header, SalvageRecord &record);
    // Where another archive may begin with an entry that is not its
    // settings entry: the settings entry further on along its headers, when
    // one reads, holds from here on. False when the pass must stop.
    bool readSettingsAhead(const EntryHeader &header, qint64 offset);
    // An end marker at `offset`, then a block of zeros, then bytes up to the
    // header at `found`: a settings entry whose header was zeroed, when they
    // read as its settings. False when the pass must stop.
    bool readZeroedSettings(const EntryHeader &header, qint64 offset, qint64 found);
    // The settings of the archive that begins at `offset`. False when the
    // pass must stop.
    bool partSettings(const ArchiveSettings &settings, qint64 offset);
    // Whether the entry's first chunk fails as the settings say and decodes
    // as compressed or encrypted chunks of another kind.
    bool readsOtherwise(const EntryHeader &header);
    void noteSettingsLost(qint64 offset, qint64 length);

    // How an entry is stored: as the settings say, or, without them, as its
    // bytes say. False when nothing of it can be recovered.
    bool chooseFormat(const EntryHeader &header, SalvageRecord &record, ContentFormat &format);
    // Without settings: from `head`, the first `headSize` of its stored bytes.
    bool inferFormat(const EntryHeader &header, const char *head, qint64 headSize, SalvageRecord &record,
                     ContentFormat &format);
    // Whether the first payload of `head` decodes as `format` would have it.
    bool firstPayloadDecodes(const char *head, qint64 headSize, const ContentFormat &format) const;

    // A stretch of damage, and the entry it took, in order with the rest.
    void note(qint64 offset, qint64 length, const QString &message, SalvageRecord *record = nullptr,
              bool reachesBack = false);
    void finishReport();

    Pass &m_pass;
    ArchiveReader &m_reader;
    ReaderRecovery m_recovery;
    ArchiveSettings &m_settings;
    const QByteArray &m_password;
    PassContext &m_context;
    bool m_settingsRead = false;
    bool m_settingsNoted = false;
    // Where another archive may begin: the first header after damage or a
    // block of zeros, or where an entry whose size ran on was cut at a
    // header. A settings entry at the root right there governs what follows.
    qint64 m_partStart = -1;
    // Where another archive begins whose settings are known before its
    // settings entry is met: read ahead, or behind its zeroed header.
    qint64 m_partSettingsAt = -1;
    // The first header after an end marker: another archive begins there.
    qint64 m_joinedAt = -1;
    // In such an archive, none of whose settings entries reads: the settings
    // before it are not known to hold.
    bool m_unknownPart = false;
};

std::unique_ptr<WalkPolicy> salvageWalk(Pass &pass)
{
    return std::make_unique<SalvageWalk>(pass);
}

SalvageWalk::Resync SalvageWalk::headerRead(EntryHeader &header, qint64 offset, SalvageRecord &record)
{
    if (!m_reader.contentFits()) {
        const Resync resync = salvageOversized(header, offset, record);
        if (resync != Resync::ReadAsDeclared)
            return resync;
    }
    const Resync resync = salvageUnproven(header, offset, record);
    if (resync == Resync::Stop || resync == Resync::ReadUpToFound)
        return resync;
    record = recordOf(header, offset);
    if (offset == m_partStart && !readSettingsAhead(header, offset))
        return Resync::Stop;
    return Resync::ReadAsDeclared;
}

bool SalvageWalk::readSettingsAhead(const EntryHeader &header, qint64 offset)
{
    m_unknownPart = false;
    // Its own settings entry is read where the walk meets it.
    const bool atRoot = header.prefix.isEmpty() || header.prefix == ".";
    if (offset == m_partSettingsAt || (atRoot && isMetadataFile(header.name)))
        return true;
    ArchiveSettings ahead;
    if (!m_recovery.settingsAhead(offset + HeaderSize + header.size, ReadBlockSize, &ahead)) {
        m_pass.stopOnReader(header, true);
        return false;
    }
    // Another archive for certain, its settings nowhere to be read: each of
    // its entries may show that the settings before it do not hold.
    m_unknownPart = !ahead.found() && offset == m_joinedAt;
    return !ahead.found() || partSettings(ahead, offset);
}

bool SalvageWalk::partSettings(const ArchiveSettings &settings, qint64 offset)
{
    const bool laterPart = m_settings.found() || m_settingsRead;
    m_settings = settings;
    m_settingsRead = true;
    m_partSettingsAt = offset;
    m_unknownPart = false;
    // As when they stand first: an encrypted archive needs its password.
    if (m_settings.encrypted && m_password.isEmpty() && !laterPart) {
        m_pass.stop(Pass::noPassword());
        return false;
    }
    return true;
}

bool SalvageWalk::readZeroedSettings(const EntryHeader &header, qint64 offset, qint64 found)
{
    const qint64 size = found - offset - 2 * HeaderSize;
    if (size <= 0 || size > ReadBlockSize)
        return true;
    QByteArray bytes;
    if (!m_recovery.bytesAt(offset + HeaderSize, HeaderSize + size, &bytes)) {
        m_pass.stopOnReader(header, false);
        return false;
    }
    // Its content begins where the zeros end.
    if (bytes.size() != HeaderSize + size || !isZeroBlock(bytes.constData(), HeaderSize)
        || bytes[HeaderSize] == '\0')
        return true;
    const ArchiveSettings settings = ArchiveSettings::fromJson(bytes.mid(HeaderSize));
    return !settings.found() || partSettings(settings, found);
}

WalkPolicy::Verdict SalvageWalk::formatOf(const EntryHeader &header, qint64 offset, SalvageRecord &record,
                                          ContentFormat &format)
{
    if (!readSettingsEntry(header, record))
        return Verdict::Stop;
    // Where another archive may begin without its settings entry, the
    // settings read so far give way when its bytes read otherwise.
    if ((offset == m_partStart || m_unknownPart) && offset != m_partSettingsAt && m_settings.found()
        && !isMetadataFile(header.name) && readsOtherwise(header)) {
        m_settings = ArchiveSettings();
        m_unknownPart = false;
    }
    if (!chooseFormat(header, record, format))
        return passOver(header, std::move(record));
    return Verdict::Read;
}

SalvageWalk::Resync SalvageWalk::salvageOversized(EntryHeader &header, qint64 offset, SalvageRecord &record)
{
    // A wrong size, or an archive cut short: a header after it tells which.
    // It may start inside this one, when this is no header at all.
    qint64 found = -1;
    const bool named = m_reader.damagedHeaderNamed();
    if (!m_recovery.resync(offset + 1, &found)) {
        m_pass.stopOnReader(header, true);
        return Resync::Stop;
    }
    if (found < 0) {
        if (!m_recovery.resumeContent(offset, header.size)) {
            m_pass.stopOnReader(header, true);
            return Resync::Stop;
        }
        record = recordOf(header, offset);
        record.damage(QStringLiteral("Cut by the end of the archive: %1 of its %2 stored bytes remain")
                          .arg(m_reader.contentLeft())
                          .arg(header.size));
        return Resync::ReadUpToFound;
    }
    if (!named || found < offset + HeaderSize) {
        // The entry before ran on past where its size said it ends.
        note(offset, found - offset,
             QStringLiteral("No entry header at offset %1, where the entry before it should end; reading "
                            "resumed at offset %2")
                 .arg(offset)
                 .arg(found),
             nullptr, true);
        return Resync::SkipToFound;
    }
    // Its header reads: the entry before it ends where it should.
    return keepUpTo(header, offset, found,
                    QStringLiteral("Damaged entry header at offset %1: its size runs past the end of the archive")
                        .arg(offset),
                    record, false);
}

SalvageWalk::Resync SalvageWalk::keepUpTo(EntryHeader &header, qint64 offset, qint64 found, const QString &why,
                            SalvageRecord &record, bool reachesBack)
{
    const qint64 size = found - offset - HeaderSize;
    if (!m_recovery.resumeContent(offset, size)) {
        m_pass.stopOnReader(header, true);
        return Resync::Stop;
    }
    header.size = size;
    // Another archive may begin at that header, cut into by this entry.
    m_partStart = found;
    record = recordOf(header, offset);
    record.entry.size = -1;
    record.damage(QStringLiteral("Its size does not read: its content is taken up to the next header"));
    note(offset, HeaderSize, why + QStringLiteral("; its content is taken up to the next header, at offset %1").arg(found),
         nullptr, reachesBack);
    return Resync::ReadUpToFound;
}

SalvageWalk::Resync SalvageWalk::salvageUnproven(EntryHeader &header, qint64 offset, SalvageRecord &record)
{
    const qint64 end = offset + HeaderSize + header.size;
    bool proven = true;
    if (!m_recovery.boundaryAt(end, &proven)) {
        m_pass.stopOnReader(header, true);
        return Resync::Stop;
    }
    if (proven)
        return Resync::ReadAsDeclared;
    qint64 found = -1;
    if (!m_recovery.resync(offset + HeaderSize, &found)) {
        m_pass.stopOnReader(header, true);
        return Resync::Stop;
    }
    if (found < 0 || found >= end) {
        if (!m_recovery.resumeContent(offset, header.size)) {
            m_pass.stopOnReader(header, true);
            return Resync::Stop;
        }
        return Resync::ReadAsDeclared;
    }
    return keepUpTo(header, offset, found,
                    QStringLiteral("Entry header at offset %1: its size runs past the header at offset %2")
                        .arg(offset)
                        .arg(found),
                    record, false);
}

WalkPolicy::Verdict SalvageWalk::passOver(const EntryHeader &header, SalvageRecord record)
{
    if (!m_reader.skip(m_reader.contentLeft())) {
        m_pass.stopOnReader(header, true);
        return Verdict::Stop;
    }
    NoteJob::Note entry;
    entry.hasEntry = true;
    entry.record = std::move(record);
    return m_pass.submit(std::make_unique<NoteJob>(m_context, std::move(entry))) ? Verdict::Next : Verdict::Stop;
}

bool SalvageWalk::salvageFraming(const std::shared_ptr<EntryInFlight> &entry, PayloadFramer &framer, bool cut)
{
    const qint64 at = m_reader.position();
    const qint64 declaredLeft = entry->plan->header.size - framer.consumed();
    qint64 lost = 0;
    auto lose = [&](qint64 length, const QString &message) {
        if (!m_reader.skip(length)) {
            m_pass.stopInEntry(entry);
            return false;
        }
        lost += length;
        framer.resumeAt(framer.consumed() + lost);
        return m_pass.submit(std::make_unique<EntryDamageJob>(m_context, entry, PayloadLoss{at, lost, message}));
    };
    // Where a chunk cut by the end of the archive ends cannot be found.
    const qint64 left = m_reader.contentLeft();
    if (cut
        && (left < ChunkLengthSize
            || (framer.lastLength() > 0 && framer.lastLength() <= declaredLeft - ChunkLengthSize)))
        return lose(left, QStringLiteral("Cut by the end of the archive: its last chunk is incomplete"));
    // Window by window: a start is taken once enough of its payload shows.
    for (;;) {
        const qint64 window = std::min(m_reader.contentLeft(), ReadBlockSize);
        const char *data = nullptr;
        if (!m_reader.peek(window, &data)) {
            m_pass.stopInEntry(entry);
            return false;
        }
        const bool last = window == m_reader.contentLeft();
        const qint64 next = nextChunkStart(data, window, lost == 0 ? 1 : 0, declaredLeft - lost, last,
                                           entry->format);
        if (next >= 0)
            return lose(next, QStringLiteral("Invalid chunk size: resumed at the next chunk"));
        if (last)
            return lose(window, QStringLiteral("Invalid chunk size: the rest of the entry is lost"));
        const qint64 step = window - CandidateShown - ChunkLengthSize;
        if (!m_reader.skip(step)) {
            m_pass.stopInEntry(entry);
            return false;
        }
        lost += step;
    }
}

namespace {

// Takes decoded bytes up to a bound and drops them: a candidate that
// decodes this far is a stream.
class BoundedDiscard final : public ByteSink
{
public:
    bool write(const char *, qint64 size) override
    {
        m_taken += size;
        return m_taken <= 4 * 1024 * 1024;
    }

private:
    qint64 m_taken = 0;
};

} // namespace

qint64 SalvageWalk::nextChunkStart(const char *data, qint64 size, qint64 from, qint64 storedLeft, bool last,
                            const ContentFormat &format) const
{
    PayloadDecoder decoder(format, m_password);
    for (qint64 offset = from;; ++offset) {
        offset = findChunkBoundary(data, size, offset, storedLeft, format.decrypt);
        if (offset < 0)
            return -1;
        const qint64 length = chunkLength(data + offset);
        const qint64 shown = std::min(length, size - offset - ChunkLengthSize);
        // Too little of it shows here: the next window sees it whole.
        if (!last && shown < std::min(length, CandidateShown))
            return -1;
        const char *payload = data + offset + ChunkLengthSize;
        BoundedDiscard sink;
        bool fed = decoder.reset(length, sink) == DecodeStatus::Ok;
        for (qint64 done = 0; fed && done < shown; done += CandidatePiece)
            fed = decoder.feed(payload + done, std::min(CandidatePiece, shown - done)) == DecodeStatus::Ok;
        // A stream header that a decoder accepts, and bytes that decode,
        // to the end when the whole payload shows.
        const bool fails = !fed ? decoder.status() == DecodeStatus::Failed
                                : shown == length ? decoder.finish() == DecodeStatus::Failed : decoder.failing();
        if (!fails)
            return offset;
    }
}

bool SalvageWalk::readSettingsEntry(const EntryHeader &header, SalvageRecord &record)
{
    if (!isMetadataFile(header.name))
        return true;
    // Another archive joined to this one begins with settings of its own,
    // at its root.
    const bool laterPart = m_settings.found() || m_settingsRead;
    const bool atRoot = header.prefix.isEmpty() || header.prefix == ".";
    if (laterPart && (record.entry.offset != m_partStart || !atRoot))
        return true;
    m_settingsRead = true;
    const qint64 size = m_reader.contentLeft();
    const char *data = nullptr;
    ArchiveSettings settings;
    if (size == header.size && size <= ReadBlockSize && (size == 0 || m_reader.peek(size, &data)))
        settings = ArchiveSettings::fromJson(QByteArray(data, int(size)));
    if (settings.found()) {
        m_settings = settings;
        // An encrypted archive joined to a plain one: what came before stays,
        // its own entries are lost one by one.
        if (m_settings.encrypted && m_password.isEmpty() && !laterPart) {
            m_pass.stop(Pass::noPassword());
            return false;
        }
        return true;
    }
    // Each entry's storage is inferred from here on.
    m_settings = ArchiveSettings();
    record.damage(QStringLiteral("The settings do not read"));
    noteSettingsLost(record.entry.offset, HeaderSize + size);
    return true;
}

void SalvageWalk::noteSettingsLost(qint64 offset, qint64 length)
{
    if (m_settingsNoted)
        return;
    m_settingsNoted = true;
    note(offset, length,
         QStringLiteral("The settings entry is missing or unreadable: each entry's format is inferred from its bytes"));
}

namespace {

// Takes the first bytes a payload decodes to, then refuses: enough to tell
// a reading that works from one that does not.
class ProbeSink final : public ByteSink
{
public:
    bool write(const char *, qint64 size) override
    {
        m_taken += size;
        return m_taken < 64 * 1024;
    }

private:
    qint64 m_taken = 0;
};

} // namespace

bool SalvageWalk::firstPayloadDecodes(const char *head, qint64 headSize, const ContentFormat &format) const
{
    qint64 offset = 0;
    qint64 length = std::min(EncryptedUnitSize, headSize);
    if (format.framing == ContentFormat::Chunks) {
        if (headSize < ChunkLengthSize)
            return false;
        offset = ChunkLengthSize;
        length = chunkLength(head);
        if (length == 0 || offset + length > headSize)
            return false;
    }
    PayloadDecoder decoder(format, m_password);
    ProbeSink sink;
    if (decoder.reset(length, sink) == DecodeStatus::Ok)
        decoder.feed(head + offset, length);
    return decoder.finish() != DecodeStatus::Failed;
}

bool SalvageWalk::readsOtherwise(const EntryHeader &header)
{
    const qint64 headSize = std::min(m_reader.contentLeft(), ReadBlockSize);
    const char *head = nullptr;
    if (headSize <= ChunkLengthSize || !m_reader.peek(headSize, &head))
        return false;
    const ContentFormat format = ContentFormat::forEntry(m_settings, header.name, !m_password.isEmpty());
    const bool fits = format.framing == ContentFormat::Plain && !format.decrypt
                          ? guessStoredFormat(head, headSize, header.size).kind == StoredGuess::Plain
                          : firstPayloadDecodes(head, headSize, format);
    if (fits)
        return false;
    // Units that decrypt, where the settings say plain.
    if (format.framing == ContentFormat::Plain && !format.decrypt && !m_password.isEmpty()
        && guessStoredFormat(head, headSize, header.size).kind == StoredGuess::Units) {
        QByteArray plain;
        if (decryptWhole(m_password, head, std::min(EncryptedUnitSize, headSize), &plain))
            return true;
    }
    // Only a first chunk that decodes another way is proof.
    ContentFormat other;
    other.framing = ContentFormat::Chunks;
    other.type = streamSignature(head + ChunkLengthSize, headSize - ChunkLengthSize);
    if (other.type != CompressionNone && !(other == format) && firstPayloadDecodes(head, headSize, other))
        return true;
    const qint64 length = chunkLength(head);
    QByteArray plain;
    if (m_password.isEmpty() || length <= 0 || ChunkLengthSize + length > headSize
        || !decryptWhole(m_password, head + ChunkLengthSize, length, &plain))
        return false;
    other.decrypt = true;
    other.type = streamSignature(plain.constData(), plain.size());
    return other.type != CompressionNone && !(other == format) && firstPayloadDecodes(head, headSize, other);
}

bool SalvageWalk::chooseFormat(const EntryHeader &header, SalvageRecord &record, ContentFormat &format)
{
    const bool havePassword = !m_password.isEmpty();
    format = ContentFormat::forEntry(m_settings, header.name, havePassword);
    if (m_settings.encrypted && !havePassword && !isMetadataFile(header.name)) {
        record.end(Status::Lost, QStringLiteral("Its content is encrypted and no password was given"));
        return false;
    }
    if (m_settings.found() || isMetadataFile(header.name))
        return true;
    noteSettingsLost(0, 0);
    const qint64 headSize = std::min(m_reader.contentLeft(), ReadBlockSize);
    const char *head = nullptr;
    if (headSize > 0 && !m_reader.peek(headSize, &head))
        return true;
    return inferFormat(header, head, headSize, record, format);
}

bool SalvageWalk::inferFormat(const EntryHeader &header, const char *head, qint64 headSize, SalvageRecord &record,
                              ContentFormat &format)
{
    const bool havePassword = !m_password.isEmpty();
    const StoredGuess guess = guessStoredFormat(head, headSize, header.size);
    ContentFormat compressed;
    compressed.framing = ContentFormat::Chunks;
    compressed.type = headSize > ChunkLengthSize ? streamSignature(head + ChunkLengthSize, headSize - ChunkLengthSize)
                                                 : CompressionNone;
    ContentFormat encrypted;
    encrypted.framing = ContentFormat::Chunks;
    encrypted.decrypt = true;
    // The type its first payload decrypts to; a guess when it does not
    // decrypt, whose payloads then fail and tell of the password.
    encrypted.type = CompressionZlib;
    const qint64 length = headSize >= ChunkLengthSize ? chunkLength(head) : 0;
    QByteArray plain;
    if (havePassword && length > 0 && ChunkLengthSize + length <= headSize
        && decryptWhole(m_password, head + ChunkLengthSize, length, &plain)
        && streamSignature(plain.constData(), plain.size()) != CompressionNone)
        encrypted.type = streamSignature(plain.constData(), plain.size());
    const bool encryptedFits = havePassword && chunkChainHolds(head, headSize, 0, header.size, true);
    const QString unverified =
        QStringLiteral("Unverified: without the settings entry its stored bytes are kept as they are");
    switch (guess.kind) {
    case StoredGuess::Chunks:
        // A random IV passes for a stream's header about once in a thousand:
        // a reading that fails gives way to one that decodes.
        format = compressed;
        if (!firstPayloadDecodes(head, headSize, compressed) && encryptedFits
            && firstPayloadDecodes(head, headSize, encrypted))
            format = encrypted;
        return true;
    case StoredGuess::EncryptedChunks:
        if (!havePassword) {
            record.end(Status::Lost, QStringLiteral("Its content looks encrypted and no password was given"));
            return false;
        }
        format = encrypted;
        if (!firstPayloadDecodes(head, headSize, encrypted) && compressed.type != CompressionNone
            && firstPayloadDecodes(head, headSize, compressed))
            format = compressed;
        return true;
    case StoredGuess::Units: {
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

SalvageWalk::Resync SalvageWalk::resynchronise(EntryHeader &header, SalvageRecord &kept)
{
    const qint64 offset = m_reader.errorOffset();
    const ArchiveReader::Error error = m_reader.error();
    if (error == ArchiveReader::Error::Unreadable) {
        m_pass.stopOnReader(header, false);
        return Resync::Stop;
    }
    if (error == ArchiveReader::Error::Truncated) {
        const qint64 left = m_reader.archiveSize() - offset;
        note(offset, left,
             left == 0 ? QStringLiteral("The archive ends without its end marker")
                       : QStringLiteral("The archive ends inside an entry header at offset %1").arg(offset),
             nullptr, true);
        return Resync::Stop;
    }
    // A zeroed header is an entry that cannot be named; one with its names
    // whole is named.
    const bool named = error != ArchiveReader::Error::DamagedEnd && m_reader.damagedHeaderNamed();
    const QString why = m_reader.errorMessage();
    qint64 found = -1;
    if (!m_recovery.resync(offset + 1, &found)) {
        m_pass.stopOnReader(header, false);
        return Resync::Stop;
    }
    // Its size alone does not read: its bytes run to the next header.
    if (named && found >= offset + HeaderSize)
        return keepUpTo(header, offset, found, why, kept);
    const bool zeroed = error == ArchiveReader::Error::DamagedEnd;
    // The first header after damage may begin another archive, as when a
    // cut one has another joined to it.
    if (found >= 0)
        m_partStart = found;
    // A header right after a block of zeros: an archive joined to the end
    // of another, rather than a zeroed header. The end marker proves where
    // the entry before it ends.
    if (zeroed && found == offset + HeaderSize) {
        m_joinedAt = found;
        note(offset, HeaderSize,
             QStringLiteral("An end marker at offset %1 is followed by another archive; reading resumed at offset %2")
                 .arg(offset)
                 .arg(found));
        return Resync::SkipToFound;
    }
    if (zeroed && found > offset + 2 * HeaderSize && !readZeroedSettings(header, offset, found))
        return Resync::Stop;
    return passOverDamage(header, offset, found, why, named, zeroed);
}

SalvageWalk::Resync SalvageWalk::passOverDamage(const EntryHeader &header, qint64 offset, qint64 found,
                                                const QString &why, bool named, bool zeroed)
{
    SalvageRecord record;
    record.entry.named = named;
    if (named)
        record = recordOf(header, offset);
    record.entry.offset = offset;
    record.entry.size = -1;
    record.end(Status::Lost, QStringLiteral("Its header is damaged"));
    // A block of zeros where the entry before it says it ends proves that
    // end, whatever it was.
    const qint64 end = found >= 0 ? found : m_reader.archiveSize();
    note(offset, end - offset,
         found >= 0 ? why + QStringLiteral("; reading resumed at offset %1").arg(found)
                    : why + QStringLiteral("; no entry header follows"),
         named || zeroed ? &record : nullptr, !zeroed);
    return found >= 0 ? Resync::SkipToFound : Resync::Stop;
}

void SalvageWalk::note(qint64 offset, qint64 length, const QString &message, SalvageRecord *record,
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
    m_pass.submit(std::make_unique<NoteJob>(m_context, std::move(note)));
}

void SalvageWalk::finishReport()
{
    SalvageReport &report = *m_context.report;
    if (!m_context.outcome.failed() && m_context.encryptedOk == 0 && m_context.wrongKeys > 0)
        m_context.outcome = wrongPassword();
    report.finish();
    report.complete = report.endMarkerFound && report.damage.isEmpty() && report.count(Status::Ok) == report.size();
}

} // namespace ExtractPass
