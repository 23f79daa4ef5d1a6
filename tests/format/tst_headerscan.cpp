// The resynchronising scan and the format guesses used when damage hides
// what the archive says: plausible headers are found where they stand and
// nowhere else, garbage included; chunk framing is told from its bytes.

#include "format/contentformat.h"
#include "format/entryheader.h"
#include "format/headerscan.h"
#include "wpresswriter.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// The seed decides the words drawn, so a row names its garbage by a size and a seed instead of
// storing it. Sizes such as 100003 or 4097 keep what follows the garbage off any round offset.
QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray out(int(size), Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(out.data()), out.size() / 4);
    return out;
}

// The defaults make a header that passes every test. A row changes one field and leaves the rest
// sound, so the verdict can be traced to that field. The default size of 1234 also matches the
// content that findsHeaderInGarbage_data() puts behind the header.
QByteArray header(const QByteArray &name = "index.php", const QByteArray &size = "1234",
                  const QByteArray &prefix = "wp-content/themes", const QByteArray &mtime = "1700000000")
{
    return makeHeaderBlock(name, size, prefix, mtime);
}

} // namespace

// QtTest runs a slot once for each row that its _data partner adds; findsChunkBoundary() has no
// partner and runs once.
class TestHeaderScan : public QObject
{
    Q_OBJECT

private slots:
    void plausible_data();
    void plausible();
    void findsHeaderInGarbage_data();
    void findsHeaderInGarbage();
    void garbageHoldsNoHeader_data();
    void garbageHoldsNoHeader();
    void guessesFormat_data();
    void guessesFormat();
    void findsChunkBoundary();
};

void TestHeaderScan::plausible_data()
{
    QTest::addColumn<QByteArray>("block");
    // The room is how many content bytes could still follow the header. A size equal to it passes,
    // as size 0 with room 0 does below; one more fails.
    QTest::addColumn<qint64>("room");
    QTest::addColumn<bool>("plausible");
    // The verdict on name and prefix alone. It can be true while the block is refused for its
    // size, and in one row it is false for a block that is accepted.
    QTest::addColumn<bool>("named");

    QTest::newRow("as written") << header() << qint64(5000) << true << true;
    QTest::newRow("empty content, root entry") << header("a", "0", "") << qint64(0) << true << true;
    QTest::newRow("no time") << header("a", "1", "", "") << qint64(1) << true << true;
    // The default size is 1234, so a room of 1233 is one byte short. The names are untouched and
    // still look sound.
    QTest::newRow("size past the room") << header() << qint64(1233) << false << true;
    QTest::newRow("letter in size") << header("a", "12x4") << qint64(5000) << false << true;
    QTest::newRow("size with a sign") << header("a", "+12") << qint64(5000) << false << true;
    // Read as a number this is 12345678901234, far past the room of 1, so the room is enough to
    // refuse it.
    QTest::newRow("size field full of digits") << header("a", "12345678901234") << qint64(1) << false << true;
    // The reader takes a time that does not read (it is unknown then): so
    // does the scan, or it would pass over a header the reader takes.
    QTest::newRow("letter in time") << header("a", "1", "", "17000x") << qint64(5) << true << true;
    QTest::newRow("negative time") << header("a", "1", "", "-1") << qint64(5) << true << true;
    QTest::newRow("no name") << header("", "1") << qint64(5) << false << false;
    // A block of zeros is what ends an archive. It has no name and must not be taken for an entry.
    QTest::newRow("zeros") << QByteArray(HeaderSize, '\0') << qint64(5) << false << false;
    // The name index.php takes nine bytes, so a letter at 200 stands where only NULs may follow.
    // Such a byte spoils both verdicts, as the next row shows for the prefix.
    QByteArray dirtyName = header();
    dirtyName[200] = 'x'; // after the name's NUL padding began
    QTest::newRow("byte in the name padding") << dirtyName << qint64(5000) << false << false;
    QByteArray dirtyPrefix = header();
    dirtyPrefix[HeaderPrefixOffset + 3000] = 'x';
    QTest::newRow("byte in the prefix padding") << dirtyPrefix << qint64(5000) << false << false;
    // The only row where the two verdicts part this way round: the default time 1700000000 makes
    // the block plausible, yet headerNamesLookSound() still says no.
    QByteArray fullName = header(QByteArray(HeaderNameWidth, 'n'));
    // A name with no NUL after it is taken where a time follows, never where
    // text merely runs into zeros.
    QTest::newRow("name filling its field") << fullName << qint64(5000) << true << false;
    QTest::newRow("name filling its field, no time")
        << header(QByteArray(HeaderNameWidth, 'n'), "1234", "wp-content", "") << qint64(5000) << false << false;
    // The prefix gets no such allowance: this block has the default time too and is refused all
    // the same.
    QByteArray fullPrefix = header("a", "1", QByteArray(HeaderPrefixWidth, 'p'));
    QTest::newRow("prefix filling its field") << fullPrefix << qint64(5000) << false << false;
    // The number 1234 ends at the fifth byte of the field with a NUL. A digit further on means the
    // field is not a number with clean padding, though the names stay sound.
    QByteArray dirtySize = header();
    dirtySize[HeaderSizeOffset + 10] = '7'; // a digit after the NUL that ends the number
    QTest::newRow("digit in the size padding") << dirtySize << qint64(5000) << false << true;
}

