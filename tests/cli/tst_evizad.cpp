// Runs the evizad program on archives made by the test-side writer and
// checks what it leaves on disk, prints and returns.

#include "clitestutil.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace clitest;

namespace {

// These texts open what the program prints on standard error. They carry no final line break, so a
// test appends either a line break or the detail line it expects next. A change of wording in the
// program must be made here too, since many rows compare the whole output.
const QString FailedText = QStringLiteral(
    "evizad: The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
const QString CheckFailedText = QStringLiteral(
    "evizad: The backup file check failed. The file may be corrupted or the password may be incorrect.");
const QString CorruptedText =
    QStringLiteral("evizad: The backup file is corrupted. It is missing the end of the file.");
const QString NoTerminalText = QStringLiteral(
    "evizad: The backup file is encrypted and there is no terminal to ask for its password.\n"
    "evizad: Give it with --password-file FILE or --password-stdin.");

// Covers the shapes an entry can take: no prefix, a "." prefix, nested folders, a name with a
// blank and non-ASCII letters, and no content at all. The order and the sizes of the first entries
// matter elsewhere: failsCleanly_data works out a header offset from the 17 bytes of index.php and
// the 3000 of wp-config-sample.php.
QList<TestEntry> sampleEntries()
{
    return {
        {QString(), QStringLiteral("index.php"), QByteArray("<?php // silence\n")},
        {QStringLiteral("."), QStringLiteral("wp-config-sample.php"), patternBytes(3000, 1, true)},
        // Several chunks and several encrypted units.
        {QStringLiteral("wp-content/uploads/2024/05"), QStringLiteral("photo.bin"), patternBytes(1300000, 2)},
        {QStringLiteral("wp-content/plugins/forms"), QStringLiteral("readme.txt"), patternBytes(700000, 3, true)},
        {QStringLiteral("wp-content"), QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("wp-content/themes/two words"), QStringLiteral("ünïcødé.css"), QByteArray("body{}")},
    };
}

// Compression 0 stores content plain, 1 is zlib and 2 is bzip2, as the rows below use it; gzip is
// a variant of 1. The password is set for encrypted archives alone, so for the others
// options.password keeps its default.
WriterOptions makeOptions(int compression, bool gzip = false, bool encrypted = false)
{
    WriterOptions options;
    options.compression = compression;
    options.gzip = gzip;
    options.encrypted = encrypted;
    if (encrypted)
        options.password = QStringLiteral("correct horse");
    return options;
}

// a.txt, b.txt, c.txt where b.txt's stored bytes cannot be decoded.
QByteArray damagedArchive(const WriterOptions &options)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    writer.addFile(QString(), QStringLiteral("a.txt"), patternBytes(5000, 7, true));
    // addStored takes the bytes as they are and does not encode them, so with compression on, the
    // decoder meets plain text where a stream should begin. a.txt before it decodes well, which
    // lets tests check that the failure names b.txt and that c.txt is not reported.
    writer.addStored(QString(), QStringLiteral("b.txt"), frameChunk(QByteArray("this is no compressed stream")));
    writer.addFile(QString(), QStringLiteral("c.txt"), patternBytes(5000, 8, true));
    writer.addEndMarker();
    return bytes;
}

// The end marker checks out, but the second entry claims more bytes than
// the archive holds.
QByteArray oversizedEntryArchive()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer);
    writer.addMetadata();
    writer.addFile(QString(), QStringLiteral("a.txt"), QByteArray("abc"));
    // The header promises 50000000 bytes, but two blocks of zeros are all that follows. The last
    // block serves as the end marker and the one before it as the little content there is, so the
    // mismatch shows when the entry itself is read.
    writer.addHeader(QString(), QStringLiteral("big.bin"), 50000000);
    writer.addRaw(QByteArray(2 * WriterHeaderSize, '\0'));
    return bytes;
}

// a.txt comes first, so with a wrong password it is the entry that fails first, and the rows about
// wrong passwords expect its name in the message.
QByteArray smallArchive(const WriterOptions &options = {})
{
    return buildArchive({{QString(), QStringLiteral("a.txt"), patternBytes(5000, 9, true)},
                         {QStringLiteral("wp-content"), QStringLiteral("b.txt"), patternBytes(9000, 10, true)}},
                        options);
}

// Compares the file names first and the contents after, and describes the first difference in why,
// which is left untouched when the trees agree. Callers hand why to QVERIFY2, so a failed test
// tells which file differs and not just that one does.
bool sameTree(const FileMap &actual, const FileMap &expected, QString &why)
{
    if (actual.keys() != expected.keys()) {
        why = QStringLiteral("files differ: got [%1], expected [%2]")
                  .arg(actual.keys().join(QStringLiteral(", ")), expected.keys().join(QStringLiteral(", ")));
        return false;
    }
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // value() gives an empty array for a name it does not know. Without the comparison of keys
        // above, a missing empty.txt would count as equal to an empty one.
        if (actual.value(it.key()) != it.value()) {
            why = QStringLiteral("content of %1 differs (%2 bytes, expected %3)")
                      .arg(it.key())
                      .arg(actual.value(it.key()).size())
                      .arg(it.value().size());
            return false;
        }
    }
    return true;
}

} // namespace

// Runs the evizad program as a child process and judges it by its exit code, its two output
// streams and the files it leaves. Tests that need a prompt or a progress line attach the child to
// a pseudo-terminal and read back what it draws. Each row builds its own archive in folders set up
// by init; only the large archive for the interrupt test is kept between rows. Expected texts hold
// placeholders such as {in} and {dest}, which expand replaces once the folders exist.
class TestEvizad : public QObject, private CliFolders
{
    Q_OBJECT

public:
    // The path of the program comes from the build as a macro, so the tests run that binary and
    // not one found on the search path.
    TestEvizad() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void init();

    void extractsEveryMode_data();
    void extractsEveryMode();
    void extractsIntoDefaultDestination();
    void threadCountsGiveIdenticalTrees_data();
    void threadCountsGiveIdenticalTrees();

    void failsCleanly_data();
    void failsCleanly();
    void advisesOnPermissionsOnly_data();
    void advisesOnPermissionsOnly();
    void rejectsBadUsage_data();
    void rejectsBadUsage();
    void printsHelpAndVersion();

    void readsPassword_data();
    void readsPassword();
    void asksPasswordOnTerminal_data();
    void asksPasswordOnTerminal();
    void promptSurvivesJobControl_data();
    void promptSurvivesJobControl();

    void listsEntries_data();
    void listsEntries();
    void listFailures_data();
    void listFailures();
    void verifies_data();
    void verifies();
    void listsEachPathDone_data();
    void listsEachPathDone();

    void showsProgressOnlyOnTerminal_data();
    void showsProgressOnlyOnTerminal();
    void linesGoAboveTheBar_data();
    void linesGoAboveTheBar();
    void progressTellsOfStall_data();
    void progressTellsOfStall();
    void interruptRemovesDestination_data();
    void interruptRemovesDestination();

private:
    // Builds the large archive on first use and returns its path, or an empty string when it could
    // not be written. Callers must check for that.
    QString bigArchive();

    // Lives as long as the test object, unlike the folders that init makes anew, so an archive
    // stored here survives from one row to the next.
    QTemporaryDir m_shared;
    // Stays empty until an archive has been written to its end; a filled value therefore means a
    // complete file.
    QString m_bigArchive;
};

void TestEvizad::init()
{
    // QtTest calls init before each test function and before each data row, so no row sees files
    // of an earlier one. When this check fails, the row is not run.
    QVERIFY(makeFolders());
}

void TestEvizad::extractsEveryMode_data()
{
    QTest::addColumn<WriterOptions>("options");
    QTest::newRow("plain") << makeOptions(0);
    QTest::newRow("zlib") << makeOptions(1);
    QTest::newRow("gzip") << makeOptions(1, true);
    QTest::newRow("bzip2") << makeOptions(2);
    QTest::newRow("encrypted zlib") << makeOptions(1, false, true);
    QTest::newRow("encrypted bzip2") << makeOptions(2, false, true);
    // Encryption without compression is a case of its own: the decrypted bytes are the content,
    // with no decoder behind them to notice damage.
    QTest::newRow("encrypted uncompressed") << makeOptions(0, false, true);
}

void TestEvizad::extractsEveryMode()
{
    QFETCH(WriterOptions, options);
    const QList<TestEntry> entries = sampleEntries();
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries, options)));

    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-d"), m_dest};
    if (options.encrypted) {
        const QString passwordFile = m_in + QStringLiteral("/password");
        // The line break ends the password and is not part of it; readsPassword covers the other
        // endings.
        QVERIFY(writeFile(passwordFile, options.password.toUtf8() + '\n'));
        arguments << QStringLiteral("--password-file") << passwordFile;
    }
    arguments << archive;

    const Outcome outcome = run(arguments);
    QVERIFY(outcome.started);
    // The error text is compared before the exit code, here and in most tests below, so a failing
    // run shows its message and not just a number.
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    // -q: nothing but the files.
    QCOMPARE(QString::fromUtf8(outcome.out), QString());
    QString why;
    QVERIFY2(sameTree(readTree(m_dest), expectedTree(entries, options), why), qPrintable(why));
}

