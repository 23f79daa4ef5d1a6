/*
 * Measures how long the bare parts of unpacking an archive take: reading its bytes, decoding its
 * payloads, and creating files of the decoded sizes. DecodeFloor::run walks the headers, feeds
 * each payload piece to a Decoder and records every entry in an ArchiveLayout. WriteFloor::run
 * needs that layout to know what to create, so decoding has to come before writing, while
 * ReadFloor::run stands alone. All three work on the calling thread, since the CPU clock they use
 * counts only that thread. A failure leaves a message in the error argument and returns a default
 * FloorTime, whose negative wall time marks it as failed.
 */
#include "floors.h"

#include "contentgen.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Size of one read, of the decoder's output buffer and of one write.
constexpr qint64 Block = 1024 * 1024;
// The fields add up to this: 255 for the name, 14 for the size, 12 bytes that are not looked at,
// then 4096 for the prefix from offset 281, which ends at 4377.
constexpr int HeaderBytes = 4377;
constexpr int NameWidth = 255;
constexpr int SizeOffset = 255;
constexpr int SizeWidth = 14;
constexpr int PrefixOffset = 281;
constexpr int PrefixWidth = 4096;
// Without compression an encrypted entry is a run of units of this size, the last one possibly
// shorter. After the 16-byte IV a full unit leaves 512016 bytes of ciphertext, a multiple of the
// 16-byte AES block as CBC needs.
constexpr qint64 UnitBytes = 512032;
constexpr int IvBytes = 16;

// An open file descriptor, closed with its owner.
class Descriptor
{
public:
    // Leaves errno as open set it, so a caller that finds isOpen() false can report the cause at
    // once. The mode matters only when the flags hold O_CREAT.
    Descriptor(const QString &path, int flags, mode_t mode = 0644)
        : m_fd(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, mode))
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Closes now, reporting what close says.
    bool close()
    {
        // The member is cleared first so that the destructor does not close the same number again,
        // which could by then belong to another file.
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Returns true only when all `size` bytes arrived. A short read continues where it stopped and
// EINTR is retried, while end of file counts as failure, so a cut archive shows here. A size of 0
// succeeds without reading.
bool readFully(int fd, char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size_t(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= got;
    }
    return true;
}

// A write may take fewer bytes than offered, so the loop goes on with the rest until nothing is
// left.
bool writeFully(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size_t(size));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= put;
    }
    return true;
}

// A field ends at its first NUL or, when it is full, at its width, so the search never runs into
// the next field. Surrounding white space is dropped as well.
QString textField(const char *block, int offset, int width)
{
    const char *start = block + offset;
    const char *end = std::find(start, start + width, '\0');
    return QString::fromUtf8(start, int(end - start)).trimmed();
}

bool isMetadataName(const QString &name)
{
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; for "a/package.json"
    // it gives 1 and mid(2) leaves "package.json".
    const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    return last == QLatin1String("package.json") || last == QLatin1String("multisite.json");
}

// Reads errno, so it must be called right after the failing system call, before anything else can
// overwrite it.
QString systemError(const QString &what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

double nowSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double threadCpuSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

FloorTime ReadFloor::run(const QString &archivePath, QString *error)
{
    std::vector<char> buffer(static_cast<size_t>(Block));
    // The buffer is allocated and zeroed before the clocks start; opening the file is part of the
    // measured time.
    const double start = nowSeconds();
    const double startCpu = threadCpuSeconds();
    Descriptor file(archivePath, O_RDONLY);
    if (!file.isOpen()) {
        *error = systemError(QStringLiteral("cannot open"), archivePath);
        return {};
    }
    for (;;) {
        const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = systemError(QStringLiteral("cannot read"), archivePath);
            return {};
        }
        if (got == 0)
            break;
    }
    return {nowSeconds() - start, threadCpuSeconds() - startCpu};
}

