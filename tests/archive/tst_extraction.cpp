/*
 * Runs whole archives through extraction, verification and the header walk, and checks what is
 * left on disk, which error signals came and which result was returned. Archives come from the
 * writer helpers, or are put together block by block where a test needs damage, and are stored as
 * numbered files in one temporary folder. A typical test opens the file, lets checkEndMarker()
 * fill in the settings and rewind, then extracts into a fresh folder and compares the tree with a
 * map of expected contents. Many cases run both inline and with several decoding threads, with the
 * same outcome expected.
 */
#include "archivetestutil.h"
#include "format/archivesurvey.h"
#include "testbackupfile.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

namespace {

constexpr qint64 MiB = 1024 * 1024;
// Plain bytes in one full encryption unit. The round trip uses it to place contents just below, on
// and just above a unit's edge.
constexpr qint64 PlainUnit = 512000;
// Length of a full unit as stored, 32 bytes more than PlainUnit. storedFailingUnder uses it to cut
// the first unit from content that has no chunk framing.
constexpr int StoredUnit = 512032;

// The warning line as the debug stream writes a text: in double quotes.
QByteArray quotedWarning(const QString &message)
{
    return '"' + message.toUtf8() + '"';
}

// Builds a header and its content without encoding anything: `stored` goes in as it is and its
// length becomes the size field. Content for a compressed or encrypted archive has to be encoded
// by the caller, which also lets a test put in bytes that do not decode.
QByteArray entryBytes(const QString &prefix, const QString &name, const QByteArray &stored)
{
    return makeHeaderBlock(name.toUtf8(), QByteArray::number(stored.size()), prefix.toUtf8()) + stored;
}

// The opening entry of an archive with plain settings. No end marker is added, so callers can go
// on appending entries or stop where they like.
QByteArray plainMetadata()
{
    return entryBytes({}, QStringLiteral("package.json"), metadataJson(WriterOptions{}));
}

// Declares zlib compression for the entries that follow, while the metadata entry itself stays
// uncompressed.
QByteArray zlibMetadata()
{
    return entryBytes({}, QStringLiteral("package.json"), metadataJson(testutil::compressedOptions(1)));
}

// Content whose first unit, under `wrongPassword`, fails the padding check;
// with random IVs one in a few hundred would decrypt to valid padding.
QByteArray storedFailingUnder(const QByteArray &plain, const WriterOptions &options,
                              const QString &wrongPassword)
{
    // Each pass encodes afresh, so a retry gets new IVs and a new chance to fail the padding
    // check. Fifty accidental successes in a row are not to be expected; should they happen, the
    // empty result is caught by the callers' QVERIFY.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const QByteArray stored = encodeContent(plain, options);
        // Enough for content stored as bare units; left() returns shorter content whole.
        QByteArray firstUnit = stored.left(StoredUnit);
        // Compressed content is framed: four length bytes, highest first, then the chunk. The
        // bytes 00 01 00 00 mean 65536. The casts to quint8 come first because a plain char may be
        // negative and would spread its sign into the upper bits.
        if (options.compression != 0) {
            const quint32 length = (quint32(quint8(stored[0])) << 24) | (quint32(quint8(stored[1])) << 16)
                | (quint32(quint8(stored[2])) << 8) | quint32(quint8(stored[3]));
            firstUnit = stored.mid(4, int(length));
        }
        bool ok = false;
        // `ok` stays false when the unit does not decrypt under the wrong password, which is the
        // very property the returned content must have.
        referenceDecryptUnit(firstUnit, wrongPassword, &ok);
        if (!ok)
            return stored;
    }
    return {};
}

} // namespace

class TestExtraction : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void failures_data();
    void failures();
    void decodeFailureKeepsEarlierEntries_data();
    void decodeFailureKeepsEarlierEntries();
    void writeFailure_data();
    void writeFailure();
    void wrongPassword_data();
    void wrongPassword();
    void wrongPasswordShowsAtTheFirstEncryptedEntry_data();
    void wrongPasswordShowsAtTheFirstEncryptedEntry();
    void emptyPasswordFails_data();
    void emptyPasswordFails();
    void existingTreeAndDuplicates();
    void metadataEntriesStayPlain();
    void settingsAsSetAreUsed();
    void verifyAll_data();
    void verifyAll();
    void headerWalk();
    void stopFlag();

private:
    QString archiveFile(const QByteArray &bytes);
    QString freshFolder();

    QTemporaryDir m_dir;
    // Numbers archives and output folders alike, so a name is never used twice within the run and
    // no test sees the files of another.
    int m_count = 0;
};

void TestExtraction::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Returns an empty path if the write fails. Most callers pass the result straight to the device,
// so the failure turns up in their check on open().
QString TestExtraction::archiveFile(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("archive%1.wpress").arg(++m_count));
    return writeFile(path, bytes) ? path : QString();
}

QString TestExtraction::freshFolder()
{
    const QString path = m_dir.filePath(QStringLiteral("out%1").arg(++m_count));
    return QDir().mkpath(path) ? path : QString();
}