void TestEvizad::extractsIntoDefaultDestination()
{
    // Named after the archive's file name less ".wpress", in the working
    // directory: backups of www.example.com do not all go to ./www.
    const QList<TestEntry> entries = sampleEntries();
    const QString archive = m_in + QStringLiteral("/www.example.com-20240501.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries)));

    const Outcome outcome = run({archive});
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(QString::fromUtf8(outcome.out), QStringLiteral("Extracted backup in ./www.example.com-20240501\n"));
    // The archive lies in m_in while the program runs in m_work, so finding the folder here shows
    // that it is made in the working directory and not beside the archive. The final slash is how
    // listTree marks a folder.
    QCOMPARE(listTree(m_work).first(), QStringLiteral("www.example.com-20240501/"));
    QString why;
    QVERIFY2(sameTree(readTree(m_work + QStringLiteral("/www.example.com-20240501")), expectedTree(entries, {}), why),
             qPrintable(why));
}

void TestEvizad::threadCountsGiveIdenticalTrees_data()
{
    QTest::addColumn<WriterOptions>("options");
    WriterOptions bzip2 = makeOptions(2);
    // 64 KiB is 65536 bytes, so large entries such as the 1300000 bytes of photo.bin are cut into
    // many pieces. That gives several threads more chances to finish out of order, which is what
    // this row is after.
    bzip2.chunkSize = 64 * 1024;
    QTest::newRow("bzip2, small chunks") << bzip2;
    QTest::newRow("encrypted zlib") << makeOptions(1, false, true);
}

void TestEvizad::threadCountsGiveIdenticalTrees()
{
    QFETCH(WriterOptions, options);
    QList<TestEntry> entries = sampleEntries();
    // Adds eight files that grow in steps of 40000 bytes, from 150000 for page0.html to 430000 for
    // page7.html. Each has its own seed, so content written to the wrong file would be noticed
    // even where the sizes were checked alone.
    for (int i = 0; i < 8; ++i)
        entries.append({QStringLiteral("wp-content/cache"), QStringLiteral("page%1.html").arg(i),
                        patternBytes(150000 + i * 40000, 100 + i, true)});
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries, options)));
    const QString passwordFile = m_in + QStringLiteral("/password");
    // Both rows pass a password file although one archive is not encrypted. A password given
    // without need must neither fail the run nor print anything.
    QVERIFY(writeFile(passwordFile, options.password.toUtf8()));

    FileMap trees[2];
    const QStringList threads{QStringLiteral("1"), QStringLiteral("4")};
    // Each thread count writes to a folder of its own, j1 and j4, because an existing destination
    // would be refused.
    for (int i = 0; i < 2; ++i) {
        const QString dest = m_work + QStringLiteral("/j") + threads[i];
        const Outcome outcome = run({QStringLiteral("-q"), QStringLiteral("-j"), threads[i], QStringLiteral("-d"), dest,
                                     QStringLiteral("--password-file"), passwordFile, archive});
        QCOMPARE(QString::fromUtf8(outcome.err), QString());
        QCOMPARE(outcome.exitCode, 0);
        trees[i] = readTree(dest);
    }
    QString why;
    // The tree from one thread is held against the expected content, and the tree from four
    // threads against the first. A failure in the first line thus points at the decoding, and one
    // in the second at the work being shared out.
    QVERIFY2(sameTree(trees[0], expectedTree(entries, options), why), qPrintable(why));
    QVERIFY2(sameTree(trees[1], trees[0], why), qPrintable(why));
}

