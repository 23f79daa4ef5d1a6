// evizad under a limit on its address space (ulimit -v): at any limit at
// which it starts, in every mode and at any thread count, a run either does
// what it does without a limit or fails as out of memory (status 1) with
// what it made removed. It never aborts.
//
// EVIZAD_MEMORY_SWEEP=FROM:TO:STEP (KiB) sweeps that range instead of the
// few limits chosen around the thresholds; EVIZAD_MEMORY_THREADS=1,2,8,16
// sets the thread counts of the sweep.

#include "clitestutil.h"

#include <QtTest>

using namespace clitest;

namespace {

// Many small entries in a few folders, and a few large ones of several
// chunks: the registry, the batches and the decoders all fill up.
QList<TestEntry> sweepEntries()
{
    QList<TestEntry> entries;
    for (int i = 0; i < 1500; ++i) {
        entries.append({QStringLiteral("wp-content/uploads/%1").arg(i % 40), QStringLiteral("f%1.txt").arg(i),
                        patternBytes(64 + (i * 37) % 3000, 7 + i, i % 2 == 0)});
    }
    entries.append({QStringLiteral("wp-content"), QStringLiteral("big1.bin"), patternBytes(1200000, 3, true)});
    entries.append({QStringLiteral("wp-content"), QStringLiteral("big2.bin"), patternBytes(600000, 4)});
    entries.append({QStringLiteral("wp-content/x"), QStringLiteral("big3.bin"), patternBytes(2100000, 5, true)});
    return entries;
}

// `settingsAfter` entries come before the settings entry: a stream keeps
// them on the disk until it knows how they are stored.
QByteArray sweepArchive(const WriterOptions &options, int settingsAfter)
{
    const QList<TestEntry> entries = sweepEntries();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    for (int i = 0; i < entries.size(); ++i) {
        if (i == settingsAfter)
            writer.addMetadata();
        writer.addFile(entries[i].prefix, entries[i].name, entries[i].content);
    }
    writer.addEndMarker();
    return bytes;
}

struct Limits
{
    qint64 from = 0;
    qint64 to = 0;
    qint64 step = 0;
};

// The wide sweep asked for in the environment, if any.
Limits sweepFromEnvironment()
{
    const QList<QByteArray> parts = qgetenv("EVIZAD_MEMORY_SWEEP").split(':');
    Limits limits;
    if (parts.size() == 3) {
        limits.from = parts[0].toLongLong();
        limits.to = parts[1].toLongLong();
        limits.step = parts[2].toLongLong();
    }
    return limits.step > 0 ? limits : Limits();
}

QStringList sweepThreads(const QStringList &fallback)
{
    const QByteArray given = qgetenv("EVIZAD_MEMORY_THREADS");
    return given.isEmpty() ? fallback : QString::fromLatin1(given).split(QLatin1Char(','));
}

} // namespace

class TestCliMemory : public QObject, protected CliFolders
{
    Q_OBJECT

public:
    TestCliMemory() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void initTestCase();
    void init();
    void neverAborts_data();
    void neverAborts();

private:
    struct Result
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        RawTree tree;
    };
    Result runCase(const QString &archive, const QString &mode, bool pipe, const QString &threads, qint64 limitKiB);
    // Where the archives live for the whole run.
    QTemporaryDir m_archives;
    // Outcomes without a limit, by archive and mode.
    QMap<QString, Result> m_references;
};

