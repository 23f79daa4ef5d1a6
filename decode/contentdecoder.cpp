#include "decode/contentdecoder.h"

#include "decode/bytesink.h"
#include "decode/decompressors.h"
#include "decode/unitdecryptor.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

const QStringList metadataFileNames = {QStringLiteral("package.json"),
                                       QStringLiteral("multisite.json")};

bool isMetadataFile(const QString &name)
{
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

// Decompresses the plaintext of one chunk payload as it arrives. A failure is
// kept rather than returned, so that a decryption failure of the same payload,
// known only at its end, can take precedence.
class ChunkDecompression final : public ByteSink
{
public:
    explicit ChunkDecompression(int type) : m_type(type) {}

    void begin(ByteSink *out)
    {
        m_out = out;
        m_active = nullptr;
        m_headSize = 0;
        m_total = 0;
        m_ended = false;
        m_failed = false;
        m_sinkFailed = false;
        m_message.clear();
    }

    // False only when the output sink refused bytes.
    bool write(const char *data, qint64 size) override
    {
        m_total += size;
        if (m_failed || m_ended || size == 0)
            return true;
        if (m_type == CompressionZlib && !m_active) {
            // Two bytes tell a gzip stream (its magic) from a zlib stream.
            const qint64 take = std::min<qint64>(2 - m_headSize, size);
            std::memcpy(m_head + m_headSize, data, size_t(take));
            m_headSize += int(take);
            data += take;
            size -= take;
            if (m_headSize < 2)
                return true;
            if (!start() || !pass(m_head, m_headSize))
                return !m_sinkFailed;
        } else if (m_type == CompressionBzip2 && !m_active) {
            if (!start())
                return true;
        } else if (!m_active) {
            return true; // unknown type: judged at the end, after decryption
        }
        pass(data, size);
        return !m_sinkFailed;
    }

    // The payload's plaintext is complete.
    ContentDecoder::Status finish()
    {
        if (m_sinkFailed)
            return ContentDecoder::Status::SinkFailed;
        if (m_failed)
            return ContentDecoder::Status::Failed;
        if (m_type != CompressionZlib && m_type != CompressionBzip2)
            return fail(QStringLiteral("Unknown compression type"));
        if (m_total == 0)
            return fail(m_type == CompressionZlib ? QStringLiteral("zlib: empty input")
                                                  : QStringLiteral("bzip2: empty input"));
        if (!m_active && (!start() || !pass(m_head, m_headSize)))
            return m_sinkFailed ? ContentDecoder::Status::SinkFailed
                                : ContentDecoder::Status::Failed;
        if (m_ended)
            return ContentDecoder::Status::Ok;
        switch (m_active->finish(*m_out)) {
        case StreamDecompressor::Status::End:
        case StreamDecompressor::Status::NeedInput:
            return ContentDecoder::Status::Ok;
        case StreamDecompressor::Status::SinkFailed:
            return ContentDecoder::Status::SinkFailed;
        case StreamDecompressor::Status::Failed:
            break;
        }
        return fail(failureMessage());
    }

    bool failed() const { return m_failed; }
    QString message() const { return m_message; }

private:
    bool isGzip() const
    {
        return m_headSize == 2 && uchar(m_head[0]) == 0x1f && uchar(m_head[1]) == 0x8b;
    }

    bool start()
    {
        std::unique_ptr<StreamDecompressor> &slot =
            m_type == CompressionBzip2 ? m_bzip2 : (isGzip() ? m_gzip : m_zlib);
        if (!slot)
            slot = m_type == CompressionBzip2 ? makeBzip2Decompressor()
                                              : makeInflater(isGzip() ? 31 : 15);
        m_active = slot.get();
        if (!m_active->reset()) {
            fail(failureMessage());
            return false;
        }
        return true;
    }

    bool pass(const char *data, qint64 size)
    {
        switch (m_active->feed(data, size, *m_out)) {
        case StreamDecompressor::Status::NeedInput:
            return true;
        case StreamDecompressor::Status::End:
            m_ended = true;
            return true;
        case StreamDecompressor::Status::SinkFailed:
            m_sinkFailed = true;
            return false;
        case StreamDecompressor::Status::Failed:
            break;
        }
        fail(failureMessage());
        return false;
    }

    // A payload with the gzip magic is never a zlib stream, so its zlib
    // attempt fails on those two bytes alone; that failure is what a failed
    // gzip stream reports.
    QString failureMessage() const
    {
        if (m_type == CompressionZlib && isGzip()) {
            QString zlibMessage;
            inflateData(QByteArray(m_head, 2), 15, &zlibMessage);
            return zlibMessage;
        }
        return m_active->message();
    }

    ContentDecoder::Status fail(const QString &message)
    {
        m_failed = true;
        m_message = message;
        return ContentDecoder::Status::Failed;
    }

    const int m_type;
    ByteSink *m_out = nullptr;
    std::unique_ptr<StreamDecompressor> m_zlib;
    std::unique_ptr<StreamDecompressor> m_gzip;
    std::unique_ptr<StreamDecompressor> m_bzip2;
    StreamDecompressor *m_active = nullptr;
    char m_head[2] = {};
    int m_headSize = 0;
    qint64 m_total = 0;
    bool m_ended = false;
    bool m_failed = false;
    bool m_sinkFailed = false;
    QString m_message;
};

} // namespace

