// evizad on a backup at a URL, served by nginx, against the same backup as
// a file: the same status, messages, files and report in every mode, and
// through the fault proxy the same result after a drop, a stall, a server
// error or a wrong range; a file that changes fails the run.

#include "clitestutil.h"
#include "httpserver.h"

#include <QtTest>

using namespace clitest;

namespace {

const QString Password = QStringLiteral("s3cret pass");

QList<TestEntry> siteEntries()
{
    QList<TestEntry> entries{{QString(), QStringLiteral("database.sql"), patternBytes(900 * 1024, 1, true)},
                             {QStringLiteral("wp-content/uploads/2024"), QStringLiteral("big.jpg"),
                              patternBytes(1500 * 1024, 2)}};
    // A tree of small files, read through as a run of headers.
    for (int i = 0; i < 40; ++i)
        entries.append({QStringLiteral("wp-content/plugins/p%1").arg(i % 4), QStringLiteral("f%1.php").arg(i),
                        patternBytes(100 + 37 * i, quint32(10 + i), true)});
    entries.append({QStringLiteral("wp-content"), QStringLiteral("index.php"), QByteArray("<?php // Silence")});
    return entries;
}

WriterOptions optionsFor(int compression, bool encrypted, const QString &password = Password)
{
    WriterOptions options;
    options.compression = compression;
    options.encrypted = encrypted;
    options.password = password;
    options.chunkSize = 64 * 1024;
    return options;
}

// The entries, with the settings entry before them or after `settingsAfter` of them.
QByteArray archiveOf(const WriterOptions &options, int settingsAfter = 0, bool withEndMarker = true)
{
    return archiveOfEntries(siteEntries(), options, settingsAfter, withEndMarker);
}

QMap<QString, QByteArray> fixtures()
{
    QMap<QString, QByteArray> all;
    const QByteArray plain = archiveOf(optionsFor(0, false));
    all[QStringLiteral("plain")] = plain;
    all[QStringLiteral("zlib")] = archiveOf(optionsFor(1, false));
    all[QStringLiteral("bzip2")] = archiveOf(optionsFor(2, false));
    all[QStringLiteral("encrypted_zlib")] = archiveOf(optionsFor(1, true));
    all[QStringLiteral("late_settings")] = archiveOf(optionsFor(1, false), 3);
    all[QStringLiteral("cut_in_an_entry")] = plain.left(plain.size() - WriterHeaderSize - 1000 * 1024 - 300000);
    all[QStringLiteral("cut_after_the_entries")] = plain.left(plain.size() - WriterHeaderSize);
    all[QStringLiteral("wrong_password")] = archiveOf(optionsFor(1, true, QStringLiteral("other")));
    QByteArray spoiled = archiveOf(optionsFor(1, false));
    const int at = spoiled.indexOf(QByteArray("big.jpg")) + WriterHeaderSize + 4 + 2000;
    for (int i = 0; i < 64; ++i)
        spoiled[at + i] = char(spoiled[at + i] ^ 0x5a);
    all[QStringLiteral("decode_failure")] = spoiled;
    // Small files, the patterns choosing one in two: read exactly, each
    // chosen one lies in a block of its own.
    QList<TestEntry> alternating;
    for (int i = 0; i < 40; ++i)
        alternating.append({i % 2 ? QStringLiteral("wp-content/plugins") : QStringLiteral("wp-content/uploads"),
                            QStringLiteral("f%1.txt").arg(i), patternBytes(50 + i, quint32(100 + i))});
    alternating.append({QString(), QStringLiteral("database.sql"), patternBytes(300, 99, true)});
    all[QStringLiteral("chosen_one_in_two")] = archiveOfEntries(alternating, optionsFor(0, false));
    all[QStringLiteral("hostile_path")] =
        rawArchive({{"wp-content", "ok.txt", "fine"}, {"../../outside", "evil.txt", "gotcha"}});
    all[QStringLiteral("empty")] = QByteArray();
    all[QStringLiteral("html_page")] = "<!DOCTYPE html>\n<html><body>" + QByteArray(6000, ' ') + "</body></html>\n";
    return all;
}

struct Mode
{
    const char *name;
    const char *options; // split at blanks; {in} is the input folder
    const char *patterns;
};

QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

const QList<Mode> &modes()
{
    static const QList<Mode> all = {
        {"extract", "-q -d out", ""},
        {"extract, two connections, -j 4", "-q -j 4 -d out --connections 2", ""},
        {"extract, -v", "-v -d out", ""},
        {"test", "-q -t -j 2", ""},
        {"stdout", "-q -p -j 1", ""},
        {"list", "-l", ""},
        {"list -v", "-l -v", ""},
        {"patterns", "-q -d out -x *.css", "wp-content/uploads database.sql nothing*"},
        {"one entry to stdout", "-q -p", "database.sql"},
        {"into a folder", "-q -C into --overwrite", ""},
        {"compare", "-q --compare {in}/site --extra", ""},
        {"salvage", "-q --salvage --report report.json -d out", ""},
        {"salvage -t", "-q --salvage -t", ""},
    };
    return all;
}

struct Result
{
    Outcome outcome;
    QStringList tree;
    FileMap files;
    QByteArray report;
};

} // namespace