void TestCliMemory::initTestCase()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizers' shadow memory needs more address space than any such limit");
#endif
    QVERIFY(m_archives.isValid());
    WriterOptions encrypted;
    encrypted.compression = 1;
    encrypted.encrypted = true;
    encrypted.password = QStringLiteral("pw");
    WriterOptions bzip2;
    bzip2.compression = 2;
    bzip2.chunkSize = 400000;
    QVERIFY(writeFile(m_archives.filePath(QStringLiteral("encrypted.wpress")), sweepArchive(encrypted, 0)));
    QVERIFY(writeFile(m_archives.filePath(QStringLiteral("bzip2.wpress")), sweepArchive(bzip2, 300)));
    QVERIFY(writeFile(m_archives.filePath(QStringLiteral("pw")), "pw\n"));
    // The folders --compare looks at: what the archives hold.
    for (const QString &archive : {QStringLiteral("encrypted"), QStringLiteral("bzip2")}) {
        QVERIFY(makeFolders());
        const Outcome extracted = run({QStringLiteral("-q"), QStringLiteral("--password-file"),
                                       m_archives.filePath(QStringLiteral("pw")), QStringLiteral("-d"),
                                       m_archives.filePath(archive), m_archives.filePath(archive + QStringLiteral(".wpress"))});
        QVERIFY2(extracted.exitCode == 0, extracted.err.constData());
    }
}

void TestCliMemory::init()
{
    QVERIFY(makeFolders());
}

void TestCliMemory::neverAborts_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("pipe");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<qint64>("limitKiB");

    const QStringList modes{QStringLiteral("-d"), QStringLiteral("-C"), QStringLiteral("--overwrite"),
                            QStringLiteral("-t"), QStringLiteral("-p"), QStringLiteral("-l"),
                            QStringLiteral("--salvage"), QStringLiteral("--compare")};
    const Limits wide = sweepFromEnvironment();
    const QStringList threads = sweepThreads({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("8")});
    // Without a sweep, limits around the thresholds: evizad starts at about
    // 55.8 MB; up to about 64 MB runs fail at the start, while reading
    // (blocks, the registry, a stream's settings) or while decoding, and
    // from about 66 MB they complete, one thread doing all; workers fit
    // only well above that.
    const QList<QPair<qint64, QString>> fileLimits{
        {58000, QStringLiteral("1")}, {62000, QStringLiteral("8")}, {64000, QStringLiteral("2")},
        {160000, QStringLiteral("8")}};
    const QList<QPair<qint64, QString>> pipeLimits{{60000, QStringLiteral("2")}, {64000, QStringLiteral("8")}};
    for (const QString &archive : {QStringLiteral("encrypted"), QStringLiteral("bzip2")}) {
        for (const QString &mode : modes) {
            for (const bool pipe : {false, true}) {
                QList<QPair<qint64, QString>> rows = pipe ? pipeLimits : fileLimits;
                if (wide.step > 0) {
                    rows.clear();
                    for (const QString &count : threads) {
                        for (qint64 limit = wide.from; limit <= wide.to; limit += wide.step)
                            rows.append({limit, count});
                    }
                }
                for (const auto &row : rows) {
                    QTest::addRow("%s %s %s -j %s %lld KiB", qPrintable(archive), qPrintable(mode),
                                  pipe ? "pipe" : "file", qPrintable(row.second), row.first)
                        << archive << mode << pipe << row.second << row.first;
                }
            }
        }
    }
}