// Decodes one chunk payload or one encrypted unit at a time; every library
// state and buffer is made once and reused.
class DecodeFloor::Decoder
{
public:
    Decoder(const ArchiveMode &mode, const QString &password)
        : m_compression(mode.compression), m_encrypted(mode.encrypted), m_output(size_t(Block))
    {
        // AES-256 takes a 32-byte key: the first 16 of the 20 SHA-1 bytes, followed by 16 zero
        // bytes.
        m_key = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha1).left(16);
        m_key.append(16, '\0');
        if (m_encrypted)
            m_cipher = EVP_CIPHER_CTX_new();
        // 15 is the largest window with a zlib wrapper; adding 16 makes zlib expect a gzip wrapper
        // instead, hence 31.
        if (m_compression == 1)
            m_inflateReady = inflateInit2(&m_zlib, mode.gzip ? 31 : 15) == Z_OK;
    }
    ~Decoder()
    {
        if (m_cipher)
            EVP_CIPHER_CTX_free(m_cipher);
        if (m_inflateReady)
            inflateEnd(&m_zlib);
    }
    // The decoder owns the cipher context and zlib's inner state, so a copy would release both
    // twice.
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // Returns the decoded size, or -1.
    qint64 decodeChunk(const char *payload, qint64 size)
    {
        if (m_encrypted) {
            const qint64 plain = decrypt(payload, size);
            if (plain < 0)
                return -1;
            // Decompression now reads from m_plain and writes to m_output; the two are separate so
            // that output cannot overwrite input still to be read.
            payload = m_plain.data();
            size = plain;
        }
        return m_compression == 1 ? inflateStream(payload, size) : bunzipStream(payload, size);
    }

    qint64 decodeUnit(const char *unit, qint64 size) { return decrypt(unit, size); }

private:
    // Takes a 16-byte IV followed by AES-256-CBC ciphertext and leaves the plain text in m_plain.
    // The returned size excludes the padding: a 48-byte unit holds 32 bytes of ciphertext, and if
    // 16 of those are padding the result is 16.
    qint64 decrypt(const char *unit, qint64 size)
    {
        // The shortest valid input is the IV and one cipher block, 32 bytes, because padding is
        // present even for empty plain text.
        if (!m_cipher || size < IvBytes + 16)
            return -1;
        // The ciphertext is 16 bytes shorter than the unit, which leaves the spare block
        // EVP_DecryptUpdate may ask for. The buffer only grows, so later pieces rarely allocate.
        if (m_plain.size() < size_t(size))
            m_plain.resize(size_t(size));
        auto *out = reinterpret_cast<unsigned char *>(m_plain.data());
        int first = 0;
        int second = 0;
        // The context is initialised again for each unit because each carries its own IV.
        // EVP_DecryptFinal_ex checks the padding, which is where a wrong password usually shows.
        if (EVP_DecryptInit_ex(m_cipher, EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char *>(m_key.constData()),
                               reinterpret_cast<const unsigned char *>(unit))
                != 1
            || EVP_DecryptUpdate(m_cipher, out, &first, reinterpret_cast<const unsigned char *>(unit) + IvBytes,
                                 int(size - IvBytes))
                != 1
            || EVP_DecryptFinal_ex(m_cipher, out + first, &second) != 1)
            return -1;
        return first + second;
    }

    qint64 inflateStream(const char *data, qint64 size)
    {
        // Resetting keeps the memory zlib has already allocated, so a chunk does not pay for a new
        // setup.
        if (!m_inflateReady || inflateReset(&m_zlib) != Z_OK)
            return -1;
        m_zlib.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_zlib.avail_in = uInt(size);
        qint64 produced = 0;
        for (;;) {
            // Each turn writes over the same buffer, since only the number of bytes produced is
            // wanted. A chunk that decodes to 2.5 MiB takes three turns and adds 1, 1 and 0.5 MiB.
            m_zlib.next_out = reinterpret_cast<Bytef *>(m_output.data());
            m_zlib.avail_out = uInt(m_output.size());
            const int ret = inflate(&m_zlib, Z_NO_FLUSH);
            produced += qint64(m_output.size()) - m_zlib.avail_out;
            if (ret == Z_STREAM_END)
                return produced;
            // Input that ends too early lands here too: once inflate can make no progress it
            // returns Z_BUF_ERROR, so the loop cannot spin.
            if (ret != Z_OK)
                return -1;
        }
    }

    qint64 bunzipStream(const char *data, qint64 size)
    {
        bz_stream stream = {};
        // libbzip2 has no counterpart to inflateReset, so each chunk sets up and tears down its
        // own stream, and the caller's timing includes that.
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
            return -1;
        stream.next_in = const_cast<char *>(data);
        stream.avail_in = unsigned(size);
        qint64 produced = 0;
        int ret = BZ_OK;
        while (ret == BZ_OK) {
            stream.next_out = m_output.data();
            stream.avail_out = unsigned(m_output.size());
            ret = BZ2_bzDecompress(&stream);
            produced += qint64(m_output.size()) - stream.avail_out;
            // BZ2_bzDecompress keeps returning BZ_OK when it runs out of input, so without this
            // test a truncated chunk would loop forever. Free output space shows that it was
            // waiting for input, not for room.
            if (ret == BZ_OK && stream.avail_in == 0 && stream.avail_out > 0)
                ret = BZ_DATA_ERROR; // cut short
        }
        BZ2_bzDecompressEnd(&stream);
        return ret == BZ_STREAM_END ? produced : -1;
    }

    const int m_compression;
    const bool m_encrypted;
    QByteArray m_key;
    EVP_CIPHER_CTX *m_cipher = nullptr;
    z_stream m_zlib = {};
    bool m_inflateReady = false;
    std::vector<char> m_output;
    std::vector<char> m_plain;
};

