/*
 * Writes an archive with one entry of more than 2 GiB between two small ones, extracts it, and
 * checks the results. The large content comes from a device that computes each byte from its
 * position, and the extracted file is compared with the same function block by block, so neither
 * side holds it in memory. Rows cover plain, zlib and encrypted archives.
 */
#include "archive/backupfile.h"
#include "archivetestutil.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The 64-bit type carries into the row sizes: 5 * GiB is 5368709120, which would overflow an int.
constexpr qint64 GiB = qint64(1) << 30;
constexpr qint64 Block = qint64(1) << 20;

// Bytes that depend only on their offset, so a content of any size is made
// and checked without holding it. Runs of 64 equal bytes leave the
// compressors some work.
class PatternDevice : public QIODevice
{
public:
    explicit PatternDevice(qint64 size) : m_size(size) { }
    qint64 size() const override { return m_size; }
    // Needed by readData, which relies on pos(): a sequential device reports position 0
    // throughout.
    bool isSequential() const override { return false; }

    static char byteAt(qint64 offset)
    {
        // Offsets 0 to 63 are run 0 and give byte 0x00; offset 64 starts run 1 and gives 0x9E.
        // Unsigned arithmetic makes the product wrap in a defined way.
        const quint64 run = quint64(offset) >> 6;
        return char((run * 0x9E3779B97F4A7C15ull) >> 56);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Cuts the request at the end: with size 100 and position 90, asking for 64 bytes yields
        // 10, and at position 100 it yields 0.
        const qint64 n = std::min(maxSize, m_size - pos());
        for (qint64 i = 0; i < n; ++i)
            data[i] = byteAt(pos() + i);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const qint64 m_size;
};

// Empty when the file holds exactly the pattern of `size` bytes, otherwise why not.
QString differenceFromPattern(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1").arg(path);
    // Checked first because the loop stops at the expected size and would not see surplus bytes.
    if (file.size() != size)
        return QStringLiteral("size %1, expected %2").arg(file.size()).arg(size);
    for (qint64 offset = 0; offset < size;) {
        const QByteArray block = file.read(Block);
        // Without this exit, a failed read would leave the offset unchanged and the loop would
        // never end.
        if (block.isEmpty())
            return QStringLiteral("read failed at %1").arg(offset);
        for (int i = 0; i < block.size(); ++i) {
            if (block.at(i) != PatternDevice::byteAt(offset + i))
                return QStringLiteral("differs at %1").arg(offset + i);
        }
        offset += block.size();
    }
    return QString();
}

} // namespace

// Entries larger than a byte array can hold. Opt-in: they need gigabytes of
// disk and minutes, so they run only with EVIZAD_SLOW_TESTS=1.
class TestLargeEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void largeEntry_data();
    void largeEntry();
};

void TestLargeEntry::initTestCase()
{
    // Skipping here skips every row. Only the exact value 1 enables the test.
    if (qgetenv("EVIZAD_SLOW_TESTS") != "1")
        QSKIP("Slow test: set EVIZAD_SLOW_TESTS=1 to run it");
}

void TestLargeEntry::largeEntry_data()
{
    QTest::addColumn<WriterOptions>("options");
    QTest::addColumn<qint64>("size");

    WriterOptions fastZlib = testutil::compressedOptions(1);
    fastZlib.level = 1;
    fastZlib.chunkSize = 4 * Block;
    // The small additions keep the sizes off whole blocks; this one ends with a read of 17 bytes.
    QTest::newRow("plain, 2.5 GiB") << WriterOptions{} << (5 * GiB / 2 + 17);
    QTest::newRow("zlib, 2.25 GiB") << fastZlib << (9 * GiB / 4 + 3);
    QTest::newRow("encrypted, 2.1 GiB") << testutil::encryptedOptions(0) << (21 * GiB / 10 + 5);
}

void TestLargeEntry::largeEntry()
{
    QFETCH(WriterOptions, options);
    QFETCH(qint64, size);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Room for the archive and the extracted copy together, plus 1 GiB to spare.
    if (QStorageInfo(dir.path()).bytesAvailable() < 2 * size + GiB)
        QSKIP("Not enough free disk space");

    const QString path = dir.filePath(QStringLiteral("large.wpress"));
    {
        // The inner scope closes the file, flushing what is buffered, before the reader opens it.
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        WpressWriter writer(&out, options);
        QVERIFY(writer.addMetadata());
        QVERIFY(writer.addFile(QString(), QStringLiteral("before.txt"), "before"));
        PatternDevice source(size);
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(writer.addFileFrom(QStringLiteral("big"), QStringLiteral("large.bin"), &source, size));
        QVERIFY(writer.addFile(QString(), QStringLiteral("after.txt"), "after"));
        QVERIFY(writer.addEndMarker());
    }

    const QString dest = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(dest));
    BackupFile file(path, options.password);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QVERIFY(file.extractAll(QDir(dest)));

    const QString difference = differenceFromPattern(dest + QStringLiteral("/big/large.bin"), size);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // The entry after the large one shows that the reader found where it ended.
    const FileMap expected{{QStringLiteral("before.txt"), "before"}, {QStringLiteral("after.txt"), "after"}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QFile small(dest + QLatin1Char('/') + it.key());
        QVERIFY(small.open(QIODevice::ReadOnly));
        QCOMPARE(small.readAll(), it.value());
    }
}

QTEST_GUILESS_MAIN(TestLargeEntry)
#include "tst_largeentry.moc"