void TestExtraction::roundTrip_data()
{
    QTest::addColumn<WriterOptions>("options");
    QTest::addColumn<int>("threads");

    // Smaller chunks than the writer's default, so that the large entry is spread over many of
    // them.
    WriterOptions manyChunks = testutil::encryptedOptions(1);
    manyChunks.chunkSize = 65536;
    WriterOptions fastZlib = testutil::compressedOptions(1);
    fastZlib.level = 1;

    QTest::newRow("plain") << WriterOptions{} << 1;
    QTest::newRow("zlib") << testutil::compressedOptions(1) << 1;
    QTest::newRow("zlib, level 1") << fastZlib << 1;
    QTest::newRow("gzip") << testutil::compressedOptions(1, true) << 1;
    QTest::newRow("bzip2") << testutil::compressedOptions(2) << 1;
    QTest::newRow("encrypted, zlib") << testutil::encryptedOptions(1) << 1;
    QTest::newRow("encrypted, zlib, 64 KiB chunks") << manyChunks << 1;
    QTest::newRow("encrypted, bzip2") << testutil::encryptedOptions(2) << 1;
    QTest::newRow("encrypted, uncompressed") << testutil::encryptedOptions(0) << 1;
    // The text is "päss wörd €": characters of one, two and three UTF-8 bytes and a space. Both
    // sides must turn it into the same key bytes.
    QTest::newRow("encrypted, non-ASCII password")
        << testutil::encryptedOptions(0, QString::fromUtf8("p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac")) << 1;
    // One row for several of the storage kinds again, now with three decoding threads.
    QTest::newRow("plain, 3 threads") << WriterOptions{} << 3;
    QTest::newRow("gzip, 3 threads") << testutil::compressedOptions(1, true) << 3;
    QTest::newRow("encrypted, bzip2, 3 threads") << testutil::encryptedOptions(2) << 3;
    QTest::newRow("encrypted, uncompressed, 3 threads") << testutil::encryptedOptions(0) << 3;
}

// Every storage mode, with contents around the chunk and unit boundaries and
// one that spans several read blocks, extracted and verified after the
// end-marker check, as the window does it.
void TestExtraction::roundTrip()
{
    QFETCH(WriterOptions, options);
    QFETCH(int, threads);

    // Against a unit of 512000 bytes the three unit files hold 511999, 512000 and 1024001 bytes:
    // one short of a unit, exactly one, and two with a single byte left over. The empty prefix and
    // "." both mean the root. ".hidden/..dots" and "...txt" start with dots but are ordinary
    // names, unlike the prefix ".." that failures_data() expects to be refused.
    const QList<TestEntry> entries{
        {QString(), QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("."), QStringLiteral("root.txt"), QByteArray("at the root")},
        {QStringLiteral("wp-content/uploads/2024/01"), QStringLiteral("large.bin"),
         testutil::patternBytes(5 * MiB + 7, 1, true)},
        {QStringLiteral("wp-content"), QStringLiteral("one.bin"), QByteArray("1")},
        {QStringLiteral("wp-content"), QStringLiteral("block.bin"), testutil::patternBytes(16, 2)},
        {QStringLiteral("wp-content"), QStringLiteral("unit-less-1.bin"),
         testutil::patternBytes(PlainUnit - 1, 3)},
        {QStringLiteral("wp-content"), QStringLiteral("unit.bin"), testutil::patternBytes(PlainUnit, 4)},
        {QStringLiteral("wp-content"), QStringLiteral("units-plus-1.bin"),
         testutil::patternBytes(2 * PlainUnit + 1, 5)},
        {QStringLiteral("wp-content/themes/my theme"), QString::fromUtf8("\xc3\xbcn\xc3\xaf code.php"),
         QByteArray("<?php echo 1;")},
        {QStringLiteral(".hidden/..dots"), QStringLiteral("...txt"), QByteArray("dots are names")},
    };
    const QByteArray archive = buildArchive(entries, options);
    QVERIFY(!archive.isEmpty());

    // The metadata entry is extracted like any other, so it belongs in every expected tree.
    FileMap expected{{QStringLiteral("package.json"), metadataJson(options)}};
    for (const TestEntry &entry : entries) {
        // Both spellings of the root give the bare name; joining "." as a folder would produce a
        // key such as "./root.txt", which a relative listing never contains.
        const bool root = entry.prefix.isEmpty() || entry.prefix == QLatin1String(".");
        expected.insert(root ? entry.name : entry.prefix + QLatin1Char('/') + entry.name, entry.content);
    }

    const QString path = archiveFile(archive);
    const QString out = freshFolder();
    BackupFile file(path, options.password);
    file.setDecodeThreads(threads);
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Has to come before extractAll here: it sets `encrypted` and `compression` from the archive,
    // compared below, and leaves the position on the first header.
    QVERIFY(file.checkEndMarker());
    QCOMPARE(file.encrypted, options.encrypted);
    QCOMPARE(file.compression, options.compression);
    QVERIFY(file.extractAll(QDir(out)));
    QCOMPARE(errors.count(), 0);

    COMPARE_TREE(out, expected);

    // Taken after the extraction and covering the whole temporary folder, so anything verifyAll
    // wrote next to the archive or into the output would show in the second listing.
    const QStringList before = testutil::listTree(m_dir.path());
    TestBackupFile verifier(path, options.password);
    verifier.setDecodeThreads(threads);
    QVERIFY(verifier.open(QIODevice::ReadOnly));
    QVERIFY(verifier.checkEndMarker());
    QVERIFY(verifier.verifyAll());
    QCOMPARE(testutil::listTree(m_dir.path()), before);
}

