// evizad -C DIR: extraction below a folder that holds a site already, as
// tar -C does. What is there stays unless --overwrite replaces a file; a
// clash stops the run before anything is written; a failed or interrupted
// run removes only what it made; no link below DIR is ever followed.

#include "clitestutil.h"

#include <QtTest>

using namespace clitest;

namespace {

WriterOptions zlibOptions()
{
    WriterOptions options;
    options.compression = 1;
    return options;
}

// The live site: an upload and a theme file the backup also holds, and a
// file of its own.
void plantSite(const QString &dir)
{
    QDir().mkpath(dir + QStringLiteral("/wp-content/uploads"));
    QDir().mkpath(dir + QStringLiteral("/wp-content/themes"));
    writeFile(dir + QStringLiteral("/wp-content/uploads/a.jpg"), "live upload");
    writeFile(dir + QStringLiteral("/wp-content/themes/t.css"), "live theme");
    writeFile(dir + QStringLiteral("/wp-config.php"), "live config");
}

// Entries new to the site come first, so that a run that wrote as it went
// would have written them before meeting the clash.
QList<RawEntry> backupEntries(const WriterOptions &options, bool damaged)
{
    QList<RawEntry> entries{
        {QByteArray("wp-content/plugins/p"), QByteArray("p.php"), encodeContent("plugin", options)},
        {QByteArray("wp-content/uploads/2024"), QByteArray("b.jpg"), encodeContent(patternBytes(700000, 5), options)},
        {QByteArray("wp-content/uploads"), QByteArray("a.jpg"), encodeContent("backup upload", options)},
        {QByteArray("wp-content/themes"), QByteArray("t.css"), encodeContent("backup theme", options)},
    };
    if (damaged)
        entries.append({QByteArray("wp-content/late"), QByteArray("bad.txt"), frameChunk("no zlib stream")});
    return entries;
}

} // namespace

class TestCliInto : public QObject, protected CliFolders
{
    Q_OBJECT

public:
    TestCliInto() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void init();
    void restoresIntoExistingSite_data();
    void restoresIntoExistingSite();
    void linkBelowIsNeverFollowed_data();
    void linkBelowIsNeverFollowed();
    void warnsOfServedDump_data();
    void warnsOfServedDump();
    void rejectsBadUsage_data();
    void rejectsBadUsage();

private:
    QString archive() const { return m_in + QStringLiteral("/site.wpress"); }
    RawTree site() const { return readRawTree(QFile::encodeName(m_dest)); }
};

void TestCliInto::init()
{
    QVERIFY(makeFolders());
    plantSite(m_dest);
}

void TestCliInto::restoresIntoExistingSite_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");       // a part of standard error
    QTest::addColumn<QByteArrayList>("added"); // paths new in DIR afterwards
    QTest::addColumn<QByteArrayList>("replaced");

    // The backup's settings (the site's URL, paths and table prefix) are no
    // file of the site: written into it only when a pattern names them.
    const QByteArrayList allNew{"wp-content/plugins", "wp-content/plugins/p",
                                "wp-content/plugins/p/p.php", "wp-content/uploads/2024",
                                "wp-content/uploads/2024/b.jpg"};
    for (const char *threads : {"1", "2", "8"}) {
        const QStringList j{QStringLiteral("-j"), QLatin1String(threads)};
        QTest::addRow("clash stops it before it writes, -j %s", threads)
            << j << false << 1
            << QStringLiteral("evizad: Unable to create file 'wp-content/uploads/a.jpg': File exists\n"
                              "evizad: Nothing was changed; --overwrite replaces the files that are there.\n")
            << QByteArrayList() << QByteArrayList();
        QTest::addRow("--overwrite replaces, -j %s", threads)
            << j + QStringList{QStringLiteral("--overwrite")} << false << 0 << QString() << allNew
            << QByteArrayList{"wp-content/uploads/a.jpg", "wp-content/themes/t.css"};
        // What it made goes; what it replaced is not brought back.
        QTest::addRow("failure removes only what it made, -j %s", threads)
            << j + QStringList{QStringLiteral("--overwrite")} << true << 1
            << QStringLiteral("Error processing file 'wp-content/late/bad.txt'") << QByteArrayList()
            << QByteArrayList{"wp-content/uploads/a.jpg", "wp-content/themes/t.css"};
    }
    QTest::newRow("patterns choose new files only")
        << QStringList{QStringLiteral("-x"), QStringLiteral("wp-content/uploads/a.jpg"), QStringLiteral("{a}"),
                       QStringLiteral("wp-content/plugins"), QStringLiteral("*.jpg")}
        << false << 0 << QString()
        << QByteArrayList{"wp-content/plugins", "wp-content/plugins/p", "wp-content/plugins/p/p.php",
                          "wp-content/uploads/2024", "wp-content/uploads/2024/b.jpg"}
        << QByteArrayList();
    QTest::newRow("a pattern names the settings")
        << QStringList{QStringLiteral("{a}"), QStringLiteral("package.json"), QStringLiteral("wp-content/plugins")}
        << false << 0 << QString()
        << QByteArrayList{"package.json", "wp-content/plugins", "wp-content/plugins/p", "wp-content/plugins/p/p.php"}
        << QByteArrayList();
    QTest::newRow("salvage, clash") << QStringList{QStringLiteral("--salvage")} << true << 1
                                    << QStringLiteral("File exists") << QByteArrayList() << QByteArrayList();
    // An entry of which nothing was recovered leaves no file, nor its folder.
    QTest::newRow("salvage, --overwrite keeps what it recovered")
        << QStringList{QStringLiteral("--salvage"), QStringLiteral("--overwrite")} << true << 1 << QString()
        << QByteArrayList{"package.json"} + allNew
        << QByteArrayList{"wp-content/uploads/a.jpg", "wp-content/themes/t.css"};
}

