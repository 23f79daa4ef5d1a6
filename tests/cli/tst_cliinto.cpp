// evizad -C DIR: extraction below a folder that holds a site already, as
// tar -C does. What is there stays unless --overwrite replaces a file; a
// clash stops the run before anything is written; a failed or interrupted
// run removes only what it made; no link below DIR is ever followed.

#include "clitestutil.h"

#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;

namespace {

// Tests pass the result both to encodeContent() and to rawArchive(), so that the entries and the
// archive around them are made with the same settings. An entry meant to fail skips
// encodeContent() and goes through frameChunk() instead.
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
    // mkpath() makes the parents too, so wp-content needs no call of its own. There is no plugins
    // folder and no uploads/2024: the tests count on these being new when the backup brings them.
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
    // The first two entries need new folders; the last two hit files of plantSite(). Contents
    // start with "backup " where plantSite() has "live ", so a test can tell from the first word
    // which side a file came from.
    QList<RawEntry> entries{
        {QByteArray("wp-content/plugins/p"), QByteArray("p.php"), encodeContent("plugin", options)},
        {QByteArray("wp-content/uploads/2024"), QByteArray("b.jpg"), encodeContent(patternBytes(700000, 5), options)},
        {QByteArray("wp-content/uploads"), QByteArray("a.jpg"), encodeContent("backup upload", options)},
        {QByteArray("wp-content/themes"), QByteArray("t.css"), encodeContent("backup theme", options)},
    };
    // The broken entry comes last, after four good ones, so the run has work to undo when it
    // fails. Its folder, wp-content/late, is new as well and must not stay behind.
    if (damaged)
        entries.append({QByteArray("wp-content/late"), QByteArray("bad.txt"), frameChunk("no zlib stream")});
    return entries;
}

// A live site the backup replaces file by file, with what an admin may
// have there: odd modes (setuid, world-writable), a hard link to one of
// its files and a symbolic link.
bool plantLiveSite(const QString &dir, int files)
{
    // The folder comes from i % 4 and the mode from i % 3, so each folder gets a mix of modes. For
    // example f1 is in uploads/1 with 04755, and f5 is in uploads/1 too, but with 0777. `files`
    // must be at least 2, since the links below point at f0 and f1.
    for (int i = 0; i < files; ++i) {
        const QString folder = dir + QStringLiteral("/wp-content/uploads/%1").arg(i % 4);
        QDir().mkpath(folder);
        const QString file = folder + QStringLiteral("/f%1.txt").arg(i);
        // The mode is set after the content: a write by an ordinary user can clear the setuid bit.
        // chmod() also ignores the umask, so 0777 stays world-writable.
        writeFile(file, "live " + QByteArray::number(i));
        ::chmod(QFile::encodeName(file).constData(), i % 3 == 0 ? 0600 : i % 3 == 1 ? 04755 : 0777);
    }
    // The target is relative to the folder that holds the link, wp-content, and so leads to
    // wp-content/uploads/1/f1.txt.
    QFile::link(QStringLiteral("uploads/1/f1.txt"), dir + QStringLiteral("/wp-content/latest"));
    // The hard link gives f0.txt a link count of 2. Were f0.txt replaced by a new file, the count
    // of hard.txt would fall to 1, and snapshot() would show it. The function's result is whether
    // this link was made.
    return ::link(QFile::encodeName(dir + QStringLiteral("/wp-content/uploads/0/f0.txt")).constData(),
                  QFile::encodeName(dir + QStringLiteral("/wp-content/hard.txt")).constData())
        == 0;
}

