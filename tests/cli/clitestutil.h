#ifndef EVIZAD_TESTS_CLITESTUTIL_H
#define EVIZAD_TESTS_CLITESTUTIL_H

#include "filetree.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QMetaType>
#include <QProcess>
#include <QScopedPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

Q_DECLARE_METATYPE(WriterOptions)

namespace clitest {

using ::listTree;
using ::readTree;

// Deterministic bytes; the compressible kind repeats a small alphabet so that
// compressors have work to do without taking long.
inline QByteArray patternBytes(int size, quint32 seed, bool compressible = false)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = compressible ? char('a' + (state >> 28)) : char(state >> 24);
    }
    return out;
}

// What an archive of `entries` written with a metadata entry extracts to.
inline FileMap expectedTree(const QList<TestEntry> &entries, const WriterOptions &options)
{
    FileMap files;
    files.insert(QStringLiteral("package.json"), metadataJson(options));
    for (const TestEntry &entry : entries) {
        const bool atRoot = entry.prefix.isEmpty() || entry.prefix == QLatin1String(".");
        files.insert(atRoot ? entry.name : entry.prefix + QLatin1Char('/') + entry.name, entry.content);
    }
    return files;
}

// `entries` written with `options`, the settings entry before them or
// after `settingsAfter` of them (-1: none).
inline QByteArray archiveOfEntries(const QList<TestEntry> &entries, const WriterOptions &options,
                                   int settingsAfter = 0, bool withEndMarker = true)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    for (int i = 0; i <= entries.size(); ++i) {
        if (i == settingsAfter)
            writer.addMetadata();
        if (i < entries.size())
            writer.addFile(entries[i].prefix, entries[i].name, entries[i].content);
    }
    if (withEndMarker)
        writer.addEndMarker();
    return bytes;
}

// A message as evizad prints it on standard error: each line after the
// program's name. A final line break stays one.
inline QString said(const QString &lines)
{
    const bool broken = lines.endsWith(QLatin1Char('\n'));
    QStringList each = (broken ? lines.chopped(1) : lines).split(QLatin1Char('\n'));
    for (QString &line : each)
        line.prepend(QStringLiteral("evizad: "));
    return each.join(QLatin1Char('\n')) + (broken ? QStringLiteral("\n") : QString());
}

// An entry given as the bytes its header fields hold.
struct RawEntry
{
    QByteArray prefix;
    QByteArray name;
    QByteArray stored;
    QByteArray mtime = QByteArray("0");
};

// Metadata for `options`, the entries with their fields as given, the end marker.
inline QByteArray rawArchive(const QList<RawEntry> &entries, const WriterOptions &options = {},
                             bool withEndMarker = true)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    for (const RawEntry &entry : entries) {
        writer.addRaw(makeHeaderBlock(entry.name, QByteArray::number(entry.stored.size()), entry.prefix, entry.mtime));
        writer.addRaw(entry.stored);
    }
    if (withEndMarker)
        writer.addEndMarker();
    return bytes;
}

// What one run of the program gave.
struct Outcome
{
    bool started = false;
    bool normalExit = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts `p`, its program and arguments set, gives it `input` and collects
// what it did; one that hangs is killed after `timeoutMs`.
inline Outcome runToEnd(QProcess &p, const QByteArray &input, int timeoutMs = 300000)
{
    Outcome outcome;
    p.start();
    if (!p.waitForStarted())
        return outcome;
    outcome.started = true;
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs))
        p.kill();
    p.waitForFinished();
    outcome.normalExit = p.exitStatus() == QProcess::NormalExit;
    outcome.exitCode = p.exitCode();
    outcome.out = p.readAllStandardOutput();
    outcome.err = p.readAllStandardError();
    return outcome;
}