void TestHeaderScan::plausible()
{
    QFETCH(QByteArray, block);
    QFETCH(qint64, room);
    QFETCH(bool, plausible);
    QFETCH(bool, named);
    // Both checks below get a bare pointer and no length, so the block must be a full header
    // before they run.
    QCOMPARE(block.size(), HeaderSize);
    QCOMPARE(isPlausibleHeader(block.constData(), room), plausible);
    QCOMPARE(headerNamesLookSound(block.constData()), named);
    // The scan may accept nothing that the reader would refuse or take for the end marker. The
    // reverse is not asked here: a block refused by the scan is not parsed.
    if (plausible) {
        EntryHeader parsed;
        QVERIFY(parseEntryHeader(block, parsed));
        QVERIFY(!parsed.isEnd);
    }
}

void TestHeaderScan::findsHeaderInGarbage_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    // Content bytes that lie past the end of the buffer. The scan adds them to what is left in the
    // buffer when it judges whether a size fits.
    QTest::addColumn<qint64>("bytesAfter");

    QTest::newRow("alone") << QByteArray() << QByteArray(1234, 'c') << qint64(0);
    QTest::newRow("after random bytes") << randomBytes(100003, 1) << QByteArray(1234, 'c') << qint64(0);
    // Digits running into NULs look like a size field with its padding, and they stand right
    // before the true header. The scan must pass them by and still report offset 14000.
    QTest::newRow("after digits and NULs") << QByteArray(5000, '1') + QByteArray(9000, '\0') << QByteArray(1234, 'c')
                                           << qint64(0);
    // Ten bytes in the buffer and 1224 beyond it make exactly the 1234 that the header asks for.
    QTest::newRow("content beyond the buffer") << randomBytes(4097, 2) << QByteArray(10, 'c') << qint64(1224);
}

void TestHeaderScan::findsHeaderInGarbage()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(qint64, bytesAfter);
    const QByteArray data = before + header() + after;
    QCOMPARE(findPlausibleHeader(data.constData(), data.size(), bytesAfter), qint64(before.size()));
    // One byte of room short: the size no longer fits.
    const QByteArray shorter = data.left(data.size() - 1);
    // In the row with content beyond the buffer, 9 + 1224 leaves 1233 bytes for a size of 1234, so
    // the only header is refused and the scan finds nothing.
    QCOMPARE(findPlausibleHeader(shorter.constData(), shorter.size(), bytesAfter), qint64(-1));
}

void TestHeaderScan::garbageHoldsNoHeader_data()
{
    QTest::addColumn<QByteArray>("garbage");
    QTest::newRow("64 MiB random") << randomBytes(64LL << 20, 42);
    QTest::newRow("zeros") << QByteArray(8 << 20, '\0');
    QTest::newRow("digits") << QByteArray(8 << 20, '7');
    // Digits then NULs everywhere, as size fields are: every position
    // passes the first tests, none the rest; the scan stays linear.
    QByteArray fields;
    // Each unit is 14 bytes, so the loop stops after 299594 of them, at 4194316 bytes.
    while (fields.size() < (4 << 20))
        fields += QByteArray("1") + QByteArray(13, '\0');
    QTest::newRow("size fields everywhere") << fields;
    QByteArray text;
    while (text.size() < (4 << 20))
        text += "INSERT INTO wp_posts VALUES (1234, 'post', 20240101);\n";
    QTest::newRow("SQL text") << text;
    // A header whose size field lay on 1234 would have its name field full of letters, with no
    // NUL, and zeros where the time belongs. That is the case plausible_data() refuses as a full
    // name with no time.
    QByteArray textIntoZeros;
    while (textIntoZeros.size() < (1 << 20))
        textIntoZeros += QByteArray(3000, 'w') + "1234" + QByteArray(5000, '\0');
    QTest::newRow("text ending in digits, then zeros") << textIntoZeros;
}

