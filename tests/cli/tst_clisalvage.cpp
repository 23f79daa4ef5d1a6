// evizad --salvage on damaged archives from the test writer: what stays on
// disk, the summary, the JSON report and the exit status.

#include "clitestutil.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

using namespace clitest;

namespace {

// The order matters to the tests below: the last entry is small, so that a cut of fixed length
// ends inside its header, and the statuses they expect follow this order after the settings entry.
QList<TestEntry> siteEntries()
{
    return {{QString(), QStringLiteral("database.sql"), patternBytes(9000, 1, true)},
            {QStringLiteral("wp-content/uploads"), QStringLiteral("a.jpg"), patternBytes(30000, 2)},
            {QStringLiteral("wp-content/themes"), QStringLiteral("style.css"), patternBytes(500, 3, true)}};
}

// The password is filled in even for a plain archive; `encrypted` alone tells the two kinds apart,
// so callers can pass `!password.isNull()`.
WriterOptions zlibOptions(bool encrypted = false)
{
    WriterOptions options;
    options.compression = 1;
    options.encrypted = encrypted;
    options.password = QStringLiteral("s3cret");
    return options;
}

} // namespace

// The tests share no state. Each one builds its archive in a temporary folder of its own, runs the
// program as a separate process and then looks at the disk, the output and the status.
class TestCliSalvage : public QObject
{
    Q_OBJECT

private slots:
    void salvages_data();
    void salvages();
    void reportNamesAsBytes();
    void joinedWithEncrypted_data();
    void joinedWithEncrypted();
    void refusesReportPath_data();
    void refusesReportPath();
    void replacesReportAtTheEnd_data();
    void replacesReportAtTheEnd();
};

// The rows are built before the temporary folder exists, so they write {dest} where the path
// belongs and salvages() puts it in. `files` is sorted by path, as the keys of the tree are, while
// `statuses` follows the order of the archive.
void TestCliSalvage::salvages_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("options"); // besides --salvage, -q, --report and the archive
    QTest::addColumn<QByteArray>("password"); // null: none given
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("files");    // in {dest} afterwards; empty: no {dest}
    QTest::addColumn<QStringList>("statuses"); // of the report's entries; empty: no report
    // Just the beginning of standard output is compared, so the rows need not know what follows
    // the counts. A null string matches any output.
    QTest::addColumn<QString>("outPrefix");

    const QStringList toDest{QStringLiteral("-d"), QStringLiteral("{dest}")};
    const QString sql = QStringLiteral("database.sql");
    const QString jpg = QStringLiteral("wp-content/uploads/a.jpg");
    const QString css = QStringLiteral("wp-content/themes/style.css");
    const QString meta = QStringLiteral("package.json");
    const QString ok = QStringLiteral("ok");
    const QByteArray whole = buildArchive(siteEntries(), zlibOptions());

    // Three entries and the settings entry make four statuses, and package.json is among the
    // files.
    QTest::newRow("undamaged") << whole << toDest << QByteArray() << 0 << QStringList{sql, meta, css, jpg}
                               << QStringList{ok, ok, ok, ok}
                               << QStringLiteral("Salvaged backup in {dest}: 4 whole, 0 damaged, 0 lost, 0 refused; ");
    // Cut inside the last entry's header: the rest stays, exit 1; the
    // entry before the cut is kept, but nothing proves where it ends.
    const QString damaged = QStringLiteral("damaged");
    // The end of the archive is the style.css header, its stored content and the end marker, which
    // is one header long. Taking off two header lengths removes the marker, the content and part
    // of the header. If the content takes n bytes, n bytes of that header are left. This holds
    // while n is smaller than a header.
    QTest::newRow("cut short") << whole.left(whole.size() - 2 * WriterHeaderSize) << toDest << QByteArray() << 1
                               << QStringList{sql, meta, jpg} << QStringList{ok, ok, damaged}
                               << QStringLiteral("Salvaged backup in {dest}: 2 whole, 1 damaged, 0 lost, 0 refused; ");
    // The same cut gives the same statuses and exit status, but a check writes no files, and the
    // summary names no folder.
    QTest::newRow("cut short, -t") << whole.left(whole.size() - 2 * WriterHeaderSize) << QStringList{QStringLiteral("-t")}
                                   << QByteArray() << 1 << QStringList() << QStringList{ok, ok, damaged}
                                   << QStringLiteral("Salvage: 2 whole, 1 damaged, 0 lost, 0 refused; ");
    QList<TestEntry> hostile = siteEntries();
    // Inserted at index 1, the entry comes third in the report, after the settings and
    // database.sql. Its path climbs two folders above the destination, and its name carries a
    // terminal sequence that would clear the screen if printed raw.
    hostile.insert(1, {QStringLiteral("../.."), QStringLiteral("x\x1b[2J"), QByteArray("pwned")});
    QTest::newRow("hostile entry in the middle")
        << buildArchive(hostile, zlibOptions()) << toDest << QByteArray() << 1 << QStringList{sql, meta, css, jpg}
        << QStringList{ok, ok, QStringLiteral("refused"), ok, ok}
        << QStringLiteral("Salvaged backup in {dest}: 4 whole, 0 damaged, 0 lost, 1 refused; ");
    // A wrong password stops the run with status 2. There is neither a folder nor a report to look
    // at, so those two lists are empty.
    QTest::newRow("wrong password") << buildArchive(siteEntries(), zlibOptions(true)) << toDest << QByteArray("wrong")
                                    << 2 << QStringList() << QStringList() << QString();
    QTest::newRow("right password") << buildArchive(siteEntries(), zlibOptions(true)) << toDest
                                    << QByteArray("s3cret") << 0 << QStringList{sql, meta, css, jpg}
                                    << QStringList{ok, ok, ok, ok}
                                    << QStringLiteral("Salvaged backup in {dest}: 4 whole, ");
    // Finding nothing at all is status 2, not 1, though the summary is still printed. No
    // destination may be left behind.
    QTest::newRow("nothing but junk") << patternBytes(20000, 9) << toDest << QByteArray() << 2 << QStringList()
                                      << QStringList() << QStringLiteral("Salvage: 0 whole, ");
}