// Each row gives the files that must be on disk afterwards and the error text. An empty error
// means that the run has to fail, or succeed, without any signal.
void TestExtraction::failures_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("result");
    QTest::addColumn<FileMap>("files");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("threads");
    // Every case inline and with decoding on other threads.
    auto add = [](const char *tag, const QByteArray &archive, bool result, const FileMap &files,
                  const QString &error) {
        for (const int threads : {1, 3})
            QTest::addRow("%s, %d thread(s)", tag, threads) << archive << result << files << error << threads;
    };

    const QByteArray json = metadataJson(WriterOptions{});
    const QByteArray zlibJson = metadataJson(testutil::compressedOptions(1));
    const QByteArray a = entryBytes(QStringLiteral("dir"), QStringLiteral("a.txt"), "alpha");
    // The state after the metadata and one good entry. Rows that break later expect exactly this,
    // plus an empty file if the failing entry's output had already been created.
    const FileMap upToA{{QStringLiteral("package.json"), json}, {QStringLiteral("dir/a.txt"), "alpha"}};
    const QByteArray marker = testutil::endMarker();

    // No header can be read, which is a failure; the next row has a marker and nothing else, a
    // complete archive without entries.
    add("empty file", QByteArray(), false, FileMap(), QString());
    add("only the end marker", marker, true, FileMap(), QString());
    add("header cut short", plainMetadata() + a + makeHeaderBlock("b.txt", "1", "").left(100), false, upToA,
        QString());
    add("invalid size field", plainMetadata() + a + makeHeaderBlock("b.txt", "-5", "") + "12345" + marker,
        false, upToA, QString());
    // A prefix that leads out of the target folder stops the whole run: the entry is not skipped,
    // and "a.txt" before it stays.
    add("refused entry",
        plainMetadata() + a + entryBytes(QStringLiteral(".."), QStringLiteral("b.txt"), "beta") + marker,
        false, upToA, QString());

    // A file stands where the entry's folder should be.
    add("folder cannot be created",
        plainMetadata() + entryBytes({}, QStringLiteral("blocker"), "x")
            + entryBytes(QStringLiteral("blocker/sub"), QStringLiteral("b.txt"), "beta") + marker,
        false, FileMap{{QStringLiteral("package.json"), json}, {QStringLiteral("blocker"), "x"}}, QString());
    // A folder stands where the output file should be.
    add("output file cannot be opened",
        plainMetadata() + a + entryBytes({}, QStringLiteral("dir"), "beta") + marker, false, upToA,
        QString());

    FileMap withEmptyB = upToA;
    withEmptyB.insert(QStringLiteral("b.txt"), QByteArray());
    // The header promises 100 bytes and 50 follow. The output file has been created by then, but
    // the bytes that were there do not end up in it.
    add("content ends short", plainMetadata() + a + makeHeaderBlock("b.txt", "100", "") + QByteArray(50, 'b'),
        false, withEmptyB, QString());
    add("size larger than the file",
        plainMetadata() + a + makeHeaderBlock("b.txt", "99999999999999", "") + QByteArray(50, 'b') + marker,
        false, withEmptyB, QString());
    // 3221225472 is above 2147483647, the largest value of a 32-bit int; cut down to one it would
    // become -1073741824. The size has to stay 64-bit until it is known that the content is there.
    add("size beyond a byte array",
        plainMetadata() + a + makeHeaderBlock("b.txt", "3221225472", "") + QByteArray(50, 'b') + marker,
        false, withEmptyB, QString());
    // Both entries are complete and written, yet the run fails: without the end marker the archive
    // counts as cut.
    add("archive ends after an entry", plainMetadata() + a, false, upToA, QString());
    // A full block of "j" is no end marker, and its size field holds no number, so it is refused
    // as a header.
    add("junk instead of the end marker", plainMetadata() + a + QByteArray(HeaderSize, 'j'), false, upToA,
        QString());

    const FileMap zlibUpToB{{QStringLiteral("package.json"), zlibJson},
                            {QStringLiteral("a.txt"), "alpha"},
                            {QStringLiteral("b.txt"), "beta"}};
    const QByteArray goodZlib = zlibMetadata()
        + entryBytes({}, QStringLiteral("a.txt"), encodeContent("alpha", testutil::compressedOptions(1)))
        + entryBytes({}, QStringLiteral("b.txt"), encodeContent("beta", testutil::compressedOptions(1)));
    // A sound entry behind the broken one. It is missing from the expected files, so a run that
    // carried on after the failure would be noticed.
    const QByteArray later
        = entryBytes({}, QStringLiteral("later.txt"), encodeContent("later", testutil::compressedOptions(1)));
    // Places the broken entry between two good ones and `later`. Expected are the good files, an
    // empty file for the broken entry and one message with its name and the reason.
    auto decodeRow = [&](const char *tag, const QString &prefix, const QString &name,
                         const QByteArray &stored, const QString &reason) {
        FileMap files = zlibUpToB;
        files.insert(prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name, QByteArray());
        add(tag, goodZlib + entryBytes(prefix, name, stored) + later + marker, false, files,
            QStringLiteral("Error processing file '%1': %2").arg(name, reason));
    };
    // frameChunk supplies a valid length, so the framing is accepted and the failure comes from
    // inflating the bytes.
    decodeRow("third entry not a zlib stream", {}, QStringLiteral("c.txt"), frameChunk("not a zlib stream"),
              QStringLiteral("zlib inflate failed: -3 (incorrect header check)"));
    // The first chunk is sound and decodes to "gamma"; the two bytes after it are too few for a
    // four-byte length. The file is still expected to be empty, so content decoded before the
    // failure must not stay behind.
    decodeRow("stray bytes after a chunk", {}, QStringLiteral("c.txt"),
              encodeContent("gamma", testutil::compressedOptions(1)) + "ab",
              QStringLiteral("Incomplete chunk header"));
    // Four zero bytes form a complete length of 0, which is refused as a chunk size and not read
    // as an empty chunk.
    decodeRow("zero chunk length", {}, QStringLiteral("c.txt"), QByteArray(4, '\0'),
              QStringLiteral("Invalid chunk size"));
    decodeRow("message names the entry, not its folder", QStringLiteral("deep/er"), QStringLiteral("c.bin"),
              frameChunk("xx"), QStringLiteral("zlib inflate failed: -3 (incorrect header check)"));
    // The name itself contains place markers. Filling in name and reason by two chained arg()
    // calls would replace those as well; the call with two arguments in decodeRow works in a
    // single pass. The content is 3 bytes, one short of a chunk length.
    decodeRow("percent signs stay literal", {}, QStringLiteral("100%1 %2.txt"), QByteArray(3, 'x'),
              QStringLiteral("Incomplete chunk header"));

    const QByteArray bzipJson = metadataJson(testutil::compressedOptions(2));
    add("not a bzip2 stream",
        entryBytes({}, QStringLiteral("package.json"), bzipJson)
            + entryBytes({}, QStringLiteral("x.bz2"), frameChunk("plain text, no magic")) + marker,
        false, FileMap{{QStringLiteral("package.json"), bzipJson}, {QStringLiteral("x.bz2"), QByteArray()}},
        QStringLiteral("Error processing file 'x.bz2': bzip2 decompression failed: -5 (not bzip2 data)"));
}