TestCliMemory::Result TestCliMemory::runCase(const QString &archive, const QString &mode, bool pipe,
                                             const QString &threads, qint64 limitKiB)
{
    const QString path = m_archives.filePath(archive + QStringLiteral(".wpress"));
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("--password-file"),
                          m_archives.filePath(QStringLiteral("pw"))};
    // A folder named as given: what salvage prints is the same each time.
    if (mode == QLatin1String("-l"))
        arguments = QStringList{QStringLiteral("-l")};
    else if (mode == QLatin1String("-d"))
        arguments << QStringLiteral("-d") << QStringLiteral("out");
    else if (mode == QLatin1String("--salvage"))
        arguments << mode << QStringLiteral("-d") << QStringLiteral("out");
    else if (mode == QLatin1String("-C"))
        arguments << QStringLiteral("-C") << QStringLiteral("out");
    else if (mode == QLatin1String("--overwrite"))
        arguments << QStringLiteral("-C") << QStringLiteral("out") << mode;
    else if (mode == QLatin1String("--compare"))
        arguments << mode << m_archives.filePath(archive);
    else
        arguments << mode;
    if (mode == QLatin1String("-C") || mode == QLatin1String("--overwrite")) {
        // A live site with a file of its own, which must stay as it is,
        // and with --overwrite one the backup replaces.
        QDir().mkpath(m_dest + QStringLiteral("/wp-content"));
        writeFile(m_dest + QStringLiteral("/wp-content/live.txt"), "live");
        if (mode == QLatin1String("--overwrite"))
            writeFile(m_dest + QStringLiteral("/wp-content/big2.bin"), "live");
    }

    SessionProcess process;
    process.setAddressSpaceLimit(limitKiB * 1024);
    Outcome outcome;
    if (pipe) {
        // The limit holds for the shell and cat too; both need little.
        const QString command = QStringLiteral("cat \"$0\" | exec \"$@\" -");
        QStringList shell{QStringLiteral("-c"), command, path, m_program};
        shell << arguments;
        process.setProgram(QStringLiteral("/bin/sh"));
        process.setArguments(shell);
        process.setWorkingDirectory(m_work);
        outcome = runToEnd(process, QByteArray());
    } else {
        outcome = run(arguments << path, QByteArray(), &process);
    }
    Result result;
    result.exitCode = outcome.normalExit ? outcome.exitCode : -1;
    result.out = outcome.out;
    result.err = outcome.err;
    result.tree = readRawTree(QFile::encodeName(m_work));
    return result;
}

void TestCliMemory::neverAborts()
{
    QFETCH(QString, archive);
    QFETCH(QString, mode);
    QFETCH(bool, pipe);
    QFETCH(QString, threads);
    QFETCH(qint64, limitKiB);

    // A stream gives what the file gives.
    const QString key = archive + mode;
    if (!m_references.contains(key)) {
        const Result reference = runCase(archive, mode, false, QStringLiteral("2"), 0);
        QVERIFY2(reference.exitCode == 0, reference.err.constData());
        m_references.insert(key, reference);
        QVERIFY(makeFolders());
    }
    const Result &reference = m_references[key];
    const Result limited = runCase(archive, mode, pipe, threads, limitKiB);

    // 127: the loader cannot map the program's libraries, or its own data,
    // under this limit (below about 55.8 MB): evizad does not start.
    if (limited.exitCode == 127
        && (limited.err.contains("error while loading shared libraries") || limited.err.contains("Fatal glibc error")))
        QSKIP("evizad does not start under this limit");
    // A sweep tells where runs begin to complete.
    if (sweepFromEnvironment().step > 0)
        qInfo("status %d", limited.exitCode);
    // A comparison that could not be made fails as diff's do.
    const int failed = mode == QLatin1String("--compare") ? 2 : 1;
    QVERIFY2(limited.exitCode == 0 || limited.exitCode == failed,
             qPrintable(QStringLiteral("status %1: %2").arg(limited.exitCode).arg(QString::fromLocal8Bit(limited.err))));
    if (limited.exitCode == 0) {
        QCOMPARE(limited.out, reference.out);
        QCOMPARE(limited.tree.keys(), reference.tree.keys());
        QVERIFY(limited.tree == reference.tree);
        return;
    }
    QVERIFY2(limited.err.contains("out of memory") && limited.err.contains("Cannot allocate memory"),
             limited.err.constData());
    // What the run made is gone: with -C the site is as it was.
    RawTree before;
    if (mode == QLatin1String("-C") || mode == QLatin1String("--overwrite")) {
        before.insert("out", "/");
        before.insert("out/wp-content", "/");
        before.insert("out/wp-content/live.txt", "live");
        if (mode == QLatin1String("--overwrite"))
            before.insert("out/wp-content/big2.bin", "live");
    }
    QCOMPARE(limited.tree.keys(), before.keys());
    QVERIFY(limited.tree == before);
}

QTEST_GUILESS_MAIN(TestCliMemory)
#include "tst_climemory.moc"
