// evizad --compare DIR: a live site checked against its backup, as an admin
// restoring a hacked site needs first. One line per difference on standard
// output, exit 0 when equal, 1 when not, 2 when the comparison could not be
// made; nothing is written, and no link below DIR is followed.

#include "clitestutil.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;

namespace {

WriterOptions zlibOptions()
{
    WriterOptions options;
    options.compression = 1;
    return options;
}

// Several chunks for the upload, so that a difference late in it is found
// after pieces that match.
QList<TestEntry> siteEntries()
{
    return {
        {QString(), QStringLiteral("index.php"), QByteArray("<?php require 'wp-blog-header.php';\n")},
        {QString(), QStringLiteral("database.sql"), QByteArray("CREATE TABLE wp_posts (id int);\n")},
        {QStringLiteral("wp-content/uploads/2024"), QStringLiteral("photo.bin"), patternBytes(1300000, 2)},
        {QStringLiteral("wp-content/themes/t"), QStringLiteral("style.css"), patternBytes(40000, 3, true)},
        {QStringLiteral("wp-content"), QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("wp-content"), QStringLiteral("new\nline.txt"), QByteArray("x")},
    };
}

// What a finished restore leaves: every entry's file, the settings entry
// and the dump left out.
void plantSite(const QString &dir)
{
    for (const TestEntry &entry : siteEntries()) {
        if (entry.name.endsWith(QLatin1String(".sql")))
            continue;
        const QString folder = entry.prefix.isEmpty() ? dir : dir + QLatin1Char('/') + entry.prefix;
        QDir().mkpath(folder);
        writeFile(folder + QLatin1Char('/') + entry.name, entry.content);
    }
}

} // namespace

class TestCliCompare : public QObject, protected CliFolders
{
    Q_OBJECT

public:
    TestCliCompare() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void init();
    void comparesWithFolder_data();
    void comparesWithFolder();
    void linkBelowIsNeverFollowed_data();
    void linkBelowIsNeverFollowed();
    void specialFileIsNeverOpened();
    void unreadableFileIsNamed();
    void backupThatDoesNotDecode();
    void rejectsBadUsage_data();
    void rejectsBadUsage();

private:
    QString archive() const { return m_in + QStringLiteral("/site.wpress"); }
    QString site(const QString &path = QString()) const
    {
        return path.isEmpty() ? m_dest : m_dest + QLatin1Char('/') + path;
    }
    void change(const QString &what);
};

void TestCliCompare::init()
{
    QVERIFY(makeFolders());
    plantSite(m_dest);
    QVERIFY(writeFile(archive(), buildArchive(siteEntries(), zlibOptions())));
}

// Changes to the planted site, by name: "edit PATH", "append PATH",
// "cut PATH", "remove PATH", "add PATH", "folder PATH" (a folder where the
// file goes), "fifo PATH" (a named pipe there, never opened), "file PATH"
// (a file where a folder goes).
void TestCliCompare::change(const QString &what)
{
    const QString verb = what.section(QLatin1Char(' '), 0, 0);
    const QString path = site(what.section(QLatin1Char(' '), 1));
    QFile file(path);
    if (verb == QLatin1String("edit")) {
        // Same size, one byte late in the file differs.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(file.size() - 2));
        QVERIFY(file.write("#") == 1);
    } else if (verb == QLatin1String("append")) {
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("<?php eval($_POST['x']);") > 0);
    } else if (verb == QLatin1String("cut")) {
        QVERIFY(file.resize(file.size() - 1));
    } else if (verb == QLatin1String("remove")) {
        QVERIFY(file.remove());
    } else if (verb == QLatin1String("add")) {
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(writeFile(path, "<?php system($_GET['c']);"));
    } else if (verb == QLatin1String("folder")) {
        QVERIFY(file.remove());
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    } else if (verb == QLatin1String("fifo")) {
        QVERIFY(file.remove());
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (verb == QLatin1String("file")) {
        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(writeFile(path, "a file"));
    } else {
        QFAIL(qPrintable(what));
    }
}