// What each way out of the loop leaves on disk, and that only a decoding
// failure speaks, once.
void TestExtraction::failures()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, result);
    QFETCH(FileMap, files);
    QFETCH(QString, error);
    QFETCH(int, threads);

    const QString out = freshFolder();
    BackupFile file(archiveFile(archive), QString());
    file.setDecodeThreads(threads);
    QSignalSpy errors(&file, &BackupFile::error);
    // checkEndMarker() is not called in this test, since many of the archives would fail it. The
    // zlib and bzip2 rows therefore also show that extractAll finds the settings from the archive
    // by itself.
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Must be announced before the run. Qt Test then also fails the row if the warning does not
    // come, so this checks the text as well as keeping the log quiet.
    if (!error.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, quotedWarning(error).constData());

    QCOMPARE(file.extractAll(QDir(out)), result);
    COMPARE_TREE(out, files);
    // With several threads too, a decoding failure is reported once.
    QCOMPARE(errors.count(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty())
        QCOMPARE(errors.first().first().toString(), error);
}

void TestExtraction::decodeFailureKeepsEarlierEntries_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("inline") << 1;
    QTest::newRow("2 threads") << 2;
    QTest::newRow("4 threads") << 4;
}

// Decoding ahead on other threads must not let a later entry's file appear,
// nor cut an earlier one short.
void TestExtraction::decodeFailureKeepsEarlierEntries()
{
    QFETCH(int, threads);

    const WriterOptions options = testutil::compressedOptions(2);
    const QByteArray first = testutil::patternBytes(2 * MiB, 11, true);
    const QByteArray second = testutil::patternBytes(MiB + 3, 12, true);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    WpressWriter writer(&buffer, options);
    QVERIFY(writer.addMetadata());
    QVERIFY(writer.addFile(QStringLiteral("a"), QStringLiteral("first.bin"), first));
    QVERIFY(writer.addFile(QStringLiteral("b"), QStringLiteral("second.bin"), second));
    // Encoded on its own so that it can be damaged: addFile encodes what it is given, while
    // addStored takes the bytes as they stand.
    QByteArray damaged = encodeContent(testutil::patternBytes(MiB, 13, true), options);
    // XOR with a value other than zero always changes the byte, whatever it was, so the damage is
    // certain.
    damaged[damaged.size() / 2] = char(damaged.at(damaged.size() / 2) ^ 0x55);
    QVERIFY(writer.addStored(QStringLiteral("c"), QStringLiteral("third.bin"), damaged));
    const QByteArray later = encodeContent(first, options);
    // Eight large entries behind the damaged one give the other threads something to decode ahead
    // while the failure is still being found. They share one encoded copy, so the slow compression
    // runs once.
    for (int i = 0; i < 8; ++i)
        QVERIFY(writer.addStored(QStringLiteral("d"), QStringLiteral("later%1.bin").arg(i), later));
    QVERIFY(writer.addEndMarker());

    const QString out = freshFolder();
    BackupFile file(archiveFile(bytes), QString());
    file.setDecodeThreads(threads);
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    // The reason is left open, because it depends on where in the bzip2 stream the damage lands.
    // The pattern starts with a quotation mark since the debug stream puts the text in quotes.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^\"Error processing file 'third.bin': ")));
    QVERIFY(!file.extractAll(QDir(out)));

    QCOMPARE(errors.count(), 1);
    QVERIFY(
        errors.first().first().toString().startsWith(QLatin1String("Error processing file 'third.bin': ")));
    // The two entries before the failure are complete, the failing one is empty and none of the
    // "later" files is listed.
    const FileMap expected{{QStringLiteral("package.json"), metadataJson(options)},
                           {QStringLiteral("a/first.bin"), first},
                           {QStringLiteral("b/second.bin"), second},
                           {QStringLiteral("c/third.bin"), QByteArray()}};
    COMPARE_TREE(out, expected);
}

