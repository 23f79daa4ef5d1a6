// evizad choosing entries by pattern for an extraction and a check,
// streaming content to standard output, and restoring file times.

#include "clitestutil.h"

#include <QDateTime>
#include <QFileInfo>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace clitest;

namespace {

// Leads the expected stderr when an extraction or a streaming run hits an entry that does not
// decode. The rows add the newline and the line naming the entry themselves. The check of a whole
// archive words its first line differently, so its row spells that out.
const QString FailedText = QStringLiteral(
    "evizad: The backup file extraction failed. The file may be corrupted or the password may be incorrect.");

// The same options build the archives and the metadata expected from them: streamsToStdout_data()
// compares the start of the output with metadataJson(zlibOptions()), so a change here moves both
// sides together.
WriterOptions zlibOptions()
{
    WriterOptions options;
    options.compression = 1;
    return options;
}

// These contents go into the archives and are also what the tests expect back, so the rows can
// join them with + to state a whole stream.
const QByteArray Dump("CREATE TABLE wp_posts (id int);\n");
const QByteArray Css("body { color: red }\n");
// 70000 bytes are more than the 65536 a Linux pipe holds by default, so a streaming run can finish
// only while its output is being read. Each call must give the same bytes, because one call fills
// the archive and another is the expected value.
QByteArray jpeg()
{
    return patternBytes(70000, 7);
}

// A zlib archive whose png does not decode: choosing entries around it
// shows that entries left out are passed over, never decoded.
QByteArray siteArchive()
{
    const WriterOptions zlib = zlibOptions();
    // The order matters: a.jpg stands before the broken entry and style.css after it. A run that
    // leaves broken.png out must still reach style.css, and one that includes it has already met a
    // good file when it fails.
    return rawArchive(
        {
            {QByteArray(), QByteArray("database.sql"), encodeContent(Dump, zlib), QByteArray("1700000000")},
            {QByteArray("wp-content/uploads"), QByteArray("a.jpg"), encodeContent(jpeg(), zlib),
             QByteArray("1706702400")},
            {QByteArray("wp-content/uploads"), QByteArray("broken.png"), frameChunk("this is no zlib stream"),
             QByteArray("1706702400")},
            // A time field that does not read: the file keeps the time it is written.
            {QByteArray("wp-content/themes/t"), QByteArray("style.css"), encodeContent(Css, zlib), QByteArray("soon")},
        },
        zlib);
}

} // namespace

// Qt Test fills a table from each _data slot first, then calls init() and the test function once
// per row. Each test writes its own archive to m_archive, starts the program through run() and
// judges the Outcome together with what lies under m_work.
class TestCliSelect : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void choosesEntries_data();
    void choosesEntries();
    void streamsToStdout_data();
    void streamsToStdout();
    void closedPipeEndsQuietly_data();
    void closedPipeEndsQuietly();
    void restoresModificationTimes_data();
    void restoresModificationTimes();
    void timesPastYear9999();

private:
    // An stdoutFd of -1 leaves standard output as the process set it up; any descriptor from 0 up
    // replaces it. The arguments are taken by value because the placeholders are replaced in
    // place.
    Outcome run(QStringList arguments, const QByteArray &input = QByteArray(), int stdoutFd = -1);

    // Owns the folder that the other paths lie in. Resetting it deletes the previous row's folder
    // with all its contents.
    QScopedPointer<QTemporaryDir> m_tmp;
    // Lies outside m_work, so a listing of m_work shows what the program wrote and not the test's
    // own input.
    QString m_archive;
    QString m_work; // the program's working directory
    // A path inside m_work that init() does not create, so if it exists after a run, the program
    // made it.
    QString m_dest;
};

// Hands the child a descriptor of the test's own as its standard output.
class OutputToDescriptor : public SessionProcess
{
public:
    // The descriptor is borrowed: the caller opens it, keeps it open until the child has started,
    // and closes it.
    explicit OutputToDescriptor(int fd) : m_fd(fd) {}

protected:
    void setupChildProcess() override
    {
        // The base class's setup comes first. By the time this hook runs in the child, QProcess
        // has already connected its own standard output, so the dup2 below is what the program
        // ends up with. A descriptor made by dup2 does not inherit close-on-exec, so it survives
        // the exec even when m_fd is marked O_CLOEXEC.
        SessionProcess::setupChildProcess();
        if (m_fd >= 0)
            ::dup2(m_fd, STDOUT_FILENO);
    }

private:
    const int m_fd;
};