// Entries that replace each file of plantLiveSite(), with new ones among
// them; the one at `failAt` does not decode ("decode") or is larger than
// the limit on file sizes ("size limit").
QList<RawEntry> liveBackupEntries(int files, int failAt, const QString &how, const WriterOptions &options)
{
    QList<RawEntry> entries;
    // With 24 files, i = 2, 5, ... 23 each put a new file ahead of the replacement, which makes 32
    // entries. A failure at 23 thus comes after all eight new files and 23 good replacements.
    for (int i = 0; i < files; ++i) {
        if (i % 3 == 2)
            entries.append({"wp-content/new" + QByteArray::number(i), "n.txt", encodeContent("new", options)});
        QByteArray stored = encodeContent("backup " + QByteArray::number(i), options);
        // A `failAt` of -1 matches no index, so every entry is good. For an index that matches,
        // any `how` other than "decode" gives the entry 300000 bytes, which is too large only if
        // the caller also sets a limit below that on the process.
        if (i == failAt && how == QLatin1String("decode"))
            stored = frameChunk("no zlib stream");
        else if (i == failAt)
            stored = encodeContent(patternBytes(300000, quint32(i)), options);
        // The path must come out as in plantLiveSite(), or the entry would add a file and replace
        // none: i = 5 gives wp-content/uploads/1/f5.txt in both.
        entries.append({"wp-content/uploads/" + QByteArray::number(i % 4), "f" + QByteArray::number(i) + ".txt", stored});
    }
    return entries;
}

// What an admin would see changed below `root`: each entry's bytes (a
// link's target), mode, inode and link count.
RawTree snapshot(const QByteArray &root)
{
    // Each value gets its file status put in front of the bytes, so one comparison of two trees
    // covers both. f0.txt of plantLiveSite() reads "100600 <inode> 2 | live 0". The inode shows a
    // file that was swapped for another with the same bytes and mode. Times are not part of it.
    RawTree tree = readRawTree(root);
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        // lstat() describes a symbolic link itself; stat() would report the file it points to, and
        // a link put in place of a file could go unseen.
        struct stat status = {};
        ::lstat(root + '/' + it.key(), &status);
        it.value().prepend(QByteArray::number(status.st_mode, 8) + ' ' + QByteArray::number(quint64(status.st_ino))
                           + ' ' + QByteArray::number(quint64(status.st_nlink)) + " | ");
    }
    return tree;
}

mode_t currentUmask()
{
    // umask() can only report the mask by setting a new one, so it is set to 0 and put back at
    // once. The mask belongs to the whole process: a file made by another thread between the two
    // calls would get too wide a mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

} // namespace

// Each test plants a site, writes an archive, runs the program on both and compares the folder
// before and after. The paths and run() come from CliFolders. Qt Test finds the tests through the
// private slots and takes the rows of a test from the slot with the same name and _data at its
// end, so both must be renamed together.
class TestCliInto : public QObject, protected CliFolders
{
    Q_OBJECT

public:
    // Most tests go through run(); the one that sends a signal starts the same binary itself.
    TestCliInto() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void init();
    void restoresIntoExistingSite_data();
    void restoresIntoExistingSite();
    void failedRunLeavesSiteAsItWas_data();
    void failedRunLeavesSiteAsItWas();
    void replacedFilesAreNewFiles_data();
    void replacedFilesAreNewFiles();
    void salvageKeepsWhatALostEntryWouldReplace();
    void interruptLeavesSiteAsItWas_data();
    void interruptLeavesSiteAsItWas();
    void linkBelowIsNeverFollowed_data();
    void linkBelowIsNeverFollowed();
    void warnsOfServedDump_data();
    void warnsOfServedDump();
    void rejectsBadUsage_data();
    void rejectsBadUsage();

private:
    QString archive() const { return m_in + QStringLiteral("/site.wpress"); }
    // Compares names and contents without mode or inode, which suits runs that may replace files.
    // Tests where a file must stay the very same one use snapshot() or stat().
    RawTree site() const { return readRawTree(QFile::encodeName(m_dest)); }
};

// Qt Test calls this before every data row, not once per test, so no row sees what an earlier one
// did to the site. If it fails, the row's test is not run.
void TestCliInto::init()
{
    QVERIFY(makeFolders());
    plantSite(m_dest);
}

