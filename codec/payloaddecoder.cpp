#include "codec/payloaddecoder.h"

#include "codec/bytesink.h"
#include "codec/unitdecryptor.h"
#include "base/secret.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace {

// The libraries count input in 32-bit units; larger pieces go in slices.
constexpr qint64 MaxSlice = std::numeric_limits<int>::max() / 2;

// Feeds `size` bytes to a stream whose counts are ints, in slices it can
// count; what comes after the stream's end is counted as left over.
template<typename Stream, typename Run>
DecodeStatus feedInSlices(const char *data, qint64 size, const bool &ended, qint64 &leftOver, const Stream &stream,
                          Run run)
{
    if (ended) {
        leftOver += size;
        return DecodeStatus::Ok;
    }
    while (size > 0) {
        const qint64 slice = std::min(size, MaxSlice);
        const DecodeStatus status = run(data, slice);
        if (status != DecodeStatus::Ok)
            return status;
        if (ended) {
            leftOver += stream.avail_in + (size - slice);
            return status;
        }
        data += slice;
        size -= slice;
    }
    return DecodeStatus::Ok;
}

class Inflater final : public StreamDecompressor
{
public:
    explicit Inflater(int windowBits) : m_windowBits(windowBits) {}
    ~Inflater() override
    {
        if (m_initialised)
            inflateEnd(&m_stream);
    }

    DecodeStatus reset() override
    {
        m_message.clear();
        m_ended = false;
        m_leftOver = 0;
        if (!m_out) {
            m_message = QStringLiteral("zlib: no memory for the output");
            return DecodeStatus::NoMemory;
        }
        int ret;
        if (m_initialised) {
            // Reuses the window allocated for the previous stream.
            ret = inflateReset2(&m_stream, m_windowBits);
        } else {
            m_stream = z_stream();
            ret = inflateInit2(&m_stream, m_windowBits);
            m_initialised = ret == Z_OK;
        }
        if (ret != Z_OK) {
            m_message = QStringLiteral("zlib inflateInit2 failed: %1 (%2)").arg(ret).arg(QLatin1String(zError(ret)));
            return ret == Z_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Failed;
        }
        return DecodeStatus::Ok;
    }

    DecodeStatus feed(const char *data, qint64 size, ByteSink &sink) override
    {
        return feedInSlices(data, size, m_ended, m_leftOver, m_stream,
                            [&](const char *slice, qint64 length) { return run(slice, length, sink, false); });
    }

    DecodeStatus finish(ByteSink &sink) override
    {
        return m_ended ? DecodeStatus::Ok : run(nullptr, 0, sink, true);
    }

private:
    // Inflates until the input is used up (or, at the finish, until inflate
    // stops returning Z_OK, which is where the whole-buffer loop ends).
    DecodeStatus run(const char *data, qint64 size, ByteSink &sink, bool final)
    {
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = uInt(size);
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef *>(m_out.get());
            m_stream.avail_out = uInt(8 * DecompressStep);
            const int ret = inflate(&m_stream, Z_NO_FLUSH);
            const qint64 produced = qint64(8 * DecompressStep) - m_stream.avail_out;
            for (qint64 at = 0; at < produced; at += DecompressStep) {
                if (!sink.write(m_out.get() + at, std::min<qint64>(DecompressStep, produced - at)))
                    return DecodeStatus::SinkFailed;
            }
            if (ret == Z_STREAM_END) {
                m_ended = true;
                return DecodeStatus::Ok;
            }
            if (ret == Z_OK) {
                if (final || m_stream.avail_in > 0 || m_stream.avail_out == 0)
                    continue;
                return DecodeStatus::Ok;
            }
            // Z_BUF_ERROR: no progress is possible without more input.
            if (ret == Z_BUF_ERROR && !final && m_stream.avail_in == 0)
                return DecodeStatus::Ok;
            m_message = QStringLiteral("zlib inflate failed: %1 (%2)")
                            .arg(QString::number(ret),
                                 m_stream.msg ? QString::fromUtf8(m_stream.msg)
                                              : QStringLiteral("no message"));
            return ret == Z_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Failed;
        }
    }

    const int m_windowBits;
    z_stream m_stream = z_stream();
    bool m_initialised = false;
    // zlib copies the tail of every output step into its window; a room
    // this large makes that copy rare. Output still goes on in steps.
    std::unique_ptr<char[]> m_out{new (std::nothrow) char[8 * DecompressStep]};
};

// libbzip2 allocates megabytes for every stream and frees them at its end.
// Chunks are streams of their own, so the same few sizes come back again
// and again: kept here, they cost no fresh memory (and page faults) each time.
class BzipMemory
{
public:
    BzipMemory() = default;
    BzipMemory(const BzipMemory &) = delete;
    BzipMemory &operator=(const BzipMemory &) = delete;
    ~BzipMemory()
    {
        for (const Block &block : m_free)
            std::free(block.data);
    }

