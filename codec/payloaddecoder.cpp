#include "codec/payloaddecoder.h"

#include "codec/bytesink.h"
#include "codec/decompressors.h"
#include "codec/unitdecryptor.h"
#include "base/secret.h"

#include <algorithm>
#include <cstring>
#include <new>

// Decompresses the plaintext of one chunk payload as it arrives. A failure is
// kept rather than returned, so that a decryption failure of the same payload,
// known only at its end, can take precedence.
class ChunkDecompression final : public ByteSink
{
public:
    explicit ChunkDecompression(CompressionType type) : m_type(type) {}

    void reset(ByteSink *out)
    {
        m_out = out;
        m_active = nullptr;
        m_headSize = 0;
        m_total = 0;
        m_status = DecodeStatus::Ok;
        m_message.clear();
        m_zlibMessage.clear();
    }

    // False only when the output sink refused bytes.
    bool write(const char *data, qint64 size) override
    {
        m_total += size;
        if (m_status != DecodeStatus::Ok || size == 0)
            return m_status != DecodeStatus::SinkFailed;
        if (!m_active && m_type == CompressionZlib) {
            // Two bytes tell a gzip stream (its magic) from a zlib stream.
            const qint64 take = std::min<qint64>(2 - m_headSize, size);
            std::memcpy(m_head + m_headSize, data, size_t(take));
            m_headSize += int(take);
            data += take;
            size -= take;
            if (m_headSize < 2 || !startInflate())
                return m_status != DecodeStatus::SinkFailed;
        } else if (!m_active && m_type == CompressionBzip2) {
            if (!start(m_bzip2, 0))
                return true;
        } else if (!m_active) {
            return true; // unknown type: judged at the end, after decryption
        }
        if (size > 0)
            settle(m_active->feed(data, size, *m_out));
        return m_status != DecodeStatus::SinkFailed;
    }

    // The payload's plaintext is complete.
    DecodeStatus finish()
    {
        if (m_status != DecodeStatus::Ok)
            return m_status;
        if (m_type != CompressionZlib && m_type != CompressionBzip2)
            return fail(QStringLiteral("Unknown compression type"));
        if (m_total == 0)
            return fail(m_type == CompressionZlib ? QStringLiteral("zlib: empty input")
                                                  : QStringLiteral("bzip2: empty input"));
        if (!m_active && !startInflate())
            return m_status;
        return settle(m_active->finish(*m_out));
    }

    bool failed() const { return m_status == DecodeStatus::Failed || m_status == DecodeStatus::NoMemory; }
    QString message() const { return m_message; }
    // Plaintext after the end of the stream, which no checksum covers.
    qint64 leftOver() const { return m_active ? m_active->leftOver() : 0; }

private:
    bool isGzip() const
    {
        return m_headSize == 2 && uchar(m_head[0]) == 0x1f && uchar(m_head[1]) == 0x8b;
    }

    // The zlib attempt comes first. A stream with the gzip magic fails it on
    // those two bytes and is inflated as gzip; should that fail too, the
    // zlib attempt's message tells it.
    bool startInflate()
    {
        if (!start(m_zlib, 15))
            return false;
        const DecodeStatus zlib = m_active->feed(m_head, m_headSize, *m_out);
        if (zlib != DecodeStatus::Failed || !isGzip())
            return settle(zlib) == DecodeStatus::Ok;
        m_zlibMessage = m_active->message();
        return start(m_gzip, 31) && settle(m_active->feed(m_head, m_headSize, *m_out)) == DecodeStatus::Ok;
    }

    // windowBits 0: bzip2.
    bool start(std::unique_ptr<StreamDecompressor> &slot, int windowBits)
    {
        if (!slot)
            slot = windowBits ? makeInflater(windowBits) : makeBzip2Decompressor();
        m_active = slot.get();
        return settle(m_active->reset()) == DecodeStatus::Ok;
    }

    // Keeps the first failure a step of the active filter reports.
    DecodeStatus settle(DecodeStatus status)
    {
        m_status = status;
        if (status == DecodeStatus::Failed)
            m_message = m_zlibMessage.isEmpty() ? m_active->message() : m_zlibMessage;
        else if (status == DecodeStatus::NoMemory)
            m_message = m_active->message();
        return status;
    }

