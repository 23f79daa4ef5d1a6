#include "fuzzchecks.h"

#include "decodeinput.h"

#include "archive/backupfile.h"
#include "archive/entryheader.h"
#include "decode/bytesink.h"
#include "decode/contentdecoder.h"
#include "decode/decodepool.h"
#include "tests/support/poolresult.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

// Returns the broken expectation, with its line, from the calling check.
#define EXPECT(condition)                                                                       \
    do {                                                                                        \
        if (!(condition))                                                                       \
            return QStringLiteral("line %1: %2").arg(__LINE__).arg(QLatin1String(#condition));  \
    } while (false)

namespace {

// An archive held in memory that the library still opens by path, so that
// the checks exercise the real file device without touching the disk.
class MemoryFile
{
public:
    explicit MemoryFile(const QByteArray &bytes) : m_fd(memfd_create("evizad-fuzz", 0))
    {
        qint64 done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t n = pwrite(m_fd, bytes.constData() + done, size_t(bytes.size() - done),
                                     off_t(done));
            if (n <= 0)
                break;
            done += n;
        }
        m_ready = m_fd >= 0 && done == bytes.size();
    }
    ~MemoryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    bool isReady() const { return m_ready; }
    QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(m_fd); }

private:
    const int m_fd;
    bool m_ready = false;
};

// Keeps decoded output up to a quota and refuses the rest, like a small
// disk: a decompression bomb then costs the quota, not minutes.
class QuotaSink final : public ByteSink
{
public:
    explicit QuotaSink(qint64 quota) : m_quota(quota) {}
    bool write(const char *data, qint64 size) override
    {
        m_emptyWrite = m_emptyWrite || size <= 0;
        if (m_bytes.size() + size > m_quota)
            return false;
        m_bytes.append(data, int(size));
        return true;
    }
    const QByteArray &bytes() const { return m_bytes; }
    bool hadEmptyWrite() const { return m_emptyWrite; }

private:
    const qint64 m_quota;
    QByteArray m_bytes;
    bool m_emptyWrite = false;
};

// Output beyond this counts as a bomb in the decoder check: the streaming
// decoder stops at the quota and the whole-buffer call is not made.
constexpr qint64 DecodeQuota = 32 * 1024 * 1024;

// Seed archives that are encrypted use this password.
const QString ArchivePassword = QStringLiteral("fuzz-password");

const QString HeaderDestination = QStringLiteral("/dest");

// A header that passes the refusal test must land below the destination.
QString checkHeader(const EntryHeader &header)
{
    if (header.isEnd)
        return QString();
    EXPECT(header.size >= 0);
    if (isRefusedEntryPath(header.prefix, header.name))
        return QString();
    const QString path = QDir::cleanPath(entryFilePath(HeaderDestination, header));
    EXPECT(path == HeaderDestination || path.startsWith(HeaderDestination + QLatin1Char('/')));
    return QString();
}

} // namespace

QString checkHeaderInput(const QByteArray &bytes)
{
    EntryHeader header;
    if (parseEntryHeader(bytes, header)) {
        const QString failure = checkHeader(header);
        if (!failure.isEmpty())
            return failure;
    }
    // Short inputs still reach the field parsing once filled up with zeros.
    QByteArray block = bytes.left(HeaderSize);
    block.append(QByteArray(HeaderSize - block.size(), '\0'));
    EntryHeader padded;
    if (parseEntryHeader(block, padded)) {
        const QString failure = checkHeader(padded);
        if (!failure.isEmpty())
            return failure;
    }

    // The same bytes as bare texts, prefix and name split at the first NUL:
    // short inputs reach every shape of path without a block around them.
    EntryHeader texts;
    const int nul = bytes.indexOf('\0');
    texts.prefix = QString::fromUtf8(bytes.left(nul < 0 ? bytes.size() : nul));
    texts.name = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));
    const QString failure = checkHeader(texts);
    if (!failure.isEmpty())
        return failure;

    MemoryFile memory(bytes);
    EXPECT(memory.isReady());
    BackupFile file(memory.path(), QString());
    EXPECT(file.open(QIODevice::ReadOnly));
    for (;;) {
        const qint64 before = file.pos();
        EntryHeader next;
        if (!file.readHeader(next) || next.isEnd)
            return QString();
        EXPECT(file.pos() == before + HeaderSize);
        const QString failure = checkHeader(next);
        if (!failure.isEmpty())
            return failure;
        if (next.size > file.size() - file.pos() || !file.seek(file.pos() + next.size))
            return QString();
    }
}

QString checkProbeInput(const QByteArray &bytes)
{
    MemoryFile memory(bytes);
    EXPECT(memory.isReady());
    const auto validSettings = [](const BackupFile &file) {
        return file.compression == CompressionNone || file.compression == CompressionZlib
               || file.compression == CompressionBzip2;
    };

    // On a closed device the probe opens it for itself and closes it again.
    BackupFile closed(memory.path(), QString());
    closed.probeOptions();
    EXPECT(!closed.isOpen());
    EXPECT(validSettings(closed));

    BackupFile file(memory.path(), QString());
    EXPECT(file.open(QIODevice::ReadOnly));
    // An open device keeps its position, wherever it stood.
    const qint64 position = bytes.isEmpty() ? 0 : qint64(uchar(bytes[0])) * bytes.size() / 256;
    EXPECT(file.seek(position));
    file.probeOptions();
    EXPECT(file.pos() == position);
    EXPECT(file.encrypted == closed.encrypted && file.compression == closed.compression);

    if (file.checkEndMarker())
        EXPECT(file.pos() == 0);
    EXPECT(validSettings(file));
    EXPECT(file.seek(0));
    qint64 entries = 0;
    bool validHeaders = true;
    file.listEntries([&](const EntryHeader &header) {
        validHeaders = validHeaders && header.size >= 0 && !header.isEnd;
        ++entries;
    });
    EXPECT(validHeaders);
    EXPECT(entries <= bytes.size() / HeaderSize);
    return QString();
}

