// evizad as a hostile or unlucky user meets it: names that try to take over
// the terminal, empty and oversized passwords, a file-size limit, dropped
// sessions and repeated signals, output that cannot be written, paths the
// toolkit would take for its own, and the listing's patterns.

#include "clitestutil.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace clitest;

namespace {

// This text and FailedText hold no line break, because a second line with the entry and the cause
// follows them. The tests add the newline themselves, while WriteErrorText below carries its own
// and is compared as the whole of standard error.
const QString CheckFailedText = QStringLiteral(
    "evizad: The backup file check failed. The file may be corrupted or the password may be incorrect.");
const QString FailedText = QStringLiteral(
    "evizad: The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
const QString CorruptedText =
    QStringLiteral("evizad: The backup file is corrupted. It is missing the end of the file.");
const QString WriteErrorText = QStringLiteral("evizad: write error: No space left on device\n");

// The first line a plain listing is expected to print: the size of the metadata, a tab and its
// name. The size is computed from the metadata of default options, so it fits archives written
// with such options and would be off for others.
QByteArray metadataLine()
{
    return QByteArray::number(metadataJson({}).size()) + "\tpackage.json\n";
}

// Compression 1 is zlib here and 2 is bzip2, as the rows below name them. With compression on, a
// wrong key also shows when the data is decompressed; tests that must do without that second check
// set compression back to 0.
WriterOptions encryptedOptions(const QString &password = QStringLiteral("correct horse"))
{
    WriterOptions options;
    options.encrypted = true;
    options.compression = 1;
    options.password = password;
    return options;
}

// Other tests lean on these values: index.php has to stay first, since an error message is
// expected to name it, and its 5000 bytes appear as a size in an expected listing. The second
// entry lies in a nested folder, so that folders have to be created as well.
QList<TestEntry> smallEntries()
{
    return {{QString(), QStringLiteral("index.php"), patternBytes(5000, 1, true)},
            {QStringLiteral("wp-content/uploads"), QStringLiteral("a.bin"), patternBytes(70000, 2)}};
}

// Names that would act on a terminal if printed as they are.
QList<RawEntry> hostileEntries()
{
    // The order and the content lengths are matched by position in listingEscapesNames_data(), so
    // a change here needs one there. The last name is written as two literals because a hex escape
    // takes every hex digit that follows: in one literal, the 2 after \x9b would become part of
    // the escape.
    return {
        {QByteArray(), QByteArray("a.txt\n123\tfake.php"), QByteArray("aaa")},
        {QByteArray(), QByteArray("\x1b[1A\x1b[2Kok.txt"), QByteArray("b")},
        {QByteArray(), QByteArray("x\rExtracted backup in /srv/site"), QByteArray("cc")},
        {QByteArray("wp\x1b[2J"), QByteArray("a.txt"), QByteArray("dddd")},
        {QByteArray("."), QByteArray("caf\xe9.txt"), QByteArray("e")},
        {QByteArray("back\\slash"), QByteArray("\xc2\x9b" "2J.txt"), QByteArray("f")},
    };
}

// The files and folders directly in a folder, from listTree().
QStringList topLevel(const QStringList &tree)
{
    // Folders end with a slash in the tree. "out/" has its first slash at index 3, which is its
    // last character, and is kept; "out/index.php" also has it at 3 but goes on after it, and is
    // dropped.
    QStringList out;
    for (const QString &path : tree) {
        const int slash = path.indexOf(QLatin1Char('/'));
        if (slash < 0 || slash == path.size() - 1)
            out.append(path);
    }
    return out;
}

// Shows that no byte a terminal acts on got through.
bool terminalSafe(const QByteArray &text)
{
    // The cast matters where char is signed: byte 0xe9 would be negative there and count as below
    // 0x20. Newline and tab pass because the listing itself uses them between lines and columns,
    // so a raw one out of a name has to be caught by comparing the text.
    for (const char c : text) {
        if ((uchar(c) < 0x20 && c != '\n' && c != '\t') || uchar(c) == 0x7f)
            return false;
    }
    // These two bytes are U+009B in UTF-8, the single-character form of ESC [. Both are above
    // 0x7f, so the loop lets them through and they need a search of their own.
    return !text.contains("\xc2\x9b");
}

} // namespace

// Runs the evizad binary as a separate process and judges it from outside: exit code, both output
// streams and what is left on disk. Qt Test calls init() before each data row, so a row starts
// with its own folders: m_in for archives and password files, m_work as the usual working
// directory, and m_dest inside it. Data functions run before those folders are made, so their rows
// hold placeholders such as {in} and {dest}, which the test fills in with expand(). Many tests end
// by listing m_work to show that nothing stayed behind.
class TestCliFaults : public QObject, private CliFolders
{
    Q_OBJECT

public:
    // EVIZAD_BINARY must expand to a string literal, since QStringLiteral accepts nothing else.
    TestCliFaults() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    // Qt Test runs private slots without arguments as tests, apart from special names such as
    // init() and those ending in _data. A helper therefore belongs in the plain private section
    // below, or it would be run as a test.
    void init();

    void listingEscapesNames_data();
    void listingEscapesNames();
    void messagesEscapeNamesAndPaths_data();
    void messagesEscapeNamesAndPaths();
    void failuresNameEntryAndCause_data();
    void failuresNameEntryAndCause();

    void refusesEmptyPassword_data();
    void refusesEmptyPassword();
    void takesPasswordBytes_data();
    void takesPasswordBytes();
    void takesNonUtf8Password_data();
    void takesNonUtf8Password();
    void wrongPasswordWithGoodPadding_data();
    void wrongPasswordWithGoodPadding();
    void refusesOverlongPassword_data();
    void refusesOverlongPassword();

    void fileSizeLimitFailsCleanly_data();
    void fileSizeLimitFailsCleanly();
    void smallAddressSpace_data();
    void smallAddressSpace();
    void signalWhileOpeningFifo_data();
    void signalWhileOpeningFifo();
    void closedStandardDescriptors_data();
    void closedStandardDescriptors();
    void repeatedSignalsLetCleanupFinish_data();
    void repeatedSignalsLetCleanupFinish();
    void terminalSignalsRemoveDestination_data();
    void terminalSignalsRemoveDestination();
    void hangUpIgnoredUnderNohup();
    void listingStopsOnSignal_data();
    void listingStopsOnSignal();

    void stdoutWriteErrors_data();
    void stdoutWriteErrors();
    void listingOfDamagedArchive_data();
    void listingOfDamagedArchive();
    void pathsStartingWithColon_data();
    void pathsStartingWithColon();
    void listingSelects_data();
    void listingSelects();

private:
    // Gives the path of an archive built on first use and shared by the later rows, or an empty
    // string when it could not be written. Callers check for that before they start a process.
    QString manyFilesArchive();
    QString longListingArchive();
    // Starts evizad extracting manyFilesArchive() into m_dest and returns
    // once the destination exists; false when the run ended first.
    bool startExtraction(SessionProcess &process);
    // The password option giving `source` on standard input (then `input`
    // holds it) or in a file in m_in; false when the file was not written.
    bool passwordFrom(bool fromStdin, const QByteArray &source, QStringList &arguments, QByteArray &input);

    // Lives as long as the test object, unlike the folders made for a row, so the two large
    // archives are written once. The paths below stay empty until their archive is complete.
    QTemporaryDir m_shared;
    QString m_manyFiles;
    QString m_longListing;
};

void TestCliFaults::init()
{
    // A failure here makes Qt Test leave out the test body for this row, so the tests can take the
    // folders as given.
    QVERIFY(makeFolders());
}

// The option is appended to `arguments`, so callers add the archive path after this call. In the
// file case `input` is left as it was, which is empty for the callers here, and the program finds
// nothing on standard input.
bool TestCliFaults::passwordFrom(bool fromStdin, const QByteArray &source, QStringList &arguments,
                                 QByteArray &input)
{
    if (fromStdin) {
        arguments << QStringLiteral("--password-stdin");
        input = source;
        return true;
    }
    const QString file = m_in + QStringLiteral("/password");
    arguments << QStringLiteral("--password-file") << file;
    return writeFile(file, source);
}

void TestCliFaults::listingEscapesNames_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("listing");

