// Faults of the machine around an extraction: a disk that fills up in the
// middle of an entry, an archive that shrinks or disappears while it is
// read, and a destination that cannot be written.

#include "testbackupfile.h"
#include "wpresswriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString Password = QStringLiteral("fault-password");
const QString SkipMark = QStringLiteral("SKIP: ");

QByteArray patternBytes(qint64 size, quint32 seed, bool compressible)
{
    QByteArray out(int(size), Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = compressible ? char('a' + (state >> 29)) : char(state >> 24);
    }
    return out;
}

WriterOptions modeOptions(const QString &mode)
{
    WriterOptions options;
    if (mode.startsWith(QLatin1String("encrypted"))) {
        options.encrypted = true;
        options.password = Password;
    }
    if (mode.endsWith(QLatin1String("zlib")))
        options.compression = 1;
    else if (mode.endsWith(QLatin1String("bzip2")))
        options.compression = 2;
    return options;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Runs `body` in a child process, so that mounts and resource limits stay
// there. Returns the body's answer: empty when all went well, a failure
// text, or SkipMark and a reason.
QString runInChild(const std::function<QString()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return QStringLiteral("pipe failed");
    const pid_t pid = fork();
    if (pid < 0)
        return QStringLiteral("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        const QByteArray answer = body().toUtf8();
        qint64 done = 0;
        while (done < answer.size()) {
            const ssize_t n = ::write(fds[1], answer.constData() + done, size_t(answer.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        // Skips exit handlers: they belong to the parent.
        _exit(0);
    }
    ::close(fds[1]);
    QByteArray answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, int(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("child process ended with status %1").arg(status);
    return QString::fromUtf8(answer);
}

// In a child process: gives `folder` a file system of its own, private to
// the child. False when the system does not allow it (not root, or no
// mount namespaces).
bool mountPrivateTmpfs(const QString &folder, const char *options)
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    return mount("evizad-test", QFile::encodeName(folder).constData(), "tmpfs", 0, options) == 0;
}

struct Extraction
{
    bool started = false; // the archive opened and passed its end-marker check
    bool result = false;
    int errors = 0;
};

Extraction extract(const QString &archivePath, const QString &destination)
{
    Extraction outcome;
    BackupFile file(archivePath, Password);
    outcome.started = file.open(QIODevice::ReadOnly) && file.checkEndMarker();
    if (!outcome.started)
        return outcome;
    QObject::connect(&file, &BackupFile::error, [&outcome] { ++outcome.errors; });
    outcome.result = file.extractAll(QDir(destination));
    return outcome;
}

#define CHILD_EXPECT(condition)                                                                 \
    do {                                                                                        \
        if (!(condition))                                                                       \
            return QStringLiteral("line %1: %2").arg(__LINE__).arg(QLatin1String(#condition));  \
    } while (false)

} // namespace

class FaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void diskFullMidEntry_data();
    void diskFullMidEntry();
    void archiveShrinksWhileRead_data();
    void archiveShrinksWhileRead();
    void archiveDeletedWhileRead();
    void destinationNotWritable_data();
    void destinationNotWritable();

private:
    QTemporaryDir m_dir;
};

void FaultsTest::diskFullMidEntry_data()
{
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("mode");
    // ENOSPC from a file system that is full; EFBIG from a file size limit.
    QTest::newRow("no space left, zlib") << QStringLiteral("tmpfs") << QStringLiteral("zlib");
    QTest::newRow("no space left, plain") << QStringLiteral("tmpfs") << QStringLiteral("plain");
    QTest::newRow("no space left, encrypted")
        << QStringLiteral("tmpfs") << QStringLiteral("encrypted");
    QTest::newRow("file size limit, bzip2") << QStringLiteral("rlimit") << QStringLiteral("bzip2");
    QTest::newRow("file size limit, encrypted zlib")
        << QStringLiteral("rlimit") << QStringLiteral("encrypted zlib");
}

// The write that finds the disk full fails the extraction at once: no later
// entry is started, nothing is reported as a decoding error.
void FaultsTest::diskFullMidEntry()
{
    QFETCH(QString, limit);
    QFETCH(QString, mode);
    const QByteArray first = patternBytes(10 * 1024, 1, true);
    const QByteArray big = patternBytes(4 * MiB, 2, mode != QLatin1String("plain"));
    const QString archive = m_dir.filePath(QStringLiteral("diskfull.wpress"));
    QVERIFY(writeFile(archive, buildArchive({{QString(), QStringLiteral("first.txt"), first},
                                              {QStringLiteral("big"), QStringLiteral("big.bin"), big},
                                              {QString(), QStringLiteral("after.txt"), "after"}},
                                             modeOptions(mode))));
    const QString destination = m_dir.filePath(QStringLiteral("diskfull-") + limit);
    QVERIFY(QDir().mkpath(destination));

    const QString answer = runInChild([&]() -> QString {
        if (limit == QLatin1String("tmpfs")) {
            if (!mountPrivateTmpfs(destination, "size=1m"))
                return SkipMark + QStringLiteral("cannot mount a small file system here "
                                                 "(needs root and mount namespaces)");
        } else {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit small{MiB, MiB};
            if (setrlimit(RLIMIT_FSIZE, &small) != 0)
                return SkipMark + QStringLiteral("cannot set a file size limit");
        }
        const Extraction outcome = extract(archive, destination);
        CHILD_EXPECT(outcome.started);
        CHILD_EXPECT(!outcome.result);
        CHILD_EXPECT(outcome.errors == 0);
        CHILD_EXPECT(fileContent(destination + QStringLiteral("/first.txt")) == first);
        const QFileInfo bigFile(destination + QStringLiteral("/big/big.bin"));
        CHILD_EXPECT(bigFile.exists() && bigFile.size() <= MiB);
        CHILD_EXPECT(!QFileInfo::exists(destination + QStringLiteral("/after.txt")));
        return QString();
    });
    if (answer.startsWith(SkipMark))
        QSKIP(qPrintable(answer.mid(SkipMark.size())));
    QVERIFY2(answer.isEmpty(), qPrintable(answer));
}

void FaultsTest::archiveShrinksWhileRead_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("toNothing");
    QTest::newRow("plain, cut after the block read") << QStringLiteral("plain") << false;
    QTest::newRow("plain, emptied") << QStringLiteral("plain") << true;
    QTest::newRow("zlib, cut after the block read") << QStringLiteral("zlib") << false;
    QTest::newRow("encrypted, cut after the block read") << QStringLiteral("encrypted") << false;
    QTest::newRow("encrypted bzip2, emptied") << QStringLiteral("encrypted bzip2") << true;
}

// The archive is cut while its large entry is being read: the extraction
// fails without a decoding error, and that entry's file is left empty.
void FaultsTest::archiveShrinksWhileRead()
{
    QFETCH(QString, mode);
    QFETCH(bool, toNothing);
    const QByteArray first = patternBytes(5000, 3, true);
    // Noise does not compress, so the stored entry spans several read blocks.
    const QByteArray big = patternBytes(6 * MiB, 4, false);
    const QString archive = m_dir.filePath(QStringLiteral("shrinks.wpress"));
    QVERIFY(writeFile(archive, buildArchive({{QString(), QStringLiteral("first.txt"), first},
                                              {QStringLiteral("big"), QStringLiteral("big.bin"), big},
                                              {QString(), QStringLiteral("after.txt"), "after"}},
                                             modeOptions(mode))));
    const QString destination = m_dir.filePath(QStringLiteral("shrinks"));
    QDir(destination).removeRecursively();
    QVERIFY(QDir().mkpath(destination));

    TestBackupFile file(archive, Password);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QSignalSpy errors(&file, &BackupFile::error);
    // The first progress report after more than a megabyte has been read is
    // inside the large entry, just after one of its content blocks.
    const qint64 start = file.totalBytesRead();
    bool cut = false;
    connect(&file, &BackupFile::progress, this, [&] {
        if (cut || file.totalBytesRead() - start < MiB)
            return;
        cut = true;
        QVERIFY(QFile::resize(archive, toNothing ? 0 : file.pos()));
    });
    QVERIFY(!file.extractAll(QDir(destination)));
    QVERIFY(cut);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(fileContent(destination + QStringLiteral("/first.txt")), first);
    QCOMPARE(fileContent(destination + QStringLiteral("/big/big.bin")), QByteArray());
    QVERIFY(!QFileInfo::exists(destination + QStringLiteral("/after.txt")));
}

// An archive unlinked while open stays readable on this system; whatever the
// outcome, it must be a whole one: either every file complete, or a failure
// that left the entry being read empty.
void FaultsTest::archiveDeletedWhileRead()
{
    const QByteArray first = patternBytes(5000, 5, true);
    const QByteArray big = patternBytes(3 * MiB, 6, false);
    const QString archive = m_dir.filePath(QStringLiteral("deleted.wpress"));
    QVERIFY(writeFile(archive, buildArchive({{QString(), QStringLiteral("first.txt"), first},
                                              {QStringLiteral("big"), QStringLiteral("big.bin"), big},
                                              {QString(), QStringLiteral("after.txt"), "after"}},
                                             modeOptions(QStringLiteral("zlib")))));
    const QString destination = m_dir.filePath(QStringLiteral("deleted"));
    QVERIFY(QDir().mkpath(destination));

    TestBackupFile file(archive, Password);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QSignalSpy errors(&file, &BackupFile::error);
    const qint64 start = file.totalBytesRead();
    bool deleted = false;
    connect(&file, &BackupFile::progress, this, [&] {
        if (!deleted && file.totalBytesRead() - start >= MiB)
            deleted = QFile::remove(archive);
    });
    const bool result = file.extractAll(QDir(destination));
    QVERIFY(deleted);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(fileContent(destination + QStringLiteral("/first.txt")), first);
    if (result) {
        QCOMPARE(fileContent(destination + QStringLiteral("/big/big.bin")), big);
        QCOMPARE(fileContent(destination + QStringLiteral("/after.txt")), QByteArray("after"));
    } else {
        QCOMPARE(fileContent(destination + QStringLiteral("/big/big.bin")), QByteArray());
        QVERIFY(!QFileInfo::exists(destination + QStringLiteral("/after.txt")));
    }
}

void FaultsTest::destinationNotWritable_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("mode bits, entry at the root") << QStringLiteral("mode") << QString();
    QTest::newRow("mode bits, entry in a folder") << QStringLiteral("mode") << QStringLiteral("wp");
    QTest::newRow("read-only mount, entry at the root") << QStringLiteral("mount") << QString();
    QTest::newRow("read-only mount, entry in a folder")
        << QStringLiteral("mount") << QStringLiteral("wp");
}

// A parent that cannot be written: the folder for the extraction cannot be
// made there, and an extraction into a folder that already exists there
// fails before writing anything, without a decoding error.
void FaultsTest::destinationNotWritable()
{
    QFETCH(QString, how);
    QFETCH(QString, prefix);
    if (how == QLatin1String("mode") && geteuid() == 0)
        QSKIP("running as root, which writes through mode bits; the read-only mount rows "
              "cover this case");
    const QString archive = m_dir.filePath(QStringLiteral("readonly.wpress"));
    // No metadata entry: the one entry decides where the first write goes.
    QVERIFY(writeFile(archive, buildArchive({{prefix, QStringLiteral("file.txt"), "content"}},
                                            WriterOptions(), false)));
    const QString parent = m_dir.filePath(QStringLiteral("readonly-") + how);
    QDir(parent).removeRecursively();
    QVERIFY(QDir().mkpath(parent));

    const QString answer = runInChild([&]() -> QString {
        const QString destination = parent + QStringLiteral("/existing");
        if (how == QLatin1String("mount")) {
            if (!mountPrivateTmpfs(parent, "size=1m"))
                return SkipMark + QStringLiteral("cannot mount a file system here "
                                                 "(needs root and mount namespaces)");
            CHILD_EXPECT(QDir().mkpath(destination));
            const QByteArray path = QFile::encodeName(parent);
            CHILD_EXPECT(mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                               nullptr) == 0);
        } else {
            CHILD_EXPECT(QDir().mkpath(destination));
            CHILD_EXPECT(chmod(QFile::encodeName(destination).constData(), 0555) == 0);
            CHILD_EXPECT(chmod(QFile::encodeName(parent).constData(), 0555) == 0);
        }
        CHILD_EXPECT(!QDir(parent).mkdir(QStringLiteral("readonly")));
        const Extraction outcome = extract(archive, destination);
        CHILD_EXPECT(outcome.started);
        CHILD_EXPECT(!outcome.result);
        CHILD_EXPECT(outcome.errors == 0);
        CHILD_EXPECT(QDir(destination).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        return QString();
    });
    chmod(QFile::encodeName(parent).constData(), 0755);
    chmod(QFile::encodeName(parent + QStringLiteral("/existing")).constData(), 0755);
    if (answer.startsWith(SkipMark))
        QSKIP(qPrintable(answer.mid(SkipMark.size())));
    QVERIFY2(answer.isEmpty(), qPrintable(answer));
}

QTEST_GUILESS_MAIN(FaultsTest)
#include "tst_faults.moc"