void TestCliCompare::comparesWithFolder_data()
{
    QTest::addColumn<QStringList>("changes");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("fromPipe");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");

    const QStringList noSql{QStringLiteral("-x"), QStringLiteral("*.sql")};
    const QString photo = QStringLiteral("wp-content/uploads/2024/photo.bin");
    for (const char *threads : {"1", "8"}) {
        const QStringList j = noSql + QStringList{QStringLiteral("-j"), QLatin1String(threads)};
        QTest::addRow("equal, -j %s", threads) << QStringList() << j << false << 0 << QString();
        QTest::addRow("changed content, -j %s", threads)
            << QStringList{QStringLiteral("edit ") + photo, QStringLiteral("append index.php"),
                           QStringLiteral("cut wp-content/themes/t/style.css")}
            << j << false << 1
            << QStringLiteral("changed index.php\nchanged wp-content/uploads/2024/photo.bin\n"
                              "changed wp-content/themes/t/style.css\n");
    }
    // The dump the restore left out is missing; the settings entry is not
    // compared unless a pattern names it.
    QTest::newRow("missing") << QStringList{QStringLiteral("remove wp-content/empty.txt")} << QStringList()
                             << false << 1 << QStringLiteral("missing database.sql\nmissing wp-content/empty.txt\n");
    QTest::newRow("settings named") << QStringList() << QStringList{QStringLiteral("{a}"), QStringLiteral("package.json")}
                                    << false << 1 << QStringLiteral("missing package.json\n");
    QTest::newRow("another type stands there")
        << QStringList{QStringLiteral("folder index.php"), QStringLiteral("file wp-content/themes/t")} << noSql
        << false << 1 << QStringLiteral("changed index.php\nchanged wp-content/themes/t/style.css\n");
    // Files the backup does not hold are told only when asked for, after
    // the entries, sorted; the dump in DIR is the backup's, so no extra.
    QTest::newRow("extra not asked for") << QStringList{QStringLiteral("add wp-content/uploads/x.php")} << noSql
                                         << false << 0 << QString();
    QTest::newRow("extra") << QStringList{QStringLiteral("add wp-content/uploads/x.php"),
                                          QStringLiteral("add wp-content/plugins/evil/b.php"),
                                          QStringLiteral("add .htaccess"), QStringLiteral("add package.json")}
                           << noSql + QStringList{QStringLiteral("--extra")} << false << 1
                           << QStringLiteral("extra .htaccess\nextra wp-content/plugins/evil/b.php\n"
                                             "extra wp-content/uploads/x.php\n");
    QTest::newRow("from a pipe")
        << QStringList{QStringLiteral("append index.php"), QStringLiteral("add wp-content/uploads/x.php")}
        << noSql + QStringList{QStringLiteral("--extra"), QStringLiteral("-")} << true << 1
        << QStringLiteral("changed index.php\nextra wp-content/uploads/x.php\n");
    // Patterns choose the entries compared, and the extra files looked for.
    QTest::newRow("patterns")
        << QStringList{QStringLiteral("append index.php"), QStringLiteral("edit ") + photo,
                       QStringLiteral("add wp-content/uploads/x.php"), QStringLiteral("add wp-content/plugins/p.php")}
        << QStringList{QStringLiteral("--extra"), QStringLiteral("{a}"), QStringLiteral("wp-content/uploads")}
        << false << 1 << QStringLiteral("changed wp-content/uploads/2024/photo.bin\nextra wp-content/uploads/x.php\n");
    QTest::newRow("-x leaves out")
        << QStringList{QStringLiteral("append index.php"), QStringLiteral("add wp-content/uploads/x.php")}
        << noSql + QStringList{QStringLiteral("--extra"), QStringLiteral("-x"), QStringLiteral("index.php"),
                               QStringLiteral("-x"), QStringLiteral("wp-content/uploads")}
        << false << 0 << QString();
    QTest::newRow("a pattern that matches nothing")
        << QStringList() << QStringList{QStringLiteral("{a}"), QStringLiteral("nothing/here")} << false << 1
        << QString();
    QTest::newRow("--diff, quiet") << QStringList{QStringLiteral("append index.php")}
                                   << noSql + QStringList{QStringLiteral("-q")} << false << 1
                                   << QStringLiteral("changed index.php\n");
}

