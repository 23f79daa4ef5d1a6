/*
 * Builds compressed, encrypted and framed byte strings with library calls, along with a deadline
 * runner and two sinks that record how they are written to. The plaintext generators and IVs are
 * deterministic, so equal arguments give equal bytes from run to run. A library step whose failure
 * would spoil an input ends the process through qFatal, so the builders hand back only finished
 * data. Encrypted entries flow from encryptUnits through encryptUnit to aesRun, with ivFor and
 * keyFor supplying IV and key. The sinks keep their counters per object, so one sink should serve
 * one decoding.
 */
#include "testinputs.h"

#include <QCryptographicHash>
#include <QtGlobal>

#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace testinputs {

namespace {

// Advances the caller's state in place and returns it. The state must not be zero, since shifting
// and xoring zero gives zero for ever. From state 1 the steps give 8193, 8193, then 270369.
quint32 nextRandom(quint32 &state)
{
    // xorshift32: fixed sequence for a given seed, no library state.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

QByteArray sampleBytes(int size, quint32 seed)
{
    static const char alphabet[] = "the quick brown fox jumps over a lazy dog\n0123456789";
    QByteArray out(size, Qt::Uninitialized);
    // The added 1 keeps seed 0 from starting at the stuck zero state. The product wraps modulo
    // 2^32, which is well defined for unsigned values.
    quint32 state = seed * 2654435761u + 1;
    // sizeof counts the terminating NUL (53), so the modulus is 52 and no NUL byte gets into the
    // sample.
    for (int i = 0; i < size; ++i)
        out[i] = alphabet[nextRandom(state) % (sizeof(alphabet) - 1)];
    return out;
}

QByteArray noiseBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // Multiplier and offset differ from those in sampleBytes, so seed 1 starts the two functions
    // at different points.
    quint32 state = seed * 2246822519u + 7;
    // The top eight bits become the byte, so the output can take all 256 values instead of a small
    // alphabet.
    for (int i = 0; i < size; ++i)
        out[i] = char(nextRandom(state) >> 24);
    return out;
}

QByteArray zlibCompress(const QByteArray &data, int level)
{
    // In and out parameter: compress2 reads it as the room available and overwrites it with the
    // size used. compressBound covers the worst case, so incompressible data fits too.
    uLongf length = compressBound(uLong(data.size()));
    QByteArray out(int(length), Qt::Uninitialized);
    const int rc = compress2(reinterpret_cast<Bytef *>(out.data()), &length,
                             reinterpret_cast<const Bytef *>(data.constData()), uLong(data.size()), level);
    if (rc != Z_OK)
        qFatal("compress2 failed: %d", rc);
    out.truncate(int(length));
    return out;
}

QByteArray deflateWith(const QByteArray &data, int windowBits, const QByteArray &dictionary)
{
    z_stream stream;
    // Null allocator fields make zlib use its own; they have to be set before deflateInit2 reads
    // them.
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // Has to come after init and before the first deflate call. zlib refuses a dictionary for the
    // gzip wrapper, so combining one with windowBits 31 ends in qFatal.
    if (!dictionary.isEmpty()
        && deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.constData()),
                                uInt(dictionary.size())) != Z_OK)
        qFatal("deflateSetDictionary failed");
    // The single Z_FINISH call below succeeds only if the whole stream fits; with too little room
    // deflate would return Z_OK instead of Z_STREAM_END.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int rc = deflate(&stream, Z_FINISH);
    if (rc != Z_STREAM_END)
        qFatal("deflate did not finish: %d", rc);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray gzipWithHeaderCrc(const QByteArray &data)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 31 is a 15-bit window plus 16 for the gzip wrapper; deflateSetHeader fails with any other
    // wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // zlib keeps only a pointer to this struct, so it must outlive the deflate call that writes
    // the header.
    gz_header header;
    std::memset(&header, 0, sizeof header);
    header.hcrc = 1;
    // A supplied header replaces zlib's default one, so the OS byte is taken from here and is the
    // same on every platform.
    header.os = 3;
    if (deflateSetHeader(&stream, &header) != Z_OK)
        qFatal("deflateSetHeader failed");
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 64, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("deflate did not finish");
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray deflateOfZeros(qint64 size, int windowBits)
{
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit failed");
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[65536];
    qint64 left = size;
    int rc = Z_OK;
    // Runs at least once, so size 0 still gets a Z_FINISH call and yields a complete empty stream.
    // For 2621440 bytes the pieces are 1048576, 1048576 and 524288, and only the last one
    // finishes.
    do {
        const qint64 piece = qMin<qint64>(left, zeros.size());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(piece);
        left -= piece;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full buffer may mean that more output is pending, so deflate is called again; once it
        // leaves room, it has consumed the whole piece.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            rc = deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (left > 0);
    if (rc != Z_STREAM_END)
        qFatal("deflate of zeros did not finish: %d", rc);
    deflateEnd(&stream);
    return out;
}

QByteArray bzip2Compress(const QByteArray &data, int blockSize100k)
{
    // One percent plus 600 bytes is the room libbz2 asks for to guarantee a fit: 3000 bytes of
    // input get 3630.
    unsigned int length = unsigned(data.size() + data.size() / 100 + 600);
    QByteArray out(int(length), Qt::Uninitialized);
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(data.constData()),
                                            unsigned(data.size()), blockSize100k, 0, 0);
    if (rc != BZ_OK)
        qFatal("BZ2_bzBuffToBuffCompress failed: %d", rc);
    out.truncate(int(length));
    return out;
}