// Each row describes one run that must fail: what to write beforehand, the arguments, the exit
// code and the message. The rows expect 2 when the run is refused before any entry is processed
// and 1 when processing an entry fails. The placeholders {in}, {dest} and {work} stand for folders
// that do not exist yet when this table is built.
void TestEvizad::failsCleanly_data()
{
    QTest::addColumn<QString>("archiveName"); // below {in}; empty: nothing written
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("passwordFile"); // null: none written
    QTest::addColumn<bool>("destinationExists");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("messageIsPrefix");

    const QString site = QStringLiteral("site.wpress");
    const QStringList toDest{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{dest}")};
    const QString archive = QStringLiteral("{in}/site.wpress");
    const QString passwordOption = QStringLiteral("--password-file={in}/password");
    const WriterOptions encrypted = makeOptions(1, false, true);

    QTest::newRow("archive missing")
        << QString() << QByteArray() << toDest + QStringList{archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: Unable to open file {in}/site.wpress for reading: No such file or directory\n")
        << false;
    QTest::newRow("archive is a folder")
        << QString() << QByteArray() << toDest + QStringList{QStringLiteral("{in}")} << QByteArray() << false << 2
        << QStringLiteral("evizad: Unable to open file {in} for reading: Is a directory\n") << false;
    QTest::newRow("empty archive") << site << QByteArray("") << toDest + QStringList{archive} << QByteArray()
                                   << false << 2
                                   << QStringLiteral("evizad: {in}/site.wpress is not a .wpress backup: it is empty.\n")
                                   << false;
    QTest::newRow("HTML page") << site
                               << QByteArray("<!DOCTYPE html>\n<html><body>") + QByteArray(5000, 'x')
                                      + QByteArray("</body></html>\n")
                               << QStringList{QStringLiteral("-t"), archive} << QByteArray() << false << 2
                               << QStringLiteral("evizad: {in}/site.wpress is not a .wpress backup: it does not "
                                                 "begin with an entry header.\n")
                               << false;
    // The two flags keep the settings entry and leave out the end marker. The data thus stops
    // exactly between two entries, and the message speaks of the end "after" the last file.
    const QByteArray noEnd = buildArchive(sampleEntries(), {}, true, false);
    QTest::newRow("no end marker")
        << site << noEnd << toDest + QStringList{archive} << QByteArray() << false << 2
        << CorruptedText
               + QStringLiteral("\nevizad: It ends at byte %1, after file 'wp-content/themes/two words/ünïcødé.css'.\n"
                                "evizad: With --salvage, evizad recovers what it holds.\n")
                     .arg(noEnd.size())
        << false;
    // Before photo.bin's header lie three header blocks (settings, index.php and
    // wp-config-sample.php), the settings text, and contents of 17 and 3000 bytes. Their sum is
    // the offset in the message. The cut after five blocks' worth of bytes falls inside photo.bin,
    // so the message says "inside" and gives that offset.
    QTest::newRow("cut inside an entry")
        << site << noEnd.left(WriterHeaderSize * 5) << toDest + QStringList{archive} << QByteArray() << false << 2
        << CorruptedText
               + QStringLiteral("\nevizad: It ends at byte %1, inside file 'wp-content/uploads/2024/05/photo.bin' (its "
                                "header is at offset %2).\nevizad: With --salvage, evizad recovers what it holds.\n")
                     .arg(WriterHeaderSize * 5)
                     .arg(WriterHeaderSize * 3 + metadataJson({}).size() + 17 + 3000)
        << false;
    // A name holding placeholders of the message's own stays as it is.
    const QByteArray percentCut =
        buildArchive({{QString(), QStringLiteral("100%1%3.txt"), QByteArray(100, 'x')}}, {}, true, false);
    // The expected text is joined with plus signs and not with arg(), which would take the %1 and
    // %3 in the file name for its own markers. Taking 50 bytes off the end leaves half of the
    // entry's 100 bytes, so the cut is inside it.
    QTest::newRow("cut inside an entry with % in its name")
        << site << percentCut.left(percentCut.size() - 50) << toDest + QStringList{archive} << QByteArray()
        << false << 2
        << CorruptedText + QStringLiteral("\nevizad: It ends at byte ") + QString::number(percentCut.size() - 50)
               + QStringLiteral(", inside file '100%1%3.txt' (its header is at offset ")
               + QString::number(WriterHeaderSize + metadataJson({}).size())
               + QStringLiteral(").\nevizad: With --salvage, evizad recovers what it holds.\n")
        << false;
    QTest::newRow("destination exists")
        << site << smallArchive() << toDest + QStringList{archive} << QByteArray() << true << 2
        << QStringLiteral("evizad: Unable to create directory {dest}: File exists\n")
        << false;
    QTest::newRow("destination parent missing")
        << site << smallArchive()
        << QStringList{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{work}/no/such"), archive}
        << QByteArray() << false << 2
        << QStringLiteral("evizad: Unable to create directory {work}/no/such: No such file or directory\n")
        << false;
    // A path below a regular file gives another system error than a missing folder, and the
    // message has to pass on the right one.
    QTest::newRow("destination parent is a file")
        << site << smallArchive()
        << QStringList{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{in}/site.wpress/x"), archive}
        << QByteArray() << false << 2
        << QStringLiteral("evizad: Unable to create directory {in}/site.wpress/x: Not a directory\n")
        << false;
    // The full zlib text is expected here. A zlib stream opens with two bytes that, read as one
    // number, divide by 31. The stored text opens with "th", 0x7468 or 29800, which leaves 9,
    // hence "incorrect header check". The extraction row for the same archive checks just the
    // start of the message.
    QTest::newRow("check fails")
        << site << damagedArchive(makeOptions(1)) << QStringList{QStringLiteral("-t"), archive} << QByteArray()
        << false << 1
        << CheckFailedText
               + QStringLiteral("\nevizad: Error processing file 'b.txt': zlib inflate failed: -3 (incorrect header "
                                "check)\n")
        << false;
    QTest::newRow("unknown long option")
        << site << smallArchive() << QStringList{QStringLiteral("--bogus"), archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: unknown option '--bogus'\nTry 'evizad --help' for more information.\n") << false;
    // Short options can be run together. The q is accepted, and the message names the y alone, not
    // the whole "-qy".
    QTest::newRow("unknown short option")
        << site << smallArchive() << QStringList{QStringLiteral("-qy"), archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: unknown option '-y'\nTry 'evizad --help' for more information.\n") << false;
    // The argument holds an ESC byte that would clear the screen if it were echoed raw. The
    // message must show it as the four characters \033.
    QTest::newRow("option echoed escaped")
        << site << smallArchive() << QStringList{QStringLiteral("--\x1b[2J"), archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: unknown option '--\\033[2J'\nTry 'evizad --help' for more information.\n")
        << false;
    QTest::newRow("entry cannot be decoded")
        << site << damagedArchive(makeOptions(1)) << toDest + QStringList{archive} << QByteArray() << false << 1
        << FailedText + QStringLiteral("\nevizad: Error processing file 'b.txt': ") << true;
    // The name of this row matters: failsCleanly looks for rows starting with "wrong password" and
    // then expects a further line saying that nothing decrypts with the password. Rename it and
    // that check no longer runs.
    QTest::newRow("wrong password")
        << site << smallArchive(encrypted) << toDest + QStringList{passwordOption, archive} << QByteArray("wrong\n")
        << false << 1 << FailedText + QStringLiteral("\nevizad: Error processing file 'a.txt': ") << true;
    QTest::newRow("wrong password, check")
        << site << smallArchive(encrypted) << QStringList{QStringLiteral("-t"), passwordOption, archive}
        << QByteArray("wrong\n") << false << 1
        << QStringLiteral("evizad: The backup file check failed.") << true;
    // Refused before anything is made: it could only decrypt to garbage.
    QTest::newRow("empty password")
        << site << smallArchive(encrypted) << toDest + QStringList{passwordOption, archive} << QByteArray("")
        << false << 2
        << QStringLiteral("evizad: The password in {in}/password is empty: its first line holds nothing.\n")
        << false;
    // a.txt is a proper entry and comes before the one that points outside. The run therefore has
    // something to take back, and failsCleanly checks that neither the destination nor an escaped
    // folder remains.
    QTest::newRow("entry outside the destination")
        << site
        << buildArchive({{QString(), QStringLiteral("a.txt"), QByteArray("a")},
                         {QStringLiteral("../escaped"), QStringLiteral("x.txt"), QByteArray("x")}})
        << toDest + QStringList{archive} << QByteArray() << false << 1
        << FailedText
               + QStringLiteral("\nevizad: Refused file '../escaped/x.txt': it would be written outside the destination. "
                                "The backup is hostile.\n")
        << false;
    // The same entry and words whether the folder is made or not.
    const QByteArray longFolder(256, 'd');
    const QByteArray longFolderArchive =
        buildArchive({{QString::fromLatin1(longFolder), QStringLiteral("x.txt"), QByteArray("x")},
                      {QString(), QStringLiteral("a.txt"), QByteArray("a")}});
    // Common file systems allow 255 bytes in one name, so 256 is the shortest name that is
    // refused. The archive's first entry after the settings needs this folder, and a.txt follows
    // it.
    const QString tooLong =
        QStringLiteral("evizad: Unable to create the folder of file '%1/x.txt': File name too long\n")
            .arg(QString::fromLatin1(longFolder));
    // The empty mode is a plain extraction, -t checks and -p prints to standard output. The latter
    // two make no folder, yet all three must refuse the same entry in the same words and return 1.
    for (const char *mode : {"", "-t", "-p"}) {
        // -p chooses the entry: the settings entry's bytes would go out first.
        const QStringList arguments = !*mode ? toDest + QStringList{archive}
            : QByteArray(mode) == "-t"       ? QStringList{QLatin1String(mode), archive}
                                             : QStringList{QLatin1String(mode), archive, QStringLiteral("*x.txt")};
        // addRow formats the name like printf, giving "folder name of 256 bytes, -t" for a mode
        // and no trailing comma for plain extraction.
        QTest::addRow("folder name of 256 bytes%s%s", *mode ? ", " : "", mode)
            << site << longFolderArchive << arguments << QByteArray() << false << 1
            << tooLong << false;
    }
    // The offset of big.bin's header is the sum of two header blocks (settings and a.txt), the
    // settings text and the three bytes "abc".
    QTest::newRow("entry larger than the archive")
        << site << oversizedEntryArchive() << toDest + QStringList{archive} << QByteArray() << false << 1
        << FailedText
               + QStringLiteral("\nevizad: The backup file ends early, in the entry at offset %1 (file 'big.bin').\n")
                     .arg(2 * WriterHeaderSize + metadataJson({}).size() + 3)
        << false;
    QTest::newRow("encrypted, no password, no terminal")
        << site << smallArchive(encrypted) << toDest + QStringList{archive} << QByteArray() << false << 2
        << NoTerminalText + QLatin1Char('\n') << false;
    // Settings that are there but cannot be followed: nothing is guessed,
    // nothing written, no password asked.
    const QString salvageHint =
        QStringLiteral(".\nevizad: With --salvage, each entry's storage is worked out from its own bytes.\n");
    // Puts any settings entry, however broken, before a well-formed encrypted a.txt and an end
    // marker. Since the rest of the archive is in order, the settings are the one thing a row can
    // fail on. The entry comes as raw bytes so that a row can also give a header that lies about
    // its size.
    auto withSettings = [&](const QByteArray &settingsEntry) {
        const QByteArray content = encodeContent(patternBytes(4000, 11, true), encrypted);
        return settingsEntry + makeHeaderBlock("a.txt", QByteArray::number(content.size()), "") + content
            + QByteArray(WriterHeaderSize, '\0');
    };
    // Wraps JSON text in a header of the right size, for rows where the text and not the entry is
    // at fault.
    auto settingsJson = [&](const QByteArray &json) {
        return withSettings(makeHeaderBlock("package.json", QByteArray::number(json.size()), "") + json);
    };
    const QByteArray lzma = settingsJson(R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"lzma"}})");
    QTest::newRow("settings name lzma")
        << site << lzma << toDest + QStringList{archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: The settings entry at offset 0 names a compression this program does not know: lzma")
               + salvageHint
        << false;
    // The right password is supplied here, and the run still ends with the same message about the
    // settings and exit code 2. A password does not help when the compression is unknown.
    QTest::newRow("settings name lzma, check")
        << site << lzma << QStringList{QStringLiteral("-t"), passwordOption, archive} << QByteArray("correct horse\n")
        << false << 2
        << QStringLiteral("evizad: The settings entry at offset 0 names a compression this program does not know: lzma")
               + salvageHint
        << false;
    // Enabled is the string "true" here, not a JSON boolean. It still has to count as switched on,
    // or the missing type would go unnoticed.
    QTest::newRow("settings enable compression without a type")
        << site << settingsJson(R"({"Encrypted":true,"Compression":{"Enabled":"true"}})")
        << QStringList{QStringLiteral("-p"), archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: The settings entry at offset 0 turns compression on without naming a type this "
                          "program knows")
               + salvageHint
        << false;
    // The header claims 100000 bytes, far more than the short text after it, and the text itself
    // breaks off before its closing brace.
    QTest::newRow("settings cut short")
        << site << withSettings(makeHeaderBlock("package.json", "100000", "") + "{\"Encrypted\":true")
        << toDest + QStringList{archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: The settings entry at offset 0 is cut short") + salvageHint << false;
    // The text is valid JSON, but an array. Parsing it succeeds, so the program needs a separate
    // check that the outermost value is an object.
    QTest::newRow("settings not an object")
        << site << settingsJson("[\"Encrypted\"]") << QStringList{QStringLiteral("-t"), archive} << QByteArray()
        << false << 2 << QStringLiteral("evizad: The settings entry at offset 0 is not a JSON object") + salvageHint << false;
    QTest::newRow("settings type escaped")
        << site << settingsJson("{\"Compression\":{\"Enabled\":true,\"Type\":\"x\\u001b[2J\"}}")
        << toDest + QStringList{archive} << QByteArray() << false << 2
        << QStringLiteral("evizad: The settings entry at offset 0 names a compression this program does not know: "
                          "x\\033[2J")
               + salvageHint
        << false;
    QTest::newRow("password file missing")
        << site << smallArchive(encrypted)
        << toDest + QStringList{QStringLiteral("--password-file"), QStringLiteral("{in}/nothing"), archive}
        << QByteArray() << false << 2
        << QStringLiteral("evizad: Unable to open file {in}/nothing for reading: No such file or directory\n")
        << false;
}

// Writes what the row asks for, runs the program and compares message, exit code and the state of
// the working folder before and after. The texts are expanded here and not in the table, because
// the folders differ from row to row.
void TestEvizad::failsCleanly()
{
    QFETCH(QString, archiveName);
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, passwordFile);
    QFETCH(bool, destinationExists);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(bool, messageIsPrefix);

    if (!archiveName.isEmpty())
        QVERIFY(writeFile(m_in + QLatin1Char('/') + archiveName, archive));
    // Null and empty differ here: QByteArray() writes no file, while QByteArray("") writes an
    // empty one, which the "empty password" row needs.
    if (!passwordFile.isNull())
        QVERIFY(writeFile(m_in + QStringLiteral("/password"), passwordFile));
    // Stays empty unless the destination is made beforehand. The comparison at the end then
    // demands an empty working folder, so a half-made destination fails the row.
    QStringList before;
    if (destinationExists) {
        QVERIFY(QDir().mkdir(m_dest));
        // Gives the existing destination some content, so the test can tell a folder left alone
        // from one that was removed and made again.
        QVERIFY(writeFile(m_dest + QStringLiteral("/keep.txt"), "mine"));
        before = listTree(m_work);
    }

    const Outcome outcome = run(expand(arguments));
    QVERIFY(outcome.started);
    // A crash is not a failure in the sense of this test: the program has to end by itself,
    // whatever code it returns.
    QVERIFY(outcome.normalExit);
    const QString err = QString::fromUtf8(outcome.err);
    message = expand(message);
    // Some rows fix just the start of the message, where the rest comes from a decoder. The output
    // must still end in a line break, so a message cut off halfway does not pass.
    if (messageIsPrefix)
        QVERIFY2(err.startsWith(message) && err.endsWith(QLatin1Char('\n')), qPrintable(err));
    else
        QCOMPARE(err, message);
    // Nothing encrypted decrypted before the failure: the password is named.
    if (QByteArray(QTest::currentDataTag()).startsWith("wrong password"))
        QVERIFY2(err.endsWith(QLatin1String("\nevizad: The password is wrong: no encrypted content decrypts with it.\n")),
                 qPrintable(err));
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(outcome.out), QString());

    // Nothing left behind, and an existing destination left alone.
    QCOMPARE(listTree(m_work), before);
    if (destinationExists)
        QCOMPARE(readTree(m_dest).value(QStringLiteral("keep.txt")), QByteArray("mine"));
}

void TestEvizad::advisesOnPermissionsOnly_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    const QString archive = QStringLiteral("{in}/site.wpress");
    const QString advice = QStringLiteral(": Permission denied. Fix permissions and try again.\n");
    QTest::newRow("archive") << QStringList{QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral("{in}/locked")}
                             << QStringLiteral("evizad: Unable to open file {in}/locked for reading") + advice;
    QTest::newRow("destination") << QStringList{QStringLiteral("-d"), QStringLiteral("{dest}"), archive}
                                 << QStringLiteral("evizad: Unable to create directory {dest}") + advice;
    // The encrypted archive itself can be read; the password file is what is locked. The message
    // must therefore name that file and not the archive.
    QTest::newRow("password file")
        << QStringList{QStringLiteral("-t"), QStringLiteral("--password-file"), QStringLiteral("{in}/locked"),
                       QStringLiteral("{in}/secret.wpress")}
        << QStringLiteral("evizad: Unable to open file {in}/locked for reading") + advice;
}

// "Fix permissions" where they refused, and only there (the rows that are
// missing or in the way in failsCleanly get none).
void TestEvizad::advisesOnPermissionsOnly()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), smallArchive()));
    QVERIFY(writeFile(m_in + QStringLiteral("/secret.wpress"), smallArchive(makeOptions(1, false, true))));
    QVERIFY(writeFile(m_in + QStringLiteral("/locked"), "secret\n"));
    // The temporary folder is normally open to its owner alone. Another user could not even pass
    // through it, and each row would then fail at the top folder and not at the file it is about.
    const QByteArray top = QFile::encodeName(m_tmp->path());
    // Folders open to all but the one to write into; one file no one may read.
    QCOMPARE(::chmod(top.constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(m_in).constData(), 0755), 0);
    for (const char *name : {"/site.wpress", "/secret.wpress"})
        QCOMPARE(::chmod(QFile::encodeName(m_in + QLatin1String(name)).constData(), 0644), 0);
    // Mode 0 takes all access away, so opening the file fails for an ordinary user although the
    // name is there.
    QCOMPARE(::chmod(QFile::encodeName(m_in + QStringLiteral("/locked")).constData(), 0), 0);
    // Without the write bit no folder can be made in here, which is what the destination row
    // needs. The program can still enter the folder and run in it.
    QCOMPARE(::chmod(QFile::encodeName(m_work).constData(), 0555), 0);
    SessionProcess process;
    // Root is not held back by permission bits, so the child has to run without those rights, or
    // nothing would be refused when the tests run as root.
    process.setUnprivileged(true);
    const Outcome outcome = run(expand(arguments), QByteArray(), &process);
    // The write bit comes back before the results are compared. A failing QCOMPARE leaves the
    // function at once, and the folder would stay read-only and get in the way of removing it.
    QCOMPARE(::chmod(QFile::encodeName(m_work).constData(), 0755), 0);
    QCOMPARE(QString::fromUtf8(outcome.err), expand(message));
    QCOMPARE(outcome.exitCode, 2);
}

