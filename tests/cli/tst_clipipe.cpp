// evizad on a backup that comes through a pipe, as `-` and as /dev/stdin,
// against the same backup as a file: the same status, messages, files and
// report, in every mode. The one allowed difference: a cut backup (no end
// marker, or an entry that claims more than follows) is found where the
// stream ends, so what -p wrote before it cannot be taken back.

#include "clitestutil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QtTest>

using namespace clitest;

namespace {

const QString Password = QStringLiteral("s3cret pass");

QList<TestEntry> siteEntries()
{
    return {{QString(), QStringLiteral("database.sql"), patternBytes(9000, 1, true)},
            {QStringLiteral("wp-content/uploads/2024"), QStringLiteral("big.jpg"), patternBytes(1500 * 1024, 2)},
            {QStringLiteral("wp-content/themes"), QStringLiteral("style.css"), patternBytes(700 * 1024, 3, true)},
            {QStringLiteral("wp-content"), QStringLiteral("index.php"), QByteArray("<?php // Silence")}};
}

WriterOptions optionsFor(int compression, bool encrypted, bool gzip = false, const QString &password = Password)
{
    WriterOptions options;
    options.compression = compression;
    options.gzip = gzip;
    options.encrypted = encrypted;
    options.password = password;
    options.chunkSize = 64 * 1024;
    return options;
}

// The entries, with the settings entry before them or after `settingsAfter` of them (-1: none).
QByteArray archiveOf(const WriterOptions &options, int settingsAfter = 0, bool withEndMarker = true)
{
    return archiveOfEntries(siteEntries(), options, settingsAfter, withEndMarker);
}

// The second entry's stored bytes spoiled inside its first chunk.
QByteArray spoiledSecondEntry(QByteArray archive)
{
    const int at = archive.indexOf(QByteArray("big.jpg"));
    const int content = at + WriterHeaderSize + 4 + 2000;
    for (int i = 0; i < 64; ++i)
        archive[content + i] = char(archive[content + i] ^ 0x5a);
    return archive;
}

QMap<QString, QByteArray> fixtures()
{
    QMap<QString, QByteArray> all;
    const QByteArray plain = archiveOf(optionsFor(0, false));
    all[QStringLiteral("plain")] = plain;
    all[QStringLiteral("zlib")] = archiveOf(optionsFor(1, false));
    all[QStringLiteral("gzip")] = archiveOf(optionsFor(1, false, true));
    all[QStringLiteral("bzip2")] = archiveOf(optionsFor(2, false));
    all[QStringLiteral("encrypted")] = archiveOf(optionsFor(0, true));
    all[QStringLiteral("encrypted zlib")] = archiveOf(optionsFor(1, true));
    all[QStringLiteral("late settings zlib")] = archiveOf(optionsFor(1, false), 2);
    all[QStringLiteral("last settings encrypted zlib")] = archiveOf(optionsFor(1, true), 4);
    all[QStringLiteral("no settings")] = archiveOf(optionsFor(0, false), -1);
    all[QStringLiteral("cut in an entry")] = plain.left(plain.size() - WriterHeaderSize - 300 * 1024);
    all[QStringLiteral("cut after the entries")] = plain.left(plain.size() - WriterHeaderSize);
    all[QStringLiteral("late settings, cut")] = archiveOf(optionsFor(1, false), 3, false);
    all[QStringLiteral("data after the end marker")] = plain + "junk";
    all[QStringLiteral("decode failure")] = spoiledSecondEntry(archiveOf(optionsFor(1, false)));
    all[QStringLiteral("decode failure, late settings")] = spoiledSecondEntry(archiveOf(optionsFor(1, false), 3));
    all[QStringLiteral("decode failure, cut")] =
        spoiledSecondEntry(archiveOf(optionsFor(1, false), 0, false));
    all[QStringLiteral("hostile path")] =
        rawArchive({{"wp-content", "ok.txt", "fine"}, {"../../outside", "evil.txt", "gotcha"}});
    QByteArray claimsTooMuch = rawArchive({{"", "a.txt", "aaaa"}});
    claimsTooMuch.chop(WriterHeaderSize);
    claimsTooMuch += makeHeaderBlock("huge.bin", "999999", "") + QByteArray(5000, 'x') + QByteArray(WriterHeaderSize, '\0');
    all[QStringLiteral("size past the end")] = claimsTooMuch;
    QByteArray invalid = rawArchive({{"", "a.txt", "aaaa"}});
    invalid.chop(WriterHeaderSize);
    invalid += makeHeaderBlock("b.txt", "12x", "") + QByteArray(WriterHeaderSize, '\0');
    all[QStringLiteral("invalid header")] = invalid;
    all[QStringLiteral("empty")] = QByteArray();
    // What a download may hand over instead of a backup.
    all[QStringLiteral("HTML page")] =
        "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head><body>" + QByteArray(6000, ' ')
        + "</body></html>\n";
    all[QStringLiteral("shorter than a header")] = QByteArray("PK\x03\x04 not a backup");
    all[QStringLiteral("random bytes")] = patternBytes(3 * 1024 * 1024, 9);
    // In the header of the last entry (index.php, 16 bytes).
    all[QStringLiteral("cut inside a header")] = plain.left(plain.size() - WriterHeaderSize - 16 - 100);
    // Encrypted with another password than the one given.
    all[QStringLiteral("wrong password")] = archiveOf(optionsFor(1, true, false, QStringLiteral("other")));
    all[QStringLiteral("wrong password, no compression")] =
        archiveOf(optionsFor(0, true, false, QStringLiteral("other")));
    all[QStringLiteral("wrong password, late settings")] =
        archiveOf(optionsFor(1, true, false, QStringLiteral("other")), 3);
    QByteArray unknown;
    QBuffer buffer(&unknown);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, optionsFor(1, false));
    writer.addFile(QString(), QStringLiteral("a.txt"), QByteArray("aaaa"));
    writer.addMetadataJson(R"({"Compression":{"Enabled":true,"Type":"lzma"}})");
    writer.addFile(QString(), QStringLiteral("b.txt"), QByteArray("bbbb"));
    writer.addEndMarker();
    all[QStringLiteral("unknown compression")] = unknown;
    all[QStringLiteral("unknown compression, cut")] = unknown.left(unknown.size() - 100);
    return all;
}

