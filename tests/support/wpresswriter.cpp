/*
 * Builds archives for tests, entry by entry: a header block of fixed size, then the entry's stored
 * content, with a block of zeros as end marker. Plaintext is cut at chunkSize and each piece goes
 * through encodePiece, which compresses, encrypts and frames it as the options say. addFile
 * encodes a content held in memory, while addFileFrom pulls it from a device and has to settle the
 * header's stored size after the encoding. Failures come back as false or as an empty array, and
 * bytes already written to the device stay there, so an archive is of use only if every call
 * succeeded.
 */
#include "wpresswriter.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <bzlib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace {

constexpr int NameWidth = 255;
constexpr int SizeWidth = 14;
constexpr int MtimeWidth = 12;
constexpr int PrefixWidth = 4096;
// Each offset is the sum of the widths before it: size at 255, mtime at 269, prefix at 281, and
// 281 + 4096 gives the 4377 bytes the assertion checks.
constexpr int SizeOffset = NameWidth;
constexpr int MtimeOffset = SizeOffset + SizeWidth;
constexpr int PrefixOffset = MtimeOffset + MtimeWidth;
static_assert(PrefixOffset + PrefixWidth == WriterHeaderSize, "header layout");

// Upper bound of one read while copying, so that large contents pass through without being held in
// memory whole.
constexpr qint64 CopyBlock = 1 << 20;

void putField(QByteArray &block, int offset, int width, const QByteArray &value)
{
    // A longer value loses its tail instead of running into the next field. A value that fills the
    // width leaves no NUL after it; a shorter one is ended by the zeros already in the block.
    const int n = std::min(width, value.size());
    std::copy(value.constData(), value.constData() + n, block.data() + offset);
}

QByteArray unitKey(const QByteArray &password)
{
    // AES-256 reads 32 key bytes, but the password gives 16, the start of its SHA-1. The zeros
    // fill the second half, and without them OpenSSL would read past the array.
    QByteArray key = QCryptographicHash::hash(password, QCryptographicHash::Sha1).left(16);
    key.append(QByteArray(16, '\0'));
    return key;
}

// Text passwords are hashed as UTF-8, so they give the same key as the other overload does for
// those same bytes.
QByteArray unitKey(const QString &password)
{
    QByteArray key = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha1).left(16);
    key.append(QByteArray(16, '\0'));
    return key;
}

// Lets unique_ptr free the context on each early return.
struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

QByteArray encryptWithKeyAndIv(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    // OpenSSL takes the IV as a bare pointer and reads 16 bytes, so the length has to be checked
    // here.
    if (iv.size() != 16)
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context)
        return {};
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData()))
        != 1)
        return {};
    // The unit starts with its IV in the clear, and the ciphertext goes in behind it. PKCS#7 adds
    // 1 to 16 bytes, so 16 more than the plaintext is room enough.
    QByteArray out = iv;
    out.resize(16 + plain.size() + 16);
    auto *cipher = reinterpret_cast<unsigned char *>(out.data() + 16);
    int first = 0;
    if (EVP_EncryptUpdate(context.get(), cipher, &first,
                          reinterpret_cast<const unsigned char *>(plain.constData()), plain.size())
        != 1)
        return {};
    int second = 0;
    if (EVP_EncryptFinal_ex(context.get(), cipher + first, &second) != 1)
        return {};
    // Cuts the spare room. For 20 plaintext bytes the buffer has 52; update gives 16 and final 16,
    // so the unit is 48 bytes long.
    out.resize(16 + first + second);
    return out;
}

// The IV comes from the key and the content, not from chance: a wrong
// password passes a unit's padding check about once in 256 IVs, and a test
// must pass or fail the same way every run.
QByteArray encryptWithKey(const QByteArray &plain, const QByteArray &key)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(key);
    hash.addData(plain);
    return encryptWithKeyAndIv(plain, key, hash.result().left(16));
}

