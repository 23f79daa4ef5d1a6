/*
 * Checks the probe that is run on an open archive before its entries are read: whether the file
 * ends in a block of HeaderSize zero bytes, and which encryption and compression settings the
 * probe leaves on the device. Each table row is written to a file of its own, opened and probed. A
 * separate test shows that a passing probe puts the position back on the first header.
 */
#include "archive/backupfile.h"
#include "archivetestutil.h"

#include <QTemporaryDir>
#include <QtTest>

class TestEndMarker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkEndMarker_data();
    void checkEndMarker();
    void rewindsToFirstHeader();

private:
    QTemporaryDir m_dir;
    int m_files = 0;
};

void TestEndMarker::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestEndMarker::checkEndMarker_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("compression");

    const QByteArray marker = testutil::endMarker();
    WriterOptions secret;
    secret.encrypted = true;
    secret.password = QStringLiteral("pw");
    secret.compression = 1;
    const QList<TestEntry> entries{{QStringLiteral("d"), QStringLiteral("a.txt"), QByteArray("hello")}};
    const QByteArray archive = buildArchive(entries, secret);
    const QByteArray unterminated = buildArchive(entries, secret, true, false);

    // No metadata entry comes before this marker, so the settings fall back to unencrypted and 0
    // while the tail check still passes.
    QTest::newRow("only the end marker") << marker << true << false << 0;
    QTest::newRow("empty file") << QByteArray() << false << false << 0;
    QTest::newRow("one byte short of a marker") << QByteArray(HeaderSize - 1, '\0') << false << false << 0;
    QTest::newRow("well-formed archive") << archive << true << true << 1;
    // The verdict rests on the last HeaderSize bytes alone; what precedes them may be unreadable.
    QTest::newRow("zero tail after garbage") << QByteArray("garbage") + marker << true << false << 0;
    QTest::newRow("two markers") << archive + marker << true << true << 1;

    // The settings of the probe stay set when the tail check fails.
    QTest::newRow("archive without marker") << unterminated << false << true << 1;
    QTest::newRow("byte after the marker") << archive + '\x01' << false << true << 1;
    const QByteArray plain = buildArchive(entries);
    // With one byte gone, the last HeaderSize bytes begin on the "o" of "hello" and so are not all
    // zero. The plain archive matters here: encrypted content could happen to end in a zero byte,
    // and the row would then pass the check by chance.
    QTest::newRow("marker one byte short") << plain.left(plain.size() - 1) << false << false << 0;
    for (const int offset : {0, HeaderSize / 2, HeaderSize - 1}) {
        QByteArray damaged = archive;
        damaged[damaged.size() - HeaderSize + offset] = '\x80';
        QTest::addRow("non-zero byte %d into the tail", offset) << damaged << false << true << 1;
    }
}

void TestEndMarker::checkEndMarker()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, result);
    QFETCH(bool, encrypted);
    QFETCH(int, compression);

    const QString path = m_dir.filePath(QStringLiteral("a%1.wpress").arg(++m_files));
    QVERIFY(writeFile(path, bytes));
    BackupFile file(path, QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Whatever the settings held before, the probe replaces them.
    file.encrypted = !encrypted;
    // Picks a value other than the expected one: 0 and 1 give 2, and 2 gives 1. A probe that left
    // the setting alone would fail the row.
    file.compression = compression == 2 ? 1 : 2;

    QCOMPARE(file.checkEndMarker(), result);
    QCOMPARE(file.encrypted, encrypted);
    QCOMPARE(file.compression, compression);
    QVERIFY(file.isOpen());
    if (result)
        QCOMPARE(file.pos(), qint64(0));
}

void TestEndMarker::rewindsToFirstHeader()
{
    const QByteArray archive = buildArchive({{QString(), QStringLiteral("first.txt"), QByteArray("1")}});
    const QString path = m_dir.filePath(QStringLiteral("rewind.wpress"));
    QVERIFY(writeFile(path, archive));
    BackupFile file(path, QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Moves into the middle of the first block, so that readHeader below succeeds only if the
    // probe went back to 0 and did not restore this position.
    QVERIFY(file.seek(100));
    QVERIFY(file.checkEndMarker());

    EntryHeader header;
    QVERIFY(file.readHeader(header));
    QCOMPARE(header.name, QByteArray("package.json"));
}

QTEST_GUILESS_MAIN(TestEndMarker)
#include "tst_endmarker.moc"