// Each row is a command line to be refused before any work starts: modes that exclude each other,
// options that make no sense in a mode, missing or empty values and unknown options. Values come
// both attached, as in "-d{dest}", and as separate arguments, since the two take different ways
// through a parser.
void TestEvizad::rejectsBadUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    const QString a = QStringLiteral("{in}/a.wpress");
    QTest::newRow("no archive") << QStringList();
    QTest::newRow("test and stdout") << QStringList{QStringLiteral("-t"), QStringLiteral("-p"), a};
    QTest::newRow("list and test") << QStringList{QStringLiteral("-l"), QStringLiteral("-t"), a};
    QTest::newRow("list with a destination") << QStringList{QStringLiteral("-l"), QStringLiteral("-d"),
                                                            QStringLiteral("{dest}"), a};
    QTest::newRow("test with a destination") << QStringList{QStringLiteral("-t"), QStringLiteral("-d{dest}"), a};
    QTest::newRow("no threads") << QStringList{QStringLiteral("-j"), QStringLiteral("0"), a};
    QTest::newRow("threads not a number") << QStringList{QStringLiteral("-jmany"), a};
    // The option is the last argument, so there is nothing after it to take as its value, and the
    // archive given earlier must not be used instead.
    QTest::newRow("threads without a value") << QStringList{a, QStringLiteral("-j")};
    QTest::newRow("destination without a value") << QStringList{a, QStringLiteral("-d")};
    QTest::newRow("two password sources") << QStringList{QStringLiteral("--password-file"), QStringLiteral("{in}/pw"),
                                                         QStringLiteral("--password-stdin"), a};
    // Arguments can be seen by others in the process list, so a password is not accepted there
    // even when it is well formed.
    QTest::newRow("password as an argument") << QStringList{QStringLiteral("--password=secret"), a};
    QTest::newRow("unknown short option") << QStringList{QStringLiteral("-y"), a};
    QTest::newRow("unknown long option") << QStringList{QStringLiteral("--extract"), a};
    QTest::newRow("unknown option after the archive") << QStringList{a, QStringLiteral("-y")};
    QTest::newRow("list and quiet") << QStringList{QStringLiteral("-lq"), a};
    // Both options claim standard input. The password's line would be taken out of the archive's
    // bytes, or the other way round.
    QTest::newRow("password and archive both on stdin")
        << QStringList{QStringLiteral("--password-stdin"), QStringLiteral("-")};
    QTest::newRow("list with a password") << QStringList{QStringLiteral("-l"), QStringLiteral("--password-stdin"), a};
    // Standard output carries the content.
    QTest::newRow("verbose with stdout") << QStringList{QStringLiteral("-pv"), a};
    QTest::newRow("no times with test") << QStringList{QStringLiteral("-tm"), a};
    QTest::newRow("no times with list") << QStringList{QStringLiteral("-l"), QStringLiteral("--no-mtime"), a};
    QTest::newRow("exclude without a value") << QStringList{QStringLiteral("-l"), a, QStringLiteral("-x")};
    QTest::newRow("stdout with a destination") << QStringList{QStringLiteral("-p"), QStringLiteral("-d{dest}"), a};
    // A null QString in an argument list reaches the program as an empty argument, not as a
    // missing one, so the program sees a pattern without characters.
    QTest::newRow("empty pattern to extract") << QStringList{a, QString()};
    QTest::newRow("empty pattern") << QStringList{QStringLiteral("-l"), a, QString()};
    QTest::newRow("empty exclude") << QStringList{QStringLiteral("-l"), QStringLiteral("--exclude="), a};
    QTest::newRow("empty password file name") << QStringList{QStringLiteral("--password-file="), a};
    QTest::newRow("help option with a value") << QStringList{QStringLiteral("--help=yes")};
}