void TestCliInto::restoresIntoExistingSite_data()
{
    // "{a}" in the options stands for the archive's path. Rows are built before init() has run for
    // them, so the test puts the path in later.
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
    // The expected values are the same for each thread count. The clash must name a.jpg, the third
    // entry, and not t.css, the fourth, whichever thread gets there first.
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
        // What it made goes, and what it would have replaced stays.
        QTest::addRow("failure leaves the site as it was, -j %s", threads)
            << j + QStringList{QStringLiteral("--overwrite")} << true << 1
            << QStringLiteral("Error processing file 'wp-content/late/bad.txt'") << QByteArrayList()
            << QByteArrayList();
    }
    // No --overwrite is needed: -x takes out a.jpg, and neither pattern matches t.css, so nothing
    // that is chosen clashes. *.jpg still picks b.jpg from a folder further down. The archive
    // stands between the options and the patterns, hence the "{a}" in the middle.
    QTest::newRow("patterns choose new files only")
        << QStringList{QStringLiteral("-x"), QStringLiteral("wp-content/uploads/a.jpg"), QStringLiteral("{a}"),
                       QStringLiteral("wp-content/plugins"), QStringLiteral("*.jpg")}
        << false << 0 << QString()
        << QByteArrayList{"wp-content/plugins", "wp-content/plugins/p", "wp-content/plugins/p/p.php",
                          "wp-content/uploads/2024", "wp-content/uploads/2024/b.jpg"}
        << QByteArrayList();
    // No pattern matches the upload or the theme file, so this row needs no --overwrite either.
    QTest::newRow("a pattern names the settings")
        << QStringList{QStringLiteral("{a}"), QStringLiteral("package.json"), QStringLiteral("wp-content/plugins")}
        << false << 0 << QString()
        << QByteArrayList{"package.json", "wp-content/plugins", "wp-content/plugins/p", "wp-content/plugins/p/p.php"}
        << QByteArrayList();
    // Salvage puts up with damaged entries but not with a clash: without --overwrite it also stops
    // before it writes.
    QTest::newRow("salvage, clash") << QStringList{QStringLiteral("--salvage")} << true << 1
                                    << QStringLiteral("File exists") << QByteArrayList() << QByteArrayList();
    // An entry of which nothing was recovered leaves no file, nor its folder.
    QTest::newRow("salvage, --overwrite keeps what it recovered")
        << QStringList{QStringLiteral("--salvage"), QStringLiteral("--overwrite")} << true << 1 << QString()
        << allNew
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
    // A row that names no place for the archive gets it last. Rows with patterns put "{a}" ahead
    // of them.
    if (!options.contains(QStringLiteral("{a}")))
        options.append(QStringLiteral("{a}"));
    options.replaceInStrings(QStringLiteral("{a}"), archive());
    const Outcome outcome = run(arguments + options);
    QVERIFY2(outcome.exitCode == exitCode, outcome.err.constData());
    QVERIFY2(QString::fromUtf8(outcome.err).contains(err), outcome.err.constData());

    const RawTree after = site();
    // The expected tree is the old one plus the listed paths, so a path that appears, changes or
    // vanishes without being listed fails the comparison, a leftover temporary file included.
    RawTree expected = before;
    // The contents are taken from the result itself, so this checks only that the path is there:
    // for a missing one value() gives empty bytes, and `expected` then has a key that `after`
    // lacks. The contents are checked further down.
    for (const QByteArray &path : added)
        expected.insert(path, after.value(path));
    for (const RawEntry &entry : entries) {
        const QByteArray path = entry.prefix + '/' + entry.name;
        if (replaced.contains(path))
            expected.insert(path, entry.stored.isEmpty() ? QByteArray() : after.value(path));
    }
    QCOMPARE(after, expected);
    // This closes the gap left above, where a replaced file was compared with itself: one that
    // still says "live upload" fails here.
    for (const QByteArray &path : replaced)
        QVERIFY2(after.value(path).startsWith("backup "), path.constData());
    // The size and every byte of the largest entry are checked, so a file cut short would not
    // pass.
    if (added.contains("wp-content/uploads/2024/b.jpg"))
        QCOMPARE(after.value("wp-content/uploads/2024/b.jpg"), patternBytes(700000, 5));
}