void TestCliCompare::comparesWithFolder()
{
    QFETCH(QStringList, changes);
    QFETCH(QStringList, options);
    QFETCH(bool, fromPipe);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    for (const QString &what : changes)
        change(what);
    const RawTree before = readRawTree(QFile::encodeName(m_dest));
    const QStringList workBefore = listTree(m_work);

    const bool quiet = options.contains(QStringLiteral("-q"));
    QStringList arguments{quiet ? QStringLiteral("--diff") : QStringLiteral("--compare"), m_dest};
    if (!options.contains(QStringLiteral("{a}")) && !options.contains(QStringLiteral("-")))
        options.append(QStringLiteral("{a}"));
    options.replaceInStrings(QStringLiteral("{a}"), archive());
    QFile backup(archive());
    QVERIFY(backup.open(QIODevice::ReadOnly));
    const Outcome outcome = run(arguments + options, fromPipe ? backup.readAll() : QByteArray());
    QVERIFY2(outcome.exitCode == exitCode, outcome.err.constData());
    QCOMPARE(QString::fromUtf8(outcome.out), out.replace(QStringLiteral("new\nline"), QStringLiteral("new\\nline")));
    const QString err = QString::fromUtf8(outcome.err);
    if (quiet)
        QCOMPARE(err, QString());
    else if (exitCode == 0)
        QCOMPARE(err, QStringLiteral("evizad: The files below %1 match the backup\n").arg(m_dest));
    else if (!out.isEmpty())
        QVERIFY2(err.contains(QStringLiteral("between the backup and %1").arg(m_dest)), qPrintable(err));
    else
        QVERIFY2(err.contains(QLatin1String("No entry matches nothing/here")), qPrintable(err));
    // Nothing was written, there or beside it.
    QCOMPARE(readRawTree(QFile::encodeName(m_dest)), before);
    QCOMPARE(listTree(m_work), workBefore);
}

void TestCliCompare::linkBelowIsNeverFollowed_data()
{
    QTest::addColumn<QString>("link");    // below DIR
    QTest::addColumn<QString>("target");  // outside, a copy of what the backup holds there
    QTest::addColumn<QString>("out");
    QTest::newRow("file is a link to the same content")
        << QStringLiteral("index.php") << QStringLiteral("index.php") << QStringLiteral("changed index.php\n");
    QTest::newRow("folder is a link to the same files")
        << QStringLiteral("wp-content/themes/t") << QStringLiteral("t")
        << QStringLiteral("changed wp-content/themes/t/style.css\n");
    QTest::newRow("dangling link") << QStringLiteral("wp-content/empty.txt") << QStringLiteral("gone")
                                   << QStringLiteral("changed wp-content/empty.txt\n");
}

// A link where the backup has a file or a folder is a difference, even
// when what it leads to is equal; --extra lists links as what they are.
void TestCliCompare::linkBelowIsNeverFollowed()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, out);
    const QString outside = m_tmp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    const QString linked = site(link);
    if (QFileInfo(linked).isDir())
        QVERIFY(QDir(linked).rename(linked, outside + QLatin1Char('/') + target));
    else if (target != QLatin1String("gone"))
        QVERIFY(QFile::rename(linked, outside + QLatin1Char('/') + target));
    else
        QVERIFY(QFile::remove(linked));
    QVERIFY(QFile::link(outside + QLatin1Char('/') + target, linked));
    // A link to a folder outside that holds a file with a backup's path.
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/uploads")));
    QVERIFY(writeFile(outside + QStringLiteral("/uploads/secret"), "outside"));
    QVERIFY(QFile::link(outside + QStringLiteral("/uploads"), site(QStringLiteral("wp-content/elsewhere"))));
    const RawTree outsideBefore = readRawTree(QFile::encodeName(outside));

    const Outcome outcome = run({QStringLiteral("--compare"), m_dest, QStringLiteral("--extra"), QStringLiteral("-x"),
                                 QStringLiteral("*.sql"), archive()});
    QVERIFY2(outcome.exitCode == 1, outcome.err.constData());
    QCOMPARE(QString::fromUtf8(outcome.out), out + QStringLiteral("extra wp-content/elsewhere\n"));
    QCOMPARE(readRawTree(QFile::encodeName(outside)), outsideBefore);
}