struct Mode
{
    const char *name;
    const char *options; // split at blanks
    const char *patterns;
    bool list;
};

QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const QList<Mode> &modes()
{
    static const QList<Mode> all = {
        {"extract", "-q -d out", "", false},
        {"extract -j 4", "-q -j 4 -d out", "", false},
        {"test", "-q -t -j 2", "", false},
        {"stdout", "-q -p -j 1", "", false},
        {"list", "-l -v", "", true},
        {"patterns", "-q -d out -x *.css", "wp-content database.sql nothing*", false},
        {"salvage", "-q --salvage --report report.json -d out", "", false},
    };
    return all;
}

// What a run left: its outcome, the folder and the report.
struct Result
{
    Outcome outcome;
    QStringList tree;
    FileMap files;
    QByteArray report;
};

// Starts evizad reading `archive` from standard input and gives it the
// first half, so that it waits in the middle of the stream for the rest.
bool startHalfFed(SessionProcess &process, const QStringList &arguments, const QString &workdir,
                  const QByteArray &archive)
{
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments(arguments);
    process.setWorkingDirectory(workdir);
    process.start();
    if (!process.waitForStarted())
        return false;
    process.write(archive.left(archive.size() / 2));
    while (process.bytesToWrite() > 0 && process.state() == QProcess::Running)
        process.waitForBytesWritten(100);
    return true;
}

} // namespace

class TestCliPipe : public QObject, private CliFolders
{
    Q_OBJECT

public:
    TestCliPipe() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void initTestCase();
    void sameOutcomes_data();
    void sameOutcomes();
    void interruptWhileWaiting_data();
    void interruptWhileWaiting();
    void threadsFollowCores_data();
    void threadsFollowCores();
    void endlessNoise_data();
    void endlessNoise();

private:
    Result runOnce(const QStringList &arguments, const QByteArray &input);
};

void TestCliPipe::initTestCase()
{
    QVERIFY(makeFolders());
    QFile pass(m_in + QStringLiteral("/pass"));
    QVERIFY(pass.open(QIODevice::WriteOnly));
    pass.write(Password.toUtf8() + '\n');
}

void TestCliPipe::sameOutcomes_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("patterns");
    const QMap<QString, QByteArray> all = fixtures();
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        QVERIFY(writeFile(m_in + QLatin1Char('/') + QString(it.key()).replace(QLatin1Char(' '), QLatin1Char('_')),
                          it.value()));
        for (const Mode &mode : modes()) {
            QStringList options = words(mode.options);
            if (!mode.list)
                options << QStringLiteral("--password-file") << m_in + QStringLiteral("/pass");
            QTest::addRow("%s, %s", qPrintable(it.key()), mode.name) << it.key() << options << words(mode.patterns);
        }
    }
}