void TestCliInto::failedRunLeavesSiteAsItWas_data()
{
    QTest::addColumn<QString>("threads");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("failAt"); // which of the 24 replacements
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err"); // a part of standard error
    for (const char *threads : {"1", "8"}) {
        // An early, a middle and the last replacement: f1 in uploads/1, f12 in uploads/0 and f23
        // in uploads/3. With the last one, all other files have been dealt with before the failure
        // at -j 1.
        for (const int failAt : {1, 12, 23}) {
            const QString file = QStringLiteral("'wp-content/uploads/%1/f%2.txt'").arg(failAt % 4).arg(failAt);
            QTest::addRow("does not decode at %d, -j %s", failAt, threads)
                << QString::fromLatin1(threads) << QStringLiteral("decode") << failAt << 1
                << QStringLiteral("Error processing file ") + file;
            QTest::addRow("file size limit at %d, -j %s", failAt, threads)
                << QString::fromLatin1(threads) << QStringLiteral("size limit") << failAt << 1
                << QStringLiteral("Unable to write file %1: File too large").arg(file);
        }
        // Every file is written before the cut shows.
        QTest::addRow("stream cut at its end, -j %s", threads)
            << QString::fromLatin1(threads) << QStringLiteral("cut stream") << -1 << 2
            << QStringLiteral("It is missing the end of the file");
    }
}

// Nothing in the live folder changes until the whole backup is in: a run
// that fails anywhere leaves every file's bytes, mode, inode and links.
void TestCliInto::failedRunLeavesSiteAsItWas()
{
    QFETCH(QString, threads);
    QFETCH(QString, how);
    QFETCH(int, failAt);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    // 24 must match the count given to liveBackupEntries(), so that each planted file has a
    // replacement.
    QVERIFY(plantLiveSite(m_dest, 24));
    const WriterOptions zlib = zlibOptions();
    // Only this row has the archive made with `false` as the last argument and sent through
    // standard input. Its exit code is 2, where a bad entry gives 1.
    const bool stream = how == QLatin1String("cut stream");
    const QByteArray backup = rawArchive(liveBackupEntries(24, failAt, how, zlib), zlib, !stream);
    QVERIFY(writeFile(archive(), backup));
    // Taken after the modes and links are set, and just before the run, so that any difference
    // comes from the run.
    const RawTree before = snapshot(QFile::encodeName(m_dest));

    // The limit of 200000 bytes lies below the 300000 of the entry at `failAt` and far above the
    // few bytes of the others, so just that one file cannot be written.
    SessionProcess process;
    if (how == QLatin1String("size limit"))
        process.setFileSizeLimit(200000);
    const Outcome outcome =
        run({QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("-C"), m_dest,
             QStringLiteral("--overwrite"), stream ? QStringLiteral("-") : archive()},
            stream ? backup : QByteArray(), &process);
    QVERIFY2(outcome.exitCode == exitCode, outcome.err.constData());
    QVERIFY2(QString::fromUtf8(outcome.err).contains(err), outcome.err.constData());
    QCOMPARE(snapshot(QFile::encodeName(m_dest)), before);
}

void TestCliInto::replacedFilesAreNewFiles_data()
{
    QTest::addColumn<QString>("threads");
    QTest::addColumn<bool>("stream");
    QTest::newRow("-j 1") << QStringLiteral("1") << false;
    QTest::newRow("-j 8") << QStringLiteral("8") << false;
    QTest::newRow("-j 8, from a pipe") << QStringLiteral("8") << true;
}