    // Expected forms of hostileEntries(), in the same order. Newline, tab and carriage return get
    // their letter, a backslash is doubled, and other bytes become three octal digits: 0xe9 is
    // 3*64 + 5*8 + 1, so \351. The fixed width keeps the 2 that follows \233 apart from the
    // escape, and the doubling keeps a real backslash apart from an escape. The folder "." does
    // not show in the path.
    const QByteArray names[] = {
        "a.txt\\n123\\tfake.php",
        "\\033[1A\\033[2Kok.txt",
        "x\\rExtracted backup in /srv/site",
        "wp\\033[2J/a.txt",
        "caf\\351.txt",
        "back\\\\slash/\\302\\2332J.txt",
    };
    // Lengths of the contents "aaa", "b", "cc", "dddd", "e" and "f", position by position.
    const int sizes[] = {3, 1, 2, 4, 1, 1};
    QByteArray plain = metadataLine();
    // With -v a time column stands between size and name. These entries are given no time of their
    // own, and the epoch is what the listing is expected to show for them.
    QByteArray verbose = QByteArray::number(metadataJson({}).size()) + "\t1970-01-01T00:00:00Z\tpackage.json\n";
    for (int i = 0; i < 6; ++i) {
        plain += QByteArray::number(sizes[i]) + '\t' + names[i] + '\n';
        verbose += QByteArray::number(sizes[i]) + "\t1970-01-01T00:00:00Z\t" + names[i] + '\n';
    }
    QTest::newRow("-l") << QStringList{QStringLiteral("-l")} << plain;
    QTest::newRow("-l -v") << QStringList{QStringLiteral("-l"), QStringLiteral("-v")} << verbose;
}

void TestCliFaults::listingEscapesNames()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, listing);
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), rawArchive(hostileEntries())));

    const Outcome outcome = run(options << m_in + QStringLiteral("/site.wpress"));
    // Standard error is compared first because QCOMPARE leaves the test at the first mismatch: a
    // run that failed then reports its message and not just a different exit code.
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(outcome.out, listing);
    QVERIFY(terminalSafe(outcome.out));
    // One line per entry, whatever the names hold.
    QCOMPARE(outcome.out.count('\n'), 7);
    QCOMPARE(listTree(m_work), QStringList());
}

// Each row puts control characters into another place a message can quote: an entry name, the
// archive path, the destination and the password file. The errPrefix column holds only the start
// of standard error, since the text after "Error processing file" is detail that the rows leave
// open.
void TestCliFaults::messagesEscapeNamesAndPaths_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("destinationExists"); // {work}/ex\nists
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("errPrefix");
    QTest::addColumn<QStringList>("workAfter");

    WriterOptions zlib;
    zlib.compression = 1;
    // The chunk's frame is well formed and only its payload is no zlib stream. The run therefore
    // gets as far as decoding the entry and has to name it in the failure.
    const QByteArray undecodable = rawArchive(
        {{QByteArray(), QByteArray("b\x1b[2J\rExtracted backup in site.txt"),
          frameChunk(QByteArray("this is no compressed stream"))}},
        zlib);
    const QString archive = QStringLiteral("{in}/site.wpress");

    QTest::newRow("entry that does not decode")
        << undecodable << QStringList{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{dest}"), archive}
        << false << 1 << QString()
        << FailedText + QStringLiteral("\nevizad: Error processing file 'b\\033[2J\\rExtracted backup in site.txt': ")
        << QStringList();
    QTest::newRow("entry that does not decode, -t")
        << undecodable << QStringList{QStringLiteral("-t"), archive} << false << 1 << QString()
        << CheckFailedText
               + QStringLiteral("\nevizad: Error processing file 'b\\033[2J\\rExtracted backup in site.txt': ")
        << QStringList();
    // The null array means that no archive is written. The file is missing, and the message has to
    // quote a path that holds a newline and an escape sequence.
    QTest::newRow("archive path")
        << QByteArray() << QStringList{QStringLiteral("-l"), QStringLiteral("{in}/no\nsuch\x1b[2J.wpress")} << false
        << 2 << QString()
        << QStringLiteral("evizad: Unable to open file {in}/no\\nsuch\\033[2J.wpress for reading: No such file or "
                          "directory\n")
        << QStringList();
    // Only the message is escaped. The folder on disk keeps the exact bytes that were asked for,
    // as the last column shows.
    QTest::newRow("destination")
        << buildArchive(smallEntries())
        << QStringList{QStringLiteral("-d"), QStringLiteral("{work}/out\x1b[2J\rfake"), archive}
        << false << 0 << QStringLiteral("Extracted backup in {work}/out\\033[2J\\rfake\n") << QString()
        << QStringList{QStringLiteral("out\x1b[2J\rfake/")};
    QTest::newRow("destination exists")
        << buildArchive(smallEntries())
        << QStringList{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{work}/ex\nists"), archive} << true
        << 2 << QString()
        << QStringLiteral("evizad: Unable to create directory {work}/ex\\nists: File exists\n")
        << QStringList{QStringLiteral("ex\nists/")};
    QTest::newRow("password file")
        << buildArchive(smallEntries(), encryptedOptions())
        << QStringList{QStringLiteral("-q"), QStringLiteral("--password-file"), QStringLiteral("{in}/pass\tword"),
                       archive}
        << false << 2 << QString()
        << QStringLiteral("evizad: Unable to open file {in}/pass\\tword for reading: No such file or directory\n")
        << QStringList();
}

void TestCliFaults::messagesEscapeNamesAndPaths()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, arguments);
    QFETCH(bool, destinationExists);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, errPrefix);
    QFETCH(QStringList, workAfter);

    // isNull() and not isEmpty(): a null array stands for "write no file", while an empty one
    // would still be written.
    if (!archive.isNull())
        QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), archive));
    if (destinationExists)
        QVERIFY(QDir().mkdir(m_work + QStringLiteral("/ex\nists")));
    // Taken before the run and compared at the end, so that a file created beside the inputs or
    // one removed from there makes the test fail.
    const QStringList inputs = listTree(m_in);

    const Outcome outcome = run(expand(arguments));
    QVERIFY(outcome.normalExit);
    const QString err = QString::fromUtf8(outcome.err);
    // The folder paths are known only now. The placeholders in the arguments and in the expected
    // texts are filled in from the same folders, so the two agree.
    errPrefix = expand(errPrefix);
    QVERIFY2(err.startsWith(errPrefix) && (errPrefix.isEmpty() || err.endsWith(QLatin1Char('\n'))), qPrintable(err));
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(QString::fromUtf8(outcome.out), expand(out));
    QVERIFY(terminalSafe(outcome.out));
    QVERIFY(terminalSafe(outcome.err));

    const QStringList work = topLevel(listTree(m_work));
    QCOMPARE(work, workAfter);
    QCOMPARE(listTree(m_in), inputs);
}

