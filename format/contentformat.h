#ifndef EVIZAD_CONTENTFORMAT_H
#define EVIZAD_CONTENTFORMAT_H

#include "format/archivesettings.h"

#include <QString>

// Bytes of one encrypted unit: 16-byte IV, then AES-256-CBC ciphertext.
constexpr int UnitIvSize = 16;
// The largest unit of an encrypted archive that is not compressed.
constexpr qint64 EncryptedUnitSize = 512032;
// Each chunk of a compressed content starts with its length, big-endian.
constexpr int ChunkLengthSize = 4;

// The payload length held by the ChunkLengthSize bytes at `field`: the one
// place a chunk length is read.
quint32 chunkLength(const char *field);

// How one entry's stored bytes are laid out.
struct ContentFormat
{
    enum Framing {
        Plain,  // stored bytes are the content
        Chunks, // length-prefixed chunks, each a compressed stream (encrypted if `decrypt`)
        Units   // encrypted units of at most EncryptedUnitSize bytes, no framing
    };
    Framing framing = Plain;
    bool decrypt = false;
    CompressionType type = CompressionNone;

    // The one rule for an entry of an archive with these settings. An
    // encrypted archive is read as such only with a password.
    static ContentFormat forEntry(const ArchiveSettings &settings, const QByteArray &name,
                                  bool havePassword);
    // The rules of the whole-buffer decodeContent and decodeEncryptedContent.
    static ContentFormat forContent(const QString &name, bool compressed, CompressionType type);
    static ContentFormat forEncryptedContent(const QString &name, bool compressed,
                                             bool havePassword, CompressionType type);
    static ContentFormat forEncryptedContent(const QString &name, bool compressed,
                                             const QString &password, CompressionType type)
    {
        return forEncryptedContent(name, compressed, !password.isEmpty(), type);
    }

    bool operator==(const ContentFormat &other) const
    {
        return framing == other.framing && decrypt == other.decrypt && type == other.type;
    }
};

// Cuts an entry's stored bytes into payloads, taken whole one after
// another: chunk payloads without their length, or encrypted units.
class PayloadFramer
{
public:
    PayloadFramer(ContentFormat::Framing framing, qint64 storedSize);

    // The bytes that give the next payload's size: ChunkLengthSize for
    // chunks (fewer when less is left), none for units.
    qint64 sizeFieldLength() const;
    // Reads the next payload's size from its size field, which holds what
    // was left of the content when shorter; false when the framing is
    // broken, the position left before the field.
    bool takePayloadSize(const char *field, qint64 length, qint64 &payloadSize);
    // The payload's bytes were taken.
    void payloadTaken(qint64 size) { m_consumed += size; }
    // Salvage: goes on at a chunk boundary found further on.
    void resumeAt(qint64 consumed) { m_consumed = consumed; }
    // The length the last size field held, valid or not; 0 when none.
    quint32 lastLength() const { return m_lastLength; }

    // Offset, within the content, of the next byte to be taken.
    qint64 consumed() const { return m_consumed; }
    QString message() const { return m_message; }

private:
    bool fail(const QString &message);

    const ContentFormat::Framing m_framing;
    const qint64 m_storedSize;
    qint64 m_consumed = 0;
    quint32 m_lastLength = 0;
    QString m_message;
};

// For salvage, when the settings entry is lost: what an entry's own bytes
// say of how it is stored.

// The compression whose stream starts `data`: CompressionZlib for a zlib
// header or the gzip magic, CompressionBzip2 for "BZh" and a block size,
// else CompressionNone.
CompressionType streamSignature(const char *data, qint64 size);

// Whether the chunks from `from` on are framed as a writer frames them:
// each length fits in `storedSize` (the entry's declared stored size, of
// which `data` holds the first `size` bytes), each payload opens with a
// stream signature or, `encrypted`, is an IV and whole cipher blocks.
// Checked as far as `data` goes.
bool chunkChainHolds(const char *data, qint64 size, qint64 from, qint64 storedSize, bool encrypted);

struct StoredGuess
{
    enum Kind {
        Plain,           // nothing else fits: stored as is
        Chunks,          // framed compressed streams of `type`
        EncryptedChunks, // framed, payloads that look encrypted
        Units            // whole cipher blocks after an IV, perhaps units
    };
    Kind kind = Plain;
    CompressionType type = CompressionNone;
};

// From the first `size` bytes of an entry of `storedSize` stored bytes.
StoredGuess guessStoredFormat(const char *data, qint64 size, qint64 storedSize);

// After a chunk length that cannot be right: the first offset at or after
// `from` where a chain of chunks holds, or -1.
qint64 findChunkBoundary(const char *data, qint64 size, qint64 from, qint64 storedSize, bool encrypted);

#endif