    DecodeStatus fail(const QString &message)
    {
        m_status = DecodeStatus::Failed;
        m_message = message;
        return m_status;
    }

    const CompressionType m_type;
    ByteSink *m_out = nullptr;
    std::unique_ptr<StreamDecompressor> m_zlib;
    std::unique_ptr<StreamDecompressor> m_gzip;
    std::unique_ptr<StreamDecompressor> m_bzip2;
    StreamDecompressor *m_active = nullptr;
    char m_head[2] = {};
    int m_headSize = 0;
    qint64 m_total = 0;
    DecodeStatus m_status = DecodeStatus::Ok;
    QString m_message;
    QString m_zlibMessage;
};

PayloadDecoder::PayloadDecoder(const ContentFormat &format, const QByteArray &password)
    : m_format(format)
{
    if (format.decrypt)
        m_decryptor = std::make_unique<UnitDecryptor>(password);
    if (format.framing == ContentFormat::Chunks)
        m_decompression = std::make_unique<ChunkDecompression>(format.type);
    if (format.framing == ContentFormat::Chunks && format.type == CompressionZlib)
        m_wholeInflater = std::make_unique<WholeInflater>();
}

PayloadDecoder::~PayloadDecoder() = default;

DecodeStatus PayloadDecoder::fail(const QString &message)
{
    m_status = DecodeStatus::Failed;
    m_message = message;
    return m_status;
}

DecodeStatus PayloadDecoder::reset(qint64 size, ByteSink &sink)
{
    m_sink = &sink;
    m_wholeLeftOver = 0;
    m_ivSize = 0;
    m_status = DecodeStatus::Ok;
    m_message.clear();
    if (m_decompression)
        m_decompression->reset(&sink);
    if (m_decryptor && size < UnitIvSize) {
        const QString tooShort = UnitDecryptor::tooShortMessage();
        return fail(m_decompression ? QStringLiteral("Chunk decryption failed: ") + tooShort : tooShort);
    }
    return m_status;
}

DecodeStatus PayloadDecoder::decode(const char *data, qint64 size, ByteSink &sink)
{
    if (reset(size, sink) != DecodeStatus::Ok || decodeInPlace(data, size, sink)
        || feed(data, size) != DecodeStatus::Ok)
        return m_status;
    return finish();
}

// What fits the sink's room and decodes in one piece there. False when the
// payload is left to the streaming steps, which then give the result and
// any failure's message; a failed decryption is told here, with the
// message those steps give.
bool PayloadDecoder::decodeInPlace(const char *data, qint64 size, ByteSink &sink)
{
    if (!m_decryptor)
        return m_wholeInflater && inflateInPlace(data, size, sink);
    if (size - UnitIvSize > UnitDecryptor::MaxWholeUnit || (!m_decompression && sink.room() < size)
        || (m_decompression && !m_wholeInflater))
        return false;
    qint64 plainSize = 0;
    if (!m_decompression) {
        if (!decrypted(m_decryptor->decryptInto(data, size, sink.space(), &plainSize)))
            return true;
        sink.commit(plainSize);
        return true;
    }
    if (m_plainRoom < size) {
        m_plain.reset(new (std::nothrow) char[size_t(size)]);
        m_plainRoom = m_plain ? size : 0;
        if (!m_plain)
            return false;
    }
    if (!decrypted(m_decryptor->decryptInto(data, size, m_plain.get(), &plainSize))
        || inflateInPlace(m_plain.get(), plainSize, sink))
        return true;
    // The plaintext is sound: only its decompression is left.
    m_decompression->write(m_plain.get(), plainSize);
    settle(m_decompression->finish());
    return true;
}

bool PayloadDecoder::inflateInPlace(const char *data, qint64 size, ByteSink &sink)
{
    const qint64 produced = m_wholeInflater->inflate(data, size, sink.space(), sink.room(), &m_wholeLeftOver);
    if (produced < 0)
        return false;
    sink.commit(produced);
    return true;
}

