/*
 * Turns the stored bytes of one entry into its content, following the framing that ContentFormat
 * picks from the entry's name and the archive settings. Plain bytes pass straight through;
 * otherwise feedFramed cuts the input into payloads, each going through startPayload, feedPayload
 * and endPayload. Without a pool an inline PayloadDecoder does the work on the calling thread;
 * with one, payloads become jobs, streams or in-place decryptions that the pool writes out. Pieces
 * may split a length or a payload anywhere, so that position is kept between calls. The caller
 * feeds until the stored size is reached, then calls finish.
 */
#include "decode/contentdecoder.h"

#include "decode/bytesink.h"
#include "decode/decompressors.h"
#include "decode/decodepool.h"
#include "decode/payloaddecoder.h"
#include "decode/unitdecryptor.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

const QStringList metadataFileNames = {QStringLiteral("package.json"),
                                       QStringLiteral("multisite.json")};

bool isMetadataFile(const QString &name)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "a/b/package.json" is
    // compared as "package.json". The comparison is case-sensitive.
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    return metadataFileNames.contains(name.mid(slash + 1));
}

ContentFormat ContentFormat::forContent(const QString &name, bool compressed, int type)
{
    ContentFormat format;
    if (isMetadataFile(name) || !compressed || type == CompressionNone)
        return format;
    format.framing = Chunks;
    format.type = type;
    return format;
}

// Metadata comes first and is Plain even with a password. Compressed entries become Chunks,
// decrypted only if there is a password; with CompressionNone they are Plain. Uncompressed entries
// become Units with a password and Plain without one.
ContentFormat ContentFormat::forEncryptedContent(const QString &name, bool compressed,
                                                 const QString &password, int type)
{
    ContentFormat format;
    if (isMetadataFile(name))
        return format;
    if (compressed) {
        if (type == CompressionNone)
            return format;
        format.framing = Chunks;
        format.decrypt = !password.isEmpty();
        format.type = type;
        return format;
    }
    if (password.isEmpty())
        return format;
    format.framing = Units;
    format.decrypt = true;
    return format;
}

namespace {
constexpr int ChunkLengthSize = 4;
}

// Between calls payloadLeft tells what comes next: 0 means a chunk length or a new unit, anything
// else is the number of payload bytes still due.
class ContentDecoder::Private
{
public:
    Private(const ContentFormat &format, const QString &password, qint64 storedSize,
            DecodePool *pool)
        : format(format), password(password), storedSize(storedSize), pool(pool)
    {
    }

    Status feedFramed(const char *data, qint64 size);
    void startPayload(qint64 size);
    void feedPayload(const char *data, qint64 size);
    void endPayload();
    void decryptUnitInPlace(char *unit, qint64 size);

    // Keeps the first failure only; later calls return the status already set.
    Status fail(const QString &text)
    {
        if (status == Status::Ok) {
            status = Status::Failed;
            message = text;
            // Payloads before this point may still be on the pool: it decides
            // which failure comes first.
            if (pool)
                pool->fail(text);
        }
        return status;
    }
    // Copies the status as it is, so a sink failure stays distinct from a decoding failure. Used
    // only without a pool, where no ordering between threads matters.
    void takeResult(const PayloadDecoder &decoder)
    {
        status = decoder.status();
        message = decoder.message();
    }
    qint64 remaining() const { return storedSize - consumed; }
    // Created on first use, since with a pool it is needed only for units decrypted on the reading
    // thread.
    PayloadDecoder &inlineDecoder()
    {
        if (!decoder)
            decoder = std::make_unique<PayloadDecoder>(format, password);
        return *decoder;
    }
    // Bytes of the piece being fed, kept alive past this call when it has an owner.
    SharedBytes slice(const char *data, qint64 size) const
    {
        return SharedBytes{pieceOwner, data, size};
    }

    const ContentFormat format;
    const QString password;
    const qint64 storedSize;
    DecodePool *const pool;
    ByteSink *sink = nullptr;
    // Counts chunk lengths as well as payload bytes, so it can be compared with storedSize.
    qint64 consumed = 0;
    Status status = Status::Ok;
    QString message;

    std::unique_ptr<PayloadDecoder> decoder;
    // A chunk length may be split across pieces; the first lengthSize bytes of it are collected
    // here.
    char length[ChunkLengthSize] = {};
    int lengthSize = 0;
    qint64 payloadSize = 0;
    qint64 payloadLeft = 0; // stored bytes of the current payload or unit still to come
    // With a pool: the piece being fed, and a payload split across pieces.
    std::shared_ptr<const void> pieceOwner;
    bool pieceWritable = false;
    // Set only while a payload for a pool job is being put together from several parts.
    BufferRecycler::Buffer assembly;
    bool streaming = false;
};