void TestCliInto::restoresIntoExistingSite()
{
    QFETCH(QStringList, options);
    QFETCH(bool, damaged);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    QFETCH(QByteArrayList, added);
    QFETCH(QByteArrayList, replaced);
    const WriterOptions zlib = zlibOptions();
    const QList<RawEntry> entries = backupEntries(zlib, damaged);
    QVERIFY(writeFile(archive(), rawArchive(entries, zlib)));
    const RawTree before = site();

    QStringList arguments{QStringLiteral("-q"), QStringLiteral("-C"), m_dest};
    if (!options.contains(QStringLiteral("{a}")))
        options.append(QStringLiteral("{a}"));
    options.replaceInStrings(QStringLiteral("{a}"), archive());
    const Outcome outcome = run(arguments + options);
    QVERIFY2(outcome.exitCode == exitCode, outcome.err.constData());
    QVERIFY2(QString::fromUtf8(outcome.err).contains(err), outcome.err.constData());

    const RawTree after = site();
    RawTree expected = before;
    for (const QByteArray &path : added)
        expected.insert(path, after.value(path));
    for (const RawEntry &entry : entries) {
        const QByteArray path = entry.prefix + '/' + entry.name;
        if (replaced.contains(path))
            expected.insert(path, entry.stored.isEmpty() ? QByteArray() : after.value(path));
    }
    QCOMPARE(after, expected);
    for (const QByteArray &path : replaced)
        QVERIFY2(after.value(path).startsWith("backup "), path.constData());
    if (added.contains("wp-content/uploads/2024/b.jpg"))
        QCOMPARE(after.value("wp-content/uploads/2024/b.jpg"), patternBytes(700000, 5));
}

void TestCliInto::linkBelowIsNeverFollowed_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("link"); // below DIR, to a folder outside
    QTest::newRow("folder is a link") << QStringList() << QStringLiteral("wp-content/plugins");
    QTest::newRow("folder is a link, --overwrite") << QStringList{QStringLiteral("--overwrite")}
                                                   << QStringLiteral("wp-content/uploads/2024");
    QTest::newRow("file is a link, --overwrite") << QStringList{QStringLiteral("--overwrite")}
                                                 << QStringLiteral("wp-content/themes/t.css");
}