QByteArray gzipStream(const QByteArray &plain, int level)
{
    z_stream stream{};
    // Window bits 31 are 15 for the largest window plus 16, which asks zlib for a gzip header and
    // trailer instead of its own.
    if (deflateInit2(&stream, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out;
    out.resize(int(deflateBound(&stream, uLong(plain.size()))) + 32);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // The output has room for the worst case, so a single call can finish the stream. Any result
    // but Z_STREAM_END means it is incomplete.
    const int rc = deflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return {};
    out.resize(int(produced));
    return out;
}

QByteArray zlibStream(const QByteArray &plain, int level)
{
    // length goes in as the buffer's capacity and comes back from compress2 as the bytes really
    // used.
    uLongf length = compressBound(uLong(plain.size()));
    QByteArray out;
    out.resize(int(length));
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &length,
                  reinterpret_cast<const Bytef *>(plain.constData()), uLong(plain.size()), level)
        != Z_OK)
        return {};
    out.resize(int(length));
    return out;
}

QByteArray bzip2Stream(const QByteArray &plain, int level)
{
    // bzip2's worst case is 1% plus 600 bytes over the input.
    unsigned int length = unsigned(plain.size() + plain.size() / 100 + 601);
    QByteArray out;
    out.resize(int(length));
    // bzip2 takes block sizes from 1 to 9 and rejects others, so level 0 becomes 1.
    const int blockSize = std::clamp(level, 1, 9);
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(plain.constData()),
                                 unsigned(plain.size()), blockSize, 0, 0)
        != BZ_OK)
        return {};
    out.resize(int(length));
    return out;
}

QByteArray sizeField(qint64 size)
{
    // Decimal text; the header field has room for 14 digits.
    return QByteArray::number(size);
}

QByteArray headerFor(const QString &prefix, const QString &name, qint64 size, qint64 mtime = 0)
{
    return makeHeaderBlock(name.toUtf8(), sizeField(size), prefix.toUtf8(), QByteArray::number(mtime));
}

bool writeAll(QIODevice *device, const QByteArray &bytes)
{
    // A short write counts as a failure, as does the -1 of an error.
    return device->write(bytes) == bytes.size();
}

// One piece of plaintext in its stored form; empty on failure (a piece is never empty).
QByteArray encodePiece(const QByteArray &piece, const WriterOptions &options, const QByteArray &key)
{
    // Callers come here only when isEncoded holds, so no compression means encrypted. Such a unit
    // gets no length in front: a full piece of 512000 bytes becomes 16 + 512000 + 16 = 512032,
    // since padding adds a whole block when the length is a multiple of 16.
    if (options.compression == 0)
        return encryptWithKey(piece, key);
    QByteArray payload = compressStream(piece, options.compression, options.gzip, options.level);
    if (payload.isEmpty())
        return {};
    // Encryption comes after compression, because ciphertext hardly compresses. The frame goes on
    // last, so its length is readable without the key and counts the IV and padding too.
    if (options.encrypted) {
        payload = encryptWithKey(payload, key);
        if (payload.isEmpty())
            return {};
    }
    return frameChunk(payload);
}

bool isEncoded(const WriterOptions &options)
{
    return options.encrypted || options.compression != 0;
}

} // namespace

QByteArray makeHeaderBlock(const QByteArray &name, const QByteArray &sizeField, const QByteArray &prefix,
                           const QByteArray &mtime)
{
    // The size is taken as text and not checked, so a caller can make a header with a malformed
    // one. The arguments come in another order than the fields: prefix before mtime.
    QByteArray block(WriterHeaderSize, '\0');
    putField(block, 0, NameWidth, name);
    putField(block, SizeOffset, SizeWidth, sizeField);
    putField(block, MtimeOffset, MtimeWidth, mtime);
    putField(block, PrefixOffset, PrefixWidth, prefix);
    return block;
}

QByteArray compressStream(const QByteArray &plain, int compression, bool gzip, int level)
{
    if (compression == 1)
        return gzip ? gzipStream(plain, level) : zlibStream(plain, level);
    if (compression == 2)
        return bzip2Stream(plain, level);
    // An unknown compression, 0 included, gives an empty array, which encodePiece takes as
    // failure.
    return {};
}

QByteArray encryptUnit(const QByteArray &plain, const QString &password)
{
    return encryptWithKey(plain, unitKey(password));
}