void TestCliFaults::failuresNameEntryAndCause_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("check"); // -t instead of an extraction
    QTest::addColumn<QString>("cause");
    // Only where the backup may be to blame does the window's line lead.
    QTest::addColumn<bool>("lead");

    const QByteArray a("aaa");
    // Offset of the first header after the metadata entry, which takes up one header and its JSON
    // content. The offsets in the expected messages build on it.
    const qint64 afterMetadata = WriterHeaderSize + metadataJson({}).size();
    const QString hostile = QStringLiteral(
        "Refused file '%1': it would be written outside the destination. The backup is hostile.");
    const QString conflict = QStringLiteral("File '%1' conflicts with an existing file or folder: %2.");

    // The valid a.txt comes first on purpose: an extraction has written it by the time the second
    // entry is refused, and the test then shows that it is taken away again.
    const QByteArray refused = rawArchive({{QByteArray(), QByteArray("a.txt"), a},
                                           {QByteArray("../.."), QByteArray("x"), a}});
    QTest::newRow("refused ../../x") << refused << false << hostile.arg(QStringLiteral("../../x")) << true;
    QTest::newRow("refused ../../x, -t") << refused << true << hostile.arg(QStringLiteral("../../x")) << true;
    QTest::newRow("refused absolute, escaped")
        << rawArchive({{QByteArray("/etc\x1b[2J"), QByteArray("cron"), a}}) << false
        << hostile.arg(QStringLiteral("/etc\\033[2J/cron")) << true;

    // The same two paths in both orders. Here wp is already a file when wp/b.txt needs it as a
    // folder; in folderThenFile the folder is there first and the file collides with it. The cause
    // differs, and -t has to report the same one although it writes no files.
    const QByteArray fileThenFolder = rawArchive({{QByteArray(), QByteArray("wp"), a},
                                                  {QByteArray("wp"), QByteArray("b.txt"), a}});
    const QString fileInTheWay =
        conflict.arg(QStringLiteral("wp/b.txt"), QStringLiteral("a folder of its path is a file of an earlier entry"));
    QTest::newRow("folder over a file") << fileThenFolder << false << fileInTheWay << true;
    QTest::newRow("folder over a file, -t") << fileThenFolder << true << fileInTheWay << true;
    const QByteArray folderThenFile = rawArchive({{QByteArray("wp"), QByteArray("b.txt"), a},
                                                  {QByteArray(), QByteArray("wp"), a}});
    const QString folderInTheWay =
        conflict.arg(QStringLiteral("wp"), QStringLiteral("its path is a folder of an earlier entry"));
    QTest::newRow("file over a folder") << folderThenFile << false << folderInTheWay << true;
    QTest::newRow("file over a folder, -t") << folderThenFile << true << folderInTheWay << true;

    // Joined to the destination, "." is the folder itself, so no file can be created there. The
    // empty name below ends up as the path "wp/", with the same result. Both carry the system's
    // reason and no leading line that blames the backup.
    QTest::newRow("name .") << rawArchive({{QByteArray(), QByteArray("."), a}}) << false
                            << QStringLiteral("Unable to create file '.': Is a directory") << false;
    QTest::newRow("empty name, -t") << rawArchive({{QByteArray("wp"), QByteArray(), a}}) << true
                                    << QStringLiteral("Unable to create file 'wp/': Is a directory") << false;
    // Longer than the 255 bytes that common Linux file systems allow for one name, so creating the
    // folder fails before the file is tried.
    const QByteArray longPart(300, 'p');
    QTest::newRow("folder name too long")
        << rawArchive({{longPart, QByteArray("x.php"), a}}) << false
        << QStringLiteral("Unable to create the folder of file '%1/x.php': File name too long")
               .arg(QString::fromLatin1(longPart))
        << false;

    // The last argument leaves off the end marker, so that the blocks appended here follow
    // directly after the content of a.txt. In this case they are a block of zeros, a further entry
    // and a proper end.
    QByteArray damagedEnd = rawArchive({{QByteArray(), QByteArray("a.txt"), a}}, {}, false);
    damagedEnd += QByteArray(WriterHeaderSize, '\0') + makeHeaderBlock("b.txt", "1", QByteArray()) + "b"
                  + QByteArray(WriterHeaderSize, '\0');
    // The offset expected is that of the zero block: past the metadata entry, then one header and
    // the three bytes "aaa" of a.txt. The broken header in the next row stands at the same place.
    QTest::newRow("zeros, then more data")
        << damagedEnd << false
        << QStringLiteral("Damaged entry header at offset %1: a block of zeros is followed by more data.")
               .arg(afterMetadata + WriterHeaderSize + 3)
        << true;
    QByteArray invalid = rawArchive({{QByteArray(), QByteArray("a.txt"), a}}, {}, false);
    invalid += makeHeaderBlock("b.txt", "12x", QByteArray()) + QByteArray(WriterHeaderSize, '\0');
    QTest::newRow("size that does not read, -t")
        << invalid << true
        << QStringLiteral("Invalid entry header at offset %1.").arg(afterMetadata + WriterHeaderSize + 3) << true;
}

// Each failure: the window's line where the backup may be to blame, then
// one naming the entry and the cause.
void TestCliFaults::failuresNameEntryAndCause()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, check);
    QFETCH(QString, cause);
    QFETCH(bool, lead);

    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), archive));
    // One thread and two must give the same text and leave the same state. Both passes use the
    // same m_dest, so the second one also depends on the first having removed it.
    for (const QString &threads : {QStringLiteral("1"), QStringLiteral("2")}) {
        QStringList arguments{QStringLiteral("-q"), QStringLiteral("-j"), threads};
        arguments << (check ? QStringList{QStringLiteral("-t")} : QStringList{QStringLiteral("-d"), m_dest});
        const Outcome outcome = run(arguments << m_in + QStringLiteral("/site.wpress"));
        QVERIFY(outcome.normalExit);
        QCOMPARE(QString::fromUtf8(outcome.err),
                 (lead ? (check ? CheckFailedText : FailedText) + QLatin1Char('\n') : QString())
                     + said(cause + QLatin1Char('\n')));
        QCOMPARE(outcome.exitCode, 1);
        QCOMPARE(QString::fromUtf8(outcome.out), QString());
        // Nothing stays, inside the destination or beside it.
        QCOMPARE(listTree(m_work), QStringList());
        QCOMPARE(listTree(m_in), QStringList{QStringLiteral("site.wpress")});
        QVERIFY(!QFileInfo::exists(m_tmp->filePath(QStringLiteral("x")))); // where ../../x points
    }
}

// Covers the ways a password can turn out empty: nothing at all, an empty first line, or a line
// end alone. In the "\nsecret\n" rows the first line still decides; the program must not go on to
// the next line in search of a password.
void TestCliFaults::refusesEmptyPassword_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("passwordFile"); // null: none written
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("inputFromNull");
    QTest::addColumn<QString>("message");

    const QStringList toDest{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("{dest}")};
    const QStringList fromFile{QStringLiteral("--password-file"), QStringLiteral("{in}/password")};
    const QStringList fromStdin{QStringLiteral("--password-stdin")};
    const QString inFile =
        QStringLiteral("evizad: The password in {in}/password is empty: its first line holds nothing.\n");
    const QString onStdin =
        QStringLiteral("evizad: The password on standard input is empty: its first line holds nothing.\n");

    // QByteArray("") is empty but not null, so the file is written with no content. The rows with
    // QByteArray() write no file at all.
    QTest::newRow("empty file") << toDest + fromFile << QByteArray("") << QByteArray() << false << inFile;
    QTest::newRow("file, empty first line") << toDest + fromFile << QByteArray("\nsecret\n") << QByteArray() << false
                                            << inFile;
    QTest::newRow("file, CR LF only") << toDest + fromFile << QByteArray("\r\n") << QByteArray() << false << inFile;
    QTest::newRow("file is /dev/null")
        << toDest + QStringList{QStringLiteral("--password-file"), QStringLiteral("/dev/null")} << QByteArray()
        << QByteArray() << false
        << QStringLiteral("evizad: The password in /dev/null is empty: its first line holds nothing.\n");
    QTest::newRow("check, empty file") << QStringList{QStringLiteral("-t")} + fromFile << QByteArray("")
                                       << QByteArray() << false << inFile;
    QTest::newRow("stdin closed at once") << toDest + fromStdin << QByteArray() << QByteArray() << false << onStdin;
    QTest::newRow("stdin, empty line") << toDest + fromStdin << QByteArray() << QByteArray("\nsecret\n") << false
                                       << onStdin;
    QTest::newRow("stdin, CR LF") << toDest + fromStdin << QByteArray() << QByteArray("\r\n") << false << onStdin;
    QTest::newRow("stdin is /dev/null") << toDest + fromStdin << QByteArray() << QByteArray() << true << onStdin;
    QTest::newRow("check, stdin empty line")
        << QStringList{QStringLiteral("-t")} + fromStdin << QByteArray() << QByteArray("\n") << false << onStdin;
}

void TestCliFaults::refusesEmptyPassword()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, passwordFile);
    QFETCH(QByteArray, input);
    QFETCH(bool, inputFromNull);
    QFETCH(QString, message);

    // Encrypted and not compressed: an empty key would "decrypt" it into
    // files of noise without a single failed check.
    WriterOptions options = encryptedOptions();
    options.compression = 0;
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(smallEntries(), options)));
    if (!passwordFile.isNull())
        QVERIFY(writeFile(m_in + QStringLiteral("/password"), passwordFile));
    const QStringList inputs = listTree(m_in);

    SessionProcess process;
    // Standard input is then the null device itself and not a pipe that ends at once, as it is for
    // the row "stdin closed at once". Both must lead to the same message.
    if (inputFromNull)
        process.setStandardInputFile(QProcess::nullDevice());
    const Outcome outcome = run(expand(arguments) << m_in + QStringLiteral("/site.wpress"), input, &process);
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), expand(message));
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(QString::fromUtf8(outcome.out), QString());
    QCOMPARE(listTree(m_work), QStringList());
    QCOMPARE(listTree(m_in), inputs);
}