Result TestCliPipe::runOnce(const QStringList &arguments, const QByteArray &input)
{
    Result result;
    result.outcome = run(arguments, input);
    const QString out = m_work + QStringLiteral("/out");
    result.tree = listTree(out);
    result.files = readTree(out);
    QFile report(m_work + QStringLiteral("/report.json"));
    if (report.open(QIODevice::ReadOnly))
        result.report = report.readAll();
    report.remove();
    QDir(out).removeRecursively();
    return result;
}

// The same words from a file and from a stream; only the archive's name is
// the one each was given by ("-" is standard input).
static QByteArray asFrom(QByteArray fileMessage, const QString &path, const QString &archive)
{
    const QByteArray name = archive == QLatin1String("-") ? QByteArray("standard input") : archive.toUtf8();
    return fileMessage.replace(path.toUtf8(), name);
}

void TestCliPipe::sameOutcomes()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, options);
    QFETCH(QStringList, patterns);
    const QString path = m_in + QLatin1Char('/') + QString(fixture).replace(QLatin1Char(' '), QLatin1Char('_'));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();

    const Result fromFile = runOnce(options + QStringList{path} + patterns, QByteArray());
    QVERIFY(fromFile.outcome.normalExit);
    // Both must say it, not both leave it out.
    if (fixture.startsWith(QLatin1String("wrong password")) && !options.contains(QStringLiteral("--salvage"))
        && !options.contains(QStringLiteral("-l")))
        QVERIFY2(fromFile.outcome.err.endsWith("evizad: The password is wrong: no encrypted content decrypts with it.\n"),
                 fromFile.outcome.err.constData());
    // Cut: without its end, or with an entry that claims more than follows.
    const bool cutFound = fromFile.outcome.err.contains("It is missing the end of the file")
        || fromFile.outcome.err.contains("ends early");
    for (const QString &archive : {QStringLiteral("-"), QStringLiteral("/dev/stdin")}) {
        const Result fromPipe = runOnce(options + QStringList{archive} + patterns, bytes);
        const QByteArray way = archive.toUtf8();
        QVERIFY2(fromPipe.outcome.normalExit, way.constData());
        QCOMPARE(fromPipe.outcome.err, asFrom(fromFile.outcome.err, path, archive));
        QVERIFY2(fromPipe.outcome.exitCode == fromFile.outcome.exitCode,
                 way + ": status " + QByteArray::number(fromPipe.outcome.exitCode));
        // -p has written what came before the cut: a pipe cannot take it back.
        if (!(cutFound && options.contains(QStringLiteral("-p"))))
            QVERIFY2(fromPipe.outcome.out == fromFile.outcome.out,
                     way + ":\n" + fromPipe.outcome.out.left(400) + "\nfrom the file:\n" + fromFile.outcome.out.left(400));
        QCOMPARE(fromPipe.tree, fromFile.tree);
        QVERIFY2(fromPipe.files == fromFile.files, way.constData());
        QCOMPARE(fromPipe.report, fromFile.report);
    }
}

void TestCliPipe::interruptWhileWaiting_data()
{
    addTerminalSignalRows();
}

// A stream that stalls (a download that hangs) leaves evizad waiting in a
// read: a signal still ends it, and the folder, with what was kept in it
// ahead of the late settings, goes.
void TestCliPipe::interruptWhileWaiting()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    // Settings last: waiting while the entries before them are kept;
    // settings first: waiting in the middle of the extraction, threads busy.
    for (const int settingsAfter : {4, 0}) {
        const QByteArray archive = archiveOf(optionsFor(1, false), settingsAfter);
        const QString dest = m_work + QStringLiteral("/stalled");

        SessionProcess process;
        QVERIFY(startHalfFed(process, {QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("3"),
                                       QStringLiteral("-d"), dest, QStringLiteral("-")},
                             m_work, archive));
        while (!QFileInfo::exists(dest) && process.state() == QProcess::Running)
            process.waitForFinished(10);
        QTest::qWait(200); // into the read that waits for more
        QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                 QStringLiteral("evizad: Interrupted; removed %1\n").arg(dest));
        QCOMPARE(process.exitCode(), exitCode);
        QVERIFY(!QFileInfo::exists(dest));
    }
}

void TestCliPipe::threadsFollowCores_data()
{
    QTest::addColumn<int>("cores");
    QTest::addColumn<QStringList>("threads");
    QTest::addColumn<int>("expected"); // the reading thread and the workers
    QTest::newRow("two cores, default") << 2 << QStringList() << 3;
    QTest::newRow("two cores, -j 8") << 2 << QStringList{QStringLiteral("-j"), QStringLiteral("8")} << 3;
    QTest::newRow("one core, -j 4") << 1 << QStringList{QStringLiteral("-j"), QStringLiteral("4")} << 1;
    QTest::newRow("three cores, -j 2") << 3 << QStringList{QStringLiteral("-j"), QStringLiteral("2")} << 3;
}