void TestHeaderScan::garbageHoldsNoHeader()
{
    QFETCH(QByteArray, garbage);
    // With 1099511627776 bytes of room behind the buffer, a small number such as 1234 is never
    // refused for want of room. The fields themselves have to rule the garbage out.
    QCOMPARE(findPlausibleHeader(garbage.constData(), garbage.size(), 1LL << 40), qint64(-1));
}

void TestHeaderScan::guessesFormat_data()
{
    QTest::addColumn<QByteArray>("stored");
    // The kind travels as an int, so the enum needs no metatype declaration to be a column.
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("type");

    // The line is 23 bytes long, so 3000 of them make 69000, well over the chunk size of 10000 set
    // below.
    const QByteArray text = QByteArray("<?php echo 'hello'; ?>\n").repeated(3000);
    // Row name, compression type, gzip flag. The first two modes share type 1 and differ only in
    // the flag, and the guess must come out the same for both.
    for (const auto &mode : {std::make_tuple("zlib", 1, false), std::make_tuple("gzip", 1, true),
                             std::make_tuple("bzip2", 2, false)}) {
        WriterOptions options;
        options.compression = std::get<1>(mode);
        options.gzip = std::get<2>(mode);
        options.chunkSize = 10000;
        QTest::newRow(std::get<0>(mode)) << encodeContent(text, options) << int(StoredGuess::Chunks)
                                         << std::get<1>(mode);
        // The same options are used again with encryption switched on. The guess must then tell
        // encrypted chunks from plain ones, and its type stays 0.
        options.encrypted = true;
        options.password = QStringLiteral("pw");
        QTest::newRow(qPrintable(QStringLiteral("encrypted %1").arg(QLatin1String(std::get<0>(mode)))))
            << encodeContent(text, options) << int(StoredGuess::EncryptedChunks) << 0;
    }
    QTest::newRow("units") << encryptUnit(text, QStringLiteral("pw")) << int(StoredGuess::Units) << 0;
    QTest::newRow("text") << text << int(StoredGuess::Plain) << 0;
    QTest::newRow("empty") << QByteArray() << int(StoredGuess::Plain) << 0;
    QTest::newRow("random, odd size") << randomBytes(70001, 5) << int(StoredGuess::Plain) << 0;
}

void TestHeaderScan::guessesFormat()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, kind);
    QFETCH(int, type);
    // The second argument is how many bytes may be looked at, the third how long the stored entry
    // is. Here they are equal; below only 9000 bytes are shown of the same entry.
    const StoredGuess guess = guessStoredFormat(stored.constData(), stored.size(), stored.size());
    QCOMPARE(int(guess.kind), kind);
    QCOMPARE(guess.type, type);
    // The first bytes alone say the same of an entry too large to look at whole.
    if (stored.size() > 9000) {
        const StoredGuess head = guessStoredFormat(stored.constData(), 9000, stored.size());
        // Only the kind is compared for the head, not the type.
        QCOMPARE(int(head.kind), kind);
    }
}

void TestHeaderScan::findsChunkBoundary()
{
    WriterOptions options;
    options.compression = 1;
    const QByteArray first = frameChunk(compressStream(randomBytes(3000, 7), 1));
    const QByteArray second = frameChunk(compressStream(QByteArray(5000, 'x'), 1));
    const QByteArray third = frameChunk(compressStream(QByteArray(700, 'y'), 1));
    QByteArray stored = first + second + third;
    // With the first chunk spoilt, the nearest place where a chain can start is the second chunk,
    // at first.size().
    stored[0] = char(0xff); // the first length can no longer be right
    QCOMPARE(findChunkBoundary(stored.constData(), stored.size(), 1, stored.size(), false),
             qint64(first.size()));
    // Cut in the third chunk: the second still starts a chain that holds.
    const QByteArray cut = stored.left(first.size() + second.size() + 10);
    // The buffer ends ten bytes into the third chunk, but the total passed is still the full
    // length. That lets the third chunk run past the buffer without breaking the chain.
    QCOMPARE(findChunkBoundary(cut.constData(), cut.size(), 1, stored.size(), false), qint64(first.size()));
    const QByteArray garbage = randomBytes(1 << 20, 9);
    QCOMPARE(findChunkBoundary(garbage.constData(), garbage.size(), 0, garbage.size(), false), qint64(-1));
}

QTEST_GUILESS_MAIN(TestHeaderScan)
#include "tst_headerscan.moc"