ContentDecoder::ContentDecoder(const ContentFormat &format, const QString &password,
                               qint64 storedSize, DecodePool *pool)
    : d(std::make_unique<Private>(format, password, storedSize, pool))
{
}

ContentDecoder::~ContentDecoder() = default;

QString ContentDecoder::message() const
{
    return d->message;
}

ContentDecoder::Status ContentDecoder::feed(const char *data, qint64 size, ByteSink &sink)
{
    // With no owner the pool could not keep the bytes alive, so a framed payload meant for a job
    // is copied into the assembly buffer.
    return feed(SharedBytes{nullptr, data, size}, sink);
}

ContentDecoder::Status ContentDecoder::feed(const SharedBytes &piece, ByteSink &sink)
{
    if (d->status != Status::Ok)
        return d->status;
    d->sink = &sink;
    // Refuses the whole piece before any of it is decoded. It also ensures that size never exceeds
    // remaining() in feedFramed.
    if (piece.size > d->remaining())
        return d->fail(QStringLiteral("More content than the entry holds"));
    if (d->format.framing == ContentFormat::Plain) {
        d->consumed += piece.size;
        if (d->pool)
            d->pool->write(piece, sink);
        else if (piece.size > 0 && !sink.write(piece.data, piece.size))
            d->status = Status::SinkFailed;
        return d->status;
    }
    d->pieceOwner = piece.owner;
    d->pieceWritable = piece.writable && piece.owner;
    const Status status = d->feedFramed(piece.data, piece.size);
    // Jobs hold their own reference through slice(), so this object need not keep the piece alive
    // between calls.
    d->pieceOwner.reset();
    return status;
}

ContentDecoder::Status ContentDecoder::finish(ByteSink &sink)
{
    // With a pool, Ok here covers the reading side only; payloads may still fail on the pool's
    // threads.
    d->sink = &sink;
    // A content that ends at a chunk boundary with 1 to 3 bytes left has
    // already failed in feed; any other shortfall means bytes were withheld.
    if (d->status == Status::Ok && d->remaining() > 0)
        d->fail(QStringLiteral("Content ends early"));
    return d->status;
}

// Each round takes a length, starts a unit or passes on payload bytes. For a 10-byte chunk
// arriving as pieces of 6 and 8 bytes, the first round takes the 4 length bytes, the second 2
// payload bytes, leaving payloadLeft at 8; the next piece brings the rest and ends the payload.
ContentDecoder::Status ContentDecoder::Private::feedFramed(const char *data, qint64 size)
{
    while (size > 0 && status == Status::Ok) {
        if (payloadLeft == 0) {
            if (format.framing == ContentFormat::Units) {
                // The last unit may be shorter than the others. Since size is above 0, remaining()
                // is too, so payloadLeft becomes nonzero and the loop moves on.
                startPayload(std::min(EncryptedUnitSize, remaining()));
                continue;
            }
            // Tested only before the first length byte: once 2 of the last 4 bytes are taken,
            // remaining() is 2 although the length is complete.
            if (lengthSize == 0 && remaining() < ChunkLengthSize) {
                fail(QStringLiteral("Incomplete chunk header"));
                break;
            }
            const qint64 take = std::min<qint64>(ChunkLengthSize - lengthSize, size);
            std::memcpy(length + lengthSize, data, size_t(take));
            lengthSize += int(take);
            consumed += take;
            data += take;
            size -= take;
            if (lengthSize < ChunkLengthSize)
                break;
            lengthSize = 0;
            // This local hides the member of the same name, which startPayload sets. The bytes 00
            // 00 01 00 give 256.
            const quint32 payloadSize = qFromBigEndian<quint32>(length);
            // Both sides are 64-bit: a length with the top bit set cannot wrap.
            if (payloadSize == 0 || qint64(payloadSize) > remaining()) {
                fail(QStringLiteral("Invalid chunk size"));
                break;
            }
            startPayload(payloadSize);
            continue;
        }
        const qint64 take = std::min(payloadLeft, size);
        // Must run before payloadLeft is reduced, because feedPayload derives the offset in the
        // assembly buffer from it.
        feedPayload(data, take);
        consumed += take;
        payloadLeft -= take;
        data += take;
        size -= take;
        if (payloadLeft == 0 && status == Status::Ok)
            endPayload();
    }
    return status;
}

