/*
 * Builds one archive for each data row, with a doubtful entry placed between two ordinary ones,
 * and expects extraction to fail without touching anything beside the destination. The data
 * function supplies the entry's prefix and name, whether it is refused outright, and a thread
 * count. The test function then prepares a new parent folder, lists it, extracts, and lists it
 * again. The archives live in a folder shared by all rows, numbered by a counter.
 */
#include "archive/backupfile.h"
#include "archivetestutil.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Entries that would leave the destination. Each runs with a sentinel file
// next to the destination, and the whole parent folder is compared before and
// after: nothing outside may change, whatever the reader does inside.
class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileEntry_data();
    void hostileEntry();

private:
    // Separate from each row's parent folder, so storing an archive never shows up in the listings
    // compared there.
    QTemporaryDir m_archives;
    int m_count = 0;
};

void TestHostile::initTestCase()
{
    QVERIFY(m_archives.isValid());
}

void TestHostile::hostileEntry_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("name");
    // Refused entries fail before anything is created for them; the others
    // fail when their file cannot be opened.
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("threads");
    // Makes two rows from each case: the tag "name .." becomes "name .., 1 thread(s)" and "name
    // .., 3 thread(s)", both with the same expectations.
    auto add = [](const char *tag, const QString &prefix, const QString &name, bool refused) {
        for (const int threads : {1, 3})
            QTest::addRow("%s, %d thread(s)", tag, threads) << prefix << name << refused << threads;
    };

    // "@" stands for the absolute path of the folder that holds the destination.
    const QString bs = QStringLiteral("\\");
    add("prefix ..", QStringLiteral(".."), QStringLiteral("evil.txt"), true);
    add("prefix ../sibling", QStringLiteral("../sibling"), QStringLiteral("evil.txt"), true);
    // The target's path begins with the same characters as the destination's, so a plain string
    // comparison without a separator would take dest-evil for dest.
    add("prefix ../dest-evil", QStringLiteral("../dest-evil"), QStringLiteral("evil.txt"), true);
    add("prefix a/../../b", QStringLiteral("a/../../b"), QStringLiteral("evil.txt"), true);
    // Resolved, this is dest/x. The expected refusal shows that a ".." component counts by itself,
    // wherever the path ends.
    add("prefix a/.. stays inside, still refused", QStringLiteral("a/.."), QStringLiteral("x"), true);
    add("prefix ./..", QStringLiteral("./.."), QStringLiteral("evil.txt"), true);
    add("prefix ending in /..", QStringLiteral("a/b/../../.."), QStringLiteral("evil.txt"), true);
    add("name ..", QString(), QStringLiteral(".."), true);
    add("name ../evil.txt", QString(), QStringLiteral("../evil.txt"), true);
    add("name ../evil.txt at prefix .", QStringLiteral("."), QStringLiteral("../evil.txt"), true);
    // Joined to the prefix, sub/a/../../evil.txt comes back to dest/evil.txt, yet refusal is
    // expected here too.
    add("name a/../../evil.txt", QStringLiteral("sub"), QStringLiteral("a/../../evil.txt"), true);
    add("name ../ ending in /", QString(), QStringLiteral("../evil/"), true);
    add("absolute prefix", QStringLiteral("@/abs"), QStringLiteral("evil.txt"), true);
    add("absolute prefix /", QStringLiteral("/"), QStringLiteral("evil.txt"), true);
    add("absolute name", QString(), QStringLiteral("@/evil.txt"), true);
    add("absolute name under a prefix", QStringLiteral("sub"), QStringLiteral("@/evil.txt"), true);
    // Backslash and drive letter rows have no platform condition, so refusal is expected even
    // where these are ordinary file name characters.
    add("prefix starting with backslash", bs + QStringLiteral("evil"), QStringLiteral("x"), true);
    add("prefix with backslash ..",
        QStringLiteral("a") + bs + QStringLiteral("..") + bs + QStringLiteral("..") + bs
            + QStringLiteral("b"),
        QStringLiteral("x"), true);
    add("name with backslash ..", QString(), QStringLiteral("..") + bs + QStringLiteral("evil.txt"), true);
    add("name starting with backslash", QString(), bs + QStringLiteral("evil.txt"), true);
    add("mixed separators", QStringLiteral("a/..") + bs + QStringLiteral(".."), QStringLiteral("x"), true);
    add("prefix with drive letter", QStringLiteral("C:/evil"), QStringLiteral("x"), true);
    add("prefix drive letter alone", QStringLiteral("c:"), QStringLiteral("x"), true);
    add("name with drive letter", QString(), QStringLiteral("C:evil.txt"), true);
    add("name with drive and backslash", QString(), QStringLiteral("z:") + bs + QStringLiteral("evil"), true);

    // These stay inside the destination but name no file that could be written. Extraction must
    // still fail, though the exact listing at the end of the test is not demanded.
    add("empty name", QString(), QString(), false);
    add("empty name under a prefix", QStringLiteral("sub"), QString(), false);
    add("name .", QString(), QStringLiteral("."), false);
    add("name ending in /", QString(), QStringLiteral("evil/"), false);
    add("name ending in / under a prefix", QStringLiteral("sub"), QStringLiteral("evil/"), false);
}