    static void *allocate(void *self, int items, int size)
    {
        return static_cast<BzipMemory *>(self)->take(size_t(items) * size_t(size));
    }
    static void release(void *self, void *data) { static_cast<BzipMemory *>(self)->giveBack(data); }

private:
    struct Block
    {
        void *data;
        size_t size;
    };

    // Called from the library's C code, which no exception may cross: the
    // books are kept with room reserved first, and memory that is not there
    // is a null the library reports as BZ_MEM_ERROR.
    void *take(size_t size)
    {
        if (!reserveFor(m_used))
            return nullptr;
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            if (it->size == size) {
                void *data = it->data;
                m_free.erase(it);
                m_used.push_back(Block{data, size});
                return data;
            }
        }
        void *data = std::malloc(size);
        if (data)
            m_used.push_back(Block{data, size});
        return data;
    }

    void giveBack(void *data)
    {
        for (auto it = m_used.begin(); it != m_used.end(); ++it) {
            if (it->data == data) {
                if (reserveFor(m_free))
                    m_free.push_back(*it);
                else
                    std::free(data);
                m_used.erase(it);
                return;
            }
        }
        std::free(data);
    }

    static bool reserveFor(std::vector<Block> &blocks)
    {
        try {
            blocks.reserve(blocks.size() + 1);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    std::vector<Block> m_used;
    std::vector<Block> m_free;
};

// The library's result code, then what it means: -3 is memory running
// out, not damaged data.
QString bzipResult(int ret)
{
    const char *reason = "unknown error";
    switch (ret) {
    case BZ_SEQUENCE_ERROR: reason = "sequence error"; break;
    case BZ_PARAM_ERROR: reason = "parameter error"; break;
    case BZ_MEM_ERROR: reason = "out of memory"; break;
    case BZ_DATA_ERROR: reason = "data integrity error"; break;
    case BZ_DATA_ERROR_MAGIC: reason = "not bzip2 data"; break;
    case BZ_CONFIG_ERROR: reason = "library misconfigured"; break;
    default: break;
    }
    return QStringLiteral("%1 (%2)").arg(ret).arg(QLatin1String(reason));
}

class Bunzipper final : public StreamDecompressor
{
public:
    ~Bunzipper() override { end(); }

    DecodeStatus reset() override
    {
        // libbzip2 has no reset: each stream gets a fresh state.
        end();
        m_message.clear();
        m_ended = false;
        m_leftOver = 0;
        m_fed = 0;
        m_stream = bz_stream();
        m_stream.bzalloc = &BzipMemory::allocate;
        m_stream.bzfree = &BzipMemory::release;
        m_stream.opaque = &m_memory;
        const int ret = BZ2_bzDecompressInit(&m_stream, 0, 0);
        if (ret != BZ_OK) {
            m_message = QStringLiteral("bzip2 init failed: %1").arg(bzipResult(ret));
            return ret == BZ_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Failed;
        }
        m_initialised = true;
        return DecodeStatus::Ok;
    }

    DecodeStatus feed(const char *data, qint64 size, ByteSink &sink) override
    {
        if (!m_ended)
            m_fed += size;
        return feedInSlices(data, size, m_ended, m_leftOver, m_stream,
                            [&](const char *slice, qint64 length) { return run(slice, length, sink); });
    }

    DecodeStatus finish(ByteSink &) override
    {
        if (m_ended)
            return DecodeStatus::Ok;
        // With all input given, libbzip2 would keep answering BZ_OK without
        // output: the stream stops before its end-of-stream mark.
        m_message = m_fed == 0 ? QStringLiteral("bzip2: empty input")
                               : QStringLiteral("bzip2: unexpected end of stream");
        return DecodeStatus::Failed;
    }

private:
    DecodeStatus run(const char *data, qint64 size, ByteSink &sink)
    {
        m_stream.next_in = const_cast<char *>(data);
        m_stream.avail_in = unsigned(size);
        for (;;) {
            // Straight into the sink's memory where it offers some: a chunk
            // is copied no more. Past it the bytes go to write(), which
            // tells whether the sink takes more.
            char *const space = sink.room() > 0 ? sink.space() : nullptr;
            const unsigned room = space ? unsigned(std::min(sink.room(), MaxSlice)) : unsigned(DecompressStep);
            m_stream.next_out = space ? space : m_out;
            m_stream.avail_out = room;
            const unsigned inBefore = m_stream.avail_in;
            const int ret = BZ2_bzDecompress(&m_stream);
            const qint64 produced = room - m_stream.avail_out;
            if (produced > 0 && space)
                sink.commit(produced);
            else if (produced > 0 && !sink.write(m_out, produced))
                return DecodeStatus::SinkFailed;
            if (ret == BZ_STREAM_END) {
                m_ended = true;
                return DecodeStatus::Ok;
            }
            if (ret != BZ_OK) {
                m_message = QStringLiteral("bzip2 decompression failed: %1").arg(bzipResult(ret));
                return ret == BZ_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Failed;
            }
            if (m_stream.avail_out == 0)
                continue;
            if (m_stream.avail_in == 0)
                return DecodeStatus::Ok;
            if (m_stream.avail_in == inBefore && produced == 0) {
                // Cannot happen with a sound library; never spin on it.
                m_message = QStringLiteral("bzip2 decompression failed: %1").arg(bzipResult(ret));
                return DecodeStatus::Failed;
            }
        }
    }

    void end()
    {
        if (m_initialised)
            BZ2_bzDecompressEnd(&m_stream);
        m_initialised = false;
    }

    BzipMemory m_memory;
    bz_stream m_stream = bz_stream();
    bool m_initialised = false;
    qint64 m_fed = 0;
    char m_out[DecompressStep];
};

QByteArray decompressWhole(StreamDecompressor &decompressor, const QByteArray &data,
                           QString *message)
{
    if (message)
        message->clear();
    QByteArray result;
    ByteArraySink sink(result);
    DecodeStatus status = decompressor.reset();
    if (status == DecodeStatus::Ok)
        status = decompressor.feed(data.constData(), data.size(), sink);
    if (status == DecodeStatus::Ok)
        status = decompressor.finish(sink);
    if (status != DecodeStatus::Ok) {
        if (message)
            *message = sink.isFull() ? ByteArraySink::fullMessage() : decompressor.message();
        return QByteArray();
    }
    return result;
}

} // namespace

