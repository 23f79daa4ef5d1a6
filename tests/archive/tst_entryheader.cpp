/*
 * Pins down how one header block is parsed: which size texts count as a number, how name and
 * prefix are cut and trimmed, and how the end marker differs from a broken header. The table tests
 * write a block to a fresh file, open it as a BackupFile and call readHeader once, then compare
 * the fields and the position, which has to stand right behind the block. The last test reads
 * several blocks in a row to show that moving past content is the caller's job.
 */
#include "archive/backupfile.h"
#include "archivetestutil.h"

#include <QTemporaryDir>
#include <QtTest>

// Header parsing as seen through the device: each case is a file holding the
// block(s) under test, read with readHeader.
class TestEntryHeader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sizeField_data();
    void sizeField();
    void textFields_data();
    void textFields();
    void blockKinds_data();
    void blockKinds();
    void consecutiveHeaders();

private:
    QString fileWith(const QByteArray &bytes);

    QTemporaryDir m_dir;
    int m_files = 0;
};

void TestEntryHeader::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

// Gives each block a numbered file, so rows never share one. A failed write yields an empty path,
// which callers hand on unchecked; their check on open() is where it shows.
QString TestEntryHeader::fileWith(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("block%1.wpress").arg(++m_files));
    if (!writeFile(path, bytes))
        return QString();
    return path;
}

void TestEntryHeader::sizeField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("size");

    QTest::newRow("digits then NULs") << QByteArray("42") << true << qint64(42);
    QTest::newRow("zero") << QByteArray("0") << true << qint64(0);
    // Fourteen characters fill the field and leave no room for a NUL, so the parser has to stop at
    // the field's width and not run on into the next field.
    QTest::newRow("leading zeros, full width") << QByteArray("00000000000042") << true << qint64(42);
    QTest::newRow("leading spaces") << QByteArray("   42") << true << qint64(42);
    QTest::newRow("trailing spaces") << QByteArray("42   ") << true << qint64(42);
    QTest::newRow("tab and line feed around") << QByteArray("\t42\n") << true << qint64(42);
    QTest::newRow("plus sign") << QByteArray("+42") << true << qint64(42);
    QTest::newRow("minus zero") << QByteArray("-0") << true << qint64(0);
    // The largest number fourteen digits can hold; it does not fit 32 bits, hence the 64-bit size.
    QTest::newRow("fourteen nines") << QByteArray("99999999999999") << true << qint64(99999999999999LL);
    // The explicit length 5 is needed: built from the literal alone, the array would end at the
    // first NUL and the bytes after it would not be tested.
    QTest::newRow("bytes after NUL ignored") << QByteArray("7\0xyz", 5) << true << qint64(7);
    // The literal is split because a hex escape takes in every hex digit that follows, so "\xa042"
    // would be read as one escape. The size field accepts this space around its number, while name
    // and prefix keep it as text.
    QTest::newRow("no-break space before digits") << QByteArray("\xc2\xa0"
                                                                "42")
                                                  << true << qint64(42);

    // The two bytes are U+0661, a decimal digit in Unicode; the field takes ASCII digits only.
    QTest::newRow("digit outside ASCII") << QByteArray("4\xd9\xa1") << false << qint64(0);
    QTest::newRow("invalid UTF-8 after digits") << QByteArray("42\xff") << false << qint64(0);
    QTest::newRow("empty field") << QByteArray() << false << qint64(0);
    QTest::newRow("only spaces") << QByteArray("    ") << false << qint64(0);
    // A sign is allowed but a negative value is not, which is why "-0" above is valid and "-1" is
    // refused.
    QTest::newRow("minus one") << QByteArray("-1") << false << qint64(0);
    QTest::newRow("space between digits") << QByteArray("4 2") << false << qint64(0);
    QTest::newRow("thousands separator") << QByteArray("1,000") << false << qint64(0);
    QTest::newRow("hexadecimal") << QByteArray("0x2A") << false << qint64(0);
    QTest::newRow("digits then letters") << QByteArray("42abc") << false << qint64(0);
    QTest::newRow("exponent") << QByteArray("1e3") << false << qint64(0);
    QTest::newRow("two signs") << QByteArray("+-1") << false << qint64(0);
    // The field ends at its first NUL and is therefore empty, whatever follows. The literal is
    // split since "\042" would be an octal escape for a double quote.
    QTest::newRow("NUL first, digits after") << QByteArray("\0"
                                                           "42",
                                                           3)
                                             << false << qint64(0);
}