void TestCliFaults::takesPasswordBytes_data()
{
    QTest::addColumn<QString>("password"); // the archive's
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("source");

    // The length is passed because the text begins with a NUL byte; without it the string would
    // end before its first character. The rows show that such a password is neither taken for
    // empty nor cut short.
    const QString nulFirst = QString::fromUtf8("\0pw", 3);
    // The longest password accepted; refusesOverlongPassword_data() starts one byte above it. The
    // CR LF row shows that the line end does not count towards the 4096 and that the text after it
    // is ignored.
    const QString longest(4096, QLatin1Char('k'));
    QTest::newRow("file, first byte NUL") << nulFirst << false << QByteArray("\0pw\n", 4);
    QTest::newRow("stdin, first byte NUL") << nulFirst << true << QByteArray("\0pw\n", 4);
    QTest::newRow("file, 4096 bytes") << longest << false << longest.toUtf8() + '\n';
    QTest::newRow("stdin, 4096 bytes and CR LF") << longest << true << longest.toUtf8() + "\r\nnext\n";
    QTest::newRow("stdin, 4096 bytes, no line break") << longest << true << longest.toUtf8();
}

// A tree equal to the expected one proves that the key was right: it was derived from the password
// given to the writer, and the program had only the bytes of `source` to go by.
void TestCliFaults::takesPasswordBytes()
{
    QFETCH(QString, password);
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, source);

    const WriterOptions options = encryptedOptions(password);
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(smallEntries(), options)));
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-d"), m_dest};
    QByteArray input;
    QVERIFY(passwordFrom(fromStdin, source, arguments, input));
    const Outcome outcome = run(arguments << m_in + QStringLiteral("/site.wpress"), input);
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(readTree(m_dest), expectedTree(smallEntries(), options));
}

void TestCliFaults::takesNonUtf8Password_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("exitCode");

    // The archive's key comes from these bytes, which are not UTF-8.
    const QByteArray latin1("caf\xe9\n");
    // The accepted rows cover compression on and off. The UTF-8 row uses zlib, so that a wrong key
    // is noticed by the decompressor as well and not by the padding alone.
    QTest::newRow("zlib, file") << 1 << false << latin1 << 0;
    QTest::newRow("zlib, stdin") << 1 << true << latin1 << 0;
    QTest::newRow("not compressed, file") << 0 << false << latin1 << 0;
    // The same word in UTF-8 is another password.
    QTest::newRow("zlib, UTF-8 instead") << 1 << true << QByteArray("caf\xc3\xa9\n") << 1;
}

void TestCliFaults::takesNonUtf8Password()
{
    QFETCH(int, compression);
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, given);
    QFETCH(int, exitCode);

    // Kept as bytes because WriterOptions takes its password as a QString, from which this lone
    // 0xe9 would not come back in UTF-8. The entries are therefore encrypted one by one below, and
    // options.password stays unset.
    const QByteArray password("caf\xe9");
    WriterOptions options;
    options.encrypted = true;
    options.compression = compression;
    const QList<TestEntry> entries = smallEntries();
    QList<RawEntry> raw;
    for (const TestEntry &entry : entries) {
        // The order is fixed by the format: compress, then encrypt, then put the frame around the
        // result. Without compression the encrypted unit is stored as it is, with no frame.
        const QByteArray plain = compression ? compressStream(entry.content, compression) : entry.content;
        const QByteArray unit = encryptUnitWithBytes(plain, password);
        raw.append({entry.prefix.toUtf8(), entry.name.toUtf8(), compression ? frameChunk(unit) : unit});
    }
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), rawArchive(raw, options)));

    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-d"), m_dest};
    QByteArray input;
    QVERIFY(passwordFrom(fromStdin, given, arguments, input));
    const Outcome outcome = run(arguments << m_in + QStringLiteral("/site.wpress"), input);
    QCOMPARE(outcome.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(QString::fromUtf8(outcome.err), QString());
        QCOMPARE(readTree(m_dest), expectedTree(entries, options));
    } else {
        QVERIFY2(outcome.err.startsWith(FailedText.toUtf8() + "\nevizad: Error processing file 'index.php': "),
                 outcome.err.constData());
        QCOMPARE(listTree(m_work), QStringList());
    }
}

void TestCliFaults::wrongPasswordWithGoodPadding_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("check");
    QTest::addColumn<int>("exitCode");

    // The decompressor's own header and checksum see through the padding.
    QTest::newRow("zlib, -t") << 1 << true << 1;
    QTest::newRow("zlib, extraction") << 1 << false << 1;
    QTest::newRow("bzip2, -t") << 2 << true << 1;
    // The limit the README states: without compression the padding is all
    // there is to check, and this password passes it.
    QTest::newRow("not compressed, -t") << 0 << true << 0;
}

// Searches for a password that is wrong and still leaves valid padding, then shows what catches
// it. With compression the run fails and names the entry; without it, -t is expected to call the
// backup intact.
void TestCliFaults::wrongPasswordWithGoodPadding()
{
    QFETCH(int, compression);
    QFETCH(bool, check);
    QFETCH(int, exitCode);

    const QString password = QStringLiteral("correct horse");
    const QByteArray content = patternBytes(3000, 11, true);
    const QByteArray unit =
        encryptUnit(compression ? compressStream(content, compression) : content, password);
    // About one wrong password in 256 leaves valid padding on a given unit.
    QString wrong;
    // Stops at the first hit, which at one in 256 takes a few hundred tries. The chance that all
    // 20000 miss is about (255/256)^20000, or e^-78, so the check after the loop fails only when
    // something else is wrong.
    for (int i = 0; i < 20000 && wrong.isEmpty(); ++i) {
        const QString candidate = QStringLiteral("staple %1").arg(i);
        bool paddingPasses = false;
        referenceDecryptUnit(unit, candidate, &paddingPasses);
        if (paddingPasses)
            wrong = candidate;
    }
    QVERIFY(!wrong.isEmpty());

    WriterOptions options;
    options.encrypted = true;
    options.compression = compression;
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"),
                      rawArchive({{QByteArray(), QByteArray("a.txt"), compression ? frameChunk(unit) : unit}},
                                 options)));
    // No -q here: the row that ends with exit code 0 is recognised by the line "Backup is intact"
    // on standard output.
    QStringList arguments{QStringLiteral("--password-stdin")};
    arguments << (check ? QStringList{QStringLiteral("-t")} : QStringList{QStringLiteral("-d"), m_dest});
    const Outcome outcome = run(arguments << m_in + QStringLiteral("/site.wpress"), wrong.toUtf8() + '\n');
    QVERIFY(outcome.normalExit);
    QCOMPARE(outcome.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(QString::fromUtf8(outcome.out), QStringLiteral("Backup is intact\n"));
    } else {
        const QString err = QString::fromUtf8(outcome.err);
        QVERIFY2(err.startsWith((check ? CheckFailedText : FailedText)
                                + QStringLiteral("\nevizad: Error processing file 'a.txt': ")),
                 qPrintable(err));
        QCOMPARE(QString::fromUtf8(outcome.out), QString());
    }
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::refusesOverlongPassword_data()
{
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("message");

    const QString onStdin = QStringLiteral("evizad: The password from standard input is longer than 4096 bytes.\n");
    const QString inFile = QStringLiteral("evizad: The password from {in}/password is longer than 4096 bytes.\n");
    // One byte above the accepted 4096. The rows add a line end of one or two bytes, which is not
    // what makes them too long.
    const QByteArray over(4097, 'k');
    // Holds no line break at all, so the program has to refuse it by its length and cannot wait
    // for the end of the line.
    const QByteArray huge(20 * 1024 * 1024, 'k');
    QTest::newRow("stdin, 4097 bytes") << true << over + '\n' << onStdin;
    QTest::newRow("stdin, 20 MB and no line break") << true << huge << onStdin;
    QTest::newRow("file, 4097 bytes") << false << over + "\r\n" << inFile;
    QTest::newRow("file, 20 MB and no line break") << false << huge << inFile;
}