void TestEvizad::rejectsBadUsage()
{
    QFETCH(QStringList, arguments);
    // A good archive is in place for the rows that name one. Without it, a run that overlooked the
    // bad usage would fail on the missing file, also with code 2, and look much like a refusal.
    QVERIFY(writeFile(m_in + QStringLiteral("/a.wpress"), smallArchive()));

    const Outcome outcome = run(expand(arguments));
    QVERIFY(outcome.normalExit);
    QCOMPARE(outcome.exitCode, 2);
    const QString err = QString::fromUtf8(outcome.err);
    // The wording is left open. Each message must start with the program's name and point to the
    // help, which also tells it apart from errors about files.
    QVERIFY2(err.startsWith(QLatin1String("evizad: ")) && err.contains(QLatin1String("evizad --help")),
             qPrintable(err));
    QCOMPARE(QString::fromUtf8(outcome.out), QString());
    QCOMPARE(listTree(m_work), QStringList());
}

// Both options must succeed without an archive and print to standard output, with nothing on
// standard error in the case of the help. Just the key phrases of the help are fixed, so its
// sentences can be reworded freely as long as these stay.
void TestEvizad::printsHelpAndVersion()
{
    const Outcome help = run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QCOMPARE(QString::fromUtf8(help.err), QString());
    const QString text = QString::fromUtf8(help.out);
    for (const char *expected : {"Usage: evizad", "[PASSWORD OPTION]", "[-d DIR | -C DIR [--overwrite]]", "-C, --into=DIR",
                                 "unlike tar -C", "--overwrite", "-j N", "--password-file=FILE", "--compare, --diff=DIR",
                                 "--extra", "1 wrong password in 256",
                                 "--password-stdin", "-q",
                                 "-l", "-t", "--version", "Exit status", "130", "Example",
                                 "-v, --verbose", "-x, --exclude=PATTERN", "129", "\\033"})
        QVERIFY2(text.contains(QLatin1String(expected)), expected);
    // Two screens at most.
    QVERIFY2(text.count(QLatin1Char('\n')) <= 50, qPrintable(text));

    const Outcome version = run({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    // The version is a string macro from the build, joined to the literals around it by the
    // compiler. A macro without quotes would not compile here.
    QCOMPARE(QString::fromUtf8(version.out), QStringLiteral("evizad " EVIZAD_VERSION "\n"));
}

// The password is the first line without its line break, whether that is LF, CR LF or the end of
// the data. Blanks at both ends belong to it: " s3 cret " has nine characters and must keep them
// all. The column password holds what the archive is encrypted with, and source the bytes the
// program gets to read.
void TestEvizad::readsPassword_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("source");

    QTest::newRow("file, line break") << QStringLiteral("s3cret") << false << QByteArray("s3cret\n");
    QTest::newRow("file, CR LF") << QStringLiteral("s3cret") << false << QByteArray("s3cret\r\n");
    QTest::newRow("file, no line break") << QStringLiteral("s3cret") << false << QByteArray("s3cret");
    QTest::newRow("file, first line only") << QStringLiteral("s3cret") << false << QByteArray("s3cret\nnoise\n");
    QTest::newRow("file, blanks kept") << QStringLiteral(" s3 cret ") << false << QByteArray(" s3 cret \n");
    QTest::newRow("file, UTF-8") << QStringLiteral("pässwörd") << false << QByteArray("pässwörd\n");
    QTest::newRow("stdin, first line only") << QStringLiteral("s3cret") << true << QByteArray("s3cret\nnoise\n");
    QTest::newRow("stdin, no line break") << QStringLiteral("s3cret") << true << QByteArray("s3cret");
    QTest::newRow("stdin, blanks kept") << QStringLiteral(" s3 cret ") << true << QByteArray(" s3 cret \n");
}

void TestEvizad::readsPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, source);

    WriterOptions options = makeOptions(1, false, true);
    // The archive is encrypted with the exact expected password. A source read with one character
    // too many or too few gives another password, and the tree comparison or the exit code shows
    // it.
    options.password = password;
    const QList<TestEntry> entries = sampleEntries();
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries, options)));

    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-d"), m_dest};
    QByteArray input;
    if (fromStdin) {
        arguments << QStringLiteral("--password-stdin");
        input = source;
    } else {
        QVERIFY(writeFile(m_in + QStringLiteral("/password"), source));
        arguments << QStringLiteral("--password-file") << m_in + QStringLiteral("/password");
    }
    // input stays empty when the password comes from a file, so that row cannot succeed by reading
    // standard input.
    const Outcome outcome = run(arguments << archive, input);
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QString why;
    QVERIFY2(sameTree(readTree(m_dest), expectedTree(entries, options), why), qPrintable(why));
}

// The typed bytes go through the terminal as key presses: 0x04 is Ctrl-D, which ends the input,
// and 0x03 is Ctrl-C, which the terminal turns into an interrupt signal. An interrupt returns 130,
// the usual 128 plus signal number 2. An empty errPrefix means that nothing at all may be printed
// on standard error.
void TestEvizad::asksPasswordOnTerminal_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errPrefix");
    QTest::newRow("right password") << QByteArray("correct horse\n") << 0 << QString();
    QTest::newRow("wrong password") << QByteArray("staple\n") << 1 << FailedText + QStringLiteral("\nevizad: ");
    QTest::newRow("end of input") << QByteArray("\x04") << 2 << QStringLiteral("evizad: No password given.\n");
    // Enter alone: an empty password, refused before anything is made.
    QTest::newRow("empty line") << QByteArray("\n") << 2 << QStringLiteral("evizad: No password given.\n");
    // Ctrl-C at the prompt must not leave the terminal without echo.
    QTest::newRow("interrupted") << QByteArray("\x03") << 130 << QStringLiteral("evizad: Interrupted\n");
}

void TestEvizad::asksPasswordOnTerminal()
{
    QFETCH(QByteArray, typed);
    QFETCH(int, exitCode);
    QFETCH(QString, errPrefix);

    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");
    const WriterOptions options = makeOptions(1, false, true);
    const QList<TestEntry> entries = sampleEntries();
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries, options)));

    SessionProcess process;
    // A controlling terminal is needed for two things here: the program can ask for the password
    // there, and Ctrl-C typed on it reaches the program as a signal.
    process.setControllingTerminal(terminal.slavePath());
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-q"), QStringLiteral("-d"), m_dest, archive});
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());

    QByteArray screen;
    QElapsedTimer timer;
    timer.start();
    // The password may be typed only after the prompt is up. Sent earlier, it could be echoed
    // while the terminal still shows what is typed. The limit of 30 seconds keeps a program that
    // never asks from hanging the test.
    while (!screen.contains("Please enter the password: ") && timer.elapsed() < 30000)
        screen += terminal.drain(100);
    QVERIFY2(screen.contains("This backup file is password protected."), screen.constData());
    QVERIFY(terminal.type(typed));
    QVERIFY(process.waitForFinished(120000));
    screen += terminal.drain(100);

    QCOMPARE(process.exitCode(), exitCode);
    // Nothing typed shows in clear, and the terminal echoes again afterwards.
    QVERIFY2(typed.trimmed().isEmpty() || !screen.contains(typed.trimmed()), screen.constData());
    // Reads the settings after the program has ended. They belong to the terminal and not to the
    // process, so a prompt that forgot to restore echo would leave the bit cleared here.
    termios settings = {};
    QCOMPARE(tcgetattr(terminal.slave(), &settings), 0);
    QVERIFY(settings.c_lflag & ECHO);

    const QString err = QString::fromUtf8(process.readAllStandardError());
    // For the right password standard error must be empty. The prompt does not count, as it is
    // looked for on the terminal and not in this stream.
    QVERIFY2(errPrefix.isEmpty() ? err.isEmpty() : err.startsWith(errPrefix), qPrintable(err));
    if (exitCode == 0) {
        QString why;
        QVERIFY2(sameTree(readTree(m_dest), expectedTree(entries, options), why), qPrintable(why));
    } else {
        QCOMPARE(listTree(m_work), QStringList());
    }
}

