#include "decode/contentdecoder.h"

#include "decode/bytesink.h"
#include "decode/decompressors.h"
#include "decode/decodepool.h"
#include "decode/payloaddecoder.h"
#include "decode/unitdecryptor.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <deque>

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
}

class ContentDecoder::Private
{
public:
    Private(const ContentFormat &format, const QString &password, qint64 storedSize,
            DecodePool *pool)
        : format(format), password(password), storedSize(storedSize), pool(pool)
    {
    }

    Status feedFramed(const char *data, qint64 size);
    bool startPayload(qint64 size);
    void feedPayload(const char *data, qint64 size);
    void endPayload();

    // Jobs on the pool, collected in archive order.
    void retireOldest();
    void drainJobs();
    void cancelJobs();
    void decodeInline(const char *data, qint64 size);

    Status fail(const QString &text)
    {
        // A payload still on the pool comes earlier in the content: its
        // failure, if any, is the one to report.
        drainJobs();
        if (status == Status::Ok) {
            status = Status::Failed;
            message = text;
        }
        return status;
    }
    void takeResult(const PayloadDecoder &decoder)
    {
        status = decoder.status();
        message = decoder.message();
    }
    qint64 remaining() const { return storedSize - consumed; }
    PayloadDecoder &inlineDecoder()
    {
        if (!decoder)
            decoder = std::make_unique<PayloadDecoder>(format, password);
        return *decoder;
    }

    const ContentFormat format;
    const QString password;
    const qint64 storedSize;
    DecodePool *const pool;
    ByteSink *sink = nullptr;
    qint64 consumed = 0;
    Status status = Status::Ok;
    QString message;

    std::unique_ptr<PayloadDecoder> decoder;
    char length[ChunkLengthSize] = {};
    int lengthSize = 0;
    qint64 payloadLeft = 0; // stored bytes of the current payload or unit still to come
    std::shared_ptr<DecodeJob> job; // the payload being collected for the pool
    std::deque<std::shared_ptr<DecodeJob>> pending;
};

ContentDecoder::ContentDecoder(const ContentFormat &format, const QString &password,
                               qint64 storedSize, DecodePool *pool)
    : d(std::make_unique<Private>(format, password, storedSize,
                                  format.framing == ContentFormat::Plain ? nullptr : pool))
{
}

ContentDecoder::~ContentDecoder()
{
    d->cancelJobs();
}

QString ContentDecoder::message() const
{
    return d->message;
}

ContentDecoder::Status ContentDecoder::feed(const char *data, qint64 size, ByteSink &sink)
{
    if (d->status != Status::Ok)
        return d->status;
    d->sink = &sink;
    if (size > d->remaining())
        return d->fail(QStringLiteral("More content than the entry holds"));
    if (d->format.framing == ContentFormat::Plain) {
        d->consumed += size;
        if (size > 0 && !sink.write(data, size))
            d->status = Status::SinkFailed;
        return d->status;
    }
    return d->feedFramed(data, size);
}

ContentDecoder::Status ContentDecoder::finish(ByteSink &sink)
{
    d->sink = &sink;
    d->drainJobs();
    // A content that ends at a chunk boundary with 1 to 3 bytes left has
    // already failed in feed; any other shortfall means bytes were withheld.
    if (d->status == Status::Ok && d->remaining() > 0)
        d->fail(QStringLiteral("Content ends early"));
    return d->status;
}

ContentDecoder::Status ContentDecoder::Private::feedFramed(const char *data, qint64 size)
{
    while (size > 0 && status == Status::Ok) {
        if (payloadLeft == 0) {
            if (format.framing == ContentFormat::Units) {
                startPayload(std::min(EncryptedUnitSize, remaining()));
                continue;
            }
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

bool ContentDecoder::Private::startPayload(qint64 size)
{
    payloadLeft = size;
    if (pool && size <= DecodePool::MaxJobInput) {
        job = std::make_shared<DecodeJob>();
        job->format = format;
        job->input.reserve(int(size));
        return true;
    }
    // Too large for a job: everything before it is written first, then it
    // streams through in order.
    drainJobs();
    if (status != Status::Ok)
        return false;
    if (!inlineDecoder().begin(size, *sink)) {
        takeResult(*decoder);
        drainJobs();
        return false;
    }
    return true;
}

void ContentDecoder::Private::feedPayload(const char *data, qint64 size)
{
    if (job) {
        job->input.append(data, int(size));
        return;
    }
    if (!decoder->feed(data, size))
        takeResult(*decoder);
}

void ContentDecoder::Private::endPayload()
{
    if (job) {
        pool->submit(job);
        pending.push_back(std::move(job));
        job.reset();
        if (int(pending.size()) >= pool->maxInFlight())
            retireOldest();
        return;
    }
    if (decoder->end() != Status::Ok)
        takeResult(*decoder);
}

void ContentDecoder::Private::retireOldest()
{
    const std::shared_ptr<DecodeJob> oldest = pending.front();
    pending.pop_front();
    pool->wait(*oldest);
    if (oldest->overflow) {
        decodeInline(oldest->input.constData(), oldest->input.size());
    } else if (oldest->status == Status::Ok) {
        if (!oldest->output.isEmpty() && !sink->write(oldest->output.constData(), oldest->output.size()))
            status = Status::SinkFailed;
    } else {
        status = oldest->status;
        message = oldest->message;
    }
    if (status != Status::Ok)
        cancelJobs();
}

void ContentDecoder::Private::decodeInline(const char *data, qint64 size)
{
    PayloadDecoder &payload = inlineDecoder();
    if (!payload.begin(size, *sink) || !payload.feed(data, size) || payload.end() != Status::Ok)
        takeResult(payload);
}

void ContentDecoder::Private::drainJobs()
{
    while (!pending.empty() && status == Status::Ok)
        retireOldest();
}

void ContentDecoder::Private::cancelJobs()
{
    for (const auto &waiting : pending)
        waiting->cancelled = true;
    // Jobs already running finish on their own; nothing here waits for them.
    pending.clear();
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
            *message = sink.isFull() ? ByteArraySink::fullMessage() : decoder.message();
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
