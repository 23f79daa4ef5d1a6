/*
 * Wraps zlib, libbzip2 and libdeflate for decompression. The two stream classes work alike:
 * reset() must succeed first, feed() takes input in pieces of any size, and finish() checks that
 * the stream reached its end. Output is written to the sink in pieces of at most DecompressStep
 * bytes, and input that follows the end of the stream is counted in m_leftOver and not decoded.
 * WholeInflater instead decodes a complete buffer in one call and answers -1 when it cannot. The
 * whole-buffer functions at the end run one stream object through reset, feed and finish.
 */
#include "codec/decompressors.h"

#include "codec/bytesink.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <algorithm>
#include <vector>
#include <limits>
#include <new>

namespace {

// The libraries count input in 32-bit units; larger pieces go in slices.
constexpr qint64 MaxSlice = std::numeric_limits<int>::max() / 2;

// Holds one zlib state for many streams: reset() starts the next one without allocating the state
// again.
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
        // The buffer is allocated without throwing when the object is made, so a lack of memory
        // first shows here, as a status.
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
            // Set only on success, so inflateEnd() is never called on a state that was not made.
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
        // More input after the end is no error here; it is only added to the count.
        if (m_ended) {
            m_leftOver += size;
            return DecodeStatus::Ok;
        }
        while (size > 0) {
            // A piece of 3 GiB, 3221225472 bytes, takes three slices of 1073741823 and a last one
            // of 3 bytes.
            const qint64 slice = std::min(size, MaxSlice);
            const DecodeStatus status = run(data, slice, sink, false);
            if (status != DecodeStatus::Ok)
                return status;
            if (m_ended) {
                // Both parts are unread: what zlib left of this slice and the slices not yet
                // begun. With 10 bytes left in the slice and 5 after it, 15 are added.
                m_leftOver += m_stream.avail_in + (size - slice);
                return status;
            }
            data += slice;
            size -= slice;
        }
        return DecodeStatus::Ok;
    }

    DecodeStatus finish(ByteSink &sink) override
    {
        // Runs once more without input, to bring out what zlib still holds and to find out whether
        // the stream is complete.
        return m_ended ? DecodeStatus::Ok : run(nullptr, 0, sink, true);
    }

private:
    // Inflates until the input is used up (or, at the finish, until inflate
    // stops returning Z_OK, which is where the whole-buffer loop ends).
    DecodeStatus run(const char *data, qint64 size, ByteSink &sink, bool final)
    {
        // zlib's field is not const by default, but inflate() only reads the input.
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = uInt(size);
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef *>(m_out.get());
            m_stream.avail_out = uInt(8 * DecompressStep);
            const int ret = inflate(&m_stream, Z_NO_FLUSH);
            const qint64 produced = qint64(8 * DecompressStep) - m_stream.avail_out;
            // Written before `ret` is looked at, so bytes decoded ahead of damage still reach the
            // sink. If two and a half steps were produced, the sink gets two full steps and one
            // half; if nothing was, it is not called.
            for (qint64 at = 0; at < produced; at += DecompressStep) {
                if (!sink.write(m_out.get() + at, std::min<qint64>(DecompressStep, produced - at)))
                    return DecodeStatus::SinkFailed;
            }
            if (ret == Z_STREAM_END) {
                m_ended = true;
                return DecodeStatus::Ok;
            }
            if (ret == Z_OK) {
                // A full output buffer may mean that more is waiting inside zlib, even when the
                // input is used up, so inflate() is called again.
                if (final || m_stream.avail_in > 0 || m_stream.avail_out == 0)
                    continue;
                return DecodeStatus::Ok;
            }
            // Z_BUF_ERROR: no progress is possible without more input.
            if (ret == Z_BUF_ERROR && !final && m_stream.avail_in == 0)
                return DecodeStatus::Ok;
            // At the finish Z_BUF_ERROR ends here as well: no input is left to come, so the stream
            // was cut short. zlib's own text may be null, hence the replacement.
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
    // A copy would own the same blocks and free them twice; libbzip2 also holds the object's
    // address.
    BzipMemory(const BzipMemory &) = delete;
    BzipMemory &operator=(const BzipMemory &) = delete;
    ~BzipMemory()
    {
        // Only the blocks given back are freed here. The stream must be ended first, as
        // ~Bunzipper() does before its members go.
        for (const Block &block : m_free)
            std::free(block.data);
    }

    static void *allocate(void *self, int items, int size)
    {
        // Widened before multiplying, so that the product is not computed in int.
        return static_cast<BzipMemory *>(self)->take(size_t(items) * size_t(size));
    }
    static void release(void *self, void *data) { static_cast<BzipMemory *>(self)->giveBack(data); }

private:
    // The size is kept because the release call passes only the pointer, and a block is reused
    // only for a request of exactly its size.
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
        // Room in m_used comes first: once the memory is in hand, the push_back() below needs no
        // allocation and cannot throw.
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
                // If the list cannot grow, the block is freed and not kept; only the saving is
                // lost.
                if (reserveFor(m_free))
                    m_free.push_back(*it);
                else
                    std::free(data);
                // Erased last, because the entry that `it` points to is copied into m_free above.
                m_used.erase(it);
                return;
            }
        }
        // A pointer that is not in m_used goes straight to free(), which does nothing for a null.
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
    // As an example, BZ_DATA_ERROR gives "-4 (data integrity error)". Codes without a case of
    // their own keep this text beside their number.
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