void TestEntryHeader::sizeField()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QFETCH(qint64, size);

    BackupFile file(fileWith(makeHeaderBlock("entry.txt", field, "dir")), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    EntryHeader header;
    QCOMPARE(file.readHeader(header), valid);
    // Checked for refused blocks too: a bad size field still uses up the whole block.
    QCOMPARE(file.pos(), qint64(HeaderSize));
    // After a refusal the fields of the header are not specified, so none is compared.
    if (!valid)
        return;
    QVERIFY(!header.isEnd);
    QCOMPARE(header.size, size);
    QCOMPARE(header.name, QByteArray("entry.txt"));
    QCOMPARE(header.prefix, QByteArray("dir"));
}

void TestEntryHeader::textFields_data()
{
    QTest::addColumn<QByteArray>("nameField");
    QTest::addColumn<QByteArray>("prefixField");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("prefix");

    QTest::newRow("plain") << QByteArray("a.txt") << QByteArray("wp-content/uploads") << QByteArray("a.txt")
                           << QByteArray("wp-content/uploads");
    QTest::newRow("outer spaces go, inner stay")
        << QByteArray("  my file.txt  ") << QByteArray(" my dir/sub dir ") << QByteArray("my file.txt")
        << QByteArray("my dir/sub dir");
    QTest::newRow("ASCII white space of every kind")
        << QByteArray("\t\n\v\f\r a \t\n\v\f\r") << QByteArray("\r\nb\t") << QByteArray("a") << QByteArray("b");
    // "." comes back as it is stored; treating it as the root is left to the extraction.
    QTest::newRow("root prefixes") << QByteArray("x") << QByteArray(".") << QByteArray("x") << QByteArray(".");
    QTest::newRow("empty fields") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // With all 255 bytes of the name used, the size field follows without a gap. A name read up to
    // the next NUL would swallow the "3" behind it.
    QTest::newRow("name and prefix fill their fields, no NUL")
        << QByteArray(255, 'n') << QByteArray(4096, 'p') << QByteArray(255, 'n') << QByteArray(4096, 'p');
    // 250 + 5 and 4000 + 96 bytes fill the two fields exactly, so trimming has to work on text cut
    // at the field's width and not ended by a NUL.
    QTest::newRow("full-width fields lose trailing blanks")
        << QByteArray(250, 'n') + QByteArray(5, ' ') << QByteArray(4000, 'p') + QByteArray(96, '\n')
        << QByteArray(250, 'n') << QByteArray(4000, 'p');
    // The lengths 9 and 7 keep the bytes behind the NUL in the arrays.
    QTest::newRow("bytes after the first NUL ignored")
        << QByteArray("keep\0drop", 9) << QByteArray("dir\0\x01\x02\x03", 7) << QByteArray("keep")
        << QByteArray("dir");
    QTest::newRow("UTF-8") << QByteArray("\xc3\xa9t\xc3\xa9.txt") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac")
                           << QByteArray("\xc3\xa9t\xc3\xa9.txt") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac");
    // Kept as stored: decoded, they would all read as U+FFFD and land on one file.
    QTest::newRow("invalid UTF-8 kept as bytes")
        << QByteArray("a\xff"
                      "b")
        << QByteArray("d\xfe") << QByteArray("a\xff"
                                            "b")
        << QByteArray("d\xfe");
    QTest::newRow("Latin-1 name") << QByteArray("caf\xe9.jpg") << QByteArray("uploads") << QByteArray("caf\xe9.jpg")
                                  << QByteArray("uploads");
    // U+00A0 is white space to the toolkit, not to the header.
    QTest::newRow("non-ASCII space stays") << QByteArray("\xc2\xa0x\xc2\xa0") << QByteArray()
                                           << QByteArray("\xc2\xa0x\xc2\xa0") << QByteArray();
}