void TestCliSalvage::salvages()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QStringList, files);
    QFETCH(QStringList, statuses);
    QFETCH(QString, outPrefix);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The archive and the report live in "in" and the program runs in "work", so whatever turns up
    // in "work" was made by the run.
    QVERIFY(QDir().mkdir(tmp.filePath(QStringLiteral("in"))));
    QVERIFY(QDir().mkdir(tmp.filePath(QStringLiteral("work"))));
    const QString work = tmp.filePath(QStringLiteral("work"));
    const QString dest = work + QStringLiteral("/out");
    const QString report = tmp.filePath(QStringLiteral("in/report.json"));
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("in/site.wpress")), archive));

    // One thread and two must give the same files, statuses and summary. Both passes use the same
    // folder, which is why the loop ends by clearing it.
    for (const QString &threads : {QStringLiteral("-j1"), QStringLiteral("-j2")}) {
        QStringList arguments{QStringLiteral("--salvage"), QStringLiteral("-q"), threads,
                              QStringLiteral("--report"), report};
        arguments += options;
        arguments.replaceInStrings(QStringLiteral("{dest}"), dest);
        // Null means that no password is given, so the option is left out as well. An empty but
        // non-null password would still be sent.
        if (!password.isNull())
            arguments << QStringLiteral("--password-stdin");
        arguments << tmp.filePath(QStringLiteral("in/site.wpress"));

        SessionProcess p;
        p.setProgram(QStringLiteral(EVIZAD_BINARY));
        p.setArguments(arguments);
        p.setWorkingDirectory(work);
        p.start();
        QVERIFY(p.waitForStarted());
        if (!password.isNull())
            p.write(password + '\n');
        // Ends the program's standard input. Without this, a program that reads to the end of its
        // input would wait until the timeout below.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == exitCode, qPrintable(out + err));
        // The placeholder is replaced in a copy, because QString::replace() changes the string it
        // is called on.
        QVERIFY2(out.startsWith(QString(outPrefix).replace(QStringLiteral("{dest}"), dest)), qPrintable(out));
        // Names are escaped; nothing acts on the terminal.
        QVERIFY(!out.contains(QChar(0x1b)) && !err.contains(QChar(0x1b)));

        // Compares the complete list of names, so a file too many fails as well as one too few.
        QCOMPARE(QStringList(readTree(dest).keys()), files);
        // Built from the undamaged entries, also for the damaged archives: a file that is kept
        // must hold its full content. The a.jpg of the cut archive is reported as damaged, yet its
        // bytes must be right.
        const FileMap expected = expectedTree(siteEntries(), zlibOptions(!password.isNull()));
        const FileMap tree = readTree(dest);
        for (auto it = tree.begin(); it != tree.end(); ++it)
            QCOMPARE(it.value(), expected.value(it.key()));
        // Nothing outside the destination: not where ../../x points either.
        QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("x\x1b[2J"))));
        // Where no files are expected, the working folder must be empty altogether. This also
        // catches an empty destination or a temporary folder, which the list of file names above
        // could miss.
        QCOMPARE(listTree(work).isEmpty(), files.isEmpty());

        // An empty list means the row makes no claim about the report, so it is not opened.
        if (!statuses.isEmpty()) {
            QFile json(report);
            QVERIFY(json.open(QIODevice::ReadOnly));
            const QJsonObject object = QJsonDocument::fromJson(json.readAll()).object();
            // `complete` has to agree with the exit status: true with 0, false with 1.
            QCOMPARE(object.value(QStringLiteral("complete")).toBool(), exitCode == 0);
            QStringList seen;
            for (const QJsonValue &entry : object.value(QStringLiteral("entries")).toArray())
                seen << entry.toObject().value(QStringLiteral("status")).toString();
            QCOMPARE(seen, statuses);
        }
        // A report or folder left from the first pass could stand in for one that the second pass
        // failed to write.
        QFile::remove(report);
        QDir(dest).removeRecursively();
    }
}