// Decodes one bzip2 stream per reset(). The library's state is new each time, but m_memory stays,
// so the blocks freed by end() serve the next stream.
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
        // Set before the init call, which already allocates through them. `opaque` comes back as
        // the first argument of both functions.
        m_stream.bzalloc = &BzipMemory::allocate;
        m_stream.bzfree = &BzipMemory::release;
        m_stream.opaque = &m_memory;
        // The zeros ask for no diagnostic output and for the faster method, which uses more memory
        // than the small one.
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
        if (m_ended) {
            m_leftOver += size;
            return DecodeStatus::Ok;
        }
        // Counts what was offered, not what was used; finish() only needs to know whether there
        // was any input.
        m_fed += size;
        while (size > 0) {
            const qint64 slice = std::min(size, MaxSlice);
            const DecodeStatus status = run(data, slice, sink);
            if (status != DecodeStatus::Ok)
                return status;
            if (m_ended) {
                // The same sum as in Inflater::feed(): the rest of this slice and the slices not
                // begun.
                m_leftOver += m_stream.avail_in + (size - slice);
                return status;
            }
            data += slice;
            size -= slice;
        }
        return DecodeStatus::Ok;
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
            m_stream.next_out = m_out;
            m_stream.avail_out = DecompressStep;
            const unsigned inBefore = m_stream.avail_in;
            const int ret = BZ2_bzDecompress(&m_stream);
            const qint64 produced = DecompressStep - m_stream.avail_out;
            // As with zlib, output is handed on before the result is judged, so what precedes the
            // damage is not lost.
            if (produced > 0 && !sink.write(m_out, produced))
                return DecodeStatus::SinkFailed;
            if (ret == BZ_STREAM_END) {
                m_ended = true;
                return DecodeStatus::Ok;
            }
            if (ret != BZ_OK) {
                m_message = QStringLiteral("bzip2 decompression failed: %1").arg(bzipResult(ret));
                return ret == BZ_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Failed;
            }
            // More output may be waiting though the input is used up, so this test comes before
            // the one for empty input.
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

    // May be called repeatedly: the flag keeps a state from being ended twice, by reset() and then
    // by the destructor.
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
    // Each step runs only if the one before it succeeded. On failure the partial result is dropped
    // and an empty array returned; input after the end of the stream does not count as a failure.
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
    // The decompressor is null if it could not be allocated, and then each call answers -1. Two
    // bytes are needed for the format test below.
    if (!m_decompressor || size < 2 || room <= 0)
        return -1;
    // These two bytes open a gzip stream; anything else is handed over as zlib format.
    const bool gzip = uchar(data[0]) == 0x1f && uchar(data[1]) == 0x8b;
    // libdeflate skips a gzip header's own checksum that inflate checks:
    // such rare streams are left to inflate.
    constexpr uchar HeaderCrcFlag = 0x02;
    // The flags are in the fourth byte, so a shorter gzip input is turned away before they are
    // read.
    if (gzip && (size < 4 || (uchar(data[3]) & HeaderCrcFlag)))
        return -1;
    size_t taken = 0;
    size_t produced = 0;
    // Because `taken` and `produced` are asked for, neither input after the stream nor unused room
    // is an error. Too little room is one, and gives -1 just as damaged data does.
    const libdeflate_result result =
        gzip ? libdeflate_gzip_decompress_ex(m_decompressor, data, size_t(size), out, size_t(room), &taken, &produced)
             : libdeflate_zlib_decompress_ex(m_decompressor, data, size_t(size), out, size_t(room), &taken, &produced);
    if (result != LIBDEFLATE_SUCCESS)
        return -1;
    // With 100 bytes given and 92 taken, 8 are left over. On failure the caller's value is not
    // touched.
    if (leftOver)
        *leftOver = size - qint64(taken);
    // 0 is a success, a stream with empty content; only -1 means that nothing usable was decoded.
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
    // Empty input is an error here: feed() has nothing to do, and finish() then gets Z_BUF_ERROR.
    Inflater inflater(windowBits);
    return decompressWhole(inflater, data, message);
}

QByteArray decompressBzip2(const QByteArray &data, QString *message)
{
    // Gives the message that Bunzipper::finish() has for empty input, without setting up a state
    // first.
    if (data.isEmpty()) {
        if (message)
            *message = QStringLiteral("bzip2: empty input");
        return QByteArray();
    }
    Bunzipper bunzipper;
    return decompressWhole(bunzipper, data, message);
}