class TestCliUrl : public QObject, private CliFolders
{
    Q_OBJECT

public:
    TestCliUrl() : CliFolders(QStringLiteral(EVIZAD_BINARY)) {}

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameOutcomes_data();
    void sameOutcomes();
    void faults_data();
    void faults();
    void untrustedCertificate();
    void refusals_data();
    void refusals();

private:
    Result runOnce(const QStringList &arguments);
    std::unique_ptr<HttpServer> m_server;
};

void TestCliUrl::initTestCase()
{
    if (!HttpServer::available())
        QSKIP("nginx is not installed (scripts/setup.sh installs it)");
    QVERIFY(makeFolders());
    QFile pass(m_in + QStringLiteral("/pass"));
    QVERIFY(pass.open(QIODevice::WriteOnly));
    pass.write(Password.toUtf8() + '\n');
    pass.close();
    const QMap<QString, QByteArray> all = fixtures();
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        QVERIFY(writeFile(m_in + QLatin1Char('/') + it.key() + QStringLiteral(".wpress"), it.value()));
    // What --compare looks at: the site as the backup holds it, one file changed.
    const FileMap site = expectedTree(siteEntries(), optionsFor(1, false));
    for (auto it = site.cbegin(); it != site.cend(); ++it) {
        const QString path = m_in + QStringLiteral("/site/") + it.key();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeFile(path, it.key().endsWith(QLatin1String("f3.php")) ? QByteArray("changed") : it.value()));
    }
    m_server = std::make_unique<HttpServer>(m_in);
    QVERIFY(m_server->running());
}

void TestCliUrl::cleanupTestCase()
{
    m_server.reset();
}

Result TestCliUrl::runOnce(const QStringList &arguments)
{
    // -C needs its folder there, empty, before each run.
    const QString into = m_work + QStringLiteral("/into");
    QDir(into).removeRecursively();
    QDir().mkpath(into);
    Result result;
    result.outcome = run(arguments);
    for (const QString &folder : {QStringLiteral("/out"), QStringLiteral("/into")}) {
        result.tree += listTree(m_work + folder);
        const FileMap files = readTree(m_work + folder);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            result.files.insert(folder + it.key(), it.value());
        QDir(m_work + folder).removeRecursively();
    }
    QFile report(m_work + QStringLiteral("/report.json"));
    if (report.open(QIODevice::ReadOnly))
        result.report = report.readAll();
    report.remove();
    return result;
}

void TestCliUrl::sameOutcomes_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("patterns");
    const QMap<QString, QByteArray> all = fixtures();
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        for (const Mode &mode : modes()) {
            QStringList options = expand(words(mode.options)).replaceInStrings(QStringLiteral("{in}"), m_in);
            if (!options.contains(QStringLiteral("-l")))
                options << QStringLiteral("--password-file") << m_in + QStringLiteral("/pass");
            QTest::addRow("%s, %s", qPrintable(it.key()), mode.name) << it.key() << options << words(mode.patterns);
        }
    }
}

void TestCliUrl::sameOutcomes()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, options);
    QFETCH(QStringList, patterns);
    const QString name = fixture + QStringLiteral(".wpress");
    const QString path = m_in + QLatin1Char('/') + name;
    const QString url = QString::fromLatin1(m_server->url(name.toUtf8()));

    QStringList fileOptions = options;
    // Options for the URL alone: the file's run goes without them.
    const int connections = fileOptions.indexOf(QStringLiteral("--connections"));
    if (connections >= 0)
        fileOptions.erase(fileOptions.begin() + connections, fileOptions.begin() + connections + 2);
    const Result fromFile = runOnce(fileOptions + QStringList{path} + patterns);
    QVERIFY(fromFile.outcome.normalExit);
    const Result fromUrl = runOnce(options + QStringList{url} + patterns);
    QVERIFY(fromUrl.outcome.normalExit);
    QCOMPARE(fromUrl.outcome.err, QByteArray(fromFile.outcome.err).replace(path.toUtf8(), url.toUtf8()));
    QCOMPARE(fromUrl.outcome.exitCode, fromFile.outcome.exitCode);
    QVERIFY2(fromUrl.outcome.out == QByteArray(fromFile.outcome.out).replace(path.toUtf8(), url.toUtf8()),
             fromUrl.outcome.out.left(400) + "\nfrom the file:\n" + fromFile.outcome.out.left(400));
    QCOMPARE(fromUrl.tree, fromFile.tree);
    QVERIFY(fromUrl.files == fromFile.files);
    QCOMPARE(fromUrl.report, QByteArray(fromFile.report).replace(path.toUtf8(), url.toUtf8()));
}