QByteArray bzip2OfZeros(qint64 size)
{
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK)
        qFatal("BZ2_bzCompressInit failed");
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    char buffer[65536];
    qint64 left = size;
    int rc = BZ_OK;
    do {
        const qint64 piece = qMin<qint64>(left, zeros.size());
        stream.next_in = const_cast<char *>(zeros.constData());
        stream.avail_in = unsigned(piece);
        left -= piece;
        const int action = left == 0 ? BZ_FINISH : BZ_RUN;
        // The two actions end differently: BZ_RUN is done when the piece is consumed, BZ_FINISH
        // only at BZ_STREAM_END. The input fields stay untouched in between, as libbz2 requires
        // while finishing.
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            rc = BZ2_bzCompress(&stream, action);
            // Progress codes such as BZ_RUN_OK and BZ_FINISH_OK are positive, so only negative
            // values are errors.
            if (rc < 0)
                qFatal("BZ2_bzCompress failed: %d", rc);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (action == BZ_FINISH ? rc != BZ_STREAM_END : stream.avail_in > 0);
    } while (left > 0);
    BZ2_bzCompressEnd(&stream);
    return out;
}

QByteArray bigEndian32(quint32 value)
{
    // Each cast keeps the low eight bits, so no mask is needed: 512000 (0x0007D000) becomes 00 07
    // D0 00.
    QByteArray out(4, Qt::Uninitialized);
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
    return out;
}

QByteArray keyForBytes(const QByteArray &passwordBytes)
{
    // SHA-1 gives 20 bytes, of which the last four are dropped; the zeros bring the key to the 32
    // bytes that aesRun insists on.
    return QCryptographicHash::hash(passwordBytes, QCryptographicHash::Sha1).left(16) + QByteArray(16, '\0');
}

QByteArray keyFor(const QString &password)
{
    return keyForBytes(password.toUtf8());
}

QByteArray ivFor(int n)
{
    QByteArray iv(16, Qt::Uninitialized);
    // IV 0 starts 5, 16, 27 and IV 1 starts at 42. Because of the mask the IVs repeat after 256
    // numbers.
    for (int i = 0; i < 16; ++i)
        iv[i] = char((n * 37 + i * 11 + 5) & 0xff);
    return iv;
}