// A password that is too long must be refused and not cut to 4096 bytes. The exit code is 2, and
// the destination must not have been created.
void TestCliFaults::refusesOverlongPassword()
{
    QFETCH(bool, fromStdin);
    QFETCH(QByteArray, source);
    QFETCH(QString, message);

    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(smallEntries(), encryptedOptions())));
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-d"), m_dest};
    QByteArray input;
    QVERIFY(passwordFrom(fromStdin, source, arguments, input));
    const Outcome outcome = run(arguments << m_in + QStringLiteral("/site.wpress"), input);
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), expand(message));
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::fileSizeLimitFailsCleanly_data()
{
    QTest::addColumn<QString>("threads");
    QTest::newRow("-j 1") << QStringLiteral("1");
    QTest::newRow("-j 2") << QStringLiteral("2");
}

void TestCliFaults::fileSizeLimitFailsCleanly()
{
    QFETCH(QString, threads);
    // With a limit of 256 * 1024 = 262144 bytes, the 4 bytes of small.txt fit and the 1000000 of
    // big.bin do not. The entry before the failing one shows that files already written are
    // removed, and the one after it that the run stops there.
    const QList<TestEntry> entries{{QString(), QStringLiteral("small.txt"), QByteArray("fits")},
                                   {QStringLiteral("wp-content"), QStringLiteral("big.bin"), patternBytes(1000000, 3)},
                                   {QString(), QStringLiteral("after.txt"), QByteArray("never")}};
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(entries)));

    // The limit is set in the child alone, with SIGXFSZ at its default
    // action: only evizad's own handling keeps it alive.
    SessionProcess process;
    process.setFileSizeLimit(256 * 1024);
    const Outcome outcome = run({QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("-d"), m_dest,
                                 m_in + QStringLiteral("/site.wpress")},
                                QByteArray(), &process);
    QVERIFY2(outcome.normalExit, "ended by a signal");
    // The message carries the system's text for a file that grew too large and no line about a
    // damaged backup: the archive is fine and the limit is to blame.
    QCOMPARE(QString::fromUtf8(outcome.err),
             QStringLiteral("evizad: Unable to write file 'wp-content/big.bin': File too large\n"));
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(QString::fromUtf8(outcome.out), QString());
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::smallAddressSpace_data()
{
    // The limit is given in KiB, as `ulimit -v` counts it, and turned into bytes in the test:
    // 120000 KiB become 122880000. The rows vary limit and thread count, since more threads need
    // more memory at the same time.
    QTest::addColumn<WriterOptions>("options");
    QTest::addColumn<QString>("threads");
    QTest::addColumn<qint64>("limitKiB");
    WriterOptions bzip2;
    bzip2.compression = 2;
    // The files of this test hold 300000 bytes, so each is stored in three chunks and there is
    // work to share among the threads.
    bzip2.chunkSize = 100000;
    WriterOptions encrypted;
    encrypted.compression = 1;
    encrypted.encrypted = true;
    encrypted.password = QStringLiteral("pw");
    QTest::newRow("bzip2, -j 8, 120000 KiB") << bzip2 << QStringLiteral("8") << qint64(120000);
    QTest::newRow("bzip2, -j 8, 250000 KiB") << bzip2 << QStringLiteral("8") << qint64(250000);
    QTest::newRow("bzip2, -j 256, 120000 KiB") << bzip2 << QStringLiteral("256") << qint64(120000);
    QTest::newRow("bzip2, -j 1, 60000 KiB") << bzip2 << QStringLiteral("1") << qint64(60000);
    QTest::newRow("encrypted zlib, -j 8, 120000 KiB") << encrypted << QStringLiteral("8") << qint64(120000);
}

// Under `ulimit -v` the run either completes or fails as out of memory
// with its folder removed; it never aborts halfway.
void TestCliFaults::smallAddressSpace()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizers' shadow memory needs more address space than any such limit");
#endif
    QFETCH(WriterOptions, options);
    QFETCH(QString, threads);
    QFETCH(qint64, limitKiB);
    QList<TestEntry> entries;
    for (int i = 0; i < 24; ++i)
        entries.append({QStringLiteral("d"), QStringLiteral("f%1.txt").arg(i), patternBytes(300000, 40 + i, true)});
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(entries, options)));
    // Written for the bzip2 rows too. They are given the same --password-file option although
    // their archives are not encrypted, so one command line serves all rows.
    QVERIFY(writeFile(m_in + QStringLiteral("/pw"), "pw\n"));

    SessionProcess process;
    process.setAddressSpaceLimit(limitKiB * 1024);
    const Outcome outcome = run({QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("-d"), m_dest,
                                 QStringLiteral("--password-file"), m_in + QStringLiteral("/pw"),
                                 m_in + QStringLiteral("/site.wpress")},
                                QByteArray(), &process);
    QVERIFY2(outcome.normalExit, outcome.err.constData());
    // Whether the limit is reached depends on the machine and its libraries, so both endings
    // count. A run that reports success must have written the complete tree, and a run that fails
    // must name the lack of memory and leave nothing.
    if (outcome.exitCode == 0) {
        QCOMPARE(readTree(m_dest), expectedTree(entries, options));
        return;
    }
    QVERIFY2(outcome.err.contains("out of memory"), outcome.err.constData());
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::signalWhileOpeningFifo_data()
{
    QTest::addColumn<QString>("fifo"); // which file named on the command line is the FIFO
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");
    // The exit codes are 128 plus the signal number, as shells report them: SIGINT is 2 and gives
    // 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
    const struct
    {
        const char *name;
        int number;
        int exitCode;
    } stops[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
    // Each FIFO is combined with each signal, which makes nine rows. The archive and the password
    // file are opened for reading and wait for a writer; the report is opened for writing and
    // waits for a reader.
    for (const char *fifo : {"archive", "password file", "report"}) {
        for (const auto &stop : stops)
            QTest::addRow("%s, %s", fifo, stop.name) << QString::fromLatin1(fifo) << stop.number << stop.exitCode;
    }
}

// Opening a FIFO blocks until its other end appears; a stop signal must
// still end the run, with the status it always gives.
void TestCliFaults::signalWhileOpeningFifo()
{
    QFETCH(QString, fifo);
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);

    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, buildArchive(smallEntries(), encryptedOptions())));
    const QString pipe = m_in + QStringLiteral("/fifo");
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QStringList arguments{QStringLiteral("-d"), m_dest};
    if (fifo == QLatin1String("archive"))
        arguments << pipe;
    else if (fifo == QLatin1String("password file"))
        arguments << QStringLiteral("--password-file") << pipe << archive;
    else
        arguments << QStringLiteral("--salvage") << QStringLiteral("--report") << pipe << archive;

    // Started by hand and not through run(), because the test has to act while the program is
    // still waiting.
    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments(arguments);
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());
    process.closeWriteChannel();
    // The program has to be running after 400 ms, otherwise the signal would not meet it in the
    // blocked open. An early exit fails the test here.
    QVERIFY(!process.waitForFinished(400)); // waiting on the FIFO
    QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
    // The result is stored before the kill, so that a stuck program is ended and the check below
    // still fails with its own message.
    const bool ended = process.waitForFinished(10000);
    if (!ended)
        process.kill();
    QVERIFY2(ended, "still waiting after the signal");
    // A normal exit with 128 plus the number means that the program caught the signal and ended by
    // itself; had the signal killed it, QProcess would report a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::closedStandardDescriptors_data()
{
    QTest::addColumn<QString>("redirection");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    const QString encrypted = QStringLiteral("{in}/encrypted.wpress");
    const QString plain = QStringLiteral("{in}/plain.wpress");
    QTest::newRow("stdin closed, --password-stdin")
        << QStringLiteral("<&-") << QStringList{QStringLiteral("--password-stdin"), QStringLiteral("-d{dest}"), encrypted}
        << 2 << QString() << QStringLiteral("evizad: Standard input is closed: there is no password to read from it.\n");
    QTest::newRow("stdin closed, extraction")
        << QStringLiteral("<&-") << QStringList{QStringLiteral("-d{dest}"), plain} << 0
        << QStringLiteral("Extracted backup in {dest}\n") << QString();
    // The listing is written to /dev/null and nothing fails, so the exit code is 0. In the next
    // row the message is lost in the same way and only exit code 2 tells of the failure.
    QTest::newRow("stdout closed, listing")
        << QStringLiteral(">&-") << QStringList{QStringLiteral("-l"), plain} << 0 << QString() << QString();
    QTest::newRow("stderr closed, failure")
        << QStringLiteral("2>&-") << QStringList{QStringLiteral("-d{dest}"), QStringLiteral("{in}/missing.wpress")} << 2
        << QString() << QString();
}