QByteArray encryptUnitWithBytes(const QByteArray &plain, const QByteArray &password)
{
    return encryptWithKey(plain, unitKey(password));
}

QByteArray encryptUnitWithIv(const QByteArray &plain, const QByteArray &password, const QByteArray &iv)
{
    return encryptWithKeyAndIv(plain, unitKey(password), iv);
}

QByteArray frameChunk(const QByteArray &payload)
{
    const quint32 n = quint32(payload.size());
    QByteArray out;
    out.reserve(payload.size() + 4);
    // The cast to char keeps the low eight bits of each shift: 300 is written as 0, 0, 1, 44.
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    out.append(payload);
    return out;
}

QByteArray referenceDecryptUnit(const QByteArray &unit, const QString &password, bool *ok)
{
    *ok = false;
    // The smallest unit is the IV and one block, as padding gives even an empty plaintext 16
    // bytes.
    if (unit.size() < 32)
        return {};
    const QByteArray key = unitKey(password);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context
        || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr,
                              reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(unit.constData()))
            != 1)
        return {};
    QByteArray out;
    // Decryption may need a block more than its input: unit.size() - 16 + 16.
    out.resize(unit.size());
    auto *plain = reinterpret_cast<unsigned char *>(out.data());
    int first = 0;
    if (EVP_DecryptUpdate(context.get(), plain, &first,
                          reinterpret_cast<const unsigned char *>(unit.constData()) + 16, unit.size() - 16)
        != 1)
        return {};
    int second = 0;
    // The padding is checked here, where a wrong password mostly fails. It can pass by chance, and
    // then *ok is true with meaningless bytes.
    if (EVP_DecryptFinal_ex(context.get(), plain + first, &second) != 1)
        return {};
    out.resize(first + second);
    *ok = true;
    return out;
}

QByteArray encodeContent(const QByteArray &plain, const WriterOptions &options)
{
    // Since empty content returns early, an empty result for non-empty content can only mean
    // failure; addFile relies on that.
    if (!isEncoded(options) || plain.isEmpty())
        return plain;
    const QByteArray key = unitKey(options.password);
    // At least 1, or the loop would not advance. With 512000, a content of 1200000 bytes gives
    // pieces of 512000, 512000 and 176000.
    const int step = int(std::max<qint64>(1, options.chunkSize));
    QByteArray out;
    for (int pos = 0; pos < plain.size(); pos += step) {
        const QByteArray piece = encodePiece(plain.mid(pos, step), options, key);
        if (piece.isEmpty())
            return {};
        out.append(piece);
    }
    return out;
}