void TestEntryHeader::textFields()
{
    QFETCH(QByteArray, nameField);
    QFETCH(QByteArray, prefixField);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, prefix);

    // Three content bytes follow the block, as its size field says. The position check at the end
    // would notice if readHeader consumed them.
    BackupFile file(fileWith(makeHeaderBlock(nameField, "3", prefixField) + "abc"), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    EntryHeader header;
    QVERIFY(file.readHeader(header));
    QVERIFY(!header.isEnd);
    QCOMPARE(header.name, name);
    QCOMPARE(header.prefix, prefix);
    QCOMPARE(header.size, qint64(3));
    QCOMPARE(file.pos(), qint64(HeaderSize));
}

void TestEntryHeader::blockKinds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("isEnd");

    QByteArray mtimeOnly(HeaderSize, '\0');
    // The name takes 255 bytes and the size 14, so mtime starts at offset 269 and this byte lies
    // inside it.
    mtimeOnly[270] = '1';
    QByteArray lastByte(HeaderSize, '\0');
    lastByte[HeaderSize - 1] = 'x';

    QTest::newRow("all zero is the end marker") << testutil::endMarker() << true << true;
    QTest::newRow("end marker with bytes after it") << testutil::endMarker() + "junk" << true << true;
    // One non-zero byte anywhere makes the block an ordinary header, and its empty size field then
    // gets it refused. A check of name and size alone would take these two blocks for an end
    // marker.
    QTest::newRow("one byte in mtime, size empty") << mtimeOnly << false << false;
    QTest::newRow("one byte at the end, size empty") << lastByte << false << false;
    QTest::newRow("mtime is not looked at")
        << makeHeaderBlock("n", "0", "p", QByteArray("\xff\xff not a time")) << true << false;
    // All zero but too short: an end marker counts only as a complete block.
    QTest::newRow("one byte short of a block") << QByteArray(HeaderSize - 1, '\0') << false << false;
    QTest::newRow("header cut short")
        << makeHeaderBlock("n", "1", "p").left(HeaderSize - 100) << false << false;
    QTest::newRow("empty file") << QByteArray() << false << false;
}

void TestEntryHeader::blockKinds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, result);
    QFETCH(bool, isEnd);

    BackupFile file(fileWith(bytes), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    EntryHeader header;
    QCOMPARE(file.readHeader(header), result);
    if (!result)
        return;
    QCOMPARE(header.isEnd, isEnd);
    QCOMPARE(file.pos(), qint64(HeaderSize));
    if (isEnd) {
        QVERIFY(header.name.isEmpty());
        QVERIFY(header.prefix.isEmpty());
        QCOMPARE(header.size, qint64(0));
    }
}

// A size-0 entry is followed directly by the next header; readHeader never
// skips content on its own.
void TestEntryHeader::consecutiveHeaders()
{
    const QByteArray bytes = makeHeaderBlock("empty", "0", "") + makeHeaderBlock("second", "2", "d") + "xy"
        + testutil::endMarker();
    BackupFile file(fileWith(bytes), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));

    EntryHeader first;
    QVERIFY(file.readHeader(first));
    QCOMPARE(first.name, QByteArray("empty"));
    QCOMPARE(first.size, qint64(0));

    EntryHeader second;
    QVERIFY(file.readHeader(second));
    QCOMPARE(second.name, QByteArray("second"));
    QCOMPARE(second.prefix, QByteArray("d"));
    QCOMPARE(second.size, qint64(2));
    // Just behind the second header, in front of its content "xy".
    QCOMPARE(file.pos(), qint64(2 * HeaderSize));

    // Content not skipped: the next block starts inside the content and the
    // end marker is not met where a careless reader would expect it.
    EntryHeader third;
    // The block read here is "xy" followed by HeaderSize - 2 zeros from the marker. It is
    // complete, but its name is "xy" and its size field is empty, so it is refused and is not
    // taken for the end.
    QVERIFY(!file.readHeader(third));
}

QTEST_GUILESS_MAIN(TestEntryHeader)
#include "tst_entryheader.moc"