// A link that stands where the run needs a folder or a file fails it before
// it writes anything, and nothing outside changes.
void TestCliInto::linkBelowIsNeverFollowed()
{
    QFETCH(QStringList, options);
    QFETCH(QString, link);
    const QString outside = m_tmp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/p")));
    QVERIFY(writeFile(outside + QStringLiteral("/t.css"), "outside"));
    QFile::remove(m_dest + QLatin1Char('/') + link);
    QVERIFY(QFile::link(link.endsWith(QLatin1String(".css")) ? outside + QStringLiteral("/t.css") : outside,
                        m_dest + QLatin1Char('/') + link));
    const RawTree outsideBefore = readRawTree(QFile::encodeName(outside));
    const WriterOptions zlib = zlibOptions();
    QVERIFY(writeFile(archive(), rawArchive(backupEntries(zlib, false), zlib)));
    const RawTree before = site();

    const Outcome outcome = run(QStringList{QStringLiteral("-C"), m_dest} + options + QStringList{archive()});
    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.err.contains("symbolic link"), outcome.err.constData());
    QCOMPARE(site(), before);
    QCOMPARE(readRawTree(QFile::encodeName(outside)), outsideBefore);
}

void TestCliInto::warnsOfServedDump_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<bool>("fromPipe");
    QTest::newRow("dump at the top") << QStringList() << true << false;
    QTest::newRow("from a pipe") << QStringList() << true << true;
    QTest::newRow("salvage") << QStringList{QStringLiteral("--salvage")} << true << false;
    QTest::newRow("left out") << QStringList{QStringLiteral("-x"), QStringLiteral("*.sql")} << false << false;
    QTest::newRow("quiet") << QStringList{QStringLiteral("-q")} << false << false;
}

// A dump written where the web server serves files is named, with the -x
// that leaves it out and the -p that imports it; one below the top is not.
void TestCliInto::warnsOfServedDump()
{
    QFETCH(QStringList, options);
    QFETCH(bool, warned);
    QFETCH(bool, fromPipe);
    const QByteArray bytes = rawArchive({{QByteArray(), QByteArray("database.sql"), QByteArray("CREATE TABLE t;")},
                                         {QByteArray("wp-content/backups"), QByteArray("old.sql"), QByteArray("x")}});
    QVERIFY(writeFile(archive(), bytes));
    const Outcome outcome = run(QStringList{QStringLiteral("-C"), m_dest} + options
                                    + QStringList{fromPipe ? QStringLiteral("-") : archive()},
                                fromPipe ? bytes : QByteArray());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    QVERIFY(QFile::exists(m_dest + QStringLiteral("/database.sql")) != options.contains(QStringLiteral("*.sql")));
    const QString err = QString::fromUtf8(outcome.err);
    const QString expected =
        QStringLiteral("evizad: database.sql was written at the top of %1, where the web server may serve it to anyone.\n"
                       "evizad: Leave it out with -x database.sql; import it instead with: evizad -p %2 database.sql"
                       " | mysql DATABASE\n")
            .arg(m_dest, fromPipe ? QStringLiteral("-") : archive());
    QCOMPARE(err, warned ? expected : QString());
}

void TestCliInto::rejectsBadUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("err");
    QTest::newRow("-C and -d") << QStringList{QStringLiteral("-C"), QStringLiteral("{dest}"), QStringLiteral("-d"),
                                              QStringLiteral("x")}
                               << QStringLiteral("evizad: -d and -C cannot be combined\n");
    QTest::newRow("--overwrite alone") << QStringList{QStringLiteral("--overwrite")}
                                       << QStringLiteral("evizad: --overwrite is for -C only\n");
    QTest::newRow("-C with -t") << QStringList{QStringLiteral("-t"), QStringLiteral("-C"), QStringLiteral("{dest}")}
                                << QStringLiteral("evizad: -C is for extraction only\n");
    QTest::newRow("-C on a missing folder") << QStringList{QStringLiteral("-C"), QStringLiteral("{work}/missing")}
                                            << QStringLiteral("evizad: Unable to open directory {work}/missing: No such file or directory\n");
    QTest::newRow("-C on a file") << QStringList{QStringLiteral("-C"), QStringLiteral("{dest}/wp-config.php")}
                                  << QStringLiteral("evizad: Unable to open directory {dest}/wp-config.php: Not a directory\n");
}

void TestCliInto::rejectsBadUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    QVERIFY(writeFile(archive(), buildArchive({})));
    const RawTree before = site();
    const Outcome outcome = run(expand(arguments) + QStringList{archive()});
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(QString::fromUtf8(outcome.err).startsWith(expand(err)), outcome.err.constData());
    QCOMPARE(site(), before);
}

QTEST_GUILESS_MAIN(TestCliInto)
#include "tst_cliinto.moc"