void TestEvizad::promptSurvivesJobControl_data()
{
    QTest::addColumn<bool>("ctrlZ");
    // The shell turns echo back on for itself when the job stops; going on
    // in the foreground must not leave it on.
    QTest::newRow("continued with echo on") << false;
    // Ctrl-Z is typed on the terminal, and no SIGCONT is sent in this case. The prompt has to come
    // back by itself.
    QTest::newRow("Ctrl-Z") << true;
}

// After a stop or a continue the prompt turns echo off again and asks anew.
void TestEvizad::promptSurvivesJobControl()
{
    QFETCH(bool, ctrlZ);
    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");
    const WriterOptions options = makeOptions(1, false, true);
    const QList<TestEntry> entries = sampleEntries();
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries, options)));

    SessionProcess process;
    process.setControllingTerminal(terminal.slavePath());
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-d"), m_dest, archive});
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());

    const QByteArray prompt("Please enter the password: ");
    QByteArray screen;
    QElapsedTimer timer;
    timer.start();
    while (!screen.contains(prompt) && timer.elapsed() < 30000)
        screen += terminal.drain(100);
    QVERIFY2(screen.contains(prompt), screen.constData());
    // Typed without Enter, so it is an unfinished line when the job control event comes. It must
    // be dropped: if it were kept, the password would become "halfcorrect horse" and the
    // extraction would fail.
    QVERIFY(terminal.type("half"));
    // Typed with echo off; let the terminal take it before echo comes back.
    screen += terminal.drain(300);
    if (ctrlZ) {
        // 0x1a is Ctrl-Z, which the terminal turns into a stop signal for its foreground job.
        QVERIFY(terminal.type("\x1a"));
    } else {
        termios settings = {};
        QCOMPARE(tcgetattr(terminal.slave(), &settings), 0);
        // Plays the part of the shell: echo goes back on behind the program's back, and then
        // SIGCONT tells it to go on. The order matters, since the program has to find echo
        // switched on when it wakes.
        settings.c_lflag |= ECHO;
        QCOMPARE(tcsetattr(terminal.slave(), TCSANOW, &settings), 0);
        QCOMPARE(::kill(pid_t(process.processId()), SIGCONT), 0);
    }
    timer.restart();
    // The whole screen is kept, so the first prompt counts as one and the wait ends with the
    // second. Afterwards the count must be exactly two, and a prompt repeated without need is
    // caught as well.
    while (screen.count(prompt) < 2 && timer.elapsed() < 10000)
        screen += terminal.drain(100);
    QVERIFY2(screen.count(prompt) == 2, screen.constData());
    // Checked between the second prompt and the typing, while the program waits for input. Looking
    // later would tell nothing, as echo is restored once the password is read.
    termios settings = {};
    QCOMPARE(tcgetattr(terminal.slave(), &settings), 0);
    QVERIFY(!(settings.c_lflag & ECHO));

    QVERIFY(terminal.type("correct horse\n"));
    QVERIFY(process.waitForFinished(120000));
    screen += terminal.drain(100);
    QCOMPARE(process.exitCode(), 0);
    // Neither the dropped beginning nor the password itself may have reached the screen at any
    // point of the run.
    QVERIFY2(!screen.contains("correct horse") && !screen.contains("half"), screen.constData());
    QString why;
    QVERIFY2(sameTree(readTree(m_dest), expectedTree(entries, options), why), qPrintable(why));
}

void TestEvizad::listsEntries_data()
{
    QTest::addColumn<WriterOptions>("options");
    QTest::newRow("plain") << makeOptions(0);
    QTest::newRow("bzip2") << makeOptions(2);
    // Listing reads headers only: no password is asked.
    QTest::newRow("encrypted zlib") << makeOptions(1, false, true);
}

// Builds the archive and the expected listing side by side. Each line holds the stored size, a tab
// and the path, with the settings entry first. The size is what the entry takes in the archive and
// not what it unpacks to, so compressed and encrypted rows expect other numbers than the plain
// one.
void TestEvizad::listsEntries()
{
    QFETCH(WriterOptions, options);
    const QList<TestEntry> entries = sampleEntries();

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    QVERIFY(writer.addMetadata());
    QByteArray expected = QByteArray::number(metadataJson(options).size()) + "\tpackage.json\n";
    for (const TestEntry &entry : entries) {
        // Encoded once, then both written and measured. The size in the listing is thus that of
        // the very bytes in the archive, even if encoding the same content again should give
        // another result.
        const QByteArray stored = encodeContent(entry.content, options);
        QVERIFY(writer.addStored(entry.prefix, entry.name, stored));
        // An entry whose prefix is empty or "." is listed by its bare name:
        // "./wp-config-sample.php" would be wrong here.
        const bool atRoot = entry.prefix.isEmpty() || entry.prefix == QLatin1String(".");
        expected += QByteArray::number(stored.size()) + '\t'
            + (atRoot ? entry.name : entry.prefix + QLatin1Char('/') + entry.name).toUtf8() + '\n';
    }
    QVERIFY(writer.addEndMarker());
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, bytes));

    const Outcome outcome = run({QStringLiteral("-l"), archive});
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out, expected);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestEvizad::listFailures_data()
{
    QTest::addColumn<QByteArray>("archive"); // null: none written
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("message");

    const QList<TestEntry> entries{{QString(), QStringLiteral("a.txt"), QByteArray("aaa")},
                                   {QStringLiteral("wp"), QStringLiteral("b.txt"), QByteArray("bb")}};
    // The sizes are those of the contents, 3 for "aaa" and 2 for "bb", because the archive is
    // stored plain. The listing is expected in full even when the end marker is missing: the
    // entries are printed first, and the error follows with exit code 2.
    const QByteArray listed = QByteArray::number(metadataJson({}).size()) + "\tpackage.json\n3\ta.txt\n2\twp/b.txt\n";
    QTest::newRow("no end marker") << buildArchive(entries, {}, true, false) << 2 << listed
                                   << CorruptedText + QLatin1Char('\n');
    QTest::newRow("archive missing")
        << QByteArray() << 2 << QByteArray()
        << QStringLiteral("evizad: Unable to open file {in}/site.wpress for reading: No such file or directory\n");
}

void TestEvizad::listFailures()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QString, message);

    // With a null archive nothing is written, and the program is pointed at a path that does not
    // exist.
    if (!archive.isNull())
        QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), archive));
    const Outcome outcome = run({QStringLiteral("-l"), m_in + QStringLiteral("/site.wpress")});
    QCOMPARE(QString::fromUtf8(outcome.err), expand(message));
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.out, out);
}

// Expects 0 and one line on standard output for an intact backup. Otherwise standard output is
// empty and standard error starts with the given text: 1 when an entry fails, 2 when the end of
// the file is missing. An intact row has an empty errPrefix, which demands an empty standard
// error.
void TestEvizad::verifies_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QByteArray>("password"); // null: no password option
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("errPrefix");

    const WriterOptions encrypted = makeOptions(2, false, true);
    const QString intact = QStringLiteral("Backup is intact\n");
    QTest::newRow("plain") << buildArchive(sampleEntries()) << QByteArray() << 0 << intact << QString();
    QTest::newRow("gzip") << buildArchive(sampleEntries(), makeOptions(1, true)) << QByteArray() << 0 << intact
                          << QString();
    QTest::newRow("encrypted bzip2") << buildArchive(sampleEntries(), encrypted)
                                     << encrypted.password.toUtf8() << 0 << intact << QString();
    QTest::newRow("entry cannot be decoded")
        << damagedArchive(makeOptions(1)) << QByteArray() << 1 << QString()
        << CheckFailedText + QStringLiteral("\nevizad: Error processing file 'b.txt': ");
    QTest::newRow("wrong password") << smallArchive(encrypted) << QByteArray("staple") << 1 << QString()
                                    << CheckFailedText + QStringLiteral("\nevizad: Error processing file 'a.txt': ");
    // The end marker is in place here, so the file does not count as cut off. The fault shows up
    // with the entry and gives 1, unlike the row below.
    QTest::newRow("entry larger than the archive")
        << oversizedEntryArchive() << QByteArray() << 1 << QString() << CheckFailedText + QLatin1Char('\n');
    QTest::newRow("no end marker") << buildArchive(sampleEntries(), {}, true, false) << QByteArray() << 2
                                   << QString() << CorruptedText + QLatin1Char('\n');
}