// Descriptors closed at start are /dev/null to the program: nothing it
// opens takes their place.
void TestCliFaults::closedStandardDescriptors()
{
    QFETCH(QString, redirection);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QVERIFY(writeFile(m_in + QStringLiteral("/encrypted.wpress"), buildArchive(smallEntries(), encryptedOptions())));
    QVERIFY(writeFile(m_in + QStringLiteral("/plain.wpress"), buildArchive(smallEntries())));

    QProcess p;
    // The shell is there to close the descriptor. The first argument after the script becomes $0,
    // here the binary, and the rest become "$@", quoted so that they arrive unchanged. With exec
    // the program replaces the shell, so the exit status seen is its own.
    p.setProgram(QStringLiteral("/bin/sh"));
    p.setArguments(QStringList{QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$@\" ") + redirection,
                               QStringLiteral(EVIZAD_BINARY)}
                   + expand(arguments));
    p.setWorkingDirectory(m_work);
    const Outcome outcome = runToEnd(p, QByteArray(), 20000);
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), expand(err));
    QCOMPARE(QString::fromUtf8(outcome.out), expand(out));
    QCOMPARE(outcome.exitCode, exitCode);
}

// Builds 4000 files of 40000 bytes, about 160 MB, in folders of a hundred: file 250 goes to
// uploads/2. With package.json an extraction holds 4001 files, the count that
// hangUpIgnoredUnderNohup() expects.
QString TestCliFaults::manyFilesArchive()
{
    if (!m_manyFiles.isEmpty())
        return m_manyFiles;
    // Thousands of files: an extraction that lasts, and a partial folder
    // whose removal takes a while too.
    const QString path = m_shared.filePath(QStringLiteral("many.wpress"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    const QByteArray content = patternBytes(40000, 5);
    WpressWriter writer(&file);
    // Once a write fails, `ok` stops the loop and skips the end marker, and the path is not
    // stored. A partial archive is therefore never handed out, and the next caller tries again.
    bool ok = writer.addMetadata();
    for (int i = 0; ok && i < 4000; ++i)
        ok = writer.addFile(QStringLiteral("wp-content/uploads/%1").arg(i / 100), QStringLiteral("f%1.bin").arg(i),
                            content);
    ok = ok && writer.addEndMarker();
    file.close();
    if (ok)
        m_manyFiles = path;
    return m_manyFiles;
}

bool TestCliFaults::startExtraction(SessionProcess &process)
{
    // One thread makes the run last longer and handles the entries in order, which the wait below
    // relies on.
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("1"), QStringLiteral("-d"),
                          m_dest, manyFilesArchive()});
    process.setWorkingDirectory(m_work);
    process.start();
    if (!process.waitForStarted())
        return false;
    process.closeWriteChannel();
    // Folder 1 begins with file 100, so its presence means that a hundred files are done and most
    // of the 4000 are still to come. waitForFinished(1) doubles as the pause between two looks and
    // as the test for a run that is already over.
    while (!QFileInfo::exists(m_dest + QStringLiteral("/wp-content/uploads/1"))) {
        if (process.waitForFinished(1))
            return false;
    }
    return true;
}

// The exit code has to follow the first signal: SIGHUP followed by SIGINT ends with 129 and not
// with 130.
void TestCliFaults::repeatedSignalsLetCleanupFinish_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("then");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT, then SIGINT") << int(SIGINT) << int(SIGINT) << 130;
    QTest::newRow("SIGHUP, then SIGINT") << int(SIGHUP) << int(SIGINT) << 129;
    QTest::newRow("SIGTERM, then SIGHUP") << int(SIGTERM) << int(SIGHUP) << 143;
}

void TestCliFaults::repeatedSignalsLetCleanupFinish()
{
    QFETCH(int, first);
    QFETCH(int, then);
    QFETCH(int, exitCode);
    QVERIFY(!manyFilesArchive().isEmpty());

    SessionProcess process;
    // A fast machine may finish before the signal is sent. That says nothing about the handling of
    // signals, so the row is skipped and does not fail.
    if (!startExtraction(process))
        QSKIP("the extraction finished before the signal could be sent");
    // Stored now because processId() returns 0 once the process has ended, and kill() with 0 would
    // signal the test's own process group.
    const pid_t pid = pid_t(process.processId());
    if (!signalRun(process, first))
        QSKIP("the extraction finished before the signal could be sent");
    // Any thread may take a signal: the first one is given time to land
    // before the others follow, through the walk's end and the removal.
    process.waitForFinished(100);
    QElapsedTimer timer;
    timer.start();
    // Sends the second signal about every millisecond until the program ends or 120 seconds are
    // over. The state is looked at before each round, so the number is not used after QProcess has
    // collected the child, when the system may give it to another process.
    while (process.state() != QProcess::NotRunning && !process.waitForFinished(1) && timer.elapsed() < 120000)
        ::kill(pid, then);

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // The whole of standard error is compared: the message has to appear once, however many
    // signals arrived, and it must name the folder that was removed.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("evizad: Interrupted; removed %1\n").arg(m_dest));
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::terminalSignalsRemoveDestination_data()
{
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<int>("exitCode");
    // Ctrl-C pressed again and again while the partial folder is removed.
    QTest::newRow("Ctrl-C, repeated") << false << 130;
    // The SSH session drops: the terminal goes away under the program.
    QTest::newRow("terminal hangs up") << true << 129;
}

// Here the signals come from the terminal and not from kill(). Standard error is still read
// through QProcess, so the final message can be checked after the terminal is gone.
void TestCliFaults::terminalSignalsRemoveDestination()
{
    QFETCH(bool, hangUp);
    QFETCH(int, exitCode);
    QVERIFY(!manyFilesArchive().isEmpty());
    PseudoTerminal terminal;
    if (!terminal.isValid())
        QSKIP("no pseudo-terminal available");

    SessionProcess process;
    // Set before the start, since the child needs the terminal as its controlling one: only then
    // does the system turn a typed Ctrl-C into SIGINT and a hang-up into SIGHUP.
    process.setControllingTerminal(terminal.slavePath());
    if (!startExtraction(process))
        QSKIP("the extraction finished before the terminal could act");
    if (hangUp) {
        terminal.hangUp();
    } else {
        QElapsedTimer timer;
        timer.start();
        // Byte 3 is what Ctrl-C sends. It is typed again after each millisecond in which the
        // program has not ended, so many of them fall into the removal of the folder.
        while (!process.waitForFinished(1) && timer.elapsed() < 120000)
            terminal.type(QByteArray("\x03"));
    }
    // After a hang-up nothing has waited for the program yet, and it needs time to remove its
    // files. After the Ctrl-C loop this applies only if the time there ran out.
    if (process.state() != QProcess::NotRunning)
        QVERIFY(process.waitForFinished(120000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("evizad: Interrupted; removed %1\n").arg(m_dest));
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(listTree(m_work), QStringList());
}

void TestCliFaults::hangUpIgnoredUnderNohup()
{
    QVERIFY(!manyFilesArchive().isEmpty());
    SessionProcess process;
    // An ignored signal stays ignored across the start of a program, which is how nohup works. The
    // program has to respect that and not install its own handling for SIGHUP.
    process.setHangUpIgnored(true);
    if (!startExtraction(process))
        QSKIP("the extraction finished before the signal could be sent");
    if (!signalRun(process, SIGHUP))
        QSKIP("the extraction finished before the signal could be sent");
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString());
    QCOMPARE(process.exitCode(), 0);
    // The 4000 files and package.json: the extraction went on to its end after the signal.
    QCOMPARE(readTree(m_dest).size(), 4001);
}

QString TestCliFaults::longListingArchive()
{
    if (!m_longListing.isEmpty())
        return m_longListing;
    // Far more listing than a pipe holds, so that the program blocks on
    // its output until the test reads.
    QList<RawEntry> entries;
    // Each line takes about 223 bytes: the size and a tab, "wp-content/cache/", 200 times n, a
    // number and the newline. A thousand of them make some 220 KB, against the 65536 bytes a Linux
    // pipe holds by default.
    for (int i = 0; i < 1000; ++i)
        entries.append({QByteArray("wp-content/cache"), QByteArray(200, 'n') + QByteArray::number(i), QByteArray("x")});
    const QString path = m_shared.filePath(QStringLiteral("listing.wpress"));
    if (writeFile(path, rawArchive(entries)))
        m_longListing = path;
    return m_longListing;
}

void TestCliFaults::listingStopsOnSignal_data()
{
    addTerminalSignalRows();
}

void TestCliFaults::listingStopsOnSignal()
{
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    const QString archive = longListingArchive();
    QVERIFY(!archive.isEmpty());

    // Placed outside m_work, so that the check for an empty working directory at the end is not
    // disturbed by it.
    const QString fifo = m_tmp->filePath(QStringLiteral("listing"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opened before the program starts, because opening the writing end would otherwise block.
    // O_NONBLOCK lets this open succeed without a writer, and it makes the reads further down
    // return at once when there is nothing to read.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    // The checks below leave the function when they fail; the guard closes the descriptor on those
    // ways out too.
    auto closeReader = qScopeGuard([reader] { ::close(reader); });

    SessionProcess process;
    process.setStandardOutputFile(fifo);
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-l"), archive});
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());

    // Full pipe: the listing is stuck in the middle.
    int pending = 0;
    // FIONREAD tells how many bytes wait unread. At 65536 the pipe is full and the program is held
    // up in a write, the state the signal is meant to meet. Nothing is read until then, or the
    // listing would move on.
    while (pending < 65536) {
        QVERIFY2(!process.waitForFinished(5), "the listing ended before its output was full");
        QCOMPARE(::ioctl(reader, FIONREAD, &pending), 0);
    }
    QCOMPARE(::kill(pid_t(process.processId()), signalNumber), 0);
    // Reading on lets a listing that ignored the signal run to its end.
    QByteArray listed;
    char buffer[65536];
    // Empties the pipe while waiting. A read that finds no data returns -1 and one at the end
    // returns 0; both are passed over and the loop goes by the process alone.
    while (!process.waitForFinished(5)) {
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            listed.append(buffer, int(n));
    }

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QStringLiteral("evizad: Interrupted\n"));
    QCOMPARE(process.exitCode(), exitCode);
    // A complete listing has 1001 lines, the thousand entries and package.json, so fewer than 1000
    // show that it was broken off.
    QVERIFY(listed.count('\n') < 1000);
    QCOMPARE(listTree(m_work), QStringList());
}

// The rows range from a line or two, where the error shows only when the output is flushed, to
// listings that fail in the middle. The extraction row keeps its folder: its files were written,
// and only the message about them was not.
void TestCliFaults::stdoutWriteErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("workAfter");
    const QString archive = QStringLiteral("{in}/site.wpress");
    QTest::newRow("-l") << QStringList{QStringLiteral("-l"), archive} << QStringList();
    QTest::newRow("-l -v") << QStringList{QStringLiteral("-l"), QStringLiteral("-v"), archive} << QStringList();
    QTest::newRow("-t") << QStringList{QStringLiteral("-t"), archive} << QStringList();
    QTest::newRow("-p") << QStringList{QStringLiteral("-p"), archive} << QStringList();
    QTest::newRow("-p -j 2") << QStringList{QStringLiteral("-pj2"), archive} << QStringList();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << QStringList();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << QStringList();
    // The files are there; the line a script waits for is not.
    QTest::newRow("extraction") << QStringList{QStringLiteral("-d"), QStringLiteral("{dest}"), archive}
                                << QStringList{QStringLiteral("out/")};
}

