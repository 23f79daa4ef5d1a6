#include "fuzzchecks.h"

#include "decodeinput.h"

#include "archive/backupfile.h"
#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "extract/directorytarget.h"
#include "extract/extraction.h"
#include "extract/salvagereport.h"
#include "format/archivesettings.h"
#include "format/entryheader.h"
#include "format/archivesurvey.h"
#include "tests/support/payloadroute.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
#include <ftw.h>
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
// disk: a decompression bomb then costs the quota, not minutes. The bytes go
// to `storage`, emptied first, whose room a caller may keep from input to
// input rather than grow it anew each time.
class QuotaSink final : public ByteSink
{
public:
    QuotaSink(qint64 quota, QByteArray &storage) : m_quota(quota), m_bytes(storage)
    {
        if (m_bytes.capacity() < m_quota)
            m_bytes.reserve(int(m_quota));
        m_bytes.resize(0);
    }
    bool write(const char *data, qint64 size) override
    {
        m_emptyWrite = m_emptyWrite || size <= 0;
        if (m_bytes.size() + size > m_quota)
            return false;
        m_bytes.append(data, int(size));
        return true;
    }
    // Room to decode into in place, as a job's memory gives it; `room` is
    // kept across inputs.
    void offerRoom(std::vector<char> &room) { m_room = &room; }
    qint64 room() const override
    {
        return m_room ? std::min<qint64>(qint64(m_room->size()), m_quota - m_bytes.size()) : 0;
    }
    char *space() override { return m_room ? m_room->data() : nullptr; }
    void commit(qint64 size) override { m_bytes.append(m_room->data(), int(size)); }
    const QByteArray &bytes() const { return m_bytes; }
    bool hadEmptyWrite() const { return m_emptyWrite; }

private:
    const qint64 m_quota;
    QByteArray &m_bytes;
    std::vector<char> *m_room = nullptr;
    bool m_emptyWrite = false;
};

// Output beyond this counts as a bomb in the decoder check: the streaming
// decoder stops at the quota and the whole-buffer call is not made. Above
// what an extraction job holds, so output bounds are still crossed.
constexpr qint64 DecodeQuota = 4 * 1024 * 1024;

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
    const QString path =
        QDir::cleanPath(HeaderDestination + QLatin1Char('/') + QString::fromLatin1(entryPath(header)));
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
    texts.prefix = bytes.left(nul < 0 ? bytes.size() : nul);
    texts.name = nul < 0 ? QByteArray() : bytes.mid(nul + 1);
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
    // As a listing walks: most of it is passed over.
    ArchiveSurvey(file).visitAll([&](const EntryHeader &header, qint64) {
        validHeaders = validHeaders && header.size >= 0 && !header.isEnd;
        ++entries;
        return true;
    });
    EXPECT(validHeaders);
    EXPECT(entries <= bytes.size() / HeaderSize);
    return QString();
}

namespace {

// Each payload fed in the input's pieces, as the extraction feeds a payload
// that comes in parts; none given: each payload whole, as a job decodes it.
RouteOutcome streamDecode(PayloadDecoder &decoder, const DecodeInput &input, ByteSink &sink)
{
    if (input.pieces.isEmpty())
        return decodeByPayloads(decoder, input.data, sink, [](qint64) { return qint64(-1); });
    int turn = 0;
    bool anyPiece = false;
    return decodeByPayloads(decoder, input.data, sink, [&](qint64 left) {
        const int at = turn++ % input.pieces.size();
        qint64 piece = std::min<qint64>(input.pieces[at], left);
        anyPiece = anyPiece || piece > 0;
        // Pieces of zero bytes are fed as well, but cannot make progress alone.
        if (at == input.pieces.size() - 1 && !anyPiece)
            piece = left;
        return piece;
    });
}

// Payload decoders kept for the whole process and lent to input after
// input, as an extraction lends them from entry to entry: what one content
// leaves in a decoder, failed or given up on halfway, must not change the
// next. Making them once also spares each input the decoders' buffers.
PayloadDecoder &sharedPayloadDecoder(const ContentFormat &format, const QByteArray &password)
{
    struct Kept
    {
        ContentFormat format;
        QByteArray password;
        std::unique_ptr<PayloadDecoder> decoder;
    };
    static std::vector<Kept> kept;
    for (Kept &k : kept) {
        if (k.format == format && k.password == password)
            return *k.decoder;
    }
    // Passwords vary from input to input; formats are few.
    if (kept.size() >= 32)
        kept.erase(kept.begin());
    kept.push_back({format, password, std::make_unique<PayloadDecoder>(format, password)});
    return *kept.back().decoder;
}

} // namespace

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
            ? ContentFormat::forEncryptedContent(name, input.compressed, password, CompressionType(input.type))
            : ContentFormat::forContent(name, input.compressed, CompressionType(input.type));
    PayloadDecoder &payloads = sharedPayloadDecoder(format, password.toUtf8());
    if (input.reused) {
        // Left halfway through a payload, as when a job's output overflows.
        QByteArray kept;
        QuotaSink small(input.data.size() % 4096, kept);
        streamDecode(payloads, input, small);
    }
    static QByteArray output;
    QuotaSink sink(DecodeQuota, output);
    // Payloads decoded whole go where a job puts them: into room it has.
    static std::vector<char> room(1024 * 1024);
    if (input.pieces.isEmpty())
        sink.offerRoom(room);
    const RouteOutcome stream = streamDecode(payloads, input, sink);
    EXPECT(!sink.hadEmptyWrite());
    if (stream.status == DecodeStatus::SinkFailed)
        return QString();
    EXPECT((stream.status == DecodeStatus::Ok) == stream.message.isEmpty());

    QString message = QStringLiteral("stale");
    const QByteArray whole =
        input.encryptedCall
            ? decodeEncryptedContent(input.data, input.compressed, name, password, CompressionType(input.type),
                                     &message)
            : decodeContent(input.data, input.compressed, name, CompressionType(input.type), &message);
    EXPECT(message == stream.message);
    if (stream.status == DecodeStatus::Ok)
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
        m_ancestors << folder;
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

