/*
 * Works out how an entry's stored bytes are laid out. ContentFormat derives framing, compression
 * type and decryption from the settings, PayloadFramer sizes each piece of that framing, and the
 * guessing functions go by the bytes alone. A chunk is a big-endian length with that many bytes
 * after it; units have a fixed size and no length field.
 */
#include "format/contentformat.h"

#include <QtEndian>

#include <algorithm>

ContentFormat ContentFormat::forEntry(const ArchiveSettings &settings, const QByteArray &name,
                                      bool havePassword)
{
    // The settings entry is stored plain, whatever the settings say.
    if (isMetadataFile(name))
        return ContentFormat();
    const bool compressed = settings.compression != CompressionNone;
    // Encrypted settings without a password take the path below: compressed content keeps its
    // Chunks framing, with `decrypt` left at its default.
    if (settings.encrypted && havePassword)
        return forEncryptedContent(QString(), compressed, true, settings.compression);
    return forContent(QString(), compressed, settings.compression);
}

ContentFormat ContentFormat::forContent(const QString &name, bool compressed, CompressionType type)
{
    ContentFormat format;
    if (isMetadataFile(name) || !compressed || type == CompressionNone)
        return format;
    format.framing = Chunks;
    format.type = type;
    return format;
}

ContentFormat ContentFormat::forEncryptedContent(const QString &name, bool compressed,
                                                 bool havePassword, CompressionType type)
{
    ContentFormat format;
    if (isMetadataFile(name))
        return format;
    // Compression decides the framing first: encrypted content is in Units only when it is not
    // compressed.
    if (compressed) {
        if (type == CompressionNone)
            return format;
        format.framing = Chunks;
        format.decrypt = havePassword;
        format.type = type;
        return format;
    }
    if (!havePassword)
        return format;
    format.framing = Units;
    format.decrypt = true;
    return format;
}

PayloadFramer::PayloadFramer(ContentFormat::Framing framing, qint64 storedSize)
    : m_framing(framing), m_storedSize(storedSize)
{
}

quint32 chunkLength(const char *field)
{
    return qFromBigEndian<quint32>(field);
}

bool PayloadFramer::fail(const QString &message)
{
    m_message = message;
    return false;
}

qint64 PayloadFramer::sizeFieldLength() const
{
    // Near the end less than a whole field may be left: with 2 bytes left this gives 2, and
    // takePayloadSize then fails on the short field.
    return m_framing == ContentFormat::Chunks ? std::min<qint64>(ChunkLengthSize, m_storedSize - m_consumed)
                                              : 0;
}

bool PayloadFramer::takePayloadSize(const char *field, qint64 length, qint64 &payloadSize)
{
    const qint64 remaining = m_storedSize - m_consumed;
    if (m_framing == ContentFormat::Units) {
        // The last unit is whatever is left.
        payloadSize = std::min(EncryptedUnitSize, remaining);
        return true;
    }
    // Cleared first, so that an incomplete header does not keep the previous chunk's length. An
    // invalid length does stay here.
    m_lastLength = 0;
    if (length < ChunkLengthSize)
        return fail(QStringLiteral("Incomplete chunk header"));
    m_lastLength = chunkLength(field);
    // Both sides are 64-bit: a length with the top bit set cannot wrap.
    if (m_lastLength == 0 || qint64(m_lastLength) > remaining - ChunkLengthSize)
        return fail(QStringLiteral("Invalid chunk size"));
    payloadSize = m_lastLength;
    // Counts the length field only. What remains is right at the next call only if the payload has
    // been added by then.
    m_consumed += ChunkLengthSize;
    return true;
}