void TestExtraction::writeFailure_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("threads");
    for (const int threads : {1, 3}) {
        QTest::addRow("large content, %d thread(s)", threads)
            << testutil::patternBytes(256 * 1024, 51) << threads;
        // Small enough to sit in a write buffer until the file is closed.
        QTest::addRow("small content, %d thread(s)", threads) << QByteArray("tiny") << threads;
    }
}

// A full disk, played by a link to /dev/full where the entry's file goes: the
// extraction fails, silently, and what came before stays.
void TestExtraction::writeFailure()
{
    QFETCH(QByteArray, content);
    QFETCH(int, threads);
    // The device is a Linux feature: it can be opened like a file, but writing to it reports a
    // full disk.
    if (!QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("No /dev/full on this system");

    const QString out = freshFolder();
    // The link stands under the name of the second entry, so opening the output succeeds and the
    // failure comes from writing or closing.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), out + QStringLiteral("/full.bin")));
    const QByteArray archive = buildArchive({{QString(), QStringLiteral("before.txt"), QByteArray("before")},
                                             {QString(), QStringLiteral("full.bin"), content},
                                             {QString(), QStringLiteral("after.txt"), QByteArray("after")}},
                                            testutil::compressedOptions(1));
    BackupFile file(archiveFile(archive), QString());
    file.setDecodeThreads(threads);
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QVERIFY(!file.extractAll(QDir(out)));
    // Unlike a decoding failure, a failed write gives no signal; the return value is all that
    // tells of it.
    QCOMPARE(errors.count(), 0);
    QVERIFY(QFileInfo::exists(out + QStringLiteral("/before.txt")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/after.txt")));
}

void TestExtraction::wrongPassword_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<QString>("reason");

    QTest::newRow("zlib") << 1
                          << QStringLiteral(
                                 "Chunk decryption failed: Decryption finalization failed (wrong password?)");
    QTest::newRow("bzip2")
        << 2 << QStringLiteral("Chunk decryption failed: Decryption finalization failed (wrong password?)");
    // Without compression the units are decrypted directly, so the reason lacks the "Chunk
    // decryption failed" part that the framed rows have.
    QTest::newRow("uncompressed") << 0 << QStringLiteral("Decryption finalization failed (wrong password?)");
}

void TestExtraction::wrongPassword()
{
    QFETCH(int, compression);
    QFETCH(QString, reason);

    const WriterOptions options = testutil::encryptedOptions(compression, QStringLiteral("right"));
    const QString wrong = QStringLiteral("wrong");
    // 700000 bytes make one full unit and a second one of 188000 when stored uncompressed. The
    // first is the one that must fail, so that nothing is written before the error.
    const QByteArray stored = storedFailingUnder(testutil::patternBytes(700000, 21), options, wrong);
    QVERIFY(!stored.isEmpty());
    const QByteArray json = metadataJson(options);
    const QByteArray archive = entryBytes({}, QStringLiteral("package.json"), json)
        + entryBytes(QStringLiteral("d"), QStringLiteral("secret.bin"), stored) + testutil::endMarker();

    const QString out = freshFolder();
    BackupFile file(archiveFile(archive), wrong);
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Passes in spite of the wrong password, since the metadata entry and the end marker are not
    // encrypted. The password is first put to the test by the content of "secret.bin".
    QVERIFY(file.checkEndMarker());
    const QString message = QStringLiteral("Error processing file 'secret.bin': ") + reason;
    QTest::ignoreMessage(QtWarningMsg, quotedWarning(message).constData());
    QVERIFY(!file.extractAll(QDir(out)));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), message);
    const FileMap expected{{QStringLiteral("package.json"), json},
                           {QStringLiteral("d/secret.bin"), QByteArray()}};
    COMPARE_TREE(out, expected);
}