// Anything written outside the destination adds an entry to one of the
// folders above it: those are listed, each on its own, which costs a few
// directory reads however much the destination holds.
QStringList ExtractWorkspace::strayPaths() const
{
    QStringList stray;
    for (const QString &folder : m_ancestors) {
        DIR *dir = opendir(QFile::encodeName(folder).constData());
        if (!dir) {
            stray << folder;
            continue;
        }
        while (const dirent *entry = readdir(dir)) {
            if (qstrcmp(entry->d_name, ".") == 0 || qstrcmp(entry->d_name, "..") == 0)
                continue;
            const QString path = folder + QLatin1Char('/') + QFile::decodeName(entry->d_name);
            if (!m_expected.contains(path))
                stray << path;
        }
        closedir(dir);
    }
    return stray;
}

bool ExtractWorkspace::sentinelIntact() const
{
    QFile sentinel(m_sentinel);
    return sentinel.open(QIODevice::ReadOnly) && sentinel.readAll() == "sentinel";
}

namespace {

int removeOne(const char *path, const struct stat *, int, FTW *where)
{
    // The destination itself stays.
    if (where->level == 0)
        return 0;
    return ::remove(path) == 0 ? 0 : -1;
}

} // namespace

bool ExtractWorkspace::reset()
{
    return nftw(QFile::encodeName(m_destination).constData(), removeOne, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

QStringList ExtractWorkspace::destinationTree() const
{
    QStringList tree;
    QDirIterator it(m_destination, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const int skip = m_destination.size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        tree << path.mid(skip) + (info.isDir() ? QStringLiteral("/") : QStringLiteral(" %1").arg(info.size()));
    }
    tree.sort();
    return tree;
}

namespace {

using Kind = ExtractFailure::Kind;

bool isWriteKind(Kind kind)
{
    return kind == Kind::CreateFolder || kind == Kind::CreateFile || kind == Kind::Write;
}

QString describe(const ExtractFailure &failure)
{
    if (!failure.failed())
        return QStringLiteral("success");
    return QStringLiteral("kind %1 at %2, entry '%3' '%4': %5")
        .arg(int(failure.kind))
        .arg(failure.offset)
        .arg(failure.hasEntry ? entryText(failure.entry.prefix) : QStringLiteral("-"),
             entryText(failure.entry.name), failure.message);
}

QString differ(const char *what, const ExtractFailure &a, const ExtractFailure &b)
{
    const QString left = describe(a);
    const QString right = describe(b);
    if (left == right)
        return QString();
    return QStringLiteral("%1: %2 / %3").arg(QLatin1String(what), left, right);
}

// What any failure must be like, whatever the archive.
QString checkFailure(const ExtractFailure &failure, qint64 archiveSize)
{
    if (!failure.failed())
        return QString();
    EXPECT(failure.kind != Kind::Interrupted && failure.kind != Kind::Unreadable);
    EXPECT(failure.offset <= archiveSize);
    switch (failure.kind) {
    case Kind::Refused:
        EXPECT(isRefusedEntryPath(failure.entry.prefix, failure.entry.name));
        Q_FALLTHROUGH();
    case Kind::Conflict:
        EXPECT(failure.hasEntry && failure.offset >= 0 && failure.offset + HeaderSize <= archiveSize);
        break;
    case Kind::CreateFolder:
    case Kind::CreateFile:
    case Kind::Write:
    case Kind::Decode:
        EXPECT(failure.hasEntry && failure.offset >= 0 && failure.offset + HeaderSize <= archiveSize);
        EXPECT(!failure.message.isEmpty());
        break;
    case Kind::NoPassword:
        EXPECT(!failure.message.isEmpty());
        break;
    default:
        break;
    }
    return QString();
}

// One pass from byte 0; progress must only move forward, within the archive.
QString extract(QFile &file, const ArchiveSettings &settings, OutputTarget &target, int threads,
                ExtractFailure &failure)
{
    EXPECT(file.seek(0));
    Extraction::Options options;
    options.threads = threads;
    qint64 reached = 0;
    bool backwards = false;
    const qint64 size = file.size();
    options.progress = [&](qint64 offset) {
        backwards = backwards || offset < reached || offset > size;
        reached = offset;
    };
    failure = Extraction(file, settings, ArchivePassword.toUtf8(), options).run(target);
    EXPECT(!backwards);
    return checkFailure(failure, size);
}

// A salvage pass from byte 0: whatever the damage, it ends, stays inside
// the destination and reports only places within the archive.
QString salvage(QFile &file, const ArchiveSettings &settings, OutputTarget &target, int threads,
                SalvageReport &report)
{
    EXPECT(file.seek(0));
    Extraction::Options options;
    options.threads = threads;
    options.salvage = true;
    const qint64 size = file.size();
    const ExtractFailure failure = Extraction(file, settings, ArchivePassword.toUtf8(), options).run(target, report);
    EXPECT(!failure.failed() || failure.kind != ExtractFailure::Kind::Refused);
    EXPECT(!report.complete || report.damage.isEmpty());
    // A cut archive's last header may well promise more than the whole file.
    for (const SalvageReport::Entry &entry : report.entries)
        EXPECT(entry.offset >= 0 && entry.offset < size && entry.size >= -1);
    for (const SalvageReport::Damage &damage : report.damage)
        EXPECT(damage.offset >= 0 && damage.offset <= size && damage.length >= 0
               && damage.offset + damage.length <= size);
    EXPECT(report.bytesRecovered >= 0);
    return QString();
}

QString checkContained(const ExtractWorkspace &workspace)
{
    const QStringList stray = workspace.strayPaths();
    if (!stray.isEmpty())
        return QStringLiteral("written outside the destination: %1").arg(stray.join(QLatin1Char(' ')));
    EXPECT(workspace.sentinelIntact());
    return QString();
}

} // namespace

#define CHECK(expression)                                                                       \
    do {                                                                                        \
        const QString failure_ = (expression);                                                  \
        if (!failure_.isEmpty())                                                                \
            return QStringLiteral("line %1: %2").arg(__LINE__).arg(failure_);                   \
    } while (false)

QString checkExtractInput(const QByteArray &bytes, ExtractWorkspace &workspace, TwoThreadRuns runs)
{
    MemoryFile memory(bytes);
    EXPECT(memory.isReady());
    EXPECT(workspace.isReady());
    QFile file(memory.path());
    EXPECT(file.open(QIODevice::ReadOnly));
    const ArchiveSettings settings = ArchiveSettings::probe(file);
    EXPECT(file.pos() == 0);
    EXPECT(settings.compression == CompressionNone || settings.compression == CompressionZlib
           || settings.compression == CompressionBzip2);
    const bool twoThreads = runs == TwoThreadRuns::Every || (qHash(bytes) & 7) == 0;

    ExtractFailure extracted;
    {
        DirectoryTarget target(QFile::encodeName(workspace.destination()));
        CHECK(extract(file, settings, target, 1, extracted));
    }
    CHECK(checkContained(workspace));
    const QStringList tree = twoThreads ? workspace.destinationTree() : QStringList();
    EXPECT(workspace.reset());

    // Writing nothing fails where writing does, unless writing itself failed first.
    ExtractFailure checked;
    {
        CheckTarget target;
        CHECK(extract(file, settings, target, 1, checked));
    }
    if (!isWriteKind(extracted.kind))
        CHECK(differ("written and checked", extracted, checked));
    else if (checked.failed())
        EXPECT(checked.offset >= extracted.offset);

    // Salvage keeps going where the normal pass stops.
    SalvageReport salvaged;
    {
        DirectoryTarget target(QFile::encodeName(workspace.destination()));
        CHECK(salvage(file, settings, target, 1, salvaged));
    }
    CHECK(checkContained(workspace));
    EXPECT(workspace.reset());
    if (!twoThreads)
        return QString();
    SalvageReport salvagedOnTwo;
    {
        CheckTarget target;
        CHECK(salvage(file, settings, target, 2, salvagedOnTwo));
    }
    EXPECT(salvagedOnTwo.entries.size() == salvaged.entries.size());

    // Threads change nothing: the same failure, the same files.
    ExtractFailure checkedOnTwo;
    {
        CheckTarget target;
        CHECK(extract(file, settings, target, 2, checkedOnTwo));
    }
    CHECK(differ("checked on one and two threads", checked, checkedOnTwo));
    ExtractFailure extractedOnTwo;
    {
        DirectoryTarget target(QFile::encodeName(workspace.destination()));
        CHECK(extract(file, settings, target, 2, extractedOnTwo));
    }
    CHECK(checkContained(workspace));
    CHECK(differ("written on one and two threads", extracted, extractedOnTwo));
    const QStringList treeOnTwo = workspace.destinationTree();
    if (treeOnTwo != tree)
        return QStringLiteral("written on one and two threads: %1 / %2")
            .arg(tree.join(QLatin1Char(',')), treeOnTwo.join(QLatin1Char(',')));
    EXPECT(workspace.reset());
    return QString();
}