QByteArray metadataJson(const WriterOptions &options)
{
    QJsonObject compression;
    compression.insert(QStringLiteral("Enabled"), options.compression != 0);
    // The type stays "zlib" when nothing is compressed; Enabled is then false.
    QString type = QStringLiteral("zlib");
    if (options.compression == 1 && options.gzip)
        type = QStringLiteral("gzip");
    else if (options.compression == 2)
        type = QStringLiteral("bzip2");
    compression.insert(QStringLiteral("Type"), type);
    QJsonObject root;
    root.insert(QStringLiteral("Encrypted"), options.encrypted);
    root.insert(QStringLiteral("Compression"), compression);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The device is not owned: it must be open for writing and outlive the writer. The options are
// copied and stay fixed.
WpressWriter::WpressWriter(QIODevice *out, const WriterOptions &options)
    : m_out(out), m_options(options)
{
}

bool WpressWriter::addMetadata(const QString &name)
{
    return addMetadataJson(metadataJson(m_options), name);
}

bool WpressWriter::addMetadataJson(const QByteArray &json, const QString &name)
{
    // Goes around the encoding whatever the options are, as this entry is what describes them.
    return addStored(QString(), name, json);
}

bool WpressWriter::addFile(const QString &prefix, const QString &name, const QByteArray &content, qint64 mtime)
{
    const QByteArray stored = encodeContent(content, m_options);
    // Checked before anything is written, so an encoding failure leaves the device untouched.
    if (stored.isEmpty() && !content.isEmpty())
        return false;
    return addStored(prefix, name, stored, mtime);
}

bool WpressWriter::addStored(const QString &prefix, const QString &name, const QByteArray &stored, qint64 mtime)
{
    return writeAll(m_out, headerFor(prefix, name, stored.size(), mtime)) && writeAll(m_out, stored);
}

bool WpressWriter::addHeader(const QString &prefix, const QString &name, qint64 declaredSize)
{
    // The declared size is not compared with what follows, which addFileFrom uses for its
    // placeholder.
    return writeAll(m_out, headerFor(prefix, name, declaredSize));
}

bool WpressWriter::addRaw(const QByteArray &bytes)
{
    return writeAll(m_out, bytes);
}

bool WpressWriter::addEndMarker()
{
    return writeAll(m_out, QByteArray(WriterHeaderSize, '\0'));
}

bool WpressWriter::encodesContent() const
{
    return isEncoded(m_options);
}

bool WpressWriter::copyPlain(QIODevice *source, qint64 size)
{
    QByteArray block;
    for (qint64 left = size; left > 0;) {
        block = source->read(std::min(left, CopyBlock));
        // An empty read before `size` bytes have come, at the source's end or on an error, fails
        // the copy, as the header has already promised that many.
        if (block.isEmpty() || !writeAll(m_out, block))
            return false;
        left -= block.size();
    }
    return true;
}

bool WpressWriter::streamEncoded(QIODevice *source, qint64 plainSize, QIODevice *target, qint64 *storedSize)
{
    const QByteArray key = unitKey(m_options.password);
    const qint64 step = std::max<qint64>(1, m_options.chunkSize);
    *storedSize = 0;
    for (qint64 left = plainSize; left > 0;) {
        // Each read becomes one piece, so the result equals encodeContent's as long as the source
        // fills each read.
        const QByteArray piece = source->read(std::min(left, step));
        if (piece.isEmpty())
            return false;
        const QByteArray stored = encodePiece(piece, m_options, key);
        if (stored.isEmpty() || !writeAll(target, stored))
            return false;
        left -= piece.size();
        *storedSize += stored.size();
    }
    return true;
}

bool WpressWriter::addFileFrom(const QString &prefix, const QString &name, QIODevice *plainSource,
                               qint64 plainSize)
{
    // Stored and plain size are the same here, so the header can be final at once.
    if (!encodesContent() || plainSize == 0)
        return addHeader(prefix, name, plainSize) && copyPlain(plainSource, plainSize);

    qint64 storedSize = 0;
    if (!m_out->isSequential()) {
        // The stored size is known only afterwards: write a placeholder header and fill it in.
        const qint64 headerPos = m_out->pos();
        if (!addHeader(prefix, name, 0) || !streamEncoded(plainSource, plainSize, m_out, &storedSize))
            return false;
        const qint64 endPos = m_out->pos();
        // The second header has the same length as the placeholder and overwrites just that.
        // Seeking back to the end is needed, or the next entry would overwrite this content.
        return m_out->seek(headerPos) && addHeader(prefix, name, storedSize) && m_out->seek(endPos);
    }

    // A sequential device cannot go back to its header, so the encoded content is staged in a
    // temporary file until its size is known.
    QTemporaryFile staging;
    if (!staging.open() || !streamEncoded(plainSource, plainSize, &staging, &storedSize))
        return false;
    // Writing left the staging file at its end, so it is rewound before the copy.
    return staging.seek(0) && addHeader(prefix, name, storedSize) && [&] {
        QByteArray block;
        for (qint64 left = storedSize; left > 0; left -= block.size()) {
            block = staging.read(std::min(left, CopyBlock));
            if (block.isEmpty() || !writeAll(m_out, block))
                return false;
        }
        return true;
    }();
}

QByteArray buildArchive(const QList<TestEntry> &entries, const WriterOptions &options, bool withMetadata,
                        bool withEndMarker)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    bool ok = !withMetadata || writer.addMetadata();
    // After the first failure `ok` keeps further entries from being written, and the caller gets
    // an empty array instead of a partial archive.
    for (const TestEntry &entry : entries)
        ok = ok && writer.addFile(entry.prefix, entry.name, entry.content);
    if (withEndMarker)
        ok = ok && writer.addEndMarker();
    buffer.close();
    return ok ? bytes : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