// Takes 0x78 0x9c for zlib: the low nibble is 8, the high one 7, and 0x789c is 30876, or 31 times
// 996. Two or three bytes are too few to tell bzip2.
CompressionType streamSignature(const char *data, qint64 size)
{
    if (size < 2)
        return CompressionNone;
    // Unsigned, because 0x8b in a signed char is -117 and would not equal 0x8b below.
    const uchar first = uchar(data[0]);
    const uchar second = uchar(data[1]);
    if (first == 0x1f && second == 0x8b)
        return CompressionZlib;
    // Deflate with a window of at most 32 KiB, and the header's check.
    if ((first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0)
        return CompressionZlib;
    if (size >= 4 && first == 'B' && second == 'Z' && data[2] == 'h' && data[3] >= '1' && data[3] <= '9')
        return CompressionBzip2;
    return CompressionNone;
}

namespace {

// Whether a chunk of `length` may start at `offset`, as far as `data` shows.
bool chunkLooksRight(const char *data, qint64 size, qint64 offset, quint32 length, qint64 storedSize,
                     bool encrypted)
{
    if (length == 0 || qint64(length) > storedSize - offset - ChunkLengthSize)
        return false;
    const char *payload = data + offset + ChunkLengthSize;
    // Not negative, as chunkChainHolds calls this only with the whole length field inside `data`.
    const qint64 shown = std::min<qint64>(length, size - offset - ChunkLengthSize);
    // Ciphertext has no signature, so only its length can be tested: 3 * UnitIvSize passes, one
    // byte more does not.
    if (encrypted)
        return length >= 2 * UnitIvSize && length % UnitIvSize == 0;
    // A signature cut by the end of what is shown is given the benefit of the doubt.
    return shown < 4 || streamSignature(payload, shown) != CompressionNone;
}

} // namespace

// Follows the lengths from chunk to chunk. With 4-byte fields, lengths 10 and 12 lead from 0 to 14
// to 30, which holds for a stored size of 30. `data` must begin at the entry's first byte, since
// offsets are measured against `storedSize` too.
bool chunkChainHolds(const char *data, qint64 size, qint64 from, qint64 storedSize, bool encrypted)
{
    qint64 offset = from;
    while (offset + ChunkLengthSize <= size && offset < storedSize) {
        const quint32 length = chunkLength(data + offset);
        if (!chunkLooksRight(data, size, offset, length, storedSize, encrypted))
            return false;
        offset += ChunkLengthSize + length;
    }
    // Ended at the end of the entry, or past what is shown.
    return offset == storedSize || offset >= size;
}

StoredGuess guessStoredFormat(const char *data, qint64 size, qint64 storedSize)
{
    StoredGuess guess;
    if (size >= ChunkLengthSize + 2) {
        const quint32 length = chunkLength(data);
        const CompressionType type = streamSignature(data + ChunkLengthSize, size - ChunkLengthSize);
        // Tested before the encrypted form, whose length rule a compressed chunk can meet by
        // chance.
        if (type != CompressionNone && chunkChainHolds(data, size, 0, storedSize, false)) {
            guess.kind = StoredGuess::Chunks;
            guess.type = type;
            return guess;
        }
        if (length >= 2 * UnitIvSize && chunkChainHolds(data, size, 0, storedSize, true)) {
            guess.kind = StoredGuess::EncryptedChunks;
            return guess;
        }
    }
    // Rests on the size alone, the weakest evidence, and so comes last.
    if (storedSize >= 2 * UnitIvSize && storedSize % UnitIvSize == 0)
        guess.kind = StoredGuess::Units;
    return guess;
}

qint64 findChunkBoundary(const char *data, qint64 size, qint64 from, qint64 storedSize, bool encrypted)
{
    for (qint64 offset = from; offset + ChunkLengthSize <= size; ++offset) {
        const quint32 length = chunkLength(data + offset);
        // Most offsets fail here: a length past the end.
        if (length == 0 || qint64(length) > storedSize - offset - ChunkLengthSize)
            continue;
        // One fitting length proves little, so the chain must hold from here to the end of what is
        // shown.
        if (chunkChainHolds(data, size, offset, storedSize, encrypted))
            return offset;
    }
    return -1;
}