// The run's end is read as evizad reads it, also by a file given no walk of
// its headers: a wrong password shows at the first encrypted content; one
// that decrypted that content is not wrong where a later entry fails.
void TestExtraction::wrongPasswordShowsAtTheFirstEncryptedEntry_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("wrongPassword");
    QTest::addColumn<QString>("failing");
    // "other" cannot decrypt the first entry, so the password is to blame. "right" gets through
    // the first and fails on the second, which was encrypted with "other"; by then the password
    // has proved itself.
    QTest::newRow("first entry fails") << QStringLiteral("other") << true << QStringLiteral("first.bin");
    QTest::newRow("a later entry fails") << QStringLiteral("right") << false << QStringLiteral("second.bin");
}

void TestExtraction::wrongPasswordShowsAtTheFirstEncryptedEntry()
{
    QFETCH(QString, password);
    QFETCH(bool, wrongPassword);
    QFETCH(QString, failing);

    // Each entry fails under the other's password.
    const WriterOptions right = testutil::encryptedOptions(1, QStringLiteral("right"));
    const WriterOptions other = testutil::encryptedOptions(1, QStringLiteral("other"));
    // Both entries have the same plain content and differ in the password they were encrypted
    // with. The metadata below is that of `right`.
    const QByteArray plain = testutil::patternBytes(300000, 23);
    const QByteArray first = storedFailingUnder(plain, right, QStringLiteral("other"));
    const QByteArray second = storedFailingUnder(plain, other, QStringLiteral("right"));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const QByteArray archive = entryBytes({}, QStringLiteral("package.json"), metadataJson(right))
        + entryBytes(QStringLiteral("d"), QStringLiteral("first.bin"), first)
        + entryBytes(QStringLiteral("d"), QStringLiteral("second.bin"), second) + testutil::endMarker();

    const QString out = freshFolder();
    BackupFile file(archiveFile(archive), password);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\"Error processing file '%1': ").arg(failing)));
    QVERIFY(!file.extractAll(QDir(out)));
    const RestoreOutcome &outcome = file.lastOutcome();
    QCOMPARE(outcome.failure.kind, ExtractFailure::Kind::Decode);
    QCOMPARE(QString::fromUtf8(outcome.failure.entry.name), failing);
    QCOMPARE(outcome.wrongPassword, wrongPassword);
    QVERIFY(!outcome.cut);
    // The entry's own failure leaves an empty file; when the second entry is the one that fails,
    // all 300000 bytes of the first are there.
    QCOMPARE(QFileInfo(out + QStringLiteral("/d/first.bin")).size(), wrongPassword ? 0 : plain.size());
}

// Without a password an encrypted archive cannot be read: its units would be
// written as stored, ciphertext reported as extracted. It fails before
// anything is written, with one error signal saying why.
void TestExtraction::emptyPasswordFails_data()
{
    QTest::addColumn<int>("compression");
    QTest::newRow("units") << 0;
    QTest::newRow("zlib chunks") << 1;
    QTest::newRow("bzip2 chunks") << 2;
}

void TestExtraction::emptyPasswordFails()
{
    QFETCH(int, compression);
    const WriterOptions options = testutil::encryptedOptions(compression);
    const QByteArray archive = entryBytes({}, QStringLiteral("package.json"), metadataJson(options))
        + entryBytes({}, QStringLiteral("a.bin"), encodeContent(testutil::patternBytes(600000, 31), options))
        + testutil::endMarker();
    // Extraction and verification have to refuse in the same way; each gets its own device and
    // spy, so the count of one error holds for each run.
    for (const bool check : {false, true}) {
        const QString out = freshFolder();
        TestBackupFile file(archiveFile(archive), QString());
        QSignalSpy errors(&file, &BackupFile::error);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The marker check needs no password and passes, so the refusal must come from the
        // extraction or verification itself.
        QVERIFY(file.checkEndMarker());
        QVERIFY(file.encrypted);
        QVERIFY(!(check ? file.verifyAll() : file.extractAll(QDir(out))));
        QCOMPARE(file.lastFailure().kind, ExtractFailure::Kind::NoPassword);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(),
                 QStringLiteral("The backup is encrypted and no password was given"));
        // Not even "package.json" may appear, although it is stored plain: the refusal comes ahead
        // of the first entry.
        QCOMPARE(testutil::readTree(out), FileMap());
    }
}

