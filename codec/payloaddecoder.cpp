#include "codec/payloaddecoder.h"

#include "codec/bytesink.h"
#include "codec/decompressors.h"
#include "codec/unitdecryptor.h"

#include <algorithm>
#include <cstring>
#include <new>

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
        m_noMemory = false;
        m_sinkFailed = false;
        m_leftOver = 0;
        m_message.clear();
    }

    // False only when the output sink refused bytes.
    bool write(const char *data, qint64 size) override
    {
        m_total += size;
        if (m_ended)
            m_leftOver += size;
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
    DecodeStatus finish()
    {
        if (m_sinkFailed)
            return DecodeStatus::SinkFailed;
        if (m_failed)
            return failedStatus();
        if (m_type != CompressionZlib && m_type != CompressionBzip2)
            return fail(QStringLiteral("Unknown compression type"));
        if (m_total == 0)
            return fail(m_type == CompressionZlib ? QStringLiteral("zlib: empty input")
                                                  : QStringLiteral("bzip2: empty input"));
        if (!m_active && (!start() || !pass(m_head, m_headSize)))
            return m_sinkFailed ? DecodeStatus::SinkFailed : failedStatus();
        if (m_ended)
            return DecodeStatus::Ok;
        switch (m_active->finish(*m_out)) {
        case StreamDecompressor::Status::End:
        case StreamDecompressor::Status::NeedInput:
            return DecodeStatus::Ok;
        case StreamDecompressor::Status::SinkFailed:
            return DecodeStatus::SinkFailed;
        case StreamDecompressor::Status::Failed:
            break;
        }
        m_noMemory = m_active->outOfMemory();
        fail(failureMessage());
        return failedStatus();
    }

    bool failed() const { return m_failed; }
    // The library's memory ran out: the content may be sound.
    bool noMemory() const { return m_noMemory; }
    QString message() const { return m_message; }
    // Plaintext after the end of the stream, which no checksum covers.
    qint64 leftOver() const { return m_leftOver; }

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
            m_noMemory = m_active->outOfMemory();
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
            m_leftOver += m_active->leftOver();
            return true;
        case StreamDecompressor::Status::SinkFailed:
            m_sinkFailed = true;
            return false;
        case StreamDecompressor::Status::Failed:
            break;
        }
        m_noMemory = m_active->outOfMemory();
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

    DecodeStatus fail(const QString &message)
    {
        m_failed = true;
        m_message = message;
        return DecodeStatus::Failed;
    }
    DecodeStatus failedStatus() const { return m_noMemory ? DecodeStatus::NoMemory : DecodeStatus::Failed; }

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
    bool m_noMemory = false;
    bool m_sinkFailed = false;
    qint64 m_leftOver = 0;
    QString m_message;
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

bool PayloadDecoder::fail(const QString &message)
{
    m_status = Status::Failed;
    m_message = message;
    return false;
}

bool PayloadDecoder::begin(qint64 size, ByteSink &sink)
{
    m_sink = &sink;
    m_wholeLeftOver = 0;
    m_ivSize = 0;
    m_status = Status::Ok;
    m_message.clear();
    if (m_decompression)
        m_decompression->begin(&sink);
    if (m_decryptor && size < UnitIvSize) {
        const QString tooShort = UnitDecryptor::tooShortMessage();
        return fail(m_decompression ? QStringLiteral("Chunk decryption failed: ") + tooShort
                                    : tooShort);
    }
    return true;
}

PayloadDecoder::Status PayloadDecoder::decode(const char *data, qint64 size, ByteSink &sink)
{
    m_sink = &sink;
    m_status = Status::Ok;
    m_message.clear();
    m_wholeLeftOver = 0;
    if (m_decompression)
        m_decompression->begin(&sink);
    if (decodeInPlace(data, size, sink))
        return m_status;
    if (!begin(size, sink) || !feed(data, size))
        return m_status;
    return end();
}