DecodeStatus PayloadDecoder::takeIv(const char *&data, qint64 &size)
{
    if (m_ivSize == UnitIvSize)
        return DecodeStatus::Ok;
    const qint64 take = std::min<qint64>(UnitIvSize - m_ivSize, size);
    std::memcpy(m_iv + m_ivSize, data, size_t(take));
    m_ivSize += int(take);
    data += take;
    size -= take;
    return m_ivSize < UnitIvSize ? DecodeStatus::Ok : m_decryptor->reset(m_iv);
}

// A step of the decryptor: its failure, prefixed within a chunk.
bool PayloadDecoder::decrypted(DecodeStatus status)
{
    m_status = status;
    if (status == DecodeStatus::Failed || status == DecodeStatus::NoMemory)
        m_message = m_decompression ? QStringLiteral("Chunk decryption failed: ") + m_decryptor->message()
                                    : m_decryptor->message();
    return status == DecodeStatus::Ok;
}

DecodeStatus PayloadDecoder::settle(DecodeStatus status)
{
    m_status = status;
    if (status == DecodeStatus::Failed || status == DecodeStatus::NoMemory)
        m_message = m_decompression->message();
    return status;
}

ByteSink &PayloadDecoder::plainSink()
{
    return m_decompression ? static_cast<ByteSink &>(*m_decompression) : *m_sink;
}

DecodeStatus PayloadDecoder::feed(const char *data, qint64 size)
{
    if (m_status != DecodeStatus::Ok)
        return m_status;
    if (!m_decryptor) {
        if (!m_decompression->write(data, size))
            return m_status = DecodeStatus::SinkFailed;
        // Nothing decrypted could overrule it: report at once.
        return m_decompression->failed() ? settle(m_decompression->finish()) : m_status;
    }
    if (decrypted(takeIv(data, size)) && size > 0)
        decrypted(m_decryptor->feed(data, size, plainSink()));
    return m_status;
}

DecodeStatus PayloadDecoder::finish()
{
    if (m_status != DecodeStatus::Ok)
        return m_status;
    if (m_decryptor && !decrypted(m_decryptor->finish(plainSink())))
        return m_status;
    return m_decompression ? settle(m_decompression->finish()) : m_status;
}

bool PayloadDecoder::leftOver() const
{
    return m_wholeLeftOver > 0 || (m_decompression && m_decompression->leftOver() > 0);
}

bool PayloadDecoder::failing() const
{
    return m_status != DecodeStatus::Ok || (m_decompression && m_decompression->failed());
}

namespace {

// A whole content, cut by the framing and decoded payload by payload as the
// extraction cuts and decodes it.
QByteArray decodeWhole(const ContentFormat &format, const QByteArray &data, const QByteArray &password,
                       QString *message)
{
    if (message)
        message->clear();
    if (format.framing == ContentFormat::Plain)
        return data;
    QByteArray result;
    ByteArraySink sink(result);
    PayloadFramer framer(format.framing, data.size());
    PayloadDecoder decoder(format, password);
    const auto fail = [&](const QString &text) {
        if (message)
            *message = sink.isFull() ? ByteArraySink::fullMessage() : text;
        return QByteArray();
    };
    for (qint64 at = 0; at < data.size();) {
        const qint64 fieldLength = framer.sizeFieldLength();
        qint64 size = 0;
        if (!framer.takePayloadSize(data.constData() + at, fieldLength, size))
            return fail(framer.message());
        at += fieldLength;
        if (decoder.decode(data.constData() + at, size, sink) != DecodeStatus::Ok)
            return fail(decoder.message());
        framer.payloadTaken(size);
        at += size;
    }
    return result;
}

} // namespace

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, CompressionType type,
                         QString *message)
{
    return decodeWhole(ContentFormat::forContent(name, compressed, type), data, QByteArray(), message);
}

QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, CompressionType type, QString *message)
{
    QByteArray bytes = password.toUtf8();
    const QByteArray decoded = decodeWhole(
        ContentFormat::forEncryptedContent(name, compressed, !password.isEmpty(), type), data, bytes, message);
    wipeSecret(bytes);
    return decoded;
}