void TestHostile::hostileEntry()
{
    QFETCH(QString, prefix);
    QFETCH(QString, name);
    QFETCH(bool, refused);
    QFETCH(int, threads);

    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString at = QStringLiteral("@");
    // Needs the parent folder to exist first: "@/abs" turns into that folder's path followed by
    // /abs, a real location next to the destination.
    prefix.replace(at, parent.path());
    name.replace(at, parent.path());
    const QString dest = parent.filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(dest));
    // Gives "../sibling" an existing folder to land in, so a stray write there would not fail
    // merely for lack of a directory.
    QVERIFY(QDir().mkpath(parent.filePath(QStringLiteral("sibling"))));
    const QString sentinel = parent.filePath(QStringLiteral("sentinel.txt"));
    QVERIFY(writeFile(sentinel, "do not touch"));

    QByteArray bytes;
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    WpressWriter writer(&buffer);
    QVERIFY(writer.addMetadata());
    QVERIFY(writer.addFile(QString(), QStringLiteral("before.txt"), "before"));
    QVERIFY(writer.addFile(prefix, name, "evil content"));
    QVERIFY(writer.addFile(QString(), QStringLiteral("after.txt"), "after"));
    QVERIFY(writer.addEndMarker());
    const QString archive = m_archives.filePath(QStringLiteral("hostile%1.wpress").arg(++m_count));
    QVERIFY(writeFile(archive, bytes));

    auto outside = [&] {
        QStringList entries = testutil::listTree(parent.path());
        // The slash in "dest/" matters: dest-evil/evil.txt does not match it, so such a file stays
        // in the list and is noticed.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [](const QString &e) { return e.startsWith(QLatin1String("dest/")); }),
                      entries.end());
        return entries;
    };
    // Taken after the sibling folder and the sentinel are made, so both appear in the two
    // listings.
    const QStringList before = outside();

    BackupFile file(archive, QString());
    file.setDecodeThreads(threads);
    QSignalSpy errors(&file, &BackupFile::error);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Shows that the archive is complete, so the failure below comes from the entry and not from a
    // missing end.
    QVERIFY(file.checkEndMarker());
    QVERIFY(!file.extractAll(QDir(dest)));

    QCOMPARE(outside(), before);
    // The listings hold paths only, so an overwritten sentinel shows up only by reading its
    // content.
    QFile check(sentinel);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("do not touch"));
    // The failure is reported through the return value alone, without the signal.
    QCOMPARE(errors.count(), 0);

    // Extraction stops at the bad entry with any thread count: what precedes it is kept, and
    // after.txt is absent.
    const FileMap expected{{QStringLiteral("package.json"), metadataJson(WriterOptions{})},
                           {QStringLiteral("before.txt"), "before"}};
    COMPARE_TREE(dest, expected);
    if (refused)
        QCOMPARE(testutil::listTree(dest),
                 QStringList({QStringLiteral("before.txt"), QStringLiteral("package.json")}));
}

// Runs without a GUI application. The moc include must follow because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