// A replaced file is a new file: a hard link to the old one (a `cp -al`
// copy outside DIR) keeps the old bytes, and the mode is a new file's,
// never the old setuid or world-writable one. Of two entries of one path
// the last wins, at every -j.
void TestCliInto::replacedFilesAreNewFiles()
{
    QFETCH(QString, threads);
    QFETCH(bool, stream);
    const QByteArray upload = QFile::encodeName(m_dest + QStringLiteral("/wp-content/uploads/a.jpg"));
    const QByteArray theme = QFile::encodeName(m_dest + QStringLiteral("/wp-content/themes/t.css"));
    const QByteArray copy = QFile::encodeName(m_tmp->filePath(QStringLiteral("copy.jpg")));
    QCOMPARE(::chmod(upload.constData(), 04755), 0);
    QCOMPARE(::chmod(theme.constData(), 0777), 0);
    // From here the upload has two names for one inode. A run that wrote into the old file would
    // change copy.jpg as well.
    QCOMPARE(::link(upload.constData(), copy.constData()), 0);
    struct stat old = {};
    QCOMPARE(::stat(upload.constData(), &old), 0);

    const WriterOptions zlib = zlibOptions();
    // The two t.css entries have a large one between them, so that threads have a chance to finish
    // them out of order. The fourth field of the first entry is its modification time, checked
    // below.
    const QList<RawEntry> entries{
        {"wp-content/uploads", "a.jpg", encodeContent("backup upload", zlib), "1700000000"},
        {"wp-content/themes", "t.css", encodeContent("first theme", zlib)},
        {"wp-content/plugins/p", "p.php", encodeContent(patternBytes(700000, 3), zlib)},
        {"wp-content/themes", "t.css", encodeContent("backup theme", zlib)},
    };
    const QByteArray backup = rawArchive(entries, zlib);
    QVERIFY(writeFile(archive(), backup));
    const Outcome outcome =
        run({QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("-C"), m_dest,
             QStringLiteral("--overwrite"), stream ? QStringLiteral("-") : archive()},
            stream ? backup : QByteArray());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());

    struct stat now = {};
    QCOMPARE(::stat(copy.constData(), &now), 0);
    // The count was 2 before the run. It is 1 only if the name a.jpg was moved to another inode,
    // leaving the old one to copy.jpg.
    QCOMPARE(quint64(now.st_nlink), quint64(1));
    QCOMPARE(readRawTree(QFile::encodeName(m_tmp->path())).value("copy.jpg"), QByteArray("live upload"));
    // With a umask of 022 this is 0100644: the file type bit and 0666 without the write bits for
    // group and others. The program is expected to run under the test's own umask.
    const mode_t newFile = S_IFREG | (0666 & ~currentUmask());
    QCOMPARE(::stat(upload.constData(), &now), 0);
    // copy.jpg keeps the old inode in use, so its number cannot have been given to the new file,
    // and a different number is sure proof.
    QVERIFY(now.st_ino != old.st_ino);
    QCOMPARE(now.st_mode, newFile);
    QCOMPARE(qint64(now.st_mtime), Q_INT64_C(1700000000));
    QCOMPARE(::stat(theme.constData(), &now), 0);
    QCOMPARE(now.st_mode, newFile);
    // Nothing written aside is left, under any name.
    const RawTree after = readRawTree(QFile::encodeName(m_dest));
    // The full list of names is compared, so a leftover shows whatever it is called and wherever
    // it is in the site.
    QCOMPARE(after.keys(), (QList<QByteArray>{"wp-config.php", "wp-content", "wp-content/plugins",
                                              "wp-content/plugins/p", "wp-content/plugins/p/p.php",
                                              "wp-content/themes", "wp-content/themes/t.css", "wp-content/uploads",
                                              "wp-content/uploads/a.jpg"}));
    QCOMPARE(after.value("wp-content/uploads/a.jpg"), QByteArray("backup upload"));
    QCOMPARE(after.value("wp-content/themes/t.css"), QByteArray("backup theme"));
    QCOMPARE(after.value("wp-config.php"), QByteArray("live config"));
}