void TestEvizad::verifies()
{
    QFETCH(QByteArray, archive);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, errPrefix);

    const QString path = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(path, archive));
    QStringList arguments{QStringLiteral("-t")};
    QByteArray input;
    // An empty password would still be passed on; just a null one leaves out the option. The
    // password goes in through standard input, so the archive's folder holds nothing but the
    // archive.
    if (!password.isNull()) {
        arguments << QStringLiteral("--password-stdin");
        input = password + '\n';
    }
    const Outcome outcome = run(arguments << path, input);
    const QString err = QString::fromUtf8(outcome.err);
    QVERIFY2(errPrefix.isEmpty() ? err.isEmpty() : err.startsWith(errPrefix), qPrintable(err));
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(outcome.out), out);
    // Writes nothing, in the working directory or elsewhere.
    QCOMPARE(listTree(m_work), QStringList());
    // Looks at the folder of the archive as well, so a temporary file left beside it is noticed.
    QCOMPARE(listTree(m_in), QStringList{QStringLiteral("site.wpress")});
}

// The rows run the same archive with one and with eight threads and expect the same list, which
// checks that finished entries are reported in archive order. For the damaged archive the list
// stops at a.txt, the last entry before the one that fails, and no closing line follows.
void TestEvizad::listsEachPathDone_data()
{
    QTest::addColumn<QStringList>("arguments"); // {a}: the archive
    QTest::addColumn<bool>("fromPipe");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    // The last name holds a real line break in the archive. It is expected as a backslash and an
    // "n", so that one entry always takes one line.
    const QString all = QStringLiteral("package.json\nindex.php\nwp-config-sample.php\n"
                                       "wp-content/uploads/2024/05/photo.bin\nwp-content/plugins/forms/readme.txt\n"
                                       "wp-content/empty.txt\nwp-content/themes/two words/ünïcødé.css\n"
                                       "wp-content/new\\nline.txt\n");
    const QString extracted = QStringLiteral("Extracted backup in {dest}\n");
    for (const char *threads : {"1", "8"}) {
        const QStringList j{QStringLiteral("-j"), QLatin1String(threads)};
        QTest::addRow("extract, -j %s", threads)
            << QStringList{QStringLiteral("-v"), QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral("{a}")} + j
            << false << false << 0 << all + extracted;
        QTest::addRow("-t, -j %s", threads) << QStringList{QStringLiteral("-tv"), QStringLiteral("{a}")} + j << false
                                            << false << 0 << all + QStringLiteral("Backup is intact\n");
        // What comes after the entry that fails is never listed.
        QTest::addRow("failure, -j %s", threads)
            << QStringList{QStringLiteral("-v"), QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral("{a}")} + j
            << false << true << 1 << QStringLiteral("package.json\na.txt\n");
    }
    // The lone dash makes the program read the archive from standard input, where it cannot seek
    // back. The list must be the same as for a file.
    QTest::newRow("from a pipe") << QStringList{QStringLiteral("-v"), QStringLiteral("-d{dest}"), QStringLiteral("-")}
                                 << true << false << 0 << all + extracted;
    // The pattern keeps the five entries below wp-content and -x takes photo.bin away, which
    // leaves four. Since entries were left out, the closing line speaks of the selected entries
    // and does not call the whole backup intact.
    QTest::newRow("patterns and -x")
        << QStringList{QStringLiteral("-tv"), QStringLiteral("-x"), QStringLiteral("*.bin"), QStringLiteral("{a}"),
                       QStringLiteral("wp-content")}
        << false << false << 0
        << QStringLiteral("wp-content/plugins/forms/readme.txt\nwp-content/empty.txt\n"
                          "wp-content/themes/two words/ünïcødé.css\nwp-content/new\\nline.txt\n"
                          "The selected entries are intact\n");
    QTest::newRow("salvage")
        << QStringList{QStringLiteral("--salvage"), QStringLiteral("-tv"), QStringLiteral("{a}")} << false << false
        << 0 << all;
    // Given together, quiet wins over verbose, and the closing line goes as well.
    QTest::newRow("-q silences it") << QStringList{QStringLiteral("-qv"), QStringLiteral("-d{dest}"),
                                                   QStringLiteral("{a}")}
                                    << false << false << 0 << QString();
}

// -v, as tar -xv: each path on standard output once it is written or
// checked, escaped, in archive order whatever the thread count.
void TestEvizad::listsEachPathDone()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, fromPipe);
    QFETCH(bool, damaged);
    QFETCH(int, exitCode);
    QFETCH(QString, out);

    QList<TestEntry> entries = sampleEntries();
    entries.append({QStringLiteral("wp-content"), QStringLiteral("new\nline.txt"), QByteArray("x")});
    // The two cases use different archives: the damaged one holds a.txt, b.txt and c.txt, and the
    // other the sample entries with the line break name added.
    const QByteArray bytes = damaged ? damagedArchive(makeOptions(1)) : buildArchive(entries, makeOptions(1));
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, bytes));
    // The archive's placeholder is filled in here. The others are left to expand, which knows the
    // folders.
    arguments.replaceInStrings(QStringLiteral("{a}"), archive);
    const Outcome outcome = run(expand(arguments), fromPipe ? bytes : QByteArray());
    QCOMPARE(outcome.exitCode, exitCode);
    QString shown = QString::fromUtf8(outcome.out);
    // The salvage summary's own lines follow the list.
    if (arguments.contains(QStringLiteral("--salvage")))
        shown = shown.left(shown.indexOf(QLatin1String("Salvage: ")));
    QCOMPARE(shown, expand(out));
}

void TestEvizad::showsProgressOnlyOnTerminal_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<bool>("toStdout");
    QTest::newRow("progress") << false << false;
    // -q also drops the line that says it went well.
    QTest::newRow("quiet") << true << false;
    // The content goes to the terminal: no bar may be drawn into it.
    QTest::newRow("-p to the terminal") << false << true;
}

void TestEvizad::showsProgressOnlyOnTerminal()
{
    QFETCH(bool, quiet);
    QFETCH(bool, toStdout);
    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");
    // Narrow on purpose: a progress line made for the usual 80 columns would wrap here and fail
    // the check on its width.
    constexpr int Columns = 60;
    terminal.setColumns(Columns);

    QList<TestEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.append({QStringLiteral("files"), QStringLiteral("f%1.bin").arg(i), patternBytes(1000000, 50 + i)});
    // Few enough bytes for the terminal to hold until the run ends.
    const TestEntry small{QString(), QStringLiteral("small.txt"), patternBytes(3000, 49, true)};
    entries.append(small);
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries)));

    SessionProcess process;
    // The program's standard error is the terminal while standard output is still captured, so the
    // bar and the result line can be checked apart.
    process.setStandardErrorFile(QString::fromLocal8Bit(terminal.slavePath()));
    QStringList arguments{QStringLiteral("-d"), m_dest, archive};
    if (toStdout) {
        process.setStandardOutputFile(QString::fromLocal8Bit(terminal.slavePath()));
        // Prints one small entry chosen by name. Nothing reads the terminal while run waits for
        // the end, so a large entry could fill its buffer and block the program.
        arguments = QStringList{QStringLiteral("-p"), archive, small.name};
    }
    if (quiet)
        arguments.prepend(QStringLiteral("-q"));
    const Outcome outcome = run(arguments, QByteArray(), &process);
    QCOMPARE(outcome.exitCode, 0);
    // Standard output stays clean for whoever reads it.
    QCOMPARE(QString::fromUtf8(outcome.out),
             quiet || toStdout ? QString() : QStringLiteral("Extracted backup in %1\n").arg(m_dest));

    // Read after the program has ended; what it drew is waiting in the terminal until then.
    QByteArray screen = terminal.drain(500);
    if (toStdout) {
        // The screen must hold exactly the bytes of the file. Any part of a progress line, even an
        // erase sequence, would make them differ.
        QVERIFY2(screen == small.content, screen.left(200).constData());
        return;
    }
    if (quiet) {
        QCOMPARE(screen, QByteArray());
        return;
    }
    QVERIFY2(screen.contains('%'), screen.constData());
    // Each redraw starts with a carriage return and stays on one line. A line break would leave
    // old states of the bar standing above it.
    QVERIFY2(!screen.contains('\n'), screen.constData());
    // The line is wiped at the end, so the shell prompt starts clean.
    QVERIFY2(screen.endsWith("\r\033[K"), screen.constData());
    // Every redraw fits the terminal, so none wraps onto a second line.
    const QList<QByteArray> draws = QByteArray(screen).replace("\033[K", "").split('\r');
    for (const QByteArray &draw : draws)
        QVERIFY2(QString::fromUtf8(draw).size() < Columns, draw.constData());
}

