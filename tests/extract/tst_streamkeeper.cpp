// Keeping a stream whole for salvage: a backup is kept to its end, input
// that holds no header is not kept past the stretch, and the disk keeps
// its margin. Small figures stand for 256 MiB and 1 GiB.

#include "extract/spoolfile.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/statvfs.h>

Q_DECLARE_METATYPE(StreamKeeper::Result)

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray noise(qint64 size, quint32 seed)
{
    QByteArray out(int(size), Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < out.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = char(state >> 24);
    }
    return out;
}

QByteArray smallBackup()
{
    return buildArchive({{QStringLiteral("wp"), QStringLiteral("a.bin"), noise(300 * 1024, 1)},
                         {QString(), QStringLiteral("b.txt"), QByteArray("bbb")}});
}

} // namespace

class TestStreamKeeper : public QObject
{
    Q_OBJECT

private slots:
    void keepsWhatHoldsHeaders_data();
    void keepsWhatHoldsHeaders();
    void keepsTheDiskMargin();
};

void TestStreamKeeper::keepsWhatHoldsHeaders_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<StreamKeeper::Result>("result");
    QTest::addColumn<qint64>("kept"); // -1: all of it
    using Result = StreamKeeper::Result;
    const QByteArray backup = smallBackup();
    const qint64 stretch = 2 * MiB;
    QTest::newRow("a backup") << backup << Result::Kept << qint64(-1);
    QTest::newRow("random bytes") << noise(12 * MiB, 2) << Result::Stopped << stretch;
    // Whole pieces are kept: the stretch ends in the second after the backup.
    QTest::newRow("a backup, then random bytes")
        << backup + noise(12 * MiB, 3) << Result::Stopped << 3 * MiB;
    QTest::newRow("a backup, then zeros") << backup + QByteArray(int(12 * MiB), '\0') << Result::Stopped << 3 * MiB;
    // Damage shorter than the stretch, then headers the salvage resyncs to.
    QTest::newRow("damage, then a backup") << noise(MiB + 12345, 4) + backup << Result::Kept << qint64(-1);
    QTest::newRow("joined backups, zeros between")
        << backup + QByteArray(int(MiB), '\0') + backup << Result::Kept << qint64(-1);
    // Content a header claims is held by that header, however long.
    const QByteArray big = noise(7 * MiB, 5);
    QTest::newRow("an entry longer than the stretch")
        << makeHeaderBlock("big.bin", QByteArray::number(big.size()), "") + big + QByteArray(WriterHeaderSize, '\0')
        << Result::Kept << qint64(-1);
    QByteArray damagedBig = backup;
    damagedBig.chop(WriterHeaderSize);
    damagedBig += makeHeaderBlock("big.bin", "7x", "") + big;
    QTest::newRow("an entry whose size does not read") << damagedBig << Result::Stopped << 3 * MiB;
}

void TestStreamKeeper::keepsWhatHoldsHeaders()
{
    QFETCH(QByteArray, input);
    QFETCH(StreamKeeper::Result, result);
    QFETCH(qint64, kept);
    if (kept < 0)
        kept = input.size();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QBuffer source(&input);
    QVERIFY(source.open(QIODevice::ReadOnly));

    KeepLimits limits;
    limits.headerlessStretch = 2 * MiB;
    StreamKeeper keeper(limits);
    std::unique_ptr<QIODevice> copy;
    QString reason;
    QCOMPARE(keeper.keep(source, QFile::encodeName(folder.path()), copy, reason), result);
    QVERIFY(copy);
    QCOMPARE(keeper.kept(), kept);
    // What was not kept was not read either.
    QCOMPARE(source.pos(), kept);
    QCOMPARE(copy->pos(), qint64(0));
    QVERIFY(copy->readAll() == input.left(int(kept)));
    // The spool has no name: nothing of it is in the folder.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// A margin larger than the free space fails at once, with nothing kept.
void TestStreamKeeper::keepsTheDiskMargin()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    struct statvfs disk;
    QCOMPARE(::statvfs(QFile::encodeName(folder.path()).constData(), &disk), 0);
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    QByteArray input = smallBackup();
    QBuffer source(&input);
    QVERIFY(source.open(QIODevice::ReadOnly));

    KeepLimits limits;
    limits.freePercent = 100;
    limits.freeBytes = free + 1024 * MiB;
    StreamKeeper keeper(limits);
    std::unique_ptr<QIODevice> copy;
    QString reason;
    QCOMPARE(keeper.keep(source, QFile::encodeName(folder.path()), copy, reason), StreamKeeper::Result::DiskLow);
    QVERIFY(!copy);
    QCOMPARE(keeper.kept(), qint64(0));
    QCOMPARE(keeper.freeFloor(), limits.freeBytes);
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // The standard margin leaves the same input whole (the test disk has room).
    QVERIFY(source.seek(0));
    StreamKeeper standard;
    QCOMPARE(standard.keep(source, QFile::encodeName(folder.path()), copy, reason), StreamKeeper::Result::Kept);
    QCOMPARE(standard.kept(), qint64(input.size()));
    QVERIFY(standard.freeFloor() > 0 && standard.freeFloor() <= KeepFreeBytes);
}

QTEST_GUILESS_MAIN(TestStreamKeeper)
#include "tst_streamkeeper.moc"