class ContentDecoder::Private
{
public:
    Private(const ContentFormat &format, const QString &password, qint64 storedSize)
        : format(format), storedSize(storedSize), decompression(format.type)
    {
        if (format.decrypt)
            decryptor = std::make_unique<UnitDecryptor>(password);
    }

    Status feedChunks(const char *data, qint64 size, ByteSink &sink);
    Status feedUnits(const char *data, qint64 size, ByteSink &sink);
    bool startPayload(quint32 length, ByteSink &sink);
    void feedPayload(const char *data, qint64 size);
    void endPayload();
    // Takes IV bytes; false once the IV is complete and the unit could not start.
    bool takeIv(const char *&data, qint64 &size);
    void failDecryption(const QString &prefix);

    Status fail(const QString &text)
    {
        status = Status::Failed;
        message = text;
        return status;
    }
    qint64 remaining() const { return storedSize - consumed; }

    const ContentFormat format;
    const qint64 storedSize;
    qint64 consumed = 0;
    Status status = Status::Ok;
    QString message;

    std::unique_ptr<UnitDecryptor> decryptor;
    ChunkDecompression decompression;

    char length[ChunkLengthSize] = {};
    int lengthSize = 0;
    qint64 payloadLeft = 0; // stored bytes of the current payload or unit still to come
    char iv[UnitIvSize] = {};
    int ivSize = 0;
};

ContentDecoder::ContentDecoder(const ContentFormat &format, const QString &password,
                               qint64 storedSize)
    : d(std::make_unique<Private>(format, password, storedSize))
{
}

ContentDecoder::~ContentDecoder() = default;

QString ContentDecoder::message() const
{
    return d->message;
}

ContentDecoder::Status ContentDecoder::feed(const char *data, qint64 size, ByteSink &sink)
{
    if (d->status != Status::Ok)
        return d->status;
    if (size > d->remaining())
        return d->fail(QStringLiteral("More content than the entry holds"));
    switch (d->format.framing) {
    case ContentFormat::Plain:
        d->consumed += size;
        if (size > 0 && !sink.write(data, size))
            d->status = Status::SinkFailed;
        return d->status;
    case ContentFormat::Chunks:
        return d->feedChunks(data, size, sink);
    case ContentFormat::Units:
        return d->feedUnits(data, size, sink);
    }
    return d->status;
}

ContentDecoder::Status ContentDecoder::finish(ByteSink &)
{
    // A content that ends at a chunk boundary with 1 to 3 bytes left has
    // already failed in feed; any other shortfall means bytes were withheld.
    if (d->status == Status::Ok && d->remaining() > 0)
        d->fail(QStringLiteral("Content ends early"));
    return d->status;
}