QString checkDecodeInput(const QByteArray &bytes)
{
    DecodeInput input;
    if (!input.parse(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())))
        return QString();
    const QString name = input.metadataName ? QStringLiteral("wp-content/package.json")
                                            : QStringLiteral("wp-content/uploads/file.bin");
    const QString password = QString::fromUtf8(input.password);

    const ContentFormat format =
        input.encryptedCall
            ? ContentFormat::forEncryptedContent(name, input.compressed, password, input.type)
            : ContentFormat::forContent(name, input.compressed, input.type);
    // The pool writes to the sink on its own thread: the sink must outlive it.
    QuotaSink sink(DecodeQuota);
    std::unique_ptr<DecodePool> pool;
    if (input.pooled)
        pool = std::make_unique<DecodePool>(2, password);
    ContentDecoder decoder(format, password, input.data.size(), pool.get());
    ContentDecoder::Status status = ContentDecoder::Status::Ok;
    const char *at = input.data.constData();
    qint64 left = input.data.size();
    bool anyPiece = false;
    for (int i = 0; left > 0 && status == ContentDecoder::Status::Ok; ++i) {
        qint64 piece = left;
        if (!input.pieces.isEmpty()) {
            const int turn = i % input.pieces.size();
            piece = std::min<qint64>(input.pieces[turn], left);
            anyPiece = anyPiece || piece > 0;
            // Pieces of zero bytes are fed as well, but cannot make progress alone.
            if (turn == input.pieces.size() - 1 && !anyPiece)
                piece = left;
        }
        status = decoder.feed(at, piece, sink);
        at += piece;
        left -= piece;
    }
    if (status == ContentDecoder::Status::Ok)
        status = decoder.finish(sink);
    QString streamMessage = decoder.message();
    if (pool)
        status = settledStatus(*pool, &streamMessage);
    EXPECT(!sink.hadEmptyWrite());
    if (status == ContentDecoder::Status::SinkFailed)
        return QString();
    EXPECT((status == ContentDecoder::Status::Ok) == streamMessage.isEmpty());

    QString message = QStringLiteral("stale");
    const QByteArray whole =
        input.encryptedCall
            ? decodeEncryptedContent(input.data, input.compressed, name, password, input.type,
                                     &message)
            : decodeContent(input.data, input.compressed, name, input.type, &message);
    EXPECT(message == streamMessage);
    if (status == ContentDecoder::Status::Ok)
        EXPECT(whole == sink.bytes());
    else
        EXPECT(whole.isEmpty());
    return QString();
}

ExtractWorkspace::ExtractWorkspace(const QString &root) : m_root(root)
{
    QDir(m_root).removeRecursively();
    QString folder = m_root;
    for (const char *part : {"a", "b", "c", "d", "dest"}) {
        folder += QLatin1Char('/') + QLatin1String(part);
        m_expected.insert(folder);
    }
    m_destination = folder;
    m_sentinel = m_root + QStringLiteral("/sentinel");
    m_expected.insert(m_sentinel);
    QFile sentinel(m_sentinel);
    m_ready = QDir().mkpath(m_destination) && sentinel.open(QIODevice::WriteOnly)
              && sentinel.write("sentinel") == 8;
}

ExtractWorkspace::~ExtractWorkspace()
{
    QDir(m_root).removeRecursively();
}

QStringList ExtractWorkspace::strayPaths() const
{
    QStringList stray;
    QDirIterator it(m_root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QString inside = m_destination + QLatin1Char('/');
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.startsWith(inside) && !m_expected.contains(path))
            stray << path;
    }
    return stray;
}

bool ExtractWorkspace::sentinelIntact() const
{
    QFile sentinel(m_sentinel);
    return sentinel.open(QIODevice::ReadOnly) && sentinel.readAll() == "sentinel";
}

bool ExtractWorkspace::reset()
{
    return QDir(m_destination).removeRecursively() && QDir().mkpath(m_destination);
}

QString checkExtractInput(const QByteArray &bytes, ExtractWorkspace &workspace)
{
    MemoryFile memory(bytes);
    EXPECT(memory.isReady());
    EXPECT(workspace.isReady());

    bool extracted = false;
    int errors = 0;
    bool emptyError = false;
    {
        BackupFile file(memory.path(), ArchivePassword);
        EXPECT(file.open(QIODevice::ReadOnly));
        // The workflow stops when this fails; the reader must not rely on it.
        file.checkEndMarker();
        EXPECT(file.seek(0));
        QObject::connect(&file, &BackupFile::error, [&](const QString &message) {
            emptyError = emptyError || message.isEmpty();
            ++errors;
        });
        extracted = file.extractAll(QDir(workspace.destination()));
    }
    EXPECT(errors <= 1);
    EXPECT(!emptyError);
    EXPECT(!(extracted && errors > 0));
    const QStringList stray = workspace.strayPaths();
    if (!stray.isEmpty())
        return QStringLiteral("written outside the destination: %1")
            .arg(stray.join(QLatin1Char(' ')));
    EXPECT(workspace.sentinelIntact());
    EXPECT(workspace.reset());

    // Writing can only add failures to decoding, and threads change nothing.
    BackupFile file(memory.path(), ArchivePassword);
    file.setDecodeThreads(2);
    EXPECT(file.open(QIODevice::ReadOnly));
    file.checkEndMarker();
    EXPECT(file.seek(0));
    const bool verified = file.verifyAll();
    EXPECT(verified || !extracted);
    return QString();
}