void TestCliFaults::stdoutWriteErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, workAfter);
    // The device fails each write with "No space left on device", the text in WriteErrorText.
    // Systems without it skip the row.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full");
    QList<TestEntry> entries = smallEntries();
    // A listing longer than stdio's buffer fails while it is written.
    for (int i = 0; i < 300; ++i)
        entries.append({QStringLiteral("wp-content/cache"), QStringLiteral("page%1.html").arg(i), QByteArray("p")});
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), buildArchive(entries)));

    SessionProcess process;
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    const Outcome outcome = run(expand(arguments), QByteArray(), &process);
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), WriteErrorText);
    QCOMPARE(outcome.exitCode, 2);
    const QStringList work = topLevel(listTree(m_work));
    QCOMPARE(work, workAfter);
}

// A listing needs the headers and not the contents. The rows therefore expect the lines of the
// entries read before the damage to be printed as usual, followed by the message and exit code 2.
void TestCliFaults::listingOfDamagedArchive_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QByteArray>("listing");

    const QList<RawEntry> entries{{QByteArray(), QByteArray("a.txt"), QByteArray("aaa")},
                                  {QByteArray("wp"), QByteArray("b.txt"), QByteArray("bb")}};
    const QByteArray listed = metadataLine() + "3\ta.txt\n2\twp/b.txt\n";
    const QByteArray whole = rawArchive(entries);
    // Taking 1000 bytes away shortens the closing block. The next row removes that block and one
    // byte more, so the content of b.txt is cut to one byte; the line still says 2, the size given
    // in its header.
    QTest::newRow("cut inside a header") << whole.left(whole.size() - 1000) << listed;
    QTest::newRow("cut inside an entry") << whole.left(whole.size() - WriterHeaderSize - 1) << listed;

    QByteArray oversized = rawArchive(entries, {}, false);
    // The header is valid but announces 50000000 bytes where only two blocks of zeros follow. The
    // entry is listed, and the end of the archive is found missing when its content is to be
    // skipped.
    oversized += makeHeaderBlock("big.bin", "50000000", "");
    oversized += QByteArray(2 * WriterHeaderSize, '\0');
    QTest::newRow("entry larger than the archive") << oversized << listed + "50000000\tbig.bin\n";

    QByteArray invalid = rawArchive(entries, {}, false);
    // "12ab" is not a number, so this entry cannot be listed and the listing ends with the line
    // before it.
    invalid += makeHeaderBlock("c.txt", "12ab", "");
    invalid += QByteArray(WriterHeaderSize, '\0');
    QTest::newRow("size that does not read") << invalid << listed;
}

void TestCliFaults::listingOfDamagedArchive()
{
    QFETCH(QByteArray, archive);
    QFETCH(QByteArray, listing);
    QVERIFY(writeFile(m_in + QStringLiteral("/site.wpress"), archive));
    const Outcome outcome = run({QStringLiteral("-l"), m_in + QStringLiteral("/site.wpress")});
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), CorruptedText + QLatin1Char('\n'));
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.out, listing);
}

// Qt takes a path that starts with a colon for one of its built-in resources. The rows use such
// names for the destination, the archive and the password file, where they have to mean ordinary
// files in the working directory.
void TestCliFaults::pathsStartingWithColon_data()
{
    QTest::addColumn<QString>("directory"); // the working directory
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("created"); // below the working directory; empty: nothing

    QTest::newRow("-d :out") << QStringLiteral("{work}")
                             << QStringList{QStringLiteral("-d"), QStringLiteral(":out"),
                                            QStringLiteral("{in}/:site.wpress")}
                             << false << QStringLiteral("Extracted backup in :out\n") << QStringLiteral(":out");
    // Without -d the destination is named after the archive, less its suffix, in the working
    // directory. It is shown as "./:site", with a "./" in front of the colon.
    QTest::newRow("named after :site.wpress")
        << QStringLiteral("{in}") << QStringList{QStringLiteral(":site.wpress")} << false
        << QStringLiteral("Extracted backup in ./:site\n") << QStringLiteral(":site");
    QTest::newRow("--password-file :pw")
        << QStringLiteral("{in}")
        << QStringList{QStringLiteral("--password-file"), QStringLiteral(":pw"),
                       QStringLiteral("-d"), QStringLiteral("{dest}"), QStringLiteral(":site.wpress")}
        << true << QStringLiteral("Extracted backup in {dest}\n") << QString();
    QTest::newRow("-t :site.wpress") << QStringLiteral("{in}")
                                     << QStringList{QStringLiteral("-t"), QStringLiteral(":site.wpress")} << false
                                     << QStringLiteral("Backup is intact\n") << QString();
    QTest::newRow("-l :site.wpress") << QStringLiteral("{in}")
                                     << QStringList{QStringLiteral("-l"), QStringLiteral(":site.wpress"),
                                                    QStringLiteral("index.php")}
                                     << false << QStringLiteral("5000\tindex.php\n") << QString();
}