void TestCliSelect::init()
{
    // Runs before every data row, so no row sees files left by another.
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    QVERIFY(QDir().mkdir(m_tmp->filePath(QStringLiteral("in"))));
    QVERIFY(QDir().mkdir(m_tmp->filePath(QStringLiteral("work"))));
    m_archive = m_tmp->filePath(QStringLiteral("in/site.wpress"));
    m_work = m_tmp->filePath(QStringLiteral("work"));
    m_dest = m_work + QStringLiteral("/out");
}

Outcome TestCliSelect::run(QStringList arguments, const QByteArray &input, int stdoutFd)
{
    // The tables are filled before init() has made the folder for a row, so they cannot hold real
    // paths and carry {a} and {dest} instead. Arguments without a placeholder, such as an m_dest
    // passed directly, go through unchanged.
    arguments.replaceInStrings(QStringLiteral("{a}"), m_archive);
    arguments.replaceInStrings(QStringLiteral("{dest}"), m_dest);
    OutputToDescriptor p(stdoutFd);
    p.setProgram(QStringLiteral(EVIZAD_BINARY));
    p.setArguments(arguments);
    p.setWorkingDirectory(m_work);
    return runToEnd(p, input, 120000);
}

void TestCliSelect::choosesEntries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err"); // ends with "…" : a prefix
    QTest::addColumn<QStringList>("files"); // in {dest}; empty: no {dest} at all

    const QString extracted = QStringLiteral("Extracted backup in {dest}\n");
    // The archive comes last so that whatever a row appends is read as patterns or further
    // options.
    const QStringList toDest{QStringLiteral("-d"), QStringLiteral("{dest}"),
                             QStringLiteral("{a}")};
    // A check writes nothing, so the rows built on this expect an empty file list.
    const QStringList check{QStringLiteral("-t"), QStringLiteral("{a}")};
    const QString sql = QStringLiteral("database.sql");
    const QString jpg = QStringLiteral("wp-content/uploads/a.jpg");
    const QString css = QStringLiteral("wp-content/themes/t/style.css");
    // Expected where patterns or excludes narrow the check and the entries left decode, even if
    // one pattern matched nothing and the status is 1.
    const QString selectedIntact = QStringLiteral("The selected entries are intact\n");

    // The files in each row stand in sorted order, not archive order, because they are compared
    // with the keys of the tree read back: themes/t/style.css comes before uploads/a.jpg.
    QTest::newRow("one file") << toDest + QStringList{sql} << 0 << extracted << QString() << QStringList{sql};
    QTest::newRow("star crosses folders, undecodable entry left out")
        << toDest + QStringList{QStringLiteral("*.jpg"), QStringLiteral("*.css")} << 0 << extracted << QString()
        << QStringList{css, jpg};
    // A folder's name chooses everything below it, and the exclude then takes broken.png out
    // again.
    QTest::newRow("folder with an exclude")
        << toDest + QStringList{QStringLiteral("wp-content"), QStringLiteral("-x"), QStringLiteral("*.png")} << 0
        << extracted << QString() << QStringList{css, jpg};
    // Without a pattern the excludes cut down the whole archive, so package.json is extracted too.
    // The rows that give patterns do not get it.
    QTest::newRow("exclude alone") << toDest + QStringList{QStringLiteral("--exclude=*/uploads/broken.png")} << 0
                                   << extracted << QString()
                                   << QStringList{sql, QStringLiteral("package.json"), css, jpg};
    // tar's `-xvf ARCHIVE` is `-x vf` here: the exclude that left nothing
    // out is named, and the status stays what the run gave.
    QTest::newRow("-xvf: an exclude that matches nothing")
        << QStringList{QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral("-xvf"), QStringLiteral("{a}"),
                       sql}
        << 0 << extracted << QStringLiteral("evizad: -x vf excluded no entry.\n") << QStringList{sql};
    // Of the three excludes just *.zip is reported, since the others left out broken.png and
    // style.css. An unmatched exclude keeps status 0, whereas an unmatched pattern gives 1.
    QTest::newRow("excludes, one matches nothing, check")
        << check + QStringList{QStringLiteral("-x"), QStringLiteral("*.png"), QStringLiteral("--exclude=*.zip"),
                               QStringLiteral("-x"), QStringLiteral("wp-content/themes")}
        << 0 << selectedIntact << QStringLiteral("evizad: -x *.zip excluded no entry.\n") << QStringList();
    // The unmatched pattern is reported before the unmatched exclude, and it is what makes the
    // status 1. The escape byte 0x1b must show as the octal \033 (27 = 3 * 8 + 3), so that an
    // argument cannot send control sequences to the terminal through the message.
    QTest::newRow("a pattern and an exclude match nothing")
        << toDest + QStringList{sql, QStringLiteral("*.zip"), QStringLiteral("-x"), QStringLiteral("\x1b[2J")} << 1
        << extracted
        << QStringLiteral("evizad: No entry matches *.zip.\nevizad: -x \\033[2J excluded no entry.\n")
        << QStringList{sql};
    QTest::newRow("a pattern matches nothing: the rest is extracted")
        << toDest + QStringList{sql, QStringLiteral("*.zip")} << 1 << extracted
        << QStringLiteral("evizad: No entry matches *.zip.\n") << QStringList{sql};
    // With nothing chosen, the success line is missing and the destination must not be created
    // either.
    QTest::newRow("no pattern matches: no folder") << toDest + QStringList{QStringLiteral("*.zip")} << 1 << QString()
                                                   << QStringLiteral("evizad: No entry matches *.zip.\n") << QStringList();
    // a.jpg decodes and comes before broken.png, yet the empty file list requires that nothing of
    // it stays behind after the failure.
    QTest::newRow("the chosen entry does not decode")
        << toDest + QStringList{QStringLiteral("wp-content/uploads")} << 1 << QString()
        << FailedText + QStringLiteral("\nevizad: Error processing file 'wp-content/uploads/broken.png': …")
        << QStringList();
    QTest::newRow("check, chosen entries") << check + QStringList{QStringLiteral("*.css"), sql} << 0
                                           << selectedIntact << QString() << QStringList();
    QTest::newRow("check, undecodable entry excluded")
        << check + QStringList{QStringLiteral("-x"), QStringLiteral("*.png")} << 0 << selectedIntact << QString()
        << QStringList();
    QTest::newRow("check, whole archive")
        << check << 1 << QString()
        << QStringLiteral("evizad: The backup file check failed. The file may be corrupted or the password may be "
                          "incorrect.")
               + QStringLiteral("\nevizad: Error processing file 'wp-content/uploads/broken.png': …")
        << QStringList();
    // A pattern without a star has to name an entry or a whole folder: wp-content/upl is merely
    // the start of wp-content/uploads and matches nothing.
    QTest::newRow("check, a pattern matches nothing")
        << check + QStringList{sql, QStringLiteral("wp-content/upl")} << 1 << selectedIntact
        << QStringLiteral("evizad: No entry matches wp-content/upl.\n") << QStringList();
}

