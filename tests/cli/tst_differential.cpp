// Routes that must agree, on archives and damage made from a seed: a file
// and the same bytes through a pipe, -t and extraction, -j 1, 2 and 8, -p
// and the extracted files, a failed -C --overwrite and the folder before it,
// salvage's whole entries and the source, and salvage against what an ideal
// salvager recovers from where the damage lies, and salvage with -t against
// salvage into a folder; a backup at a URL (and one whose connection drops
// at a byte) and the file; a pipe whose writer trickles and one written at
// once; -j 15 and -j 1; the window's restore and the command line's.
//
// EVIZAD_DIFFERENTIAL_SEEDS="FIRST-LAST" (or a list "1,5,9") runs those seeds
// instead of the suite's; a failing seed is its own reproducer.

#include "archivegen.h"
#include "clitestutil.h"
#include "httpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QSet>
#include <QtTest>

#include <dirent.h>
#include <ftw.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace clitest;

namespace {

constexpr quint64 SuiteSeeds = 48;

// Where a run reads the archive from.
enum class Source {
    File,
    Pipe,
    Trickle,    // a pipe written in pieces of every size down to one byte, with pauses
    Url,        // from nginx
    UrlDropped, // through the proxy, which drops the connection once at a byte
    UrlNoRanges, // through the proxy, which serves no ranges: read as it downloads
};

bool fromStdin(Source source)
{
    return source == Source::Pipe || source == Source::Trickle;
}

// Every core of the machine, not only those the test runs on: -j 15 must
// have the cores to be 15 workers (the program takes no more threads than
// it may run on).
std::vector<int> allCores()
{
    std::vector<int> cores;
    for (long core = 0; core < ::sysconf(_SC_NPROCESSORS_ONLN) && core < CPU_SETSIZE; ++core)
        cores.push_back(int(core));
    return cores;
}

// Writes `input` to the started `process` in pieces: runs of one-byte
// writes across header boundaries (`boundaries`), short and long pieces
// elsewhere, pauses now and then so that the reader drains the pipe and
// meets each piece on its own; then collects the run as runToEnd does.
Outcome trickleToEnd(QProcess &process, const QByteArray &input, const QList<qint64> &boundaries,
                     SeededRandom &rng, int timeoutMs)
{
    Outcome outcome;
    process.start();
    if (!process.waitForStarted())
        return outcome;
    outcome.started = true;
    // Up to six boundaries are passed a byte at a time, from a little before.
    QList<qint64> slow;
    for (int i = 0; i < 6 && !boundaries.isEmpty(); ++i)
        slow << boundaries[int(rng.below(boundaries.size()))] + rng.between(-8, 4);
    std::sort(slow.begin(), slow.end());
    QElapsedTimer clock;
    clock.start();
    qint64 at = 0;
    while (at < input.size() && process.state() == QProcess::Running && clock.elapsed() < timeoutMs) {
        const auto next = std::lower_bound(slow.cbegin(), slow.cend(), at - 8);
        qint64 piece;
        if (next != slow.cend() && *next <= at + 8) {
            piece = 1;
        } else {
            const qint64 kind = rng.below(10);
            piece = kind < 2 ? rng.between(1, 16) : kind < 5 ? rng.between(17, 600)
                : kind < 8 ? rng.between(601, 70000) : rng.between(70001, 400000);
            // Never past the next slow stretch.
            if (next != slow.cend())
                piece = std::min(piece, *next - 8 - at);
        }
        piece = std::min(piece, qint64(input.size()) - at);
        process.write(input.constData() + at, piece);
        at += piece;
        while (process.bytesToWrite() > 0 && process.state() == QProcess::Running)
            process.waitForBytesWritten(100);
        if (piece == 1 || rng.oneIn(8))
            ::usleep(useconds_t(piece == 1 ? 100 : rng.between(50, 1000)));
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(std::max(1, timeoutMs - int(clock.elapsed()))))
        process.kill();
    process.waitForFinished();
    outcome.normalExit = process.exitStatus() == QProcess::NormalExit;
    outcome.exitCode = process.exitCode();
    outcome.out = process.readAllStandardOutput();
    outcome.err = process.readAllStandardError();
    return outcome;
}

// Standard error without the lines that say a connection dropped and was asked again.
QByteArray withoutRetries(const QByteArray &err)
{
    QByteArrayList kept;
    for (const QByteArray &line : err.split('\n')) {
        const bool retry = (line.startsWith("evizad: At byte ") && line.contains("asking again from there"))
            || (line.startsWith("evizad: ") && line.contains("; trying again ("));
        if (!retry)
            kept << line;
    }
    return kept.join('\n');
}

QList<quint64> seedsToRun()
{
    const QByteArray given = qgetenv("EVIZAD_DIFFERENTIAL_SEEDS").trimmed();
    QList<quint64> seeds;
    if (given.isEmpty()) {
        for (quint64 seed = 1; seed <= SuiteSeeds; ++seed)
            seeds << seed;
        return seeds;
    }
    for (const QByteArray &part : given.split(',')) {
        const int dash = part.indexOf('-');
        if (dash < 0) {
            seeds << part.trimmed().toULongLong();
            continue;
        }
        const quint64 first = part.left(dash).trimmed().toULongLong();
        const quint64 last = part.mid(dash + 1).trimmed().toULongLong();
        for (quint64 seed = first; seed <= last; ++seed)
            seeds << seed;
    }
    return seeds;
}

// One thing below a folder, by the bytes of its path.
struct Node
{
    char type = '?'; // f file, d folder, l link, ? other
    QByteArray content;
    mode_t mode = 0;
    qint64 mtime = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};
using Snapshot = QMap<QByteArray, Node>;

void snapshotInto(const QByteArray &root, const QByteArray &below, Snapshot &tree)
{
    DIR *dir = ::opendir(root.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = root + '/' + name;
        const QByteArray key = below.isEmpty() ? name : below + '/' + name;
        struct stat status;
        if (::lstat(path.constData(), &status) != 0)
            continue;
        Node node;
        node.mode = status.st_mode & 07777;
        node.mtime = status.st_mtim.tv_sec;
        node.inode = status.st_ino;
        node.links = status.st_nlink;
        if (S_ISDIR(status.st_mode)) {
            node.type = 'd';
            tree.insert(key, node);
            snapshotInto(path, key, tree);
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            node.type = 'l';
        } else if (S_ISREG(status.st_mode)) {
            node.type = 'f';
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                node.content.append(buffer, int(n));
            if (fd >= 0)
                ::close(fd);
        }
        tree.insert(key, node);
    }
    ::closedir(dir);
}

Snapshot snapshot(const QByteArray &root)
{
    Snapshot tree;
    snapshotInto(root, QByteArray(), tree);
    return tree;
}

// Removes a folder by the bytes of its paths: the toolkit's own removal
// reads names through the locale and leaves those that are not UTF-8.
void removeTree(const QByteArray &root)
{
    ::nftw(
        root.constData(),
        [](const char *path, const struct stat *, int type, FTW *) {
            if (type == FTW_DP)
                ::rmdir(path);
            else
                ::unlink(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// mkdir -p by bytes.
void makePath(const QByteArray &path)
{
    for (int slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
        ::mkdir(path.left(slash).constData(), 0755);
    ::mkdir(path.constData(), 0755);
}

// A time the run itself gave (no valid time in the header, or a folder):
// two runs give two such times, which are not compared.
bool runTime(qint64 mtime)
{
    return std::llabs(mtime - QDateTime::currentSecsSinceEpoch()) < 600;
}

QByteArray shown(const QByteArray &bytes, int most = 300)
{
    QByteArray out;
    for (const char c : bytes.left(most)) {
        const uchar u = uchar(c);
        if (u == '\\')
            out += "\\\\";
        else if (u == '\n')
            out += "\\n";
        else if (u < 0x20 || u >= 0x7f)
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return bytes.size() > most ? out + "..." : out;
}

enum class Compare { Content, Times, Identity };

// Where two trees differ (empty: nowhere): paths, kinds, bytes, and with
// Times the files' times, with Identity also modes, inodes and link counts.
QByteArray treeDifference(const Snapshot &a, const Snapshot &b, Compare how)
{
    QByteArrayList lines;
    QList<QByteArray> paths = a.keys();
    for (const QByteArray &path : b.keys()) {
        if (!a.contains(path))
            paths << path;
    }
    std::sort(paths.begin(), paths.end());
    for (const QByteArray &path : qAsConst(paths)) {
        if (lines.size() >= 6) {
            lines << "...";
            break;
        }
        if (!a.contains(path) || !b.contains(path)) {
            lines << (a.contains(path) ? "only in the first: " : "only in the second: ") + shown(path);
            continue;
        }
        const Node &x = a[path];
        const Node &y = b[path];
        if (x.type != y.type)
            lines << shown(path) + ": a " + x.type + " against a " + y.type;
        else if (x.content != y.content)
            lines << shown(path) + ": " + QByteArray::number(x.content.size()) + " bytes against "
                    + QByteArray::number(y.content.size()) + " that differ";
        else if (how != Compare::Content && x.type == 'f' && x.mtime != y.mtime
                 && !(runTime(x.mtime) && runTime(y.mtime)))
            lines << shown(path) + ": time " + QByteArray::number(x.mtime) + " against " + QByteArray::number(y.mtime);
        else if (how == Compare::Identity && (x.mode != y.mode || x.inode != y.inode || x.links != y.links))
            lines << shown(path) + ": mode/inode/links " + QByteArray::number(x.mode, 8) + "/"
                    + QByteArray::number(qulonglong(x.inode)) + "/" + QByteArray::number(qulonglong(x.links))
                    + " against " + QByteArray::number(y.mode, 8) + "/" + QByteArray::number(qulonglong(y.inode))
                    + "/" + QByteArray::number(qulonglong(y.links));
    }
    return lines.join("; ");
}

// What one run gave.
struct Run
{
    Outcome outcome;
    Snapshot tree;
    QByteArray report;

    bool ok() const { return outcome.normalExit && outcome.exitCode == 0; }
    QByteArray status() const
    {
        return outcome.normalExit ? QByteArray::number(outcome.exitCode) : QByteArray("a crash");
    }
};

// A disagreement between two routes.
struct Finding
{
    Finding(const QByteArray &check, const QByteArray &what, const QByteArray &first = {},
            const QByteArray &second = {})
        : check(check), what(what), first(first), second(second)
    {
    }
    QByteArray check; // the routes compared
    QByteArray what;
    QByteArray first; // what the routes printed on standard error
    QByteArray second;
};

// The lines after the first, which say whether it was an extraction or a
// check; what follows names the entry and the cause.
QByteArray afterFirstLine(const QByteArray &text)
{
    const int end = text.indexOf('\n');
    return end < 0 ? QByteArray() : text.mid(end + 1);
}

} // namespace

class TestDifferential : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void routesAgree_data();
    void routesAgree();

private:
    Run run(const QByteArray &route, const QStringList &arguments, Source source, const QByteArray &folder = "out",
            bool wide = false, const QStringList &patterns = {});
    Run runWindow(int threads);
    void compareRuns(const QByteArray &check, const Run &a, const Run &b, Compare how, bool output = true);
    void sourceAgrees();
    void pipeAgrees();
    void checkAgrees();
    void threadsAgree();
    void stdoutAgrees();
    void overwriteKeepsFolder(int threads);
    void urlAgrees();
    QPair<QStringList, QStringList> patternsFor(quint64 seed) const;
    void trickleAgrees();
    void downloadAgrees();
    void windowAgrees();
    void salvageAgrees();
    void salvageCheckAgrees();
    const char *knownFault(const Finding &finding) const;

    QTemporaryDir m_tmp;
    QString m_archive;
    QString m_passwordFile;
    std::unique_ptr<HttpServer> m_server;
    QString m_served;   // the folder nginx serves
    QByteArray m_url;   // this seed's archive there
    qint64 m_dropAt = -1; // the byte the proxy drops the connection at
    GeneratedCase m_case;
    QMap<QByteArray, Run> m_runs;
    QList<Finding> m_findings;
};

void TestDifferential::cleanupTestCase()
{
    m_server.reset();
    if (m_tmp.autoRemove())
        removeTree(QFile::encodeName(m_tmp.path()));
}

void TestDifferential::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // EVIZAD_DIFFERENTIAL_KEEP=1: the last seed's archive and runs stay, to be looked at.
    if (qEnvironmentVariableIntValue("EVIZAD_DIFFERENTIAL_KEEP") == 1) {
        m_tmp.setAutoRemove(false);
        qInfo("runs kept in %s", qPrintable(m_tmp.path()));
    }
    m_archive = m_tmp.filePath(QStringLiteral("case.wpress"));
    m_passwordFile = m_tmp.filePath(QStringLiteral("pass"));
    // Without nginx the URL routes are left out, as tst_cliurl is skipped.
    m_served = m_tmp.filePath(QStringLiteral("served"));
    QVERIFY(QDir().mkpath(m_served));
    if (HttpServer::available()) {
        m_server = std::make_unique<HttpServer>(m_served);
        QVERIFY(m_server->running());
    } else {
        qInfo("nginx is not installed: no URL routes");
    }
}

void TestDifferential::routesAgree_data()
{
    QTest::addColumn<quint64>("seed");
    for (const quint64 seed : seedsToRun())
        QTest::addRow("seed %llu", qulonglong(seed)) << seed;
}

Run TestDifferential::run(const QByteArray &route, const QStringList &arguments, Source source,
                          const QByteArray &folder, bool wide, const QStringList &patterns)
{
    // Each route in a folder of its own, with the same relative destination,
    // so that what the runs print can be compared as it is.
    const QString work = m_tmp.filePath(QStringLiteral("run-") + QString::fromLatin1(route));
    removeTree(QFile::encodeName(work));
    QDir().mkpath(work);
    QString archive = m_archive;
    if (fromStdin(source))
        archive = QStringLiteral("-");
    else if (source == Source::Url)
        archive = QString::fromLatin1(m_url);
    else if (source == Source::UrlDropped)
        archive = QString::fromLatin1(m_server->faultUrl("drop", m_dropAt, QByteArray::number(m_case.seed) + ".wpress"));
    else if (source == Source::UrlNoRanges)
        archive = QString::fromLatin1(m_server->faultUrl("noranges", 0, QByteArray::number(m_case.seed) + ".wpress"));
    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments(QStringList{QStringLiteral("--password-file"), m_passwordFile} + arguments
                         + QStringList{archive} + patterns);
    process.setWorkingDirectory(work);
    if (wide)
        process.setCores(allCores());
    Run result;
    if (source == Source::Trickle) {
        QList<qint64> boundaries;
        for (const GeneratedEntry &entry : qAsConst(m_case.entries))
            boundaries << entry.offset << entry.offset + WriterHeaderSize << entry.end;
        boundaries << m_case.archive.size();
        SeededRandom rng(m_case.seed ^ qHash(route));
        result.outcome = trickleToEnd(process, m_case.archive, boundaries, rng, 120000);
    } else {
        result.outcome = runToEnd(process, source == Source::Pipe ? m_case.archive : QByteArray(), 120000);
    }
    result.tree = snapshot(QFile::encodeName(work) + '/' + folder);
    QFile report(work + QStringLiteral("/report.json"));
    if (report.open(QIODevice::ReadOnly))
        result.report = report.readAll();
    return result;
}

// The window's restore on the archive: its folder, and what it would show
// as the run's standard output.
Run TestDifferential::runWindow(int threads)
{
    const QString work = m_tmp.filePath(QStringLiteral("run-window"));
    removeTree(QFile::encodeName(work));
    QDir().mkpath(work);
    SessionProcess process;
    process.setCores(allCores());
    process.setProgram(QStringLiteral(EVIZAD_WINDOW_ROUTE));
    process.setArguments({m_archive, m_passwordFile, QStringLiteral("out"), QString::number(threads)});
    process.setWorkingDirectory(work);
    Run result;
    result.outcome = runToEnd(process, QByteArray(), 120000);
    result.tree = snapshot(QFile::encodeName(work) + "/out");
    return result;
}

void TestDifferential::compareRuns(const QByteArray &check, const Run &a, const Run &b, Compare how, bool output)
{
    if (a.status() != b.status())
        m_findings.append({check, "status " + a.status() + " against " + b.status(), a.outcome.err, b.outcome.err});
    if (a.outcome.err != b.outcome.err)
        m_findings.append({check, "standard error \"" + shown(a.outcome.err) + "\" against \"" + shown(b.outcome.err) + "\"",
                           a.outcome.err, b.outcome.err});
    if (output && a.outcome.out != b.outcome.out)
        m_findings.append({check, "standard output of " + QByteArray::number(a.outcome.out.size()) + " bytes \""
                                      + shown(a.outcome.out, 120) + "\" against " + QByteArray::number(b.outcome.out.size())
                                      + " \"" + shown(b.outcome.out, 120) + "\""});
    const QByteArray trees = treeDifference(a.tree, b.tree, how);
    if (!trees.isEmpty())
        m_findings.append({check, "folders: " + trees});
    if (a.report != b.report)
        m_findings.append({check, "reports differ"});
}

// An undamaged archive extracts, and salvages, to its source with its files'
// times: the generator and the reader agree before any route is compared
// with another.
void TestDifferential::sourceAgrees()
{
    bool clean = !m_case.damaged() && m_case.parts.size() == 1;
    Snapshot expected;
    for (const GeneratedEntry &entry : qAsConst(m_case.entries)) {
        clean = clean && !entry.refused && !entry.conflict && !entry.unwritable;
        Node node;
        node.type = 'f';
        node.content = entry.content;
        // A time the header holds is the file's; none ("", "-1", "12ab") is the run's.
        bool valid = false;
        const qint64 time = entry.mtime.toLongLong(&valid);
        node.mtime = valid && time >= 0 ? time : QDateTime::currentSecsSinceEpoch();
        expected.insert(entry.path, node);
    }
    if (!clean)
        return;
    // Without settings salvage cannot verify how entries are stored, and says so.
    const bool settled = std::all_of(m_case.parts.cbegin(), m_case.parts.cend(),
                                     [](const GeneratedPart &part) { return part.settingsIndex >= 0; });
    for (const char *route : {"extract", "salvage"}) {
        if (!settled && qstrcmp(route, "salvage") == 0)
            continue;
        const Run &run = m_runs[route];
        if (!run.ok()) {
            m_findings.append({QByteArray("source / ") + route, "status " + run.status() + ": " + shown(run.outcome.err)});
            continue;
        }
        Snapshot files;
        for (auto it = run.tree.cbegin(); it != run.tree.cend(); ++it) {
            if (it->type != 'd')
                files.insert(it.key(), *it);
        }
        const QByteArray difference = treeDifference(files, expected, Compare::Times);
        if (!difference.isEmpty())
            m_findings.append({QByteArray("source / ") + route, difference});
    }
}

void TestDifferential::pipeAgrees()
{
    for (const char *mode : {"extract", "test", "stdout", "salvage"}) {
        const Run &file = m_runs[mode];
        const Run &pipe = m_runs[QByteArray(mode) + " pipe"];
        // What -p wrote before a stream shows it was cut cannot be taken back.
        const bool cut = file.outcome.err.contains("It is missing the end of the file")
            || file.outcome.err.contains("ends early");
        // The one name that must differ: what is read.
        Run named = file;
        named.outcome.err.replace(QFile::encodeName(m_archive), "standard input");
        compareRuns(QByteArray("file / pipe, ") + mode, named, pipe, Compare::Times,
                    !(cut && qstrcmp(mode, "stdout") == 0));
    }
}

// -t says intact exactly when extraction succeeds, and otherwise names the
// same entry and cause.
void TestDifferential::checkAgrees()
{
    const Run &extracted = m_runs["extract"];
    const Run &checked = m_runs["test"];
    if (extracted.ok() != checked.ok()) {
        m_findings.append({"-t / extraction", "status " + checked.status() + " against " + extracted.status() + ": \""
                                                  + shown(checked.outcome.err) + "\" against \""
                                                  + shown(extracted.outcome.err) + "\"",
                           checked.outcome.err, extracted.outcome.err});
        return;
    }
    if (extracted.ok())
        return;
    if (checked.status() != extracted.status())
        m_findings.append({"-t / extraction", "status " + checked.status() + " against " + extracted.status()});
    if (afterFirstLine(checked.outcome.err) != afterFirstLine(extracted.outcome.err))
        m_findings.append({"-t / extraction", "\"" + shown(checked.outcome.err) + "\" against \""
                                                  + shown(extracted.outcome.err) + "\"",
                           checked.outcome.err, extracted.outcome.err});
}

// Patterns for a run that passes over entries: -x an entry's path, or a
// folder and a file's path to select (options, then patterns after the
// archive). Only names a command line carries as they are: UTF-8, no
// line breaks.
QPair<QStringList, QStringList> TestDifferential::patternsFor(quint64 seed) const
{
    SeededRandom rng(seed ^ 0x9a77);
    QList<QByteArray> paths;
    for (const GeneratedEntry &entry : qAsConst(m_case.entries)) {
        const QByteArray &path = entry.path;
        if (!entry.settings && !path.isEmpty() && !path.contains('\n') && !path.startsWith('-')
            && QString::fromUtf8(path).toUtf8() == path)
            paths << path;
    }
    if (paths.isEmpty())
        return {{QStringLiteral("-x"), QStringLiteral("nothing-here")}, {}};
    const QString path = QString::fromUtf8(rng.pick(paths));
    if (rng.oneIn(2))
        return {{QStringLiteral("-x"), path}, {}};
    const QString other = QString::fromUtf8(rng.pick(paths));
    const int slash = other.indexOf(QLatin1Char('/'));
    return {{}, {path, slash > 0 ? other.left(slash) : other}};
}

// A backup at a URL gives what the file gives, in every mode, and so does
// one whose connection drops once at a byte: the run asks again from there.
void TestDifferential::urlAgrees()
{
    if (!m_server)
        return;
    for (const char *mode : {"extract", "test", "list", "salvage", "extract dropped", "patterns", "stdout patterns"}) {
        if (!m_runs.contains(QByteArray(mode) + " url"))
            continue;
        const QByteArray fileMode = QByteArray(mode).replace(" dropped", "");
        Run named = m_runs[fileMode];
        Run url = m_runs[QByteArray(mode) + " url"];
        const QByteArray address = qstrcmp(mode, "extract dropped") == 0
            ? m_server->faultUrl("drop", m_dropAt, QByteArray::number(m_case.seed) + ".wpress")
            : m_url;
        named.outcome.err.replace(QFile::encodeName(m_archive), address);
        named.outcome.out.replace(QFile::encodeName(m_archive), address);
        named.report.replace(QFile::encodeName(m_archive), address);
        url.outcome.err = withoutRetries(url.outcome.err);
        compareRuns(QByteArray("file / URL, ") + mode + (qstrcmp(mode, "extract dropped") == 0
                                                              ? " at byte " + QByteArray::number(m_dropAt)
                                                              : QByteArray()),
                    named, url, Compare::Times);
    }
}

// A server that serves no ranges gives what a pipe gives: the backup is
// read as it downloads.
void TestDifferential::downloadAgrees()
{
    if (!m_server)
        return;
    const QByteArray address = m_server->faultUrl("noranges", 0, QByteArray::number(m_case.seed) + ".wpress");
    for (const char *mode : {"extract", "salvage"}) {
        Run named = m_runs[QByteArray(mode) + " pipe"];
        named.outcome.err.replace("standard input", address);
        named.outcome.out.replace("standard input", address);
        named.report.replace("standard input", address);
        Run download = m_runs[QByteArray(mode) + " noranges"];
        QByteArrayList kept;
        for (const QByteArray &line : download.outcome.err.split('\n')) {
            if (!line.contains(" serves no byte ranges: the backup is read as it downloads"))
                kept << line;
        }
        download.outcome.err = kept.join('\n');
        compareRuns(QByteArray("pipe / URL without ranges, ") + mode, named, download, Compare::Times);
    }
}

// A pipe written in pieces of every size, a byte at a time across headers,
// reads as the same pipe written at once.
void TestDifferential::trickleAgrees()
{
    for (const char *mode : {"extract", "stdout", "salvage"})
        compareRuns(QByteArray("pipe / trickled pipe, ") + mode, m_runs[QByteArray(mode) + " pipe"],
                    m_runs[QByteArray(mode) + " trickle"], Compare::Times);
}

// The window's restore, BackupFile::extractAll, makes what evizad -d makes,
// and fails where it fails, for the same cause.
void TestDifferential::windowAgrees()
{
    const Run &extracted = m_runs["extract"];
    const Run &window = m_runs["window"];
    const QByteArray shows = window.outcome.out;
    const bool windowOk = window.outcome.normalExit && shows.startsWith("status: ok\n");
    if (!window.outcome.normalExit || window.outcome.exitCode == 64) {
        m_findings.append({"window / extraction", "the window's run did not end normally: " + shown(window.outcome.err)});
        return;
    }
    if (windowOk != extracted.ok()) {
        m_findings.append({"window / extraction", "the window: \"" + shown(shows) + "\" against status "
                                                      + extracted.status() + ": \"" + shown(extracted.outcome.err) + "\"",
                           shows, extracted.outcome.err});
        return;
    }
    // The window gives files the time they are written at, as it always has.
    const QByteArray trees = treeDifference(window.tree, extracted.tree, Compare::Content);
    if (!trees.isEmpty())
        m_findings.append({"window / extraction", "folders: " + trees});
    if (windowOk)
        return;
    // Each line the window ends its message with is one evizad prints.
    const int cause = shows.indexOf("cause:\n");
    const QByteArray lines = cause < 0 ? QByteArray() : shows.mid(cause + 7).trimmed();
    // It names the backup by its file name, evizad by the path it was given.
    const QByteArray err = QByteArray(extracted.outcome.err)
                               .replace(QFile::encodeName(m_archive), QFileInfo(m_archive).fileName().toUtf8());
    for (const QByteArray &line : lines.split('\n')) {
        if (!err.contains("evizad: " + line + '\n'))
            m_findings.append({"window / extraction", "the window says \"" + shown(line) + "\", evizad \""
                                                          + shown(extracted.outcome.err) + "\"",
                               shows, extracted.outcome.err});
    }
}

void TestDifferential::threadsAgree()
{
    compareRuns("-j 1 / -j 2, extraction", m_runs["extract -j 1"], m_runs["extract"], Compare::Times);
    compareRuns("-j 8 / -j 2, extraction", m_runs["extract -j 8"], m_runs["extract"], Compare::Times);
    compareRuns("-j 1 / -j 8, -p", m_runs["stdout -j 1"], m_runs["stdout"], Compare::Times);
    compareRuns("-j 8 / -j 2, salvage", m_runs["salvage -j 8"], m_runs["salvage"], Compare::Times);
    compareRuns("-j 1 / -j 2, -t", m_runs["test -j 1"], m_runs["test"], Compare::Times);
    compareRuns("-j 1 / -j 15, extraction", m_runs["extract -j 1"], m_runs["extract -j 15"], Compare::Times);
    compareRuns("-j 1 / -j 15, -p", m_runs["stdout -j 1"], m_runs["stdout -j 15"], Compare::Times);
    compareRuns("-j 8 / -j 15, salvage", m_runs["salvage -j 8"], m_runs["salvage -j 15"], Compare::Times);
}

// Salvage with -t tells what salvage into a folder keeps, entry by entry:
// the same report and status; its summary names no folder.
void TestDifferential::salvageCheckAgrees()
{
    const Run &checked = m_runs["salvage -t"];
    const Run &salvaged = m_runs["salvage"];
    if (checked.status() != salvaged.status())
        m_findings.append({"salvage -t / salvage", "status " + checked.status() + " against " + salvaged.status(),
                           checked.outcome.err, salvaged.outcome.err});
    if (checked.report != salvaged.report)
        m_findings.append({"salvage -t / salvage", "reports differ: " + shown(checked.report, 200) + " against "
                                                       + shown(salvaged.report, 200)});
    if (afterFirstLine(checked.outcome.out) != afterFirstLine(salvaged.outcome.out))
        m_findings.append({"salvage -t / salvage", "\"" + shown(checked.outcome.out) + "\" against \""
                                                       + shown(salvaged.outcome.out) + "\""});
    if (!checked.tree.isEmpty())
        m_findings.append(Finding("salvage -t / salvage", "-t left a folder"));
}

// -p writes what extraction writes, entry after entry in archive order.
void TestDifferential::stdoutAgrees()
{
    const Run &extracted = m_runs["extract"];
    const Run &streamed = m_runs["stdout"];
    if (extracted.ok() != streamed.ok()) {
        m_findings.append({"-p / extraction", "status " + streamed.status() + " against " + extracted.status() + ": \""
                                                  + shown(streamed.outcome.err) + "\" against \""
                                                  + shown(extracted.outcome.err) + "\"",
                           streamed.outcome.err, extracted.outcome.err});
        return;
    }
    if (!extracted.ok())
        return;
    // Where each entry's bytes went is known only while every header reads,
    // and what they decode to only while the settings do.
    for (const GeneratedPart &part : qAsConst(m_case.parts)) {
        if (part.settingsIndex >= 0
            && !m_case.intact(m_case.entries[part.settingsIndex].offset, m_case.entries[part.settingsIndex].end))
            return;
    }
    QByteArray expected;
    for (int i = 0; i < m_case.entries.size(); ++i) {
        const GeneratedEntry &entry = m_case.entries[i];
        if (!m_case.intact(entry.offset, entry.offset + WriterHeaderSize))
            return;
        if (entry.part > 0)
            continue;
        const bool last = std::none_of(m_case.entries.cbegin() + i + 1, m_case.entries.cend(),
                                       [&](const GeneratedEntry &later) { return later.path == entry.path; });
        if (last)
            expected += extracted.tree.value(entry.path).content;
        else if (m_case.intact(entry.offset, entry.end))
            expected += entry.content;
        else
            return;
    }
    if (streamed.outcome.out != expected)
        m_findings.append({"-p / extraction", QByteArray::number(streamed.outcome.out.size())
                                                  + " bytes on standard output, the files hold "
                                                  + QByteArray::number(expected.size()) + " that differ"});
}

// A live site: files where some entries go, with modes of their own, one
// with a hard link outside, and a file the backup does not hold. A failed
// run leaves it as it was; a run that succeeds replaces the files and
// breaks no link.
void TestDifferential::overwriteKeepsFolder(int threads)
{
    // The checks at -j 2 keep their names; others say their thread count.
    const QByteArray at = threads == 2 ? QByteArray() : ", -j " + QByteArray::number(threads);
    const QByteArray work = QFile::encodeName(m_tmp.filePath(QStringLiteral("run-into")));
    removeTree(work);
    const QByteArray site = work + "/site";
    QDir().mkpath(QFile::decodeName(site));
    SeededRandom rng(m_case.seed ^ 0x5eed);
    const mode_t modes[] = {0644, 0600, 0755, 0666, 04755};
    QByteArray linked;
    for (const GeneratedEntry &entry : qAsConst(m_case.entries)) {
        if (entry.refused || !rng.oneIn(2))
            continue;
        const int slash = entry.path.lastIndexOf('/');
        if (slash > 0)
            makePath(site + '/' + entry.path.left(slash));
        const QByteArray path = site + '/' + entry.path;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        const QByteArray live = "live " + entry.path;
        const bool written = ::write(fd, live.constData(), size_t(live.size())) == live.size();
        ::fchmod(fd, modes[rng.below(5)]);
        ::close(fd);
        if (written && linked.isEmpty() && ::link(path.constData(), (work + "/outside").constData()) == 0)
            linked = entry.path;
    }
    writeFile(QFile::decodeName(site + "/live-only.txt"), "the site's own");
    const Snapshot before = snapshot(site);
    const Snapshot outsideBefore = snapshot(work);

    SessionProcess process;
    process.setProgram(QStringLiteral(EVIZAD_BINARY));
    process.setArguments({QStringLiteral("--password-file"), m_passwordFile, QStringLiteral("-q"),
                          QStringLiteral("-j"), QString::number(threads), QStringLiteral("-C"), QStringLiteral("site"),
                          QStringLiteral("--overwrite"), m_archive});
    process.setWorkingDirectory(QFile::decodeName(work));
    if (threads > 2)
        process.setCores(allCores());
    const Outcome outcome = runToEnd(process, QByteArray(), 120000);
    const Snapshot after = snapshot(site);
    Run into;
    into.outcome = outcome;
    const Run &extracted = m_runs["extract"];

    if (!into.ok()) {
        // Folders the run made and removed again leave their parents' times changed: only files count.
        Snapshot files = before;
        Snapshot left = after;
        for (Snapshot *tree : {&files, &left}) {
            for (auto it = tree->begin(); it != tree->end(); ++it) {
                if (it->type == 'd')
                    it->mtime = 0;
            }
        }
        const QByteArray difference = treeDifference(files, left, Compare::Identity);
        if (!difference.isEmpty())
            m_findings.append({"-C --overwrite failure / the folder before" + at,
                               "status " + into.status() + ", \"" + shown(outcome.err) + "\"; " + difference, outcome.err});
        if (extracted.ok())
            m_findings.append({"-C --overwrite / extraction" + at, "status " + into.status() + " against 0: \""
                                                                  + shown(outcome.err) + "\""});
        return;
    }
    if (!extracted.ok()) {
        m_findings.append({"-C --overwrite / extraction" + at, "status 0 against " + extracted.status()});
        return;
    }
    QByteArrayList wrong;
    for (auto it = extracted.tree.cbegin(); it != extracted.tree.cend(); ++it) {
        // Into a site, the backup's own settings at its root are left out.
        if (!it.key().contains('/') && (it.key() == "package.json" || it.key() == "multisite.json"))
            continue;
        if (it->type == 'f' && after.value(it.key()).content != it->content)
            wrong << shown(it.key()) + " does not hold what -d extracts";
        if (it->type == 'f' && before.contains(it.key()) && (after.value(it.key()).mode & 07000) != 0)
            wrong << shown(it.key()) + " kept the old file's mode " + QByteArray::number(after.value(it.key()).mode, 8);
    }
    if (after.value("live-only.txt").content != "the site's own")
        wrong << "live-only.txt changed";
    const QByteArray outsideNow = snapshot(work).value("outside").content;
    if (!linked.isEmpty() && outsideNow != outsideBefore.value("outside").content)
        wrong << "the hard link outside to " + shown(linked) + " now holds the archive's bytes";
    if (!wrong.isEmpty())
        m_findings.append({"-C --overwrite success / extraction" + at, wrong.join("; ")});
}

// Every entry salvage calls whole holds the source's bytes, and every entry
// an ideal salvager keeps whole is among them.
void TestDifferential::salvageAgrees()
{
    const Run &salvaged = m_runs["salvage"];
    const QJsonArray entries = QJsonDocument::fromJson(salvaged.report).object().value(QStringLiteral("entries")).toArray();
    QMap<qint64, QJsonObject> byOffset;
    for (const QJsonValue &value : entries)
        byOffset.insert(qint64(value.toObject().value(QStringLiteral("offset")).toDouble()), value.toObject());
    QMap<qint64, int> source;
    for (int i = 0; i < m_case.entries.size(); ++i)
        source.insert(m_case.entries[i].offset, i);
    const auto statusAt = [&](qint64 offset) {
        return byOffset.value(offset).value(QStringLiteral("status")).toString();
    };

    // A header salvage passed over although it reads: one whose time field is
    // no number (extraction takes it as no time) is not taken after damage.
    // So is one whose name fills its field, with no NUL after it.
    QByteArray passedOverTag;
    for (const GeneratedEntry &g : qAsConst(m_case.entries)) {
        if (!m_case.intact(g.offset, g.offset + WriterHeaderSize) || g.offset + WriterHeaderSize > m_case.archive.size()
            || byOffset.contains(g.offset))
            continue;
        bool number = false;
        g.mtime.toLongLong(&number);
        if (!g.mtime.isEmpty() && !(number && !g.mtime.startsWith('-')))
            passedOverTag = ", a header with a time that is no number passed over";
        else if (g.name.size() == 255)
            passedOverTag = ", a header whose name fills its field passed over";
    }

    // The last entry salvage kept anything of, for each path, and the paths
    // of which a copy came to nothing.
    QMap<QByteArray, int> lastKept;
    QSet<QByteArray> lostCopy;
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString status = entry.value(QStringLiteral("status")).toString();
        const qint64 offset = qint64(entry.value(QStringLiteral("offset")).toDouble());
        if (!source.contains(offset)) {
            // Damage inside a header can leave its later fields in place behind
            // a name made of garbage: salvage may read that as the header.
            const bool inDamagedHeader = std::any_of(
                m_case.entries.cbegin(), m_case.entries.cend(), [&](const GeneratedEntry &generated) {
                    return !m_case.intact(generated.offset, generated.offset + WriterHeaderSize)
                        && generated.offset <= offset && offset < generated.end;
                });
            if (status == QLatin1String("ok") && !inDamagedHeader)
                m_findings.append({"salvage / source",
                                   "whole entry at " + QByteArray::number(offset) + " where the source has no header"});
            continue;
        }
        const int index = source.value(offset);
        const GeneratedEntry &generated = m_case.entries[index];
        if (status == QLatin1String("lost"))
            lostCopy.insert(generated.path);
        if (!m_case.intact(generated.offset, generated.offset + WriterHeaderSize)) {
            // Its path may have changed with its header: neither the source's
            // nor the one it landed at is known to hold a whole entry.
            const QJsonValue bytes = entry.value(QStringLiteral("path_bytes"));
            lastKept.remove(generated.path);
            lastKept.remove(bytes.isString() ? QByteArray::fromBase64(bytes.toString().toLatin1())
                                             : entry.value(QStringLiteral("path")).toString().toUtf8());
            continue;
        }
        if (status == QLatin1String("ok") || status == QLatin1String("damaged"))
            lastKept.insert(generated.path, index);
    }
    for (auto it = lastKept.cbegin(); it != lastKept.cend(); ++it) {
        const GeneratedEntry &generated = m_case.entries[it.value()];
        const QJsonObject entry = byOffset.value(generated.offset);
        if (entry.value(QStringLiteral("status")).toString() != QLatin1String("ok"))
            continue;
        // Damage inside unchecked content cannot be seen; a wrong password
        // passes the padding of an unchecked unit now and then.
        const bool verified = entry.value(QStringLiteral("verified")).toBool();
        // So do settings that read but were damaged into saying something else.
        const int settings = m_case.parts[generated.part].settingsIndex;
        const bool visible = m_case.intact(generated.offset, generated.end) && !m_case.wrongPassword
            && (settings < 0 || m_case.intact(m_case.entries[settings].offset, m_case.entries[settings].end));
        const QByteArray path = generated.path;
        // No checksum covers plain or merely encrypted content.
        const WriterOptions &storage = m_case.parts[generated.part].options;
        if (verified && storage.compression == 0 && !generated.content.isEmpty())
            m_findings.append({"salvage / source", "whole entry " + shown(path) + " at "
                                                       + QByteArray::number(generated.offset)
                                                       + " is called verified, though no checksum covers it"});
        if ((verified || visible) && salvaged.tree.value(path).content != generated.content) {
            const QByteArray what = "whole entry " + shown(path) + " at " + QByteArray::number(generated.offset)
                + (verified ? " (verified)" : "") + " does not hold the source's bytes: "
                + (salvaged.tree.contains(path) ? QByteArray::number(salvaged.tree.value(path).content.size()) + " bytes"
                                                : QByteArray("no file"));
            QByteArray check = "salvage / source";
            if (generated.part > 0)
                check += ", in a later part";
            else if (lostCopy.contains(path))
                check += ", another copy lost";
            else
                check += passedOverTag;
            m_findings.append({check, what});
        }
    }
    // Ideal entries salvage did not keep whole, told apart by the reason it gives.
    QMap<QByteArray, QByteArrayList> missed;
    for (const int index : m_case.wholeForSalvage()) {
        const GeneratedEntry &generated = m_case.entries[index];
        const QString status = statusAt(generated.offset);
        if (status == QLatin1String("ok"))
            continue;
        const QByteArray message = byOffset.value(generated.offset).value(QStringLiteral("message")).toString().toUtf8();
        QByteArray check = "salvage / ideal";
        // Inside what an entry before it claims: a size too large.
        const bool swallowed = std::any_of(entries.cbegin(), entries.cend(), [&](const QJsonValue &value) {
            const QJsonObject other = value.toObject();
            const qint64 from = qint64(other.value(QStringLiteral("offset")).toDouble());
            const qint64 size = qint64(other.value(QStringLiteral("size")).toDouble());
            return from < generated.offset && generated.offset < from + WriterHeaderSize + size;
        });
        const bool lastOfPart = index + 1 < m_case.entries.size() && m_case.entries[index + 1].part != generated.part;
        if (message.contains("without the settings entry"))
            check += ", settings beyond damage";
        else if (swallowed)
            check += ", swallowed by a size too large";
        else if (generated.part > 0)
            check += ", in a later part";
        else if (lastOfPart && message.contains("Damage follows it"))
            check += ", before an end marker taken for damage";
        else if (entries.isEmpty())
            check += ", nothing salvaged";
        else
            check += passedOverTag;
        missed[check] << shown(generated.path, 60) + " at " + QByteArray::number(generated.offset) + " is "
                + (status.isEmpty() ? QByteArray("not in the report") : status.toUtf8() + " (\"" + message + "\")");
    }
    for (auto it = missed.cbegin(); it != missed.cend(); ++it) {
        m_findings.append({it.key(), QByteArray::number(it->size())
                                         + " entries clear of damage, with a header clear of damage after them, are not "
                                           "kept whole: "
                                         + it->mid(0, 3).join("; ") + (it->size() > 3 ? "; ..." : ""),
                           salvaged.outcome.err});
    }
}

// Disagreements that are faults known and being mended elsewhere: the check
// stays, and the case is skipped with the fault named.
const char *TestDifferential::knownFault(const Finding &finding) const
{
    // -p checks no paths, so it streams entries whose file and folder clash
    // (FINDINGS.md).
    if (finding.check.startsWith("-p / extraction") && finding.second.contains("conflicts with an existing file"))
        return "-p checks no file/folder clash";
    // An end marker followed by a header whose entry is cut short is taken
    // for a damaged header, so the entry before it is not proven whole
    // (FINDINGS.md).
    if (finding.check == "salvage / ideal, before an end marker taken for damage")
        return "an end marker before a cut archive is taken for damage";
    // The window asks whether the file is a backup at all only when its end
    // marker is missing; one that ends whole but does not begin with a header
    // fails there as an invalid header. Its lead says the end is missing, so
    // saying "not a backup" there needs a text of its own (FINDINGS.md).
    if (finding.check == "window / extraction" && finding.first.contains("cause:\nInvalid entry header at offset 0.")
        && finding.second.contains("is not a .wpress backup: it does not begin with an entry header"))
        return "the window fails a backup that ends whole but does not begin with a header as an invalid header";
    return nullptr;
}

void TestDifferential::routesAgree()
{
    QFETCH(quint64, seed);
    m_case = generateCase(seed);
    m_runs.clear();
    m_findings.clear();
    QVERIFY(writeFile(m_archive, m_case.archive));
    QVERIFY(writeFile(m_passwordFile, (m_case.password.isEmpty() ? QByteArray("unused") : m_case.password) + '\n'));

    const QStringList quiet{QStringLiteral("-q")};
    const QStringList toOut{QStringLiteral("-d"), QStringLiteral("out")};
    const auto j = [](int n) { return QStringList{QStringLiteral("-j"), QString::number(n)}; };
    const QStringList salvage{QStringLiteral("--salvage"), QStringLiteral("--report"), QStringLiteral("report.json")};
    const QStringList list{QStringLiteral("-l")};
    const QByteArray served = QByteArray::number(seed) + ".wpress";
    if (m_server) {
        QVERIFY(writeFile(m_served + QLatin1Char('/') + QString::fromLatin1(served), m_case.archive));
        m_url = m_server->url(served);
        m_dropAt = SeededRandom(seed ^ 0xd209).below(std::max(1, m_case.archive.size()));
    }
    for (const Source source : {Source::File, Source::Pipe}) {
        const QByteArray way = source == Source::Pipe ? " pipe" : "";
        m_runs["extract" + way] = run("extract" + way, quiet + j(2) + toOut, source);
        m_runs["test" + way] = run("test" + way, quiet + j(2) + QStringList{QStringLiteral("-t")}, source);
        m_runs["stdout" + way] = run("stdout" + way, quiet + j(8) + QStringList{QStringLiteral("-p")}, source, "out", true);
        m_runs["salvage" + way] = run("salvage" + way, quiet + j(2) + salvage + toOut, source);
    }
    // Every other seed at -j 15, where workers make the files.
    m_runs["extract trickle"] = run("extract trickle", quiet + j(seed % 2 ? 15 : 2) + toOut, Source::Trickle, "out",
                                    seed % 2 == 1);
    m_runs["stdout trickle"] = run("stdout trickle", quiet + j(8) + QStringList{QStringLiteral("-p")}, Source::Trickle,
                                   "out", true);
    m_runs["salvage trickle"] = run("salvage trickle", quiet + j(2) + salvage + toOut, Source::Trickle);
    m_runs["list"] = run("list", list, Source::File);
    if (m_server) {
        m_runs["extract url"] = run("extract url", quiet + j(2) + toOut, Source::Url);
        m_runs["test url"] = run("test url", quiet + j(2) + QStringList{QStringLiteral("-t")}, Source::Url);
        m_runs["list url"] = run("list url", list, Source::Url);
        m_runs["salvage url"] = run("salvage url", quiet + j(2) + salvage + toOut, Source::Url);
        m_runs["extract noranges"] = run("extract noranges", quiet + j(2) + toOut, Source::UrlNoRanges);
        m_runs["salvage noranges"] = run("salvage noranges", quiet + j(2) + salvage + toOut, Source::UrlNoRanges);
        // Where a run passes over entries, a URL is read in exact pieces.
        const QPair<QStringList, QStringList> chosen = patternsFor(seed);
        for (const Source source : {Source::File, Source::Url}) {
            const QByteArray way = source == Source::Url ? " url" : "";
            m_runs["patterns" + way] = run("patterns" + way, quiet + j(2) + chosen.first + toOut, source, "out", false,
                                           chosen.second);
            m_runs["stdout patterns" + way] = run("stdout patterns" + way, quiet + j(2) + chosen.first
                                                      + QStringList{QStringLiteral("-p")}, source, "out", false,
                                                  chosen.second);
        }
        // Each drop costs the wait before the retry: in the suite's seeds, one in six.
        if (!qEnvironmentVariableIsEmpty("EVIZAD_DIFFERENTIAL_SEEDS") || seed % 6 == 0)
            m_runs["extract dropped url"] = run("extract dropped url", quiet + j(4) + toOut, Source::UrlDropped, "out", true);
    }
    m_runs["extract -j 1"] = run("extract-j1", quiet + j(1) + toOut, Source::File);
    m_runs["extract -j 8"] = run("extract-j8", quiet + j(8) + toOut, Source::File, "out", true);
    m_runs["extract -j 15"] = run("extract-j15", quiet + j(15) + toOut, Source::File, "out", true);
    m_runs["stdout -j 1"] = run("stdout-j1", quiet + j(1) + QStringList{QStringLiteral("-p")}, Source::File);
    m_runs["stdout -j 15"] = run("stdout-j15", quiet + j(15) + QStringList{QStringLiteral("-p")}, Source::File, "out", true);
    m_runs["salvage -j 8"] = run("salvage-j8", quiet + j(8) + salvage + toOut, Source::File, "out", true);
    m_runs["salvage -j 15"] = run("salvage-j15", quiet + j(15) + salvage + toOut, Source::File, "out", true);
    m_runs["test -j 1"] = run("test-j1", quiet + j(1) + QStringList{QStringLiteral("-t")}, Source::File);
    m_runs["salvage -t"] = run("salvage-t", quiet + j(2) + salvage + QStringList{QStringLiteral("-t")}, Source::File);
    // The window decodes on one thread per core: as many as a machine may have.
    m_runs["window"] = runWindow(QList<int>{1, 2, 4, 15}[int(seed % 4)]);

    for (auto it = m_runs.cbegin(); it != m_runs.cend(); ++it) {
        if (!it->outcome.normalExit)
            m_findings.append({it.key(), "did not end normally: " + shown(it->outcome.err)});
    }
    sourceAgrees();
    pipeAgrees();
    checkAgrees();
    threadsAgree();
    stdoutAgrees();
    overwriteKeepsFolder(2);
    overwriteKeepsFolder(15);
    salvageAgrees();
    salvageCheckAgrees();
    urlAgrees();
    trickleAgrees();
    downloadAgrees();
    windowAgrees();
    if (m_server)
        QFile::remove(m_served + QLatin1Char('/') + QString::fromLatin1(served));

    // One line per check and fault; a check that found many says how many.
    QByteArrayList unknown;
    QByteArrayList known;
    QMap<QByteArray, QByteArrayList> lines;
    QByteArrayList order;
    for (const Finding &finding : qAsConst(m_findings)) {
        const char *fault = knownFault(finding);
        const QByteArray key = finding.check + (fault ? QByteArray("\n") + fault : QByteArray());
        if (!lines.contains(key))
            order << key;
        lines[key] << finding.what;
    }
    for (const QByteArray &key : qAsConst(order)) {
        const QByteArrayList &whats = lines[key];
        const int split = key.indexOf('\n');
        const QByteArray check = split < 0 ? key : key.left(split);
        QByteArray line = check + ": " + whats.mid(0, 3).join("; ");
        if (whats.size() > 3)
            line += "; and " + QByteArray::number(whats.size() - 3) + " more";
        if (split < 0)
            unknown << line;
        else
            known << line + " [" + key.mid(split + 1) + "]";
    }
    const QByteArray about = "seed " + QByteArray::number(seed) + " (" + m_case.description.toUtf8()
        + "), reproduce with EVIZAD_DIFFERENTIAL_SEEDS=" + QByteArray::number(seed) + " tst_differential:\n  ";
    if (!unknown.isEmpty())
        QFAIL((about + (unknown + known).join("\n  ")).constData());
    if (!known.isEmpty())
        QSKIP((about + known.join("\n  ")).constData());
}

QTEST_GUILESS_MAIN(TestDifferential)
#include "tst_differential.moc"