// Three names that a loose decoding makes one ("\ufffd.txt") stay three in
// the report, each giving back its exact bytes.
void TestCliSalvage::reportNamesAsBytes()
{
    const QList<QByteArray> names{"\xff.txt", "\xfe.txt", "\xef\xbf\xbd.txt"};
    QList<RawEntry> entries;
    for (const QByteArray &name : names)
        entries << RawEntry{QByteArray(), name, QByteArray("x")};
    // The contents are a single byte, as only the names matter here. An entry for the settings
    // comes before the three names, which is why the indexes below are shifted by one.
    QByteArray archive = rawArchive(entries);
    archive.chop(WriterHeaderSize); // damaged: salvage has something to say
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("site.wpress")), archive));
    const QString report = tmp.filePath(QStringLiteral("report.json"));
    QProcess p;
    p.setProgram(QStringLiteral(EVIZAD_BINARY));
    p.setArguments({QStringLiteral("--salvage"), QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("--report"),
                    report, tmp.filePath(QStringLiteral("site.wpress"))});
    const Outcome outcome = runToEnd(p, QByteArray(), 60000);
    QVERIFY2(outcome.exitCode == 1, outcome.err.constData());
    QFile json(report);
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QJsonArray reported = QJsonDocument::fromJson(json.readAll()).object().value(QStringLiteral("entries")).toArray();
    // Three names and the settings entry make four.
    QCOMPARE(reported.size(), names.size() + 1);
    QSet<QString> paths;
    for (int i = 0; i < names.size(); ++i) {
        const QJsonObject entry = reported[i + 1].toObject();
        const QString path = entry.value(QStringLiteral("path")).toString();
        paths.insert(path);
        // Index 2 is the name that is valid UTF-8. Its `path` alone gives the bytes back, so
        // `path_bytes` must be absent. The other two need it: "\xff.txt" is /y50eHQ= in Base64.
        const bool utf8 = i == 2;
        QCOMPARE(entry.contains(QStringLiteral("path_bytes")), !utf8);
        QCOMPARE(utf8 ? path.toUtf8()
                      : QByteArray::fromBase64(entry.value(QStringLiteral("path_bytes")).toString().toLatin1()),
                 names[i]);
    }
    // The doubled backslash is C++ spelling; the path in the report holds a backslash and three
    // octal digits. A set of three also shows that no two names became equal.
    QCOMPARE(paths, (QSet<QString>{QStringLiteral("\\377.txt"), QStringLiteral("\\376.txt"),
                                   QString::fromUtf8("\xef\xbf\xbd.txt")}));
}