// Folders that exist are used as they are, existing files are replaced, and
// of two entries with one path the later wins.
void TestExtraction::existingTreeAndDuplicates()
{
    const QString out = freshFolder();
    QVERIFY(QDir(out).mkpath(QStringLiteral("a/b")));
    QVERIFY(writeFile(out + QStringLiteral("/a/b/keep.txt"), "untouched"));
    // Longer than its replacement on purpose. Overwritten without being truncated, the file would
    // read "newuch longer old content".
    QVERIFY(writeFile(out + QStringLiteral("/a/b/replace.txt"), "a much longer old content"));

    // The "dup.txt" pair tests the same within one archive: left untruncated, "second" over
    // "first, longer" would give "second longer". "deep.txt" needs five folders that do not exist
    // yet.
    const QByteArray archive = buildArchive({
        {QStringLiteral("a/b"), QStringLiteral("replace.txt"), QByteArray("new")},
        {QStringLiteral("x/y/z/w/v"), QStringLiteral("deep.txt"), QByteArray("deep")},
        {QStringLiteral("a"), QStringLiteral("dup.txt"), QByteArray("first, longer")},
        {QStringLiteral("a"), QStringLiteral("dup.txt"), QByteArray("second")},
        {QStringLiteral("a/b"), QStringLiteral("zero.txt"), QByteArray()},
    });
    BackupFile file(archiveFile(archive), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.extractAll(QDir(out)));

    const FileMap expected{{QStringLiteral("package.json"), metadataJson(WriterOptions{})},
                           {QStringLiteral("a/b/keep.txt"), "untouched"},
                           {QStringLiteral("a/b/replace.txt"), "new"},
                           {QStringLiteral("x/y/z/w/v/deep.txt"), "deep"},
                           {QStringLiteral("a/dup.txt"), "second"},
                           {QStringLiteral("a/b/zero.txt"), QByteArray()}};
    COMPARE_TREE(out, expected);
}

// Metadata names are stored plain in a compressed archive, whatever their folder.
void TestExtraction::metadataEntriesStayPlain()
{
    // Encrypted and compressed, so an entry wrongly treated as ordinary content would fail to
    // decode.
    const WriterOptions options = testutil::encryptedOptions(1);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    WpressWriter writer(&buffer, options);
    QVERIFY(writer.addMetadata());
    QVERIFY(writer.addFile(QString(), QStringLiteral("a.txt"), "alpha"));
    QVERIFY(
        writer.addStored(QStringLiteral("sites/2"), QStringLiteral("multisite.json"), R"({"Networks":[]})"));
    // Read as a chunk, the first four bytes "not " would be a length of 1852797984 in an entry of
    // 13 bytes. That the entry comes out unchanged shows the name alone decides, even in a folder,
    // and that the text of this second "package.json" is not required to parse.
    QVERIFY(writer.addStored(QStringLiteral("copy"), QStringLiteral("package.json"), "not even JSON"));
    QVERIFY(writer.addEndMarker());

    const QString out = freshFolder();
    BackupFile file(archiveFile(bytes), options.password);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QVERIFY(file.extractAll(QDir(out)));
    const FileMap expected{{QStringLiteral("package.json"), metadataJson(options)},
                           {QStringLiteral("a.txt"), "alpha"},
                           {QStringLiteral("sites/2/multisite.json"), R"({"Networks":[]})"},
                           {QStringLiteral("copy/package.json"), "not even JSON"}};
    COMPARE_TREE(out, expected);
}

// Settings already set are taken as they stand: no probe replaces them.
void TestExtraction::settingsAsSetAreUsed()
{
    const QByteArray archive = buildArchive({{QString(), QStringLiteral("a.txt"), QByteArray("hello")}});
    BackupFile file(archiveFile(archive), QString());
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Deliberately at odds with the plain archive. Taken as a chunk length, "hell" is 1751477356
    // with a single byte left behind it, hence the message below. checkEndMarker() must not be
    // called in this test, as it would put the setting back to 0.
    file.compression = 1;
    const QString message = QStringLiteral("Error processing file 'a.txt': Invalid chunk size");
    QTest::ignoreMessage(QtWarningMsg, quotedWarning(message).constData());
    QVERIFY(!file.extractAll(QDir(freshFolder())));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().toString(), message);
}

void TestExtraction::verifyAll_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("error");

    const QByteArray good
        = buildArchive({{QStringLiteral("d"), QStringLiteral("a.txt"), QByteArray("alpha")},
                        {QString(), QStringLiteral("b.txt"), testutil::patternBytes(MiB, 3)}},
                       testutil::compressedOptions(2));
    QTest::newRow("good") << good << true << QString();
    // All entries decode, but the missing marker alone makes the verification fail, and without a
    // signal.
    QTest::newRow("end marker missing") << good.left(good.size() - HeaderSize) << false << QString();
    // 20 of the promised 100 bytes are there. As in the extraction, content that ends early is a
    // silent failure, while content that does not decode is reported.
    QTest::newRow("content ends short")
        << zlibMetadata() + makeHeaderBlock("a.txt", "100", "") + QByteArray(20, 'a') << false << QString();
    QTest::newRow("bad content")
        << zlibMetadata() + entryBytes({}, QStringLiteral("a.txt"), frameChunk("zz")) + testutil::endMarker()
        << false
        << QStringLiteral("Error processing file 'a.txt': zlib inflate failed: -3 (incorrect header check)");
}