void TestCliUrl::faults_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::addColumn<qint64>("argument");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("urlOptions");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said"); // a line of standard error, its start
    const QStringList extract{QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("out")};
    const QStringList quick{QStringLiteral("--timeout"), QStringLiteral("1")};
    const QStringList none;
    QTest::newRow("dropped at 30 %") << QByteArray("drop") << qint64(800000) << extract << none << 0
                                    << QByteArray("evizad: At byte 800000: ");
    QTest::newRow("dropped at 90 %") << QByteArray("drop") << qint64(2300000) << extract << none << 0
                                    << QByteArray("evizad: At byte 2300000: ");
    QTest::newRow("stalled") << QByteArray("stall") << qint64(1200000) << extract << quick << 0
                             << QByteArray("evizad: At byte 1200000: ");
    QTest::newRow("one server error") << QByteArray("error") << qint64(3) << extract << none << 0
                                      << QByteArray("the server answered 500 Internal Server Error");
    QTest::newRow("one wrong range") << QByteArray("lie") << qint64(2) << extract << none << 0
                                     << QByteArray("the server sent bytes ");
    QTest::newRow("changed, extracting") << QByteArray("change") << qint64(3) << extract << none << 1
                                         << QByteArray("changed on the server while it was read");
    QTest::newRow("changed, listing") << QByteArray("change") << qint64(2) << QStringList{QStringLiteral("-l")}
                                      << none << 2
                                      << QByteArray("changed on the server while it was read");
    QTest::newRow("no retries left") << QByteArray("errors") << qint64(0)
                                     << extract << QStringList{QStringLiteral("--retries"), QStringLiteral("1")} << 2
                                     << QByteArray("evizad: Unable to open ");
    QTest::newRow("no ranges") << QByteArray("noranges") << qint64(0) << extract << none << 0
                               << QByteArray("serves no byte ranges: the backup is read as it downloads");
}

// Whatever went wrong on the way, what comes out is the file's, or nothing.
void TestCliUrl::faults()
{
    QFETCH(QByteArray, fault);
    QFETCH(qint64, argument);
    QFETCH(QStringList, options);
    QFETCH(QStringList, urlOptions);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    const Result fromFile = runOnce(options + QStringList{m_in + QStringLiteral("/plain.wpress")});
    const QString url = QString::fromLatin1(m_server->faultUrl(fault, argument, "plain.wpress"));
    const Result fromUrl = runOnce(options + urlOptions + QStringList{url});
    QVERIFY(fromUrl.outcome.normalExit);
    QVERIFY2(fromUrl.outcome.err.contains(said), fromUrl.outcome.err.constData());
    QCOMPARE(fromUrl.outcome.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(fromUrl.tree, fromFile.tree);
        QVERIFY(fromUrl.files == fromFile.files);
    } else {
        // A run that failed leaves nothing, never a mix of two versions.
        QVERIFY(fromUrl.tree.isEmpty());
    }
}

// A server whose certificate the system does not trust is refused: TLS is
// verified, and nothing is made.
void TestCliUrl::untrustedCertificate()
{
    const QByteArray url = m_server->untrustedUrl("plain.wpress");
    if (url.isEmpty())
        QSKIP("openssl is not installed: no certificate to test with");
    const Outcome outcome = run({QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("out"), QString::fromLatin1(url)});
    QCOMPARE(outcome.exitCode, 2);
    QVERIFY2(outcome.err.startsWith("evizad: Unable to open " + url + ": SSL certificate problem"), outcome.err.constData());
    QVERIFY(!QFileInfo::exists(m_work + QStringLiteral("/out")));
}

void TestCliUrl::refusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("credentials in the URL")
        << QStringList{QStringLiteral("-l"), QStringLiteral("http://user:hunter2@127.0.0.1:9/site.wpress")}
        << QByteArray("evizad: a URL may not carry a user name or password, as other users could read it; "
                      "put them in ~/.netrc or give --netrc-file\nTry 'evizad --help' for more information.\n");
    QTest::newRow("URL option with a file") << QStringList{QStringLiteral("--connections"), QStringLiteral("2"),
                                                           QStringLiteral("site.wpress")}
                                            << QByteArray("evizad: --connections is for a backup at an http:// or "
                                                          "https:// URL\nTry 'evizad --help' for more information.\n");
    QTest::newRow("no such netrc file")
        << QStringList{QStringLiteral("-l"), QStringLiteral("--netrc-file"), QStringLiteral("nowhere"),
                       QStringLiteral("http://127.0.0.1:9/site.wpress")}
        << QByteArray("evizad: Unable to open file nowhere for reading: No such file or directory\n");
}

void TestCliUrl::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, said);
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.err, said);
    QVERIFY(!outcome.err.contains("hunter2"));
    QCOMPARE(outcome.exitCode, 2);
}

QTEST_GUILESS_MAIN(TestCliUrl)
#include "tst_cliurl.moc"