DecodeFloor::DecodeFloor(const ArchiveMode &mode, const QString &password)
    : m_decoder(std::make_unique<Decoder>(mode, password)), m_mode(mode)
{
}

// Defined here because destroying the unique_ptr needs the complete Decoder, which the header only
// declares.
DecodeFloor::~DecodeFloor() = default;

FloorTime DecodeFloor::run(const QString &archivePath, ArchiveLayout *layout, QString *error)
{
    *layout = ArchiveLayout();
    Descriptor file(archivePath, O_RDONLY);
    if (!file.isOpen()) {
        *error = systemError(QStringLiteral("cannot open"), archivePath);
        return {};
    }
    const auto corrupt = [&](const QString &why) {
        *error = QStringLiteral("%1: %2").arg(archivePath, why);
        return FloorTime();
    };

    std::vector<char> header(HeaderBytes);
    std::vector<char> payload;
    // Starts at zero explicitly, because a default FloorTime has a wall time of -1 and means
    // failure.
    FloorTime decoding{0, 0};
    for (;;) {
        if (!readFully(file.fd(), header.data(), HeaderBytes))
            return corrupt(QStringLiteral("truncated header"));
        // A header of nothing but zero bytes ends the archive. No entry can look like that, as its
        // size field must hold a number.
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; }))
            break;
        ScannedEntry entry;
        entry.name = textField(header.data(), 0, NameWidth);
        entry.prefix = textField(header.data(), PrefixOffset, PrefixWidth);
        bool ok = false;
        entry.storedSize = textField(header.data(), SizeOffset, SizeWidth).toLongLong(&ok);
        if (!ok || entry.storedSize < 0)
            return corrupt(QStringLiteral("bad size in the header of %1").arg(entry.name));
        layout->archiveBytes += HeaderBytes + entry.storedSize;

        // Metadata files are stored plain whatever the archive's mode is, so they must not reach
        // the decoder.
        const bool stored = isMetadataName(entry.name) || (m_mode.compression == 0 && !m_mode.encrypted);
        if (stored) {
            entry.decodedSize = entry.storedSize;
            // Seeking past the end of the file succeeds, so a cut entry is noticed only when the
            // next header cannot be read.
            if (::lseek(file.fd(), entry.storedSize, SEEK_CUR) < 0)
                return corrupt(QStringLiteral("cannot skip %1").arg(entry.name));
        }
        // With compression, each piece is a 4-byte length and a chunk; otherwise the entry is cut
        // into units, so 1000000 stored bytes become 512032 and 487968.
        for (qint64 left = stored ? 0 : entry.storedSize; left > 0;) {
            qint64 pieceSize = std::min(left, UnitBytes);
            if (m_mode.compression != 0) {
                unsigned char length[4];
                if (left < 4 || !readFully(file.fd(), reinterpret_cast<char *>(length), 4))
                    return corrupt(QStringLiteral("bad chunk in %1").arg(entry.name));
                // The length is big-endian, so 00 00 01 02 means 258. Widening before the shift
                // keeps a first byte of 128 or more from overflowing int.
                pieceSize = qint64(length[0]) << 24 | qint64(length[1]) << 16 | qint64(length[2]) << 8 | length[3];
                left -= 4;
                // A length beyond what is left of the entry would read into the next header, so it
                // is refused before the buffer grows.
                if (pieceSize == 0 || pieceSize > left)
                    return corrupt(QStringLiteral("bad chunk in %1").arg(entry.name));
            }
            if (payload.size() < size_t(pieceSize))
                payload.resize(size_t(pieceSize));
            if (!readFully(file.fd(), payload.data(), pieceSize))
                return corrupt(QStringLiteral("truncated %1").arg(entry.name));
            left -= pieceSize;

            // The clocks start after the piece is in memory and the buffer has grown, so neither
            // reading nor allocating is counted.
            const double start = nowSeconds();
            const double startCpu = threadCpuSeconds();
            const qint64 produced = m_mode.compression != 0 ? m_decoder->decodeChunk(payload.data(), pieceSize)
                                                            : m_decoder->decodeUnit(payload.data(), pieceSize);
            decoding.cpu += threadCpuSeconds() - startCpu;
            decoding.wall += nowSeconds() - start;
            if (produced < 0)
                return corrupt(QStringLiteral("cannot decode %1").arg(entry.name));
            entry.decodedSize += produced;
        }
        layout->decodedBytes += entry.decodedSize;
        layout->entries.push_back(entry);
    }
    // The closing zero header counts as well: one entry of 100 stored bytes makes 4377 + 100 +
    // 4377 = 8854.
    layout->archiveBytes += HeaderBytes;
    return decoding;
}