void ContentDecoder::Private::startPayload(qint64 size)
{
    payloadSize = size;
    payloadLeft = size;
    if (pool) {
        // Too large for a job: it streams through the pool's writing thread.
        streaming = size > DecodePool::MaxJobInput;
        if (streaming)
            pool->streamBegin(format, size, *sink);
        return;
    }
    if (!inlineDecoder().begin(size, *sink))
        takeResult(*decoder);
}

void ContentDecoder::Private::feedPayload(const char *data, qint64 size)
{
    if (!pool) {
        if (!decoder->feed(data, size))
            takeResult(*decoder);
        return;
    }
    if (streaming) {
        pool->streamFeed(slice(data, size));
        return;
    }
    // Equal sizes mean that this one call brings the whole payload, so nothing has been assembled
    // before it.
    if (size == payloadSize && pieceOwner) {
        // A unit shorter than its IV is not decrypted in place; it goes to the pool as an ordinary
        // job.
        if (format.framing == ContentFormat::Units && pieceWritable && size >= UnitIvSize) {
            decryptUnitInPlace(const_cast<char *>(data), size);
            return;
        }
        // The whole payload lies in this piece: the job reads it in place.
        pool->decode(format, slice(data, size), *sink);
        return;
    }
    // Taken at full payload size with the first part, so later parts only fill it up.
    if (!assembly)
        assembly = pool->buffers().take(payloadSize);
    // The offset is what has already arrived: for a payload of 10 whose first 4 bytes are in,
    // payloadLeft is 6 and the next part lands at 4.
    std::memcpy(assembly.get() + (payloadSize - payloadLeft), data, size_t(size));
}

// Handing a bare unit to another thread costs about as much as decrypting
// it, so the reading thread decrypts units where it read them, unless the
// pool has nothing waiting: then the writing thread decrypts the unit just
// before writing it, which evens out the work of the two threads.
void ContentDecoder::Private::decryptUnitInPlace(char *unit, qint64 size)
{
    if (pool->hasIdleHands()) {
        pool->decryptInPlace(format, SharedBytes{pieceOwner, unit, size, true}, *sink);
        return;
    }
    qint64 plainSize = 0;
    if (inlineDecoder().decryptInPlace(unit, size, &plainSize) != Status::Ok) {
        // Goes through fail() rather than takeResult(), so that the pool hears of it and can rank
        // it against earlier payloads.
        fail(decoder->message());
        return;
    }
    // The plaintext lies where the ciphertext began, just after the IV, and the slice keeps the
    // piece alive until it is written.
    pool->write(slice(unit + UnitIvSize, plainSize), *sink);
}

void ContentDecoder::Private::endPayload()
{
    if (!pool) {
        if (decoder->end() != Status::Ok)
            takeResult(*decoder);
        return;
    }
    // A payload handed over whole in feedPayload has neither a stream nor an assembly, so nothing
    // is left to do for it.
    if (streaming) {
        pool->streamEnd();
        streaming = false;
    } else if (assembly) {
        // The job shares ownership of the buffer, so the reset below only drops this reference and
        // makes the next split payload take a new buffer.
        pool->decode(format, SharedBytes{assembly, assembly.get(), payloadSize}, *sink);
        assembly.reset();
    }
}

namespace {

QByteArray decodeWhole(const ContentFormat &format, const QByteArray &data,
                       const QString &password, QString *message)
{
    if (message)
        message->clear();
    if (format.framing == ContentFormat::Plain)
        return data;
    QByteArray result;
    ByteArraySink sink(result);
    // No pool is given, so everything is decoded on the calling thread and the status is final
    // once finish returns.
    ContentDecoder decoder(format, password, data.size());
    if (decoder.feed(data.constData(), data.size(), sink) != ContentDecoder::Status::Ok
        || decoder.finish(sink) != ContentDecoder::Status::Ok) {
        if (message)
            *message = sink.isFull() ? ByteArraySink::fullMessage() : decoder.message();
        // Whatever was decoded before the failure is dropped with result.
        return QByteArray();
    }
    return result;
}

} // namespace

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, int type,
                         QString *message)
{
    // The password can stay empty because forContent never sets decrypt.
    return decodeWhole(ContentFormat::forContent(name, compressed, type), data, QString(),
                       message);
}

QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, int type, QString *message)
{
    return decodeWhole(ContentFormat::forEncryptedContent(name, compressed, password, type), data,
                       password, message);
}