// Each of the two archives has a settings entry and three files, so a full report has eight
// statuses, the first four from the plain part.
void TestCliSalvage::joinedWithEncrypted_data()
{
    QTest::addColumn<QByteArray>("password"); // null: none given
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("statuses"); // empty: no folder left
    QTest::addColumn<QString>("said");         // in what it prints
    const QString ok = QStringLiteral("ok");
    const QString lost = QStringLiteral("lost");
    // The status is 1 although all eight entries are whole: that a second archive follows the
    // first is itself something to report.
    QTest::newRow("the password given") << QByteArray("s3cret") << 1
                                        << QStringList{ok, ok, ok, ok, ok, ok, ok, ok}
                                        << QStringLiteral("followed by another archive");
    // The plain part stays; the encrypted one is lost entry by entry.
    QTest::newRow("no password") << QByteArray() << 1 << QStringList{ok, ok, ok, ok, ok, lost, lost, lost}
                                 << QStringLiteral("encrypted and no password was given");
    // One wrong password ends the whole run, even though the first archive could be read without
    // it.
    QTest::newRow("a wrong password") << QByteArray("wrong") << 2 << QStringList()
                                      << QStringLiteral("The password is wrong");
}

// A plain backup with an encrypted one joined to it: the password given
// serves the part that needs it, read though the first settings say plain.
void TestCliSalvage::joinedWithEncrypted()
{
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QStringList, statuses);
    QFETCH(QString, said);
    QList<TestEntry> second = siteEntries();
    // Moves the second archive's files below "second", so wp-content/uploads becomes
    // second/wp-content/uploads. Otherwise both archives would write the same paths, and the
    // result would not show which part a file came from.
    for (TestEntry &entry : second)
        entry.prefix = entry.prefix.isEmpty() ? QStringLiteral("second") : QStringLiteral("second/") + entry.prefix;
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString archive = tmp.filePath(QStringLiteral("site.wpress"));
    // Both archives are complete, so the end marker of the first stands in the middle of the file,
    // and salvage has to read on past it.
    QVERIFY(writeFile(archive, buildArchive(siteEntries(), zlibOptions()) + buildArchive(second, zlibOptions(true))));
    const QString dest = tmp.filePath(QStringLiteral("out"));
    const QString report = tmp.filePath(QStringLiteral("report.json"));
    QStringList arguments{QStringLiteral("--salvage"), QStringLiteral("--report"), report, QStringLiteral("-d"), dest};
    if (!password.isNull())
        arguments << QStringLiteral("--password-stdin");
    QProcess p;
    p.setProgram(QStringLiteral(EVIZAD_BINARY));
    p.setArguments(arguments << archive);
    const Outcome outcome = runToEnd(p, password.isNull() ? QByteArray() : password + '\n', 60000);
    // Both streams are searched together, because the rows do not say on which one the message
    // appears.
    const QString printed = QString::fromUtf8(outcome.out + outcome.err);
    QVERIFY2(outcome.exitCode == exitCode, qPrintable(printed));
    QVERIFY2(printed.contains(said), qPrintable(printed));
    // This is the wrong password row. No folder may exist, and there is no report to read.
    if (statuses.isEmpty()) {
        QVERIFY(!QFileInfo::exists(dest));
        return;
    }
    QFile json(report);
    QVERIFY(json.open(QIODevice::ReadOnly));
    QStringList seen;
    for (const QJsonValue &entry : QJsonDocument::fromJson(json.readAll()).object().value(QStringLiteral("entries")).toArray())
        seen << entry.toObject().value(QStringLiteral("status")).toString();
    QCOMPARE(seen, statuses);
    // Starts from the plain part and lays the second tree over it. package.json has the same path
    // in both, so the later one replaces the first.
    FileMap expected = expectedTree(siteEntries(), zlibOptions());
    const FileMap secondTree = expectedTree(second, zlibOptions(true));
    // Without a password, package.json is all that the second archive adds. The wrong password row
    // has already returned, so a password here is the right one.
    for (auto it = secondTree.begin(); it != secondTree.end(); ++it)
        if (!password.isNull() || it.key() == QStringLiteral("package.json"))
            expected.insert(it.key(), it.value());
    const FileMap tree = readTree(dest);
    // The names are compared first, so a file that should not be there fails too; the loop below
    // only looks up the expected ones.
    QCOMPARE(tree.keys(), expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it)
        QVERIFY2(tree.value(it.key()) == it.value(), qPrintable(it.key()));
}