WholeInflater::WholeInflater() : m_decompressor(libdeflate_alloc_decompressor()) {}

WholeInflater::~WholeInflater()
{
    if (m_decompressor)
        libdeflate_free_decompressor(m_decompressor);
}

qint64 WholeInflater::inflate(const char *data, qint64 size, char *out, qint64 room, qint64 *leftOver)
{
    if (!m_decompressor || size < 2 || room <= 0)
        return -1;
    const bool gzip = uchar(data[0]) == 0x1f && uchar(data[1]) == 0x8b;
    // libdeflate skips a gzip header's own checksum that inflate checks:
    // such rare streams are left to inflate.
    constexpr uchar HeaderCrcFlag = 0x02;
    if (gzip && (size < 4 || (uchar(data[3]) & HeaderCrcFlag)))
        return -1;
    size_t taken = 0;
    size_t produced = 0;
    const libdeflate_result result =
        gzip ? libdeflate_gzip_decompress_ex(m_decompressor, data, size_t(size), out, size_t(room), &taken, &produced)
             : libdeflate_zlib_decompress_ex(m_decompressor, data, size_t(size), out, size_t(room), &taken, &produced);
    if (result != LIBDEFLATE_SUCCESS)
        return -1;
    if (leftOver)
        *leftOver = size - qint64(taken);
    return qint64(produced);
}

std::unique_ptr<StreamDecompressor> makeInflater(int windowBits)
{
    return std::make_unique<Inflater>(windowBits);
}

std::unique_ptr<StreamDecompressor> makeBzip2Decompressor()
{
    return std::make_unique<Bunzipper>();
}

QByteArray inflateData(const QByteArray &data, int windowBits, QString *message)
{
    Inflater inflater(windowBits);
    return decompressWhole(inflater, data, message);
}

QByteArray decompressBzip2(const QByteArray &data, QString *message)
{
    if (data.isEmpty()) {
        if (message)
            *message = QStringLiteral("bzip2: empty input");
        return QByteArray();
    }
    Bunzipper bunzipper;
    return decompressWhole(bunzipper, data, message);
}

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

// Where an encrypted chunk is decrypted whole, to be inflated at once. A
// mapping of its own: grown in the heap of the thread that decodes, each
// larger payload would leave the room before it behind as a hole that
// stays resident.
class PlainRoom
{
public:
    PlainRoom() = default;
    ~PlainRoom() { release(); }
    PlainRoom(const PlainRoom &) = delete;
    PlainRoom &operator=(const PlainRoom &) = delete;

    // Room for `size` bytes; null when the memory is not there.
    char *take(qint64 size)
    {
        if (size <= m_size)
            return m_room;
        release();
        // Pages are taken as they are written: room for a whole chunk at
        // once costs only the address space.
        const size_t want = size_t(std::max(size, MinimumRoom));
        void *room = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            return nullptr;
        m_room = static_cast<char *>(room);
        m_size = qint64(want);
        return m_room;
    }

private:
    static constexpr qint64 MinimumRoom = 1024 * 1024;

    void release()
    {
        if (m_room)
            munmap(m_room, size_t(m_size));
        m_room = nullptr;
        m_size = 0;
    }

    char *m_room = nullptr;
    qint64 m_size = 0;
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
    if (format.decrypt && m_wholeInflater)
        m_plain = std::make_unique<PlainRoom>();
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
    char *const plain = m_plain->take(size);
    if (!plain)
        return false;
    if (!decrypted(m_decryptor->decryptInto(data, size, plain, &plainSize)) || inflateInPlace(plain, plainSize, sink))
        return true;
    // The plaintext is sound: only its decompression is left.
    m_decompression->write(plain, plainSize);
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