namespace {

QByteArray aesRun(const QByteArray &plain, const QByteArray &key, const QByteArray &iv, bool padding)
{
    // EVP_EncryptInit_ex is given no lengths and reads 32 and 16 bytes, so shorter arrays would be
    // read past their end.
    if (key.size() != 32 || iv.size() != 16)
        qFatal("aesRun: bad key or IV size");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(iv.constData()))
               != 1)
        qFatal("EVP_EncryptInit_ex failed");
    if (!padding)
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // PKCS#7 adds 1 to 16 bytes, so one extra block is enough: 32 bytes of plaintext become 48.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int first = 0;
    int second = 0;
    if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &first,
                          reinterpret_cast<const unsigned char *>(plain.constData()), plain.size())
        != 1)
        qFatal("EVP_EncryptUpdate failed");
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + first, &second) != 1)
        qFatal("EVP_EncryptFinal_ex failed");
    out.truncate(first + second);
    return out;
}

} // namespace

QByteArray aesEncrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    return aesRun(plain, key, iv, true);
}

QByteArray aesEncryptRaw(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    // With padding off OpenSSL would reject a partial block only in the final call; this stops
    // earlier and names the cause.
    if (plain.size() % 16 != 0)
        qFatal("aesEncryptRaw: not whole blocks");
    return aesRun(plain, key, iv, false);
}

QByteArray encryptUnit(const QByteArray &plain, const QString &password, int ivNumber)
{
    const QByteArray iv = ivFor(ivNumber);
    return iv + aesEncrypt(plain, keyFor(password), iv);
}

QByteArray encryptUnits(const QByteArray &plain, const QString &password)
{
    QByteArray out;
    // For 1000000 bytes the units hold 512000 and 488000, with IV numbers 0 and 1. Empty plaintext
    // gives no unit, and an exact multiple adds no empty one at the end.
    for (int pos = 0, n = 0; pos < plain.size(); pos += UnitPlainSize, ++n)
        out += encryptUnit(plain.mid(pos, UnitPlainSize), password, n);
    return out;
}

bool paddingValidUnder(const QByteArray &unit, const QByteArray &key)
{
    // The first 16 bytes serve as the IV. The key must be 32 bytes, as keyFor returns it.
    if (unit.size() < 16)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(unit.constData()))
               != 1)
        qFatal("EVP_DecryptInit_ex failed");
    QByteArray out(unit.size() + 16, Qt::Uninitialized);
    int first = 0;
    int second = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &first,
                          reinterpret_cast<const unsigned char *>(unit.constData()) + 16, unit.size() - 16)
        != 1)
        return false;
    // Padding is checked only here. A wrong key still passes about once in 256 tries, so true does
    // not prove that the key is right. A unit with an IV alone fails here.
    return EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + first, &second) == 1;
}

void runWithDeadline(const char *what, const std::function<void()> &work, int seconds)
{
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    // With std::async the future's destructor would wait for the stuck call, so a plain thread is
    // used.
    std::thread thread(std::move(task));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        // The call is stuck; there is no safe way to stop it, so end the process.
        qFatal("%s did not return within %d s (endless loop?)", what, seconds);
    }
    // Joining comes first because get() rethrows an exception from the work, and leaving with a
    // joinable thread would terminate the process. It also ends all use of the caller's captured
    // locals.
    thread.join();
    done.get();
}

bool RecordingSink::write(const char *data, qint64 size)
{
    ++writes;
    total += size;
    largestWrite = qMax(largestWrite, size);
    // Only the storing depends on keep; the counters above run either way.
    if (keep)
        bytes.append(data, int(size));
    return true;
}

bool RefusingSink::write(const char *, qint64)
{
    ++writes;
    // Tested before the limit, so the first refusal is not counted as a late write. With a limit
    // of 2, writes 1 and 2 pass, the third is refused, and the fourth makes writesAfterRefusal 1.
    if (refused) {
        ++writesAfterRefusal;
        return false;
    }
    if (writes > m_accept) {
        refused = true;
        return false;
    }
    return true;
}

} // namespace testinputs