// Salvage keeps what it recovered: a whole entry replaces its file, and one
// of which nothing came back leaves the file it would have replaced as it
// was, never emptied.
void TestCliInto::salvageKeepsWhatALostEntryWouldReplace()
{
    const QByteArray upload = QFile::encodeName(m_dest + QStringLiteral("/wp-content/uploads/a.jpg"));
    struct stat old = {};
    QCOMPARE(::stat(upload.constData(), &old), 0);
    const WriterOptions zlib = zlibOptions();
    // The lost entry comes first and a good one follows, which shows that the run goes on after
    // the loss.
    QVERIFY(writeFile(archive(),
                      rawArchive({{"wp-content/uploads", "a.jpg", frameChunk("no zlib stream")},
                                  {"wp-content/themes", "t.css", encodeContent("backup theme", zlib)}},
                                 zlib)));
    const Outcome outcome = run({QStringLiteral("-q"), QStringLiteral("--salvage"), QStringLiteral("-C"), m_dest,
                                 QStringLiteral("--overwrite"), archive()});
    // The exit code is 1 although the theme file was restored: a lost entry still counts as a
    // failure.
    QVERIFY2(outcome.exitCode == 1, outcome.err.constData());
    struct stat now = {};
    QCOMPARE(::stat(upload.constData(), &now), 0);
    // The same inode means the file was left alone, not removed and written again with its old
    // contents.
    QCOMPARE(now.st_ino, old.st_ino);
    const RawTree after = readRawTree(QFile::encodeName(m_dest));
    QCOMPARE(after.value("wp-content/uploads/a.jpg"), QByteArray("live upload"));
    QCOMPARE(after.value("wp-content/themes/t.css"), QByteArray("backup theme"));
    QCOMPARE(after.keys(), (QList<QByteArray>{"wp-config.php", "wp-content", "wp-content/themes",
                                              "wp-content/themes/t.css", "wp-content/uploads",
                                              "wp-content/uploads/a.jpg"}));
}

void TestCliInto::interruptLeavesSiteAsItWas_data()
{
    QTest::addColumn<QString>("threads");
    QTest::newRow("-j 1") << QStringLiteral("1");
    QTest::newRow("-j 8") << QStringLiteral("8");
}

// SIGTERM while the files that replace the site's are written: the site
// stays as it was, and what the run made goes.
void TestCliInto::interruptLeavesSiteAsItWas()
{
    QFETCH(QString, threads);
    // Enough files to keep the run busy until the signal arrives: 2000 of 40000 bytes each, 80 MB
    // of content.
    constexpr int Files = 2000;
    QVERIFY(plantLiveSite(m_dest, Files));
    {
        // The block ends before the program starts, because the file's destructor flushes and
        // closes it. Without that, the program could read an archive whose end is still in the
        // buffer.
        QFile file(archive());
        QVERIFY(file.open(QIODevice::WriteOnly));
        WpressWriter writer(&file);
        QVERIFY(writer.addMetadata());
        // This file is new to the site and the first in the archive. The test waits for it to
        // appear as the sign that the run has begun to write.
        QVERIFY(writer.addFile(QStringLiteral("wp-content/aaa"), QStringLiteral("first.txt"), "first"));
        const QByteArray content = patternBytes(40000, 9);
        for (int i = 0; i < Files; ++i)
            QVERIFY(writer.addFile(QStringLiteral("wp-content/uploads/%1").arg(i % 4), QStringLiteral("f%1.txt").arg(i),
                                   content));
        QVERIFY(writer.addEndMarker());
    }
    const RawTree before = snapshot(QFile::encodeName(m_dest));

    // The process is started by hand, since run() hands back the outcome of a finished run and
    // leaves no moment to send a signal.
    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("-q"), QStringLiteral("-j"), threads, QStringLiteral("-C"), m_dest,
                          QStringLiteral("--overwrite"), archive()});
    process.setWorkingDirectory(m_work);
    process.start();
    QVERIFY(process.waitForStarted());
    // Closes the program's standard input, so it could not wait there for data.
    process.closeWriteChannel();
    bool running = true;
    // Each wait lasts at most a millisecond, so the file is noticed soon after it appears.
    // waitForFinished() returns false when that time runs out, which keeps `running` true.
    while (running && !QFileInfo::exists(m_dest + QStringLiteral("/wp-content/aaa/first.txt")))
        running = !process.waitForFinished(1);
    if (running)
        running = signalRun(process, SIGTERM);
    QVERIFY(process.waitForFinished(120000));
    if (!running || (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0))
        QSKIP("the extraction finished before the signal arrived");

    // A normal exit means that the program handled the signal and cleaned up before it ended; a
    // process killed by the signal would be reported as CrashExit.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("evizad: Interrupted; removed what this run made in %1\n").arg(m_dest));
    // 128 plus 15, the number of SIGTERM, as shells report a process ended by that signal.
    QCOMPARE(process.exitCode(), 143);
    QCOMPARE(snapshot(QFile::encodeName(m_dest)), before);
}