// The default and the most are the cores the process may run on, not the
// machine's: pinned to two cores, evizad runs two workers. Counted while
// it waits in the middle of a stream, all threads started.
void TestCliPipe::threadsFollowCores()
{
    QFETCH(int, cores);
    QFETCH(QStringList, threads);
    QFETCH(int, expected);
    cpu_set_t own;
    CPU_ZERO(&own);
    QCOMPARE(::sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> chosen;
    for (int core = 0; core < CPU_SETSIZE && int(chosen.size()) < cores; ++core) {
        if (CPU_ISSET(core, &own))
            chosen.push_back(core);
    }
    if (int(chosen.size()) < cores)
        QSKIP("this test may run on fewer cores");

    const QByteArray archive = archiveOf(optionsFor(1, false));
    // One per row: a row that fails leaves its folder.
    const QString dest = m_work + QStringLiteral("/pinned ") + QString::fromLatin1(QTest::currentDataTag());
    SessionProcess process;
    process.setCores(chosen);
    QVERIFY(startHalfFed(process,
                         QStringList{QStringLiteral("-q")} + threads
                             + QStringList{QStringLiteral("-d"), dest, QStringLiteral("-")},
                         m_work, archive));
    const QString tasks = QStringLiteral("/proc/%1/task").arg(process.processId());
    const auto count = [&] { return int(QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); };
    QElapsedTimer waited;
    waited.start();
    while (count() < expected + 1 && process.state() == QProcess::Running && waited.elapsed() < 20000)
        process.waitForFinished(10);
    QTest::qWait(200); // any thread beyond the expected ones would be there by now
    // And one more that reads the pipe ahead, whatever the cores.
    QCOMPARE(count(), expected + 1);
    process.write(archive.mid(archive.size() / 2));
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    QDir(dest).removeRecursively();
}

void TestCliPipe::endlessNoise_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("onStdin");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    const QString notBackup =
        QStringLiteral("evizad: %1 is not a .wpress backup: it does not begin with an entry header.\n");
    for (const bool onStdin : {false, true}) {
        const QString name = onStdin ? QStringLiteral("standard input") : QStringLiteral("/dev/urandom");
        const char *way = onStdin ? "stdin" : "device";
        QTest::addRow("check, %s", way) << QStringList{QStringLiteral("-t")} << onStdin << 2 << notBackup.arg(name);
        QTest::addRow("extract, %s", way) << QStringList{QStringLiteral("-d"), QStringLiteral("out")} << onStdin << 2
                                          << notBackup.arg(name);
        QTest::addRow("stdout, %s", way) << QStringList{QStringLiteral("-p")} << onStdin << 2 << notBackup.arg(name);
        QTest::addRow("list, %s", way) << QStringList{QStringLiteral("-l")} << onStdin << 2 << notBackup.arg(name);
    }
    // Salvage keeps a stream to find what follows damage, but not past a
    // stretch of 256 MiB that held no header; it then found nothing.
    QTest::newRow("salvage, check")
        << QStringList{QStringLiteral("--salvage"), QStringLiteral("-t")} << false << 2
        << QStringLiteral("evizad: Stopped reading /dev/urandom at byte 268435456: the last 256 MiB held no entry "
                          "header.\n");
}

// Random bytes without end, where a backup was expected: every mode ends,
// and nothing is left behind.
void TestCliPipe::endlessNoise()
{
    QFETCH(QStringList, options);
    QFETCH(bool, onStdin);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    if (!options.contains(QStringLiteral("-l")))
        options.prepend(QStringLiteral("-q"));
    process.setArguments(options << (onStdin ? QStringLiteral("-") : QStringLiteral("/dev/urandom")));
    process.setWorkingDirectory(m_work);
    if (onStdin)
        process.setStandardInputFile(QStringLiteral("/dev/urandom"));
    const Outcome outcome = runToEnd(process, QByteArray(), 60000);
    // Says whether it never started, ran past the time or was killed.
    QVERIFY2(outcome.normalExit, qPrintable(QStringLiteral("started %1, error %2, exit code %3, stderr: %4")
                                                .arg(outcome.started)
                                                .arg(int(process.error()))
                                                .arg(outcome.exitCode)
                                                .arg(QString::fromUtf8(outcome.err))));
    QCOMPARE(QString::fromUtf8(outcome.err), err);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(listTree(m_work), QStringList());
}

QTEST_GUILESS_MAIN(TestCliPipe)
#include "tst_clipipe.moc"