void TestCliFaults::pathsStartingWithColon()
{
    QFETCH(QString, directory);
    QFETCH(QStringList, arguments);
    QFETCH(bool, encrypted);
    QFETCH(QString, out);
    QFETCH(QString, created);

    const WriterOptions options = encrypted ? encryptedOptions() : WriterOptions();
    QVERIFY(writeFile(m_in + QStringLiteral("/:site.wpress"), buildArchive(smallEntries(), options)));
    // Written for all rows but read only in the encrypted one. In the others the password is empty
    // and the file holds just a newline.
    QVERIFY(writeFile(m_in + QStringLiteral("/:pw"), options.password.toUtf8() + '\n'));
    const QStringList inputs = listTree(m_in);

    SessionProcess process;
    process.setWorkingDirectory(expand(directory));
    const Outcome outcome = run(expand(arguments), QByteArray(), &process);
    QCOMPARE(QString::fromUtf8(outcome.err), QString());
    QCOMPARE(outcome.exitCode, 0);
    QCOMPARE(QString::fromUtf8(outcome.out), expand(out));
    if (!created.isEmpty()) {
        // Begins with the folder's path and not with the colon, so the Qt calls the test makes
        // itself do not take it for a resource.
        const QString target = expand(directory) + QLatin1Char('/') + created;
        QCOMPARE(readTree(target), expectedTree(smallEntries(), options));
        // Removed before the listings are compared: in one row the folder lies in m_in, which must
        // look as it did before the run.
        QVERIFY(QDir(target).removeRecursively());
    }
    if (encrypted) {
        QCOMPARE(readTree(m_dest), expectedTree(smallEntries(), options));
        QVERIFY(QDir(m_dest).removeRecursively());
    }
    // Nothing else, anywhere.
    QCOMPARE(listTree(m_in), inputs);
    QCOMPARE(listTree(m_work), QStringList());
}

// Expected lines are put together from the constants below, always in the order of the archive and
// not in that of the patterns. The sizes 4, 3, 2 and 1 tell the entries apart.
void TestCliFaults::listingSelects_data()
{
    QTest::addColumn<QStringList>("arguments"); // {a} is the archive
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err");

    const QByteArray meta = metadataLine();
    const QByteArray sql = "4\tdatabase.sql\n";
    const QByteArray jpg = "3\twp-content/uploads/a.jpg\n";
    const QByteArray png = "2\twp-content/uploads/b.png\n";
    const QByteArray css = "1\twp-content/themes/t/style.css\n";
    const QString a = QStringLiteral("{a}");
    const QString l = QStringLiteral("-l");

    QTest::newRow("all") << QStringList{l, a} << 0 << meta + sql + jpg + png + css << QString();
    QTest::newRow("one file") << QStringList{l, a, QStringLiteral("database.sql")} << 0 << sql << QString();
    // The star matches slashes too, so "*.css" finds a file three folders down. A pattern that
    // names a folder, as in the next row, selects what lies below it.
    QTest::newRow("star crosses folders") << QStringList{l, a, QStringLiteral("*.css")} << 0 << css << QString();
    QTest::newRow("folder") << QStringList{l, a, QStringLiteral("wp-content/uploads")} << 0 << jpg + png << QString();
    QTest::newRow("several patterns") << QStringList{l, a, QStringLiteral("*.sql"), QStringLiteral("*.png")} << 0
                                      << sql + png << QString();
    QTest::newRow("excludes, repeated")
        << QStringList{l, QStringLiteral("-x"), QStringLiteral("*.png"), QStringLiteral("--exclude"),
                       QStringLiteral("wp-content/themes"), a}
        << 0 << meta + sql + jpg << QString();
    // An exclusion that matched nothing is only mentioned and the exit code stays 0. A pattern
    // that matched nothing gives 1, as "pattern matching nothing" shows, though the entries found
    // by the other patterns are still listed.
    QTest::newRow("exclude matching nothing")
        << QStringList{l, QStringLiteral("-x"), QStringLiteral("*.zip"), a, QStringLiteral("*.sql")} << 0 << sql
        << QStringLiteral("evizad: -x *.zip excluded no entry.\n");
    QTest::newRow("options after the patterns")
        << QStringList{l, a, QStringLiteral("wp-content"), QStringLiteral("-x*.png")} << 0 << jpg + css << QString();
    // "wp-content/up" is the beginning of a folder's name and not the whole of it, so uploads does
    // not match. Each pattern without a match gets its own line, in the order given.
    QTest::newRow("pattern matching nothing")
        << QStringList{l, a, QStringLiteral("*.sql"), QStringLiteral("*.zip"), QStringLiteral("wp-content/up")} << 1
        << sql << QStringLiteral("evizad: No entry matches *.zip.\nevizad: No entry matches wp-content/up.\n");
    // Exclusions go first: *.png would match b.png, but that entry is left out, so the pattern
    // counts as having matched nothing.
    QTest::newRow("only match excluded")
        << QStringList{l, a, QStringLiteral("*.png"), QStringLiteral("-x"), QStringLiteral("wp-content")} << 1
        << QByteArray() << QStringLiteral("evizad: No entry matches *.png.\n");
    // After "--" an argument is no longer read as an option, so "-x" becomes a pattern.
    QTest::newRow("dash pattern after --") << QStringList{l, QStringLiteral("--"), a, QStringLiteral("-x")} << 1
                                           << QByteArray() << QStringLiteral("evizad: No entry matches -x.\n");
    QTest::newRow("pattern with a control character")
        << QStringList{l, a, QStringLiteral("\x1b[2J*")} << 1 << QByteArray()
        << QStringLiteral("evizad: No entry matches \\033[2J*.\n");
    // 1706702400 is 30.5 days after the start of 2024, so 31 January at noon. A time that cannot
    // be read is shown as "-", and 0 is the epoch. The last row has 9999999999, which does not fit
    // into 32 bits and must still give the right date in 2286.
    QTest::newRow("long listing")
        << QStringList{QStringLiteral("-lv"), a, QStringLiteral("wp-content")} << 0
        << QByteArray("3\t2024-01-31T12:00:00Z\twp-content/uploads/a.jpg\n"
                      "2\t-\twp-content/uploads/b.png\n"
                      "1\t1970-01-01T00:00:00Z\twp-content/themes/t/style.css\n")
        << QString();
    QTest::newRow("long options") << QStringList{QStringLiteral("--list"), QStringLiteral("--verbose"), a,
                                                 QStringLiteral("database.sql")}
                                  << 0 << QByteArray("4\t2286-11-20T17:46:39Z\tdatabase.sql\n") << QString();
}

// The fourth field of an entry is its time as text, exactly as it goes into the header, so a value
// that is no number can be stored as well.
void TestCliFaults::listingSelects()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);

    const QList<RawEntry> entries{
        {QByteArray(), QByteArray("database.sql"), QByteArray("dump"), QByteArray("9999999999")},
        {QByteArray("wp-content/uploads"), QByteArray("a.jpg"), QByteArray("jpg"), QByteArray("1706702400")},
        // A time field that does not read.
        {QByteArray("wp-content/uploads"), QByteArray("b.png"), QByteArray("pn"), QByteArray("soon")},
        {QByteArray("wp-content/themes/t"), QByteArray("style.css"), QByteArray("c"), QByteArray("0")},
    };
    const QString archive = m_in + QStringLiteral("/site.wpress");
    QVERIFY(writeFile(archive, rawArchive(entries)));
    // The rows use {a} for the archive, and it is replaced wherever it stands, since the path
    // comes at different places among options and patterns.
    arguments.replaceInStrings(QStringLiteral("{a}"), archive);

    const Outcome outcome = run(arguments);
    QVERIFY(outcome.normalExit);
    QCOMPARE(QString::fromUtf8(outcome.err), err);
    QCOMPARE(outcome.exitCode, exitCode);
    QCOMPARE(outcome.out, out);
    QCOMPARE(listTree(m_work), QStringList());
}

// Makes a main() without a graphical application, so the tests need no display. The .moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliFaults)
#include "tst_clifaults.moc"