void TestCliInto::linkBelowIsNeverFollowed_data()
{
    // In the first row a.jpg clashes as well, as there is no --overwrite, but the plugins entry
    // comes first in the archive and the link is what must be reported.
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
    // The folder p gives a run that follows the link at wp-content/plugins a ready place for
    // p.php. The comparison of the outside folder at the end would then show the new file.
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/p")));
    QVERIFY(writeFile(outside + QStringLiteral("/t.css"), "outside"));
    // Makes room for the link in the row where t.css is a real file. In the other rows nothing
    // stands there, and the failed removal does not matter.
    QFile::remove(m_dest + QLatin1Char('/') + link);
    QVERIFY(QFile::link(link.endsWith(QLatin1String(".css")) ? outside + QStringLiteral("/t.css") : outside,
                        m_dest + QLatin1Char('/') + link));
    const RawTree outsideBefore = readRawTree(QFile::encodeName(outside));
    const WriterOptions zlib = zlibOptions();
    QVERIFY(writeFile(archive(), rawArchive(backupEntries(zlib, false), zlib)));
    // Read after the link is made, so the link is part of what must stay.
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
    // The quiet row still writes the dump and only keeps silent about it, whereas "left out" has
    // nothing to warn of.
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
    // One dump has an empty prefix and lands at the top; the other goes into a subfolder and must
    // not be mentioned. The exact comparison of the message below would show a second warning.
    const QByteArray bytes = rawArchive({{QByteArray(), QByteArray("database.sql"), QByteArray("CREATE TABLE t;")},
                                         {QByteArray("wp-content/backups"), QByteArray("old.sql"), QByteArray("x")}});
    QVERIFY(writeFile(archive(), bytes));
    const Outcome outcome = run(QStringList{QStringLiteral("-C"), m_dest} + options
                                    + QStringList{fromPipe ? QStringLiteral("-") : archive()},
                                fromPipe ? bytes : QByteArray());
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // `!=` between two bools holds when exactly one is true: the dump is there, or -x left it out,
    // but not both and not neither.
    QVERIFY(QFile::exists(m_dest + QStringLiteral("/database.sql")) != options.contains(QStringLiteral("*.sql")));
    const QString err = QString::fromUtf8(outcome.err);
    // The suggested command names the archive as the run was given it, so it has "-" when the
    // backup came through a pipe. Passing both values to one arg() call keeps a "%2" inside the
    // folder's path from being filled in.
    const QString expected =
        QStringLiteral("evizad: database.sql was written at the top of %1, where the web server may serve it to anyone.\n"
                       "evizad: Leave it out with -x database.sql; import it instead with: evizad -p %2 database.sql"
                       " | mysql DATABASE\n")
            .arg(m_dest, fromPipe ? QStringLiteral("-") : archive());
    QCOMPARE(err, warned ? expected : QString());
}

void TestCliInto::rejectsBadUsage_data()
{
    // {dest} and {work} are filled in by expand() in the test, because init() makes the folders
    // only after these rows are built.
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
    // An archive is there in every row, so that a missing one cannot be the reason for the error.
    QVERIFY(writeFile(archive(), buildArchive({})));
    const RawTree before = site();
    const Outcome outcome = run(expand(arguments) + QStringList{archive()});
    QCOMPARE(outcome.exitCode, 2);
    // The message must come first, but more text may follow it. expand() is applied to the
    // expected text too, as two of the messages contain a path.
    QVERIFY2(QString::fromUtf8(outcome.err).startsWith(expand(err)), outcome.err.constData());
    // Compares the site once more, since some rows point -C at it or at a file in it.
    QCOMPARE(site(), before);
}

// The guiless main runs the tests without a display. The .moc file has to be included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliInto)
#include "tst_cliinto.moc"
