#ifndef EVIZAD_TESTS_DECODE_TESTINPUTS_H
#define EVIZAD_TESTS_DECODE_TESTINPUTS_H

// Inputs for the decoder tests, made with zlib, libbz2 and OpenSSL directly so
// that no test input passes through the code under test.

#include "codec/bytesink.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace testinputs {

// Deterministic bytes from a small alphabet: compressible, but not trivially.
QByteArray sampleBytes(int size, quint32 seed = 1);
// Deterministic bytes that do not compress (many distinct values).
QByteArray noiseBytes(int size, quint32 seed = 1);

// zlib stream (RFC 1950) through compress2.
QByteArray zlibCompress(const QByteArray &data, int level = 6);
// Any deflate wrapper through deflateInit2: 15 zlib, 31 gzip. With a non-empty
// dictionary deflateSetDictionary is called, so a zlib stream asks for it.
QByteArray deflateWith(const QByteArray &data, int windowBits, const QByteArray &dictionary = {});
inline QByteArray gzipCompress(const QByteArray &data) { return deflateWith(data, 31); }
// A gzip stream whose header carries its own checksum (FHCRC).
QByteArray gzipWithHeaderCrc(const QByteArray &data);
// A zlib (15) or gzip (31) stream of `size` zero bytes, compressed piecewise
// (no buffer of that size is ever made).
QByteArray deflateOfZeros(qint64 size, int windowBits = 15);

// bzip2 stream through BZ2_bzBuffToBuffCompress.
QByteArray bzip2Compress(const QByteArray &data, int blockSize100k = 9);
// A bzip2 stream of `size` zero bytes, compressed piecewise.
QByteArray bzip2OfZeros(qint64 size);

// Chunk framing: 4-byte big-endian length, then the payload.
QByteArray bigEndian32(quint32 value);
inline QByteArray chunk(const QByteArray &payload) { return bigEndian32(quint32(payload.size())) + payload; }

// Key of the archive format: first 16 bytes of SHA-1(UTF-8 password), then 16 zeros.
QByteArray keyFor(const QString &password);
// Same derivation from raw password bytes (to show which encoding is used).
QByteArray keyForBytes(const QByteArray &passwordBytes);
// A fixed, distinct 16-byte IV for each n.
QByteArray ivFor(int n);
// AES-256-CBC with PKCS#7 padding.
QByteArray aesEncrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv);
// AES-256-CBC without padding; `plain` must be whole 16-byte blocks. For
// ciphertexts whose padding is deliberately wrong.
QByteArray aesEncryptRaw(const QByteArray &plain, const QByteArray &key, const QByteArray &iv);
// One encrypted unit: IV, then ciphertext.
QByteArray encryptUnit(const QByteArray &plain, const QString &password, int ivNumber = 0);
// Stored form of an encrypted, uncompressed entry: one unit per 512000
// plaintext bytes (each 512032 bytes), the last one shorter.
constexpr int UnitPlainSize = 512000;
QByteArray encryptUnits(const QByteArray &plain, const QString &password);
// True when `unit` (IV + ciphertext) decrypts with `key` and valid padding,
// checked with OpenSSL directly. Used to make sure a "wrong password" input
// really fails at the padding rather than by chance passing it.
bool paddingValidUnder(const QByteArray &unit, const QByteArray &key);

// Runs `work` on a thread and waits at most `seconds`. A call that does not
// return (a decoder loop that never ends) aborts the test process with a
// message instead of hanging until the ctest timeout.
void runWithDeadline(const char *what, const std::function<void()> &work, int seconds = 20);

// Sink that keeps everything and records how it was called.
class RecordingSink final : public ByteSink
{
public:
    bool write(const char *data, qint64 size) override;
    QByteArray bytes;
    bool keep = true;       // false: count only (for very large outputs)
    qint64 total = 0;
    qint64 largestWrite = 0;
    int writes = 0;
};

// Sink that takes `acceptWrites` writes, refuses the next one, and counts
// every write that still arrives after the refusal.
class RefusingSink final : public ByteSink
{
public:
    explicit RefusingSink(int acceptWrites) : m_accept(acceptWrites) {}
    bool write(const char *data, qint64 size) override;
    int writes = 0;
    int writesAfterRefusal = 0;
    bool refused = false;

private:
    int m_accept;
};

} // namespace testinputs

#endif
