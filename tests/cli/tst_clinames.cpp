// Names are bytes from the header to the disk, and so are the paths and
// patterns of the command line.

#include "clitestutil.h"

#include <QtTest>

using namespace clitest;

namespace {

// Writes `bytes` at a path given as bytes.
bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    // The byte path goes to open() as it stands, so a name such as "\xff.txt" reaches the disk
    // with no QString in between. A file already there is emptied first.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure. In the return below, close() stands first in the
    // condition, so the descriptor is released even when the write fell short.
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

// Three names the toolkit's UTF-8 decoding would all turn into "\uFFFD.txt",
// and a site whose uploads were named in Latin-1.
QList<RawEntry> legacyEntries(const WriterOptions &options)
{
    return {
        {QByteArray(), QByteArray("\xff.txt"), encodeContent("ff", options)},
        {QByteArray(), QByteArray("\xfe.txt"), encodeContent("fe", options)},
        {QByteArray(), QByteArray("\xef\xbf\xbd.txt"), encodeContent("fffd", options)},
        {QByteArray("uploads/\xe9t\xe9"), QByteArray("caf\xe9.jpg"), encodeContent(patternBytes(700000, 3), options)},
    };
}

// What legacyEntries() must leave on disk, keyed by raw path, with "/" standing for a folder. The
// contents are the plain bytes, not the encoded ones, and package.json comes from the settings. A
// change to an entry above needs the same change here.
RawTree legacyTree(const WriterOptions &options)
{
    return {
        {"package.json", metadataJson(options)},
        {"\xff.txt", "ff"},
        {"\xfe.txt", "fe"},
        {"\xef\xbf\xbd.txt", "fffd"},
        {"uploads", "/"},
        {"uploads/\xe9t\xe9", "/"},
        {"uploads/\xe9t\xe9/caf\xe9.jpg", patternBytes(700000, 3)},
    };
}

} // namespace

class TestCliNames : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every data row, so no row sees files of an earlier one.
    void init();
    void namesAreWrittenAsStored_data();
    void namesAreWrittenAsStored();
    void argumentsAreBytes();
    void patternsMatchTheDiskPath_data();
    void patternsMatchTheDiskPath();

private:
    // The names in the arguments are relative, so they are looked up in the row's own folder.
    Outcome run(const QByteArrayList &arguments) const
    {
        return runBytes(EVIZAD_BINARY, arguments, m_work);
    }

    QScopedPointer<QTemporaryDir> m_tmp;
    QByteArray m_work;
};

void TestCliNames::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    // Kept as bytes so that a test can append a name that is not UTF-8 and still have a valid
    // path.
    m_work = QFile::encodeName(m_tmp->path());
}

void TestCliNames::namesAreWrittenAsStored_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("compression");
    // Three thread counts with and without compression make six rows. The names must come out the
    // same however the work is shared out.
    for (const int threads : {1, 2, 8}) {
        for (const int compression : {0, 1}) {
            QTest::addRow("-j %d, compression %d", threads, compression) << threads << compression;
        }
    }
}

void TestCliNames::namesAreWrittenAsStored()
{
    QFETCH(int, threads);
    QFETCH(int, compression);
    WriterOptions options;
    options.compression = compression;
    QVERIFY(writeRaw(m_work + "/site.wpress", rawArchive(legacyEntries(options), options)));

    const Outcome outcome = run({"-j", QByteArray::number(threads), "-d", "out", "site.wpress"});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // The comparison covers the whole tree. If two of the three look-alike names fell together,
    // one file would be missing here.
    QCOMPARE(readRawTree(m_work + "/out"), legacyTree(options));

    // The listing shows each name escaped from its bytes.
    const Outcome listing = run({"-l", "site.wpress"});
    QCOMPARE(listing.exitCode, 0);
    // The escapes are octal: byte 0xff shows as \377, 0xfe as \376 and 0xe9 as \351. The bytes ef
    // bf bd are valid UTF-8 and are shown unescaped. The tab and newline pin the whole name, not a
    // part of it.
    QVERIFY(listing.out.contains("\t\\377.txt\n"));
    QVERIFY(listing.out.contains("\t\\376.txt\n"));
    QVERIFY(listing.out.contains("\t\xef\xbf\xbd.txt\n"));
    QVERIFY(listing.out.contains("\tuploads/\\351t\\351/caf\\351.jpg\n"));
}