void TestCliSelect::choosesEntries()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QStringList, files);

    QVERIFY(writeFile(m_archive, siteArchive()));
    // Both thread counts must give the same messages, status and files. They share one archive and
    // one m_work, which is why the loop empties m_work before the next round.
    for (const QString &threads : {QStringLiteral("-j1"), QStringLiteral("-j2")}) {
        const Outcome outcome = run(QStringList{threads} + arguments);
        QVERIFY(outcome.normalExit);
        const QString shownErr = QString::fromUtf8(outcome.err);
        // U+2026 at the end marks a prefix: chopped(1) drops it, and the rest must open the
        // message. The text after it, the decoder's own reason, is left unchecked. Without the
        // mark, stderr must match exactly.
        if (err.endsWith(QChar(0x2026)))
            QVERIFY2(shownErr.startsWith(err.chopped(1)), qPrintable(shownErr));
        else
            QCOMPARE(shownErr, err);
        QCOMPARE(outcome.exitCode, exitCode);
        // Works on a copy, because replace() changes the string it is called on and the fetched
        // value serves the next round as well.
        QCOMPARE(QString::fromUtf8(outcome.out), QString(out).replace(QStringLiteral("{dest}"), m_dest));
        if (files.isEmpty()) {
            // Not even an empty destination folder may remain.
            QCOMPARE(listTree(m_work), QStringList());
            continue;
        }
        const FileMap tree = readTree(m_dest);
        QCOMPARE(QStringList(tree.keys()), files);
        if (tree.contains(QStringLiteral("wp-content/uploads/a.jpg")))
            QCOMPARE(tree.value(QStringLiteral("wp-content/uploads/a.jpg")), jpeg());
        // The second run has to start without a destination, as the first did, or it would be
        // tested against existing files.
        QVERIFY(QDir(m_dest).removeRecursively());
        QCOMPARE(listTree(m_work), QStringList());
    }
}