// The folders are known once the test runs, so the rows use placeholders in the report, the
// options and the message alike. The message must repeat each path as it was given, not in a
// resolved form.
void TestCliSalvage::refusesReportPath_data()
{
    QTest::addColumn<QString>("report"); // {in}, {dest}, {site}: the folders
    QTest::addColumn<QStringList>("options"); // before the archive; none: -d {dest}
    QTest::addColumn<QString>("message");
    const QStringList none;
    QTest::newRow("the archive") << QStringLiteral("{in}/site.wpress") << none
                                 << QStringLiteral("The report {in}/site.wpress is the backup being salvaged.\n");
    // Another spelling of the same file. Comparing the two strings would not find it.
    QTest::newRow("the archive by another path")
        << QStringLiteral("{in}/../in/./site.wpress") << none
        << QStringLiteral("The report {in}/../in/./site.wpress is the backup being salvaged.\n");
    // A hard link has a path of its own and no target to follow. It shows as the same file only by
    // its identity on disk.
    QTest::newRow("a hard link to the archive")
        << QStringLiteral("{in}/link.wpress") << none
        << QStringLiteral("The report {in}/link.wpress is the backup being salvaged.\n");
    QTest::newRow("a symbolic link to the archive")
        << QStringLiteral("{in}/symlink.wpress") << none
        << QStringLiteral("The report {in}/symlink.wpress is the backup being salvaged.\n");
    // These options replace the default ones, so the row has to name the destination itself.
    QTest::newRow("the password file")
        << QStringLiteral("{in}/../in/pw.txt")
        << QStringList{QStringLiteral("--password-file"), QStringLiteral("{in}/pw.txt"), QStringLiteral("-d"),
                       QStringLiteral("{dest}")}
        << QStringLiteral("The report {in}/../in/pw.txt is the password file.\n");
    // The destination does not exist yet when this is refused, so the answer cannot depend on
    // finding the folder on disk.
    QTest::newRow("inside the destination")
        << QStringLiteral("{dest}/database.sql") << none
        << QStringLiteral("The report {dest}/database.sql would be written inside the destination {dest}.\n");
    QTest::newRow("the destination itself")
        << QStringLiteral("{dest}/") << none
        << QStringLiteral("The report {dest}/ would be written inside the destination {dest}.\n");
    // {in}/up is a link to the temporary folder, so {in}/up/out is the destination. The link has
    // to be followed although "out" itself is still missing.
    QTest::newRow("inside the destination through a link to its parent")
        << QStringLiteral("{in}/up/out/database.sql") << none
        << QStringLiteral("The report {in}/up/out/database.sql would be written inside the destination {dest}.\n");
    // -C through a link: the file the link leads to is what counts.
    const QStringList intoLink{QStringLiteral("-C"), QStringLiteral("{in}/../sitelink"), QStringLiteral("--overwrite")};
    // Here the destination is named through the link and the report by the real path; the row
    // after this one has it the other way round.
    QTest::newRow("-C a link, the report below what it leads to")
        << QStringLiteral("{site}/f.txt") << intoLink
        << QStringLiteral("The report {site}/f.txt would be written inside the destination {in}/../sitelink.\n");
    // new.json does not exist, so the check has to work from the folder that would hold it.
    QTest::newRow("-C a folder, the report through a link to it")
        << QStringLiteral("{in}/../sitelink/sub/new.json")
        << QStringList{QStringLiteral("-C"), QStringLiteral("{site}")}
        << QStringLiteral("The report {in}/../sitelink/sub/new.json would be written inside the destination {site}.\n");
    // Known before anything is read or made, not after a long salvage.
    QTest::newRow("cannot be written") << QStringLiteral("{in}/missing/report.json") << none
                                       << QStringLiteral("Unable to write the report {in}/missing/report.json: No "
                                                         "such file or directory\n");
}