FloorTime WriteFloor::run(const QString &directory, const ArchiveLayout &layout, QString *error)
{
    // Bytes that no file system could compress or skip.
    std::vector<char> block(static_cast<size_t>(Block));
    NoiseGenerator(0xf1005ULL).generate(block.data(), Block);

    const double start = nowSeconds();
    const double startCpu = threadCpuSeconds();
    // mkdir fails when the directory exists, so the floor never mixes with files from an earlier
    // run.
    if (!QDir().mkdir(directory)) {
        *error = QStringLiteral("cannot create %1").arg(directory);
        return {};
    }
    // Remembers the folders already made, so that mkpath runs once per folder and not once per
    // file.
    QSet<QString> folders;
    for (const ScannedEntry &entry : layout.entries) {
        QString folder = directory;
        if (!entry.prefix.isEmpty() && entry.prefix != QLatin1String(".")) {
            folder += QLatin1Char('/') + entry.prefix;
            if (!folders.contains(folder)) {
                if (!QDir().mkpath(folder)) {
                    *error = QStringLiteral("cannot create %1").arg(folder);
                    return {};
                }
                folders.insert(folder);
            }
        }
        const QString path = folder + QLatin1Char('/') + entry.name;
        Descriptor file(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (!file.isOpen()) {
            *error = systemError(QStringLiteral("cannot create"), path);
            return {};
        }
        // An entry with no content skips this loop and leaves an empty file. Nothing is synced, so
        // the time covers handing the bytes to the system, not their arrival on the disk.
        for (qint64 left = entry.decodedSize; left > 0;) {
            const qint64 n = std::min(left, Block);
            if (!writeFully(file.fd(), block.data(), n)) {
                *error = systemError(QStringLiteral("cannot write"), path);
                return {};
            }
            left -= n;
        }
        // Closed explicitly because some file systems report a failed write only at close, which
        // the destructor would ignore.
        if (!file.close()) {
            *error = systemError(QStringLiteral("cannot close"), path);
            return {};
        }
    }
    return {nowSeconds() - start, threadCpuSeconds() - startCpu};
}