void TestCliSelect::streamsToStdout_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("errPrefix");

    const QStringList p{QStringLiteral("-p"), QStringLiteral("{a}")};
    // The metadata comes first in the stream, as it does in the archive, and is written because no
    // pattern narrows the choice. Nothing separates the contents, and no "Extracted" line may mix
    // with them.
    QTest::newRow("all but the broken one, -j 1")
        << false << QStringList{QStringLiteral("-j1"), QStringLiteral("-x*.png")} + p << 0
        << metadataJson(zlibOptions()) + Dump + jpeg() + Css << QString();
    // The patterns name css before sql, but the output must be Dump and then Css, also with two
    // threads.
    QTest::newRow("archive order, not the patterns', -j 2")
        << false << QStringList{QStringLiteral("-j2")} + p + QStringList{QStringLiteral("*.css"), QStringLiteral("*.sql")}
        << 0 << Dump + Css << QString();
    QTest::newRow("one entry") << false << p + QStringList{QStringLiteral("*.sql")} << 0 << Dump << QString();
    QTest::newRow("encrypted zlib")
        << true << QStringList{QStringLiteral("--password-stdin")} + p + QStringList{QStringLiteral("wp-content")} << 0
        << jpeg() + Css << QString();
    // What came before the failure is out already; the status says it failed.
    QTest::newRow("an entry does not decode")
        << false << p + QStringList{QStringLiteral("wp-content/uploads")} << 1 << jpeg()
        << FailedText + QStringLiteral("\nevizad: Error processing file 'wp-content/uploads/broken.png': ");
}

void TestCliSelect::streamsToStdout()
{
    QFETCH(bool, encrypted);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QString, errPrefix);

    WriterOptions options;
    options.encrypted = true;
    options.compression = 1;
    options.password = QStringLiteral("s3cret");
    // The encrypted archive has no broken entry, so its row can choose all of wp-content and still
    // expect status 0.
    const QList<TestEntry> entries{{QString(), QStringLiteral("database.sql"), Dump},
                                   {QStringLiteral("wp-content/uploads"), QStringLiteral("a.jpg"), jpeg()},
                                   {QStringLiteral("wp-content/themes/t"), QStringLiteral("style.css"), Css}};
    QVERIFY(writeFile(m_archive, encrypted ? buildArchive(entries, options) : siteArchive()));

    // The password must equal options.password above; the newline ends the line the program reads
    // it from.
    const Outcome outcome = run(arguments, encrypted ? QByteArray("s3cret\n") : QByteArray());
    QVERIFY(outcome.normalExit);
    const QString err = QString::fromUtf8(outcome.err);
    // An empty prefix has to mean an empty stderr. It needs its own case because startsWith() is
    // true for an empty string whatever the text is.
    QVERIFY2(errPrefix.isEmpty() ? err.isEmpty() : err.startsWith(errPrefix), qPrintable(err));
    QCOMPARE(outcome.exitCode, exitCode);
    // Comparing the sizes first makes a short or long stream fail with two numbers. The contents
    // are then compared with QVERIFY, which does not print some 70000 bytes of binary data.
    QCOMPARE(outcome.out.size(), out.size());
    QVERIFY(outcome.out == out);
    // Nothing on disk.
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliSelect::closedPipeEndsQuietly_data()
{
    QTest::addColumn<QString>("threads");
    QTest::newRow("-j 1") << QStringLiteral("1");
    QTest::newRow("-j 2") << QStringLiteral("2");
}