// A report may destroy neither the damaged backup, nor an input, nor a
// recovered or a live file, whatever path leads there.
void TestCliSalvage::refusesReportPath()
{
    QFETCH(QString, report);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString in = tmp.filePath(QStringLiteral("in"));
    const QString dest = tmp.filePath(QStringLiteral("out"));
    const QString site = tmp.filePath(QStringLiteral("site"));
    QVERIFY(QDir().mkdir(in));
    // mkpath() makes "site" and "sub" in one go; mkdir() would fail for want of the parent.
    QVERIFY(QDir().mkpath(site + QStringLiteral("/sub")));
    QVERIFY(writeFile(site + QStringLiteral("/f.txt"), "live"));
    // QFile::link() takes the target first and the new link second, and makes a symbolic link.
    QVERIFY(QFile::link(site, tmp.filePath(QStringLiteral("sitelink"))));
    QVERIFY(QFile::link(tmp.path(), in + QStringLiteral("/up")));
    QByteArray archive = buildArchive(siteEntries(), zlibOptions());
    archive.chop(WriterHeaderSize); // damaged: no end marker
    QVERIFY(writeFile(in + QStringLiteral("/site.wpress"), archive));
    QVERIFY(writeFile(in + QStringLiteral("/pw.txt"), "s3cret\n"));
    // The system call is used because QFile::link() makes symbolic links on Unix. It takes the
    // existing file first, too.
    QCOMPARE(::link(QFile::encodeName(in + QStringLiteral("/site.wpress")).constData(),
                    QFile::encodeName(in + QStringLiteral("/link.wpress")).constData()),
             0);
    QVERIFY(QFile::link(in + QStringLiteral("/site.wpress"), in + QStringLiteral("/symlink.wpress")));
    // The text is taken by value, so the row's own strings keep their placeholders.
    const auto expand = [&](QString text) {
        return text.replace(QLatin1String("{in}"), in).replace(QLatin1String("{dest}"), dest)
            .replace(QLatin1String("{site}"), site);
    };
    // A row without options salvages into {dest}; the others bring a complete set, destination
    // included.
    if (options.isEmpty())
        options = QStringList{QStringLiteral("-d"), QStringLiteral("{dest}")};
    QStringList arguments{QStringLiteral("--salvage"), QStringLiteral("-q"), QStringLiteral("--report"),
                          expand(report)};
    for (const QString &option : options)
        arguments << expand(option);
    arguments << in + QStringLiteral("/site.wpress");

    QProcess p;
    p.setProgram(QStringLiteral(EVIZAD_BINARY));
    p.setArguments(arguments);
    const Outcome outcome = runToEnd(p, QByteArray(), 60000);
    // The whole of standard error is compared, so no second message may come with the refusal.
    QCOMPARE(QString::fromUtf8(outcome.err), said(expand(message)));
    QCOMPARE(outcome.exitCode, 2);
    QCOMPARE(QString::fromUtf8(outcome.out), QString());
    // The refusal has to come before the destination is made.
    QVERIFY(!QFileInfo::exists(dest));
    QFile kept(in + QStringLiteral("/site.wpress"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Since the report named the archive itself in some rows, any write to it before the check
    // would show here.
    QVERIFY(kept.readAll() == archive);
    QCOMPARE(readTree(in).value(QStringLiteral("pw.txt")), QByteArray("s3cret\n"));
    // Catches new files beside the inputs, such as a probe or a temporary report. "up" is not in
    // the list because it leads to a folder and just files are asked for.
    QCOMPARE(QDir(in).entryList(QDir::Files | QDir::Hidden | QDir::System),
             (QStringList{QStringLiteral("link.wpress"), QStringLiteral("pw.txt"), QStringLiteral("site.wpress"),
                          QStringLiteral("symlink.wpress")}));
    QCOMPARE(readTree(site), (FileMap{{QStringLiteral("f.txt"), QByteArray("live")}}));
    // "sub" is looked at separately for anything new, hidden files included, since one row names a
    // report inside it.
    QCOMPARE(QDir(site + QStringLiteral("/sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

// Two outcomes, each with the report named directly and through a link. The null password goes
// with a plain archive, the wrong one with an encrypted archive.
void TestCliSalvage::replacesReportAtTheEnd_data()
{
    QTest::addColumn<QByteArray>("password"); // null: none given
    QTest::addColumn<bool>("viaLink");        // the report named through a symbolic link
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("a run that ends") << QByteArray() << false << 1 << true;
    QTest::newRow("a run that ends, the report a link") << QByteArray() << true << 1 << true;
    QTest::newRow("a wrong password") << QByteArray("wrong") << false << 2 << false;
    QTest::newRow("a wrong password, the report a link") << QByteArray("wrong") << true << 2 << false;
}

// The old report stays as it was until the new one is written whole; a
// link to it stays a link.
void TestCliSalvage::replacesReportAtTheEnd()
{
    QFETCH(QByteArray, password);
    QFETCH(bool, viaLink);
    QFETCH(int, exitCode);
    QFETCH(bool, replaced);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString reports = tmp.filePath(QStringLiteral("reports"));
    QVERIFY(QDir().mkdir(reports));
    const QString old = reports + QStringLiteral("/report.json");
    // Text that is not JSON, so an old report cannot be taken for a new one.
    QVERIFY(writeFile(old, "old report"));
    const QString link = tmp.filePath(QStringLiteral("link.json"));
    QVERIFY(QFile::link(old, link));
    // The missing end marker makes a finished run end with status 1, so the rows that replace the
    // report also cover a damaged backup.
    QByteArray archive = buildArchive(siteEntries(), zlibOptions(!password.isNull()));
    archive.chop(WriterHeaderSize);
    QVERIFY(writeFile(tmp.filePath(QStringLiteral("site.wpress")), archive));

    QProcess p;
    p.setProgram(QStringLiteral(EVIZAD_BINARY));
    QStringList arguments{QStringLiteral("--salvage"), QStringLiteral("-q"), QStringLiteral("--report"),
                          viaLink ? link : old, QStringLiteral("-d"), tmp.filePath(QStringLiteral("out"))};
    if (!password.isNull())
        arguments << QStringLiteral("--password-stdin");
    p.setArguments(arguments << tmp.filePath(QStringLiteral("site.wpress")));
    const Outcome outcome = runToEnd(p, password.isNull() ? QByteArray() : password + '\n', 60000);
    QVERIFY2(outcome.exitCode == exitCode, outcome.err.constData());
    // Checked in every row. Renaming a finished file over link.json would leave a plain file
    // there, with an empty target, and the old report untouched.
    QCOMPARE(QFileInfo(link).symLinkTarget(), old);
    QFile file(old);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // A finished run must leave valid JSON with an `entries` list; a cut-off document would not
    // parse and would have no such key. A run that stops early must leave the old text byte for
    // byte.
    if (replaced)
        QVERIFY2(QJsonDocument::fromJson(bytes).object().contains(QStringLiteral("entries")), bytes.constData());
    else
        QCOMPARE(bytes, QByteArray("old report"));
    // No temporary file stays beside it.
    QCOMPARE(QDir(reports).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("report.json")});
}

QTEST_GUILESS_MAIN(TestCliSalvage)
#include "tst_clisalvage.moc"