ContentDecoder::Status ContentDecoder::Private::feedChunks(const char *data, qint64 size,
                                                           ByteSink &sink)
{
    for (;;) {
        if (status != Status::Ok)
            return status;
        if (payloadLeft == 0 && lengthSize == 0 && remaining() > 0
            && remaining() < ChunkLengthSize)
            return fail(QStringLiteral("Incomplete chunk header"));
        if (size == 0)
            return status;

        if (payloadLeft == 0) {
            const qint64 take = std::min<qint64>(ChunkLengthSize - lengthSize, size);
            std::memcpy(length + lengthSize, data, size_t(take));
            lengthSize += int(take);
            consumed += take;
            data += take;
            size -= take;
            if (lengthSize < ChunkLengthSize)
                continue;
            lengthSize = 0;
            if (!startPayload(qFromBigEndian<quint32>(length), sink))
                continue;
        }

        const qint64 take = std::min(payloadLeft, size);
        feedPayload(data, take);
        consumed += take;
        payloadLeft -= take;
        data += take;
        size -= take;
        if (payloadLeft == 0 && status == Status::Ok)
            endPayload();
    }
}

bool ContentDecoder::Private::startPayload(quint32 length, ByteSink &sink)
{
    // Both sides are 64-bit: a length with the top bit set cannot wrap.
    if (length == 0 || qint64(length) > remaining()) {
        fail(QStringLiteral("Invalid chunk size"));
        return false;
    }
    if (decryptor && length < UnitIvSize) {
        fail(QStringLiteral("Chunk decryption failed: Encrypted data too short (missing IV)"));
        return false;
    }
    payloadLeft = length;
    ivSize = 0;
    decompression.begin(&sink);
    return true;
}

bool ContentDecoder::Private::takeIv(const char *&data, qint64 &size)
{
    if (ivSize == UnitIvSize)
        return true;
    const qint64 take = std::min<qint64>(UnitIvSize - ivSize, size);
    std::memcpy(iv + ivSize, data, size_t(take));
    ivSize += int(take);
    data += take;
    size -= take;
    return ivSize < UnitIvSize || decryptor->begin(iv);
}

void ContentDecoder::Private::failDecryption(const QString &prefix)
{
    if (decryptor->message().isEmpty())
        status = Status::SinkFailed;
    else
        fail(prefix + decryptor->message());
}

void ContentDecoder::Private::feedPayload(const char *data, qint64 size)
{
    if (!decryptor) {
        if (!decompression.write(data, size))
            status = Status::SinkFailed;
        else if (decompression.failed())
            fail(decompression.message());
        return;
    }
    const QString prefix = QStringLiteral("Chunk decryption failed: ");
    if (!takeIv(data, size))
        return failDecryption(prefix);
    if (size > 0 && !decryptor->update(data, size, decompression))
        failDecryption(prefix);
}

void ContentDecoder::Private::endPayload()
{
    if (decryptor && !decryptor->finish(decompression))
        return failDecryption(QStringLiteral("Chunk decryption failed: "));
    const Status result = decompression.finish();
    if (result == Status::Failed)
        fail(decompression.message());
    else
        status = result;
}

ContentDecoder::Status ContentDecoder::Private::feedUnits(const char *data, qint64 size,
                                                          ByteSink &sink)
{
    while (size > 0 && status == Status::Ok) {
        if (payloadLeft == 0) {
            payloadLeft = std::min(EncryptedUnitSize, remaining());
            ivSize = 0;
            if (payloadLeft < UnitIvSize)
                return fail(QStringLiteral("Encrypted data too short (missing IV)"));
        }
        const qint64 take = std::min(payloadLeft, size);
        const char *piece = data;
        qint64 pieceSize = take;
        consumed += take;
        payloadLeft -= take;
        data += take;
        size -= take;
        if (!takeIv(piece, pieceSize)
            || (pieceSize > 0 && !decryptor->update(piece, pieceSize, sink))
            || (payloadLeft == 0 && !decryptor->finish(sink)))
            failDecryption(QString());
    }
    return status;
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
    ContentDecoder decoder(format, password, data.size());
    if (decoder.feed(data.constData(), data.size(), sink) != ContentDecoder::Status::Ok
        || decoder.finish(sink) != ContentDecoder::Status::Ok) {
        if (message)
            *message = decoder.message();
        return QByteArray();
    }
    return result;
}

} // namespace

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, int type,
                         QString *message)
{
    return decodeWhole(ContentFormat::forContent(name, compressed, type), data, QString(),
                       message);
}

QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, int type, QString *message)
{
    return decodeWhole(ContentFormat::forEncryptedContent(name, compressed, password, type), data,
                       password, message);
}