// A named pipe where a file goes is changed: looked at, never opened,
// where a read would wait for a writer that never comes.
void TestCliCompare::specialFileIsNeverOpened()
{
    change(QStringLiteral("fifo wp-content/empty.txt"));
    SessionProcess process;
    process.setProgram(m_program);
    process.setArguments({QStringLiteral("--compare"), m_dest, QStringLiteral("-x"), QStringLiteral("*.sql"), archive()});
    const Outcome outcome = runToEnd(process, QByteArray(), 20000);
    QCOMPARE(outcome.exitCode, 1);
    QCOMPARE(outcome.out, QByteArray("changed wp-content/empty.txt\n"));
}

// A file that cannot be read proves nothing either way: named, the rest
// compared, and the status is 2.
void TestCliCompare::unreadableFileIsNamed()
{
    if (::geteuid() == 0)
        QSKIP("root reads every file");
    change(QStringLiteral("append index.php"));
    const QString locked = site(QStringLiteral("wp-content/themes/t/style.css"));
    QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
    const Outcome outcome = run({QStringLiteral("--compare"), m_dest, QStringLiteral("-x"), QStringLiteral("*.sql"),
                                 archive()});
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.out, QByteArray("changed index.php\n"));
    QVERIFY2(outcome.err.contains("Unable to compare file 'wp-content/themes/t/style.css': Permission denied"),
             outcome.err.constData());
    QVERIFY2(outcome.err.contains("some files could not be compared"), outcome.err.constData());
}

// A comparison with a backup that does not decode is no comparison: the
// differences before the damage are told, and the status is 2, not 1.
void TestCliCompare::backupThatDoesNotDecode()
{
    change(QStringLiteral("append index.php"));
    const WriterOptions zlib = zlibOptions();
    QVERIFY(writeFile(archive(), rawArchive({{QByteArray(), QByteArray("index.php"), encodeContent("<?php", zlib)},
                                             {QByteArray("wp-content"), QByteArray("bad.txt"), frameChunk("no zlib stream")}},
                                            zlib)));
    const Outcome outcome = run({QStringLiteral("--compare"), m_dest, archive()});
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(outcome.out, QByteArray("changed index.php\n"));
    QVERIFY2(outcome.err.contains("Error processing file 'wp-content/bad.txt'"), outcome.err.constData());
}

void TestCliCompare::rejectsBadUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("err");
    QTest::newRow("--compare and -d") << QStringList{QStringLiteral("--compare"), QStringLiteral("{dest}"),
                                                     QStringLiteral("-d"), QStringLiteral("x")}
                                      << QStringLiteral("evizad: --compare and -d cannot be combined\n");
    QTest::newRow("--compare and -t") << QStringList{QStringLiteral("--compare={dest}"), QStringLiteral("-t")}
                                      << QStringLiteral("evizad: --compare and -t cannot be combined\n");
    QTest::newRow("--compare and -v") << QStringList{QStringLiteral("--diff"), QStringLiteral("{dest}"),
                                                     QStringLiteral("-v")}
                                      << QStringLiteral("evizad: -v cannot be used with --compare");
    QTest::newRow("--extra alone") << QStringList{QStringLiteral("--extra")}
                                   << QStringLiteral("evizad: --extra is for --compare only\n");
    QTest::newRow("--compare without a folder") << QStringList{QStringLiteral("--compare=")}
                                                << QStringLiteral("evizad: option --compare needs a folder\n");
    QTest::newRow("a missing folder") << QStringList{QStringLiteral("--compare"), QStringLiteral("{work}/missing")}
                                      << QStringLiteral("evizad: Unable to open directory {work}/missing: "
                                                        "No such file or directory\n");
    QTest::newRow("a file, not a folder") << QStringList{QStringLiteral("--compare"), QStringLiteral("{dest}/index.php")}
                                          << QStringLiteral("evizad: Unable to open directory {dest}/index.php: "
                                                            "Not a directory\n");
}

void TestCliCompare::rejectsBadUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, err);
    const Outcome outcome = run(expand(arguments) + QStringList{archive()});
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(QString::fromUtf8(outcome.err).startsWith(expand(err)), outcome.err.constData());
    QCOMPARE(outcome.out, QByteArray());
}

QTEST_GUILESS_MAIN(TestCliCompare)
#include "tst_clicompare.moc"