// Decodes like extractAll and fails with the same message, but leaves the disk alone.
void TestExtraction::verifyAll()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, result);
    QFETCH(QString, error);

    const QString path = archiveFile(archive);
    // Listed after the archive has been written, so that the archive itself does not count as a
    // change.
    const QStringList before = testutil::listTree(m_dir.path());
    TestBackupFile file(path, QString());
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    if (!error.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, quotedWarning(error).constData());
    QCOMPARE(file.verifyAll(), result);
    QCOMPARE(errors.count(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty())
        QCOMPARE(errors.first().first().toString(), error);
    QCOMPARE(testutil::listTree(m_dir.path()), before);
}

// The header walk over the window's device: every header in order, the
// content passed over by seeking, a cut archive a failure.
void TestExtraction::headerWalk()
{
    const WriterOptions options = testutil::encryptedOptions(1);
    const QByteArray json = metadataJson(options);
    const QByteArray alpha = encodeContent("alpha", options);
    const QByteArray big = encodeContent(testutil::patternBytes(3 * MiB, 9), options);
    const QByteArray archive = entryBytes({}, QStringLiteral("package.json"), json)
        + entryBytes(QStringLiteral("d/e"), QStringLiteral("a.txt"), alpha)
        + entryBytes({}, QStringLiteral("empty"), {})
        + entryBytes(QStringLiteral("."), QStringLiteral("big.bin"), big) + testutil::endMarker();
    const QString path = archiveFile(archive);
    const QStringList before = testutil::listTree(m_dir.path());
    QStringList seen;
    // No password is given although the archive is encrypted: headers are stored in clear, so the
    // walk can do without one.
    TestBackupFile file(path, QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(ArchiveSurvey(file).visitAll([&seen](const EntryHeader &header, qint64) {
        // The size is that of the stored content, so for "a.txt" it is the length of the encoded
        // bytes and not the 5 of "alpha".
        seen << QStringLiteral("%1|%2|%3").arg(entryText(header.prefix), entryText(header.name)).arg(header.size);
        return true;
    }));
    // Four lines for four entries, the empty one included; the end marker is not handed to the
    // callback. Prefixes come through as stored, with "." and the empty one kept apart.
    const QStringList expected{
        QStringLiteral("|package.json|%1").arg(json.size()),
        QStringLiteral("d/e|a.txt|%1").arg(alpha.size()),
        QStringLiteral("|empty|0"),
        QStringLiteral(".|big.bin|%1").arg(big.size()),
    };
    QCOMPARE(seen, expected);
    // Content is skipped, not read.
    QVERIFY(file.totalBytesRead() < big.size());
    QCOMPARE(testutil::listTree(m_dir.path()), before);

    seen.clear();
    // Ten bytes are missing from the end marker and the entries are whole. So all four are still
    // visited before the walk fails on the incomplete last block.
    BackupFile truncated(archiveFile(archive.left(archive.size() - 10)), QString());
    QVERIFY(truncated.open(QIODevice::ReadOnly));
    QVERIFY(!ArchiveSurvey(truncated).visitAll([&seen](const EntryHeader &header, qint64) {
        seen << entryText(header.name);
        return true;
    }));
    QCOMPARE(seen.size(), 4);
}

// A raised stop flag ends the walk as a failure before the archive is done.
void TestExtraction::stopFlag()
{
    QList<TestEntry> entries;
    // Six entries of 2 MiB make about 12 MiB, and the last one starts beyond 10 MiB. That leaves
    // plenty of room between the stop, just past 3 MiB, and the file that must not appear.
    for (int i = 0; i < 6; ++i)
        entries.append(
            {QString(), QStringLiteral("part%1.bin").arg(i), testutil::patternBytes(2 * MiB, 40 + i)});
    const QString path = archiveFile(buildArchive(entries));
    const QString out = freshFolder();

    // Declared before the device, which is given its address, so that it is destroyed after it.
    std::atomic_bool stop{false};
    TestBackupFile file(path, QString());
    file.setStopFlag(&stop);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    // The flag is raised from inside the running extraction. Sender and context are the same
    // object, so with the signal emitted on this thread the lambda runs at once, without an event
    // loop.
    connect(&file, &BackupFile::progress, &file, [&stop, &file] {
        if (file.pos() > 3 * MiB)
            stop = true;
    });
    QVERIFY(!file.extractAll(QDir(out)));
    const FileMap written = testutil::readTree(out);
    // The last file alone is checked, as how far the run gets after the flag is raised depends on
    // the size of its read steps.
    QVERIFY(!written.contains(QStringLiteral("part5.bin")));
}

QTEST_GUILESS_MAIN(TestExtraction)
#include "tst_extraction.moc"