// Runs `program` in `workdir` with arguments given as bytes: QProcess would
// pass them through the locale's encoding, which loses bytes that are not
// UTF-8. Standard input is empty.
inline Outcome runBytes(const QByteArray &program, const QByteArrayList &arguments, const QByteArray &workdir)
{
    Outcome outcome;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return outcome;
    std::vector<QByteArray> kept{program};
    kept.insert(kept.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (QByteArray &argument : kept)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (::chdir(workdir.constData()) == 0)
            ::execv(program.constData(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return outcome;
    }
    outcome.started = true;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    QByteArray *sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 120000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, int(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.normalExit = WIFEXITED(status);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// A pseudo-terminal whose slave side the program gets as its terminal.
class PseudoTerminal
{
public:
    PseudoTerminal()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        // The program must not inherit the master: a hang-up comes only
        // when the last descriptor on it is closed.
        if (m_master >= 0)
            ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0)
            m_slavePath = QByteArray(ptsname(m_master));
        // Held open so that the master reads no end of file between runs.
        if (!m_slavePath.isEmpty())
            m_slave = ::open(m_slavePath.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    bool isValid() const { return m_slave >= 0; }
    QByteArray slavePath() const { return m_slavePath; }
    int slave() const { return m_slave; }

    void setColumns(int columns)
    {
        winsize size = {};
        size.ws_row = 24;
        size.ws_col = ushort(columns);
        ioctl(m_master, TIOCSWINSZ, &size);
    }

    // Everything the program wrote so far, waiting up to `timeoutMs` for
    // the first byte.
    QByteArray drain(int timeoutMs)
    {
        QByteArray bytes;
        pollfd pfd = {m_master, POLLIN, 0};
        while (poll(&pfd, 1, bytes.isEmpty() ? timeoutMs : 0) > 0 && (pfd.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            bytes.append(buffer, int(n));
        }
        return bytes;
    }

    bool type(const QByteArray &bytes) { return ::write(m_master, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

    // Closes both sides, as when an SSH session drops: the kernel sends
    // SIGHUP to the process that has this terminal as its own.
    void hangUp()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
        m_slave = -1;
        m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QByteArray m_slavePath;
};

// Runs the program in a session of its own, so that it has no controlling
// terminal unless one is handed to it: a test run from a shell must not
// find the developer's terminal behind /dev/tty.
class SessionProcess : public QProcess
{
public:
    // The child opens this terminal after leaving the session, which makes
    // it its controlling terminal.
    void setControllingTerminal(const QByteArray &path) { m_terminal = path; }
    // RLIMIT_FSIZE for the child, as `ulimit -f` sets it; 0: none.
    void setFileSizeLimit(qint64 bytes) { m_fileSizeLimit = bytes; }
    // RLIMIT_AS for the child, as `ulimit -v` sets it; 0: none.
    void setAddressSpaceLimit(qint64 bytes) { m_addressSpaceLimit = bytes; }
    // The child starts with SIGHUP ignored, as under nohup.
    void setHangUpIgnored(bool ignored) { m_hangUpIgnored = ignored; }
    // A child of root runs as nobody, so that permissions refuse it as
    // they refuse a user.
    void setUnprivileged(bool unprivileged) { m_unprivileged = unprivileged; }
    // The cores the child may run on, as `taskset -c` sets them; none: all of the parent's.
    void setCores(const std::vector<int> &cores) { m_cores = cores; }

protected:
    void setupChildProcess() override
    {
        ::setsid();
        if (!m_terminal.isEmpty()) {
            const int fd = ::open(m_terminal.constData(), O_RDWR);
            (void)fd;
        }
        // The program must cope with the limit's signal on its own: it
        // starts with the default action, which ends a process.
        ::signal(SIGXFSZ, SIG_DFL);
        if (m_fileSizeLimit > 0) {
            const rlimit limit = {rlim_t(m_fileSizeLimit), rlim_t(m_fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (m_addressSpaceLimit > 0) {
            const rlimit limit = {rlim_t(m_addressSpaceLimit), rlim_t(m_addressSpaceLimit)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::signal(SIGHUP, m_hangUpIgnored ? SIG_IGN : SIG_DFL);
        if (m_unprivileged && ::geteuid() == 0) {
            const int nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(127);
        }
        if (!m_cores.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int core : m_cores)
                CPU_SET(core, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
    }

private:
    QByteArray m_terminal;
    std::vector<int> m_cores;
    qint64 m_fileSizeLimit = 0;
    qint64 m_addressSpaceLimit = 0;
    bool m_hangUpIgnored = false;
    bool m_unprivileged = false;
};

// Signals a run that may have ended on its own an instant before, as a
// busy machine allows: false when it had (the signal reached nobody).
inline bool signalRun(const QProcess &process, int signalNumber)
{
    const pid_t pid = pid_t(process.processId());
    // A pid of 0 would signal the test's own process group.
    if (pid <= 0)
        return false;
    if (::kill(pid, signalNumber) == 0)
        return true;
    QTest::qVerify(errno == ESRCH, "errno == ESRCH", "a running child refused the signal", __FILE__, __LINE__);
    return false;
}

// Rows "signalNumber", "exitCode": the signals that end a run, and the
// status each must leave (SIGHUP: a dropped SSH session).
inline void addTerminalSignalRows()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGINT") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("SIGHUP") << int(SIGHUP) << 129;
}

// The folders of one test function, and the program run in them:
// archives and password files go in m_in, the program runs in m_work
// (empty at the start), m_dest is the usual destination below it.
class CliFolders
{
protected:
    explicit CliFolders(const QString &program) : m_program(program) {}

    // A fresh set of folders; false when they cannot be made.
    bool makeFolders()
    {
        m_tmp.reset(new QTemporaryDir);
        if (!m_tmp->isValid())
            return false;
        m_in = m_tmp->filePath(QStringLiteral("in"));
        m_work = m_tmp->filePath(QStringLiteral("work"));
        m_dest = m_work + QStringLiteral("/out");
        return QDir().mkdir(m_in) && QDir().mkdir(m_work);
    }

    // Runs the program to its end, in m_work unless `process` was given a
    // working directory of its own.
    Outcome run(const QStringList &arguments, const QByteArray &input = QByteArray(),
                SessionProcess *process = nullptr) const
    {
        SessionProcess own;
        SessionProcess &p = process ? *process : own;
        p.setProgram(m_program);
        p.setArguments(arguments);
        if (p.workingDirectory().isEmpty())
            p.setWorkingDirectory(m_work);
        return runToEnd(p, input);
    }

    // {dest}, {work} and {in} in table texts, replaced by the folders.
    QString expand(QString text) const
    {
        return text.replace(QLatin1String("{dest}"), m_dest)
            .replace(QLatin1String("{work}"), m_work)
            .replace(QLatin1String("{in}"), m_in);
    }
    QStringList expand(const QStringList &texts) const
    {
        QStringList out;
        for (const QString &text : texts)
            out << expand(text);
        return out;
    }

    const QString m_program;
    QScopedPointer<QTemporaryDir> m_tmp;
    QString m_in;
    QString m_work;
    QString m_dest;
};

} // namespace clitest

#endif