// Lists what must remain on the screen after the run, in order. The bar is not part of it, as it
// has to be gone by then.
void TestEvizad::linesGoAboveTheBar_data()
{
    QTest::addColumn<QStringList>("arguments"); // {a}: the archive
    QTest::addColumn<QStringList>("lines");
    QStringList all{QStringLiteral("package.json")};
    for (int i = 0; i < 8; ++i)
        all << QStringLiteral("files/f%1.bin").arg(i);
    QTest::newRow("-v") << QStringList{QStringLiteral("-v"), QStringLiteral("-d"), QStringLiteral("{dest}"),
                                       QStringLiteral("{a}")}
                        << all + QStringList{QStringLiteral("Extracted backup in {dest}")};
    // The working folder is empty, so each of the eight files is reported as missing and the total
    // says 8. The settings entry is not counted as a difference.
    QTest::newRow("--compare") << QStringList{QStringLiteral("--compare"), QStringLiteral("{work}"), QStringLiteral("{a}")}
                               << QStringList{QStringLiteral("missing files/f0.bin"), QStringLiteral("missing files/f1.bin"),
                                              QStringLiteral("missing files/f2.bin"), QStringLiteral("missing files/f3.bin"),
                                              QStringLiteral("missing files/f4.bin"), QStringLiteral("missing files/f5.bin"),
                                              QStringLiteral("missing files/f6.bin"), QStringLiteral("missing files/f7.bin"),
                                              QStringLiteral("evizad: 8 differences between the backup and {work}")};
}

// Standard output on the same terminal as the bar: each line is whole, the
// bar wiped before it and drawn again after it.
void TestEvizad::linesGoAboveTheBar()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");
    terminal.setColumns(100);
    QList<TestEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.append({QStringLiteral("files"), QStringLiteral("f%1.bin").arg(i), patternBytes(1000000, 70 + i)});
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(entries)));

    SessionProcess process;
    process.setStandardOutputFile(QString::fromLocal8Bit(terminal.slavePath()));
    process.setStandardErrorFile(QString::fromLocal8Bit(terminal.slavePath()));
    arguments.replaceInStrings(QStringLiteral("{a}"), archive);
    // Four threads are used so that lines and redraws come while several entries are in progress,
    // when they could most easily get mixed.
    const Outcome outcome = run(expand(arguments) << QStringLiteral("-j") << QStringLiteral("4"), QByteArray(), &process);
    // The two rows end differently: extraction returns 0, while a comparison that found
    // differences returns 1.
    QVERIFY(outcome.exitCode == 0 || outcome.exitCode == 1);
    QByteArray screen = terminal.drain(500);
    // What stays on the screen: after the last carriage return of each line.
    QStringList shown;
    // Splits what was drawn into screen lines and keeps what a viewer would still see. A piece
    // such as "42%\rpackage.json\r" first loses its final carriage return, which the terminal adds
    // before a line break, and then everything up to the last one left, so "package.json" remains.
    for (QByteArray line : screen.replace("\033[K", "").split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        shown << QString::fromUtf8(line.mid(line.lastIndexOf('\r') + 1));
    }
    // After the last line break nothing may be left, which means the bar was wiped before the
    // program ended.
    QCOMPARE(shown.takeLast(), QString());
    QCOMPARE(shown, expand(lines));
}

void TestEvizad::progressTellsOfStall_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("kept"); // what the line says while the stream is kept
    // The dash makes the program read a stream. With the settings at its end, the program cannot
    // know how the entries are stored until everything has come, so it has to keep them.
    QTest::newRow("settings come last") << QStringList{QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral("-")}
                                        << QStringLiteral("kept on disk until its settings come");
    QTest::newRow("salvage") << QStringList{QStringLiteral("--salvage"), QStringLiteral("-t"), QStringLiteral("-")}
                             << QStringLiteral("kept on disk for --salvage");
}

// A download that stops: the line keeps counting what came while the
// stream is kept on disk, its rate falls, and it says the input stalled.
void TestEvizad::progressTellsOfStall()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, kept);
    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");
    terminal.setColumns(100);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer);
    for (int i = 0; i < 4; ++i)
        QVERIFY(writer.addFile(QStringLiteral("up"), QStringLiteral("f%1.bin").arg(i), patternBytes(300000, 60 + i)));
    // Written after the files and not before them, which is what makes the first row's stream
    // arrive without known settings.
    QVERIFY(writer.addMetadata());
    QVERIFY(writer.addEndMarker());

    SessionProcess process;
    process.setStandardErrorFile(QString::fromLocal8Bit(terminal.slavePath()));
    process.setProgram(m_program);
    process.setArguments(expand(arguments));
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());
    // Divided by 1024 this is 488.28, shown as "488.3 KiB" and looked for in the progress line
    // below. Change one and the other has to follow. The four files alone hold 1200000 bytes, so
    // the settings are still to come at this point.
    const int firstPart = 500000;
    process.write(bytes.left(firstPart));
    // write only queues the data. Without this loop the pause could begin before the program has
    // been given its first part.
    while (process.bytesToWrite() > 0)
        QVERIFY(process.waitForBytesWritten());
    // Long enough for the rate to fall and the stall to be said.
    QByteArray screen;
    QElapsedTimer waited;
    waited.start();
    // The pause must be longer than the three seconds that the pattern for the stall asks for at
    // least. The terminal is read all the while, so the program is not held up by a full buffer.
    while (waited.elapsed() < 4500)
        screen += terminal.drain(200);
    process.write(bytes.mid(firstPart));
    // Closing the channel tells the program that the stream has ended. Without it, the program
    // would wait for more and the test would run into its time limit.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    screen += terminal.drain(300);

    const QList<QByteArray> draws = screen.replace("\033[K", "").split('\r');
    bool sawKept = false;
    bool sawStall = false;
    for (const QByteArray &draw : draws) {
        const QString line = QString::fromUtf8(draw);
        // Amount and reason have to stand in the same state of the line. Found in two different
        // states, they would not show that the count goes on while the stream is being kept.
        sawKept = sawKept || (line.contains(QLatin1String("488.3 KiB read")) && line.contains(kept));
        // Any stall from 3 to 9 seconds is accepted, because the exact moment of a redraw within
        // the pause is not fixed.
        sawStall = sawStall || line.contains(QRegularExpression(QStringLiteral("stalled [3-9] s")));
    }
    QVERIFY2(sawKept, screen.constData());
    QVERIFY2(sawStall, screen.constData());
}

QString TestEvizad::bigArchive()
{
    if (!m_bigArchive.isEmpty())
        return m_bigArchive;
    // About 160 MB stored plain: long enough to extract that a signal sent
    // once the destination appears lands before the end.
    const QString path = m_shared.filePath(QStringLiteral("big.wpress"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // One block of 4 MiB is reused for all 40 files, which gives 160 MiB or 167772160 bytes of
    // content while just one block is held in memory.
    const QByteArray block = patternBytes(4 * 1024 * 1024, 77);
    WpressWriter writer(&file);
    bool ok = writer.addMetadata();
    // The loop stops at the first write that fails, for instance on a full disk, and the end
    // marker is then left out too.
    for (int i = 0; ok && i < 40; ++i)
        ok = writer.addFile(QStringLiteral("wp-content/uploads"), QStringLiteral("part%1.bin").arg(i), block);
    ok = ok && writer.addEndMarker();
    file.close();
    // Only a complete archive is remembered. After a failure the path stays empty, the caller's
    // check fails, and the next row tries again from the start.
    if (ok)
        m_bigArchive = path;
    return m_bigArchive;
}

void TestEvizad::interruptRemovesDestination_data()
{
    // Fills the columns signalNumber and exitCode that the test fetches.
    addTerminalSignalRows();
}

// Starts a long extraction, waits until the destination shows up and sends the signal then. The
// program has to catch it, remove what it had written, say so and return the row's exit code. A
// single thread keeps the run long enough for the signal to arrive in time.
void TestEvizad::interruptRemovesDestination()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    const QString archive = bigArchive();
    QVERIFY(!archive.isEmpty());

    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("1"), QStringLiteral("-d"),
                          m_dest, archive});
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());
    process.closeWriteChannel();

    bool finishedFirst = false;
    // The wait of one millisecond paces the loop and at the same time notices a program that ended
    // before making its destination. Without that second part, an early failure would leave the
    // test looping for ever.
    while (!QFileInfo::exists(m_dest)) {
        if (process.waitForFinished(1)) {
            finishedFirst = true;
            break;
        }
    }
    // A program that has already ended gets no signal; the checks below then show its own message
    // and exit code.
    if (!finishedFirst)
        signalRun(process, signalNumber);
    QVERIFY(process.waitForFinished(120000));
    // On a very fast machine the extraction can be done before the signal takes effect. That says
    // nothing about the clean-up, so the row is skipped and the finished destination is removed.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) {
        QDir(m_dest).removeRecursively();
        QSKIP("the extraction finished before the signal arrived");
    }

    // A signal left to its default action would kill the process and count as a crash here. A
    // normal exit shows that the program handled it and ended by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QStringLiteral("evizad: Interrupted; removed %1\n").arg(m_dest));
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QString());
    QVERIFY(!QFileInfo::exists(m_dest));
    // Goes further than the line above: nothing else may remain in the working folder either, such
    // as a temporary file beside the destination.
    QCOMPARE(listTree(m_work), QStringList());
}

// Creates a core application without any GUI, so the tests need no display while QProcess still
// has the application object it expects.
QTEST_GUILESS_MAIN(TestEvizad)
#include "tst_evizad.moc"