// What fits the sink's room and decodes in one piece there. False when the
// payload is left to the streaming steps, which then give the result and
// any failure's message; a failed decryption is told here, with the
// message those steps give.
bool PayloadDecoder::decodeInPlace(const char *data, qint64 size, ByteSink &sink)
{
    if (!m_decryptor)
        return m_wholeInflater && inflateInPlace(data, size, sink);
    if (size < UnitIvSize || (!m_decompression && sink.room() < size) || (m_decompression && !m_wholeInflater))
        return false;
    qint64 plainSize = 0;
    if (!m_decompression) {
        if (!m_decryptor->decryptInto(data, size, sink.space(), &plainSize))
            return !failDecryption();
        sink.commit(plainSize);
        return true;
    }
    if (m_plainRoom < size) {
        m_plain.reset(new (std::nothrow) char[size_t(size)]);
        m_plainRoom = m_plain ? size : 0;
        if (!m_plain)
            return false;
    }
    if (!m_decryptor->decryptInto(data, size, m_plain.get(), &plainSize))
        return !failDecryption();
    if (inflateInPlace(m_plain.get(), plainSize, sink))
        return true;
    // The plaintext is sound: only its decompression is left.
    m_decompression->begin(&sink);
    if (!m_decompression->write(m_plain.get(), plainSize)) {
        m_status = Status::SinkFailed;
        return true;
    }
    m_status = m_decompression->finish();
    if (m_status == Status::Failed)
        m_message = m_decompression->message();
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

bool PayloadDecoder::takeIv(const char *&data, qint64 &size)
{
    if (m_ivSize == UnitIvSize)
        return true;
    const qint64 take = std::min<qint64>(UnitIvSize - m_ivSize, size);
    std::memcpy(m_iv + m_ivSize, data, size_t(take));
    m_ivSize += int(take);
    data += take;
    size -= take;
    return m_ivSize < UnitIvSize || m_decryptor->begin(m_iv);
}

// The decryptor fails with a message; without one, its sink refused bytes.
bool PayloadDecoder::failDecryption()
{
    if (m_decryptor->message().isEmpty()) {
        m_status = Status::SinkFailed;
        return false;
    }
    fail(m_decompression ? QStringLiteral("Chunk decryption failed: ") + m_decryptor->message()
                         : m_decryptor->message());
    if (m_decryptor->outOfMemory())
        m_status = Status::NoMemory;
    return false;
}

bool PayloadDecoder::feed(const char *data, qint64 size)
{
    if (m_status != Status::Ok)
        return false;
    if (!m_decryptor) {
        if (!m_decompression->write(data, size)) {
            m_status = Status::SinkFailed;
            return false;
        }
        // Nothing decrypted could overrule it: report at once.
        if (!m_decompression->failed())
            return true;
        fail(m_decompression->message());
        if (m_decompression->noMemory())
            m_status = Status::NoMemory;
        return false;
    }
    ByteSink &plain = m_decompression ? static_cast<ByteSink &>(*m_decompression) : *m_sink;
    if (!takeIv(data, size) || (size > 0 && !m_decryptor->update(data, size, plain)))
        return failDecryption();
    return true;
}

PayloadDecoder::Status PayloadDecoder::end()
{
    if (m_status != Status::Ok)
        return m_status;
    if (m_decryptor) {
        ByteSink &plain = m_decompression ? static_cast<ByteSink &>(*m_decompression) : *m_sink;
        if (!m_decryptor->finish(plain)) {
            failDecryption();
            return m_status;
        }
    }
    if (!m_decompression)
        return m_status;
    m_status = m_decompression->finish();
    if (m_status == Status::Failed || m_status == Status::NoMemory)
        m_message = m_decompression->message();
    return m_status;
}

bool PayloadDecoder::leftOver() const
{
    return m_wholeLeftOver > 0 || (m_decompression && m_decompression->leftOver() > 0);
}

bool PayloadDecoder::failing() const
{
    return m_status != Status::Ok || (m_decompression && m_decompression->failed());
}