// `evizad -p ... | head`: once the reader is gone, the run stops with the
// status a shell shows for a program SIGPIPE ended, and says nothing.
void TestCliSelect::closedPipeEndsQuietly()
{
    QFETCH(QString, threads);
    QList<TestEntry> entries;
    // Eight files of 1 MiB each, 8388608 bytes in all, with a different pattern for each, so
    // plenty is left to write when the first write fails.
    for (int i = 0; i < 8; ++i)
        entries.append({QStringLiteral("wp-content"), QStringLiteral("f%1.bin").arg(i), patternBytes(1 << 20, i)});
    QVERIFY(writeFile(m_archive, buildArchive(entries, zlibOptions())));

    int fds[2];
    // O_CLOEXEC keeps the child from inheriting these two descriptors under their own numbers. The
    // read end is closed before the program starts, so its very first write already finds no
    // reader and the result does not depend on timing.
    QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const Outcome outcome = run({QStringLiteral("-p"), QStringLiteral("-j"), threads, QStringLiteral("{a}")},
                                QByteArray(), fds[1]);
    ::close(fds[1]);
    // The program has to exit by itself: 141 is 128 + 13, the number of SIGPIPE, given as an
    // ordinary exit code and not as death by the signal.
    QVERIFY2(outcome.normalExit, "ended by a signal");
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 141);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliSelect::restoresModificationTimes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("restored");
    QTest::newRow("default, -j 1") << QStringList{QStringLiteral("-j1")} << true;
    QTest::newRow("default, -j 2") << QStringList{QStringLiteral("-j2")} << true;
    QTest::newRow("-m") << QStringList{QStringLiteral("-m")} << false;
    QTest::newRow("--no-mtime, -j 2") << QStringList{QStringLiteral("--no-mtime"), QStringLiteral("-j2")} << false;
}

void TestCliSelect::restoresModificationTimes()
{
    QFETCH(QStringList, options);
    QFETCH(bool, restored);

    QVERIFY(writeFile(m_archive, siteArchive()));
    // Taken before the run, as the lower bound for files that get the time of extraction.
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    // The broken entry is excluded because it would make the run fail, and -q lets the test look
    // at times alone.
    const Outcome outcome =
        run(options + QStringList{QStringLiteral("-q"), QStringLiteral("-d"), m_dest, QStringLiteral("{a}"),
                                  QStringLiteral("-x*.png")});
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);

    const auto timeOf = [this](const char *path) {
        return QFileInfo(m_dest + QLatin1Char('/') + QLatin1String(path)).lastModified().toSecsSinceEpoch();
    };
    // Both header times lie years before the run (1700000000 is in November 2023), so a restored
    // time and a time of extraction cannot be confused.
    if (restored) {
        QCOMPARE(timeOf("database.sql"), qint64(1700000000));
        QCOMPARE(timeOf("wp-content/uploads/a.jpg"), qint64(1706702400));
    } else {
        // The second of slack covers file timestamps that come from a coarser clock and can fall
        // just short of the time read above.
        QVERIFY(timeOf("database.sql") >= started - 1);
        QVERIFY(timeOf("wp-content/uploads/a.jpg") >= started - 1);
    }
    // No time in the header: the time of extraction either way.
    QVERIFY(timeOf("wp-content/themes/t/style.css") >= started - 1);
    // On a list, startsWith() compares the whole first element, so the first thing listed in
    // m_work must be exactly "out/".
    QVERIFY(listTree(m_work).startsWith(QStringLiteral("out/")));
}

// A header time past 9999-12-31T23:59:59Z is no valid time for the listing
// and the extraction alike: "-" in one, the time of extraction in the other.
void TestCliSelect::timesPastYear9999()
{
    // The two times are one second apart, on either side of the limit: 253402300799 is the last
    // second of the year 9999.
    QVERIFY(writeFile(m_archive, rawArchive({{QByteArray(), QByteArray("last.txt"), QByteArray("a"),
                                              QByteArray("253402300799")},
                                             {QByteArray(), QByteArray("far.txt"), QByteArray("b"),
                                              QByteArray("253402300800")}})));
    // The pattern keeps package.json out of the listing, so the output is just the two lines, each
    // with size, time and path separated by tabs.
    const Outcome listing = run({QStringLiteral("-lv"), QStringLiteral("{a}"), QStringLiteral("*.txt")});
    QCOMPARE(QString::fromUtf8(listing.err), QString());
    QCOMPARE(listing.out, QByteArray("1\t9999-12-31T23:59:59Z\tlast.txt\n1\t-\tfar.txt\n"));

    const qint64 started = QDateTime::currentSecsSinceEpoch();
    const Outcome outcome = run({QStringLiteral("-d"), m_dest, QStringLiteral("{a}")});
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    const qint64 far = QFileInfo(m_dest + QStringLiteral("/far.txt")).lastModified().toSecsSinceEpoch();
    // The upper bound is the one that catches a header time applied after all, since a date in the
    // year 10000 would pass the lower bound.
    QVERIFY2(far >= started - 1 && far <= QDateTime::currentSecsSinceEpoch() + 1, qPrintable(QString::number(far)));
}

// Supplies a main() with a QCoreApplication, so the test runs without a display. The .moc include
// after it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCliSelect)
#include "tst_cliselect.moc"