// The archive, -d, --password-file and --report name files whose names are
// not UTF-8.
void TestCliNames::argumentsAreBytes()
{
    WriterOptions options;
    options.encrypted = true;
    options.password = QStringLiteral("secret");
    options.compression = 1;
    QVERIFY(writeRaw(m_work + "/s\xefte.wpress", rawArchive(legacyEntries(options), options)));
    // The file ends in a newline that is not part of the password "secret"; the extraction below
    // works only if it is left out.
    QVERIFY(writeRaw(m_work + "/pass\xe9", "secret\n"));

    const Outcome outcome = run({"--password-file", "pass\xe9", "-d", "d\xe9st", "s\xefte.wpress"});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    QCOMPARE(outcome.out, QByteArray("Extracted backup in d\\351st\n"));
    QCOMPARE(readRawTree(m_work + "/d\xe9st"), legacyTree(options));

    const Outcome salvaged = run({"--salvage", "-t", "--password-file", "pass\xe9", "--report", "r\xe9port.json",
                                  "s\xefte.wpress"});
    QVERIFY2(salvaged.exitCode == 0, salvaged.err.constData());
    // The report is looked up by its raw name, so a report written under a converted name would
    // give an empty value and fail.
    QVERIFY(readRawTree(m_work).value("r\xe9port.json").contains("\"complete\": true"));

    const Outcome missing = run({"-t", "m\xefssing.wpress"});
    QCOMPARE(missing.exitCode, 2);
    QVERIFY2(missing.err.contains("m\\357ssing.wpress"), missing.err.constData());
}

void TestCliNames::patternsMatchTheDiskPath_data()
{
    QTest::addColumn<QByteArrayList>("patterns");
    QTest::addColumn<QByteArrayList>("listed");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("a stray byte, not U+FFFD") << QByteArrayList{"\xff.txt"} << QByteArrayList{"\\377.txt"} << 0;
    QTest::newRow("U+FFFD, not a stray byte")
        << QByteArrayList{"\xef\xbf\xbd.txt"} << QByteArrayList{"\xef\xbf\xbd.txt"} << 0;
    // The prefix already ends in a slash and joining adds another, hence the double slash in the
    // listing. The pattern still matches, as both sides are compared without the "./" and the
    // doubled slashes.
    QTest::newRow("Latin-1 folder, spelled with ./ and //")
        << QByteArrayList{"./uploads//\xe9t\xe9/"} << QByteArrayList{"./uploads/\\351t\\351//caf\\351.jpg"} << 0;
    QTest::newRow("Latin-1 name under a star")
        << QByteArrayList{"*/caf\xe9.*"} << QByteArrayList{"./uploads/\\351t\\351//caf\\351.jpg"} << 0;
    // The pattern holds c3 a9 where the stored name holds the single byte e9. With no match the
    // listing is empty and the status is 1.
    QTest::newRow("UTF-8 spelling of a Latin-1 name matches nothing")
        << QByteArrayList{"*/caf\xc3\xa9.jpg"} << QByteArrayList{} << 1;
}

void TestCliNames::patternsMatchTheDiskPath()
{
    QFETCH(QByteArrayList, patterns);
    QFETCH(QByteArrayList, listed);
    QFETCH(int, exitCode);
    // Prefixes spelled as an archive may spell them; the listing shows the
    // fields as they are joined.
    const QList<RawEntry> entries{
        {QByteArray("."), QByteArray("\xff.txt"), "ff"},
        {QByteArray(), QByteArray("\xef\xbf\xbd.txt"), "fffd"},
        {QByteArray("./uploads/\xe9t\xe9/"), QByteArray("caf\xe9.jpg"), "jpg"},
    };
    QVERIFY(writeRaw(m_work + "/site.wpress", rawArchive(entries)));

    const Outcome outcome = run(QByteArrayList{"-l", "site.wpress"} + patterns);
    QCOMPARE(outcome.exitCode, exitCode);
    QByteArrayList shown;
    for (const QByteArray &line : outcome.out.split('\n')) {
        // The name follows the first tab. A line without a tab gives -1 + 1 = 0 and is kept whole,
        // so unexpected output fails the comparison.
        if (!line.isEmpty())
            shown.append(line.mid(line.indexOf('\t') + 1));
    }
    QCOMPARE(shown, listed);
}

QTEST_GUILESS_MAIN(TestCliNames)
#include "tst_clinames.moc"
