/*
 * Runs one program as a child process and returns its exit state, times, peak memory and output.
 * Strings and paths are encoded before the fork; the child sends its output to two files in the
 * scratch directory, which are read and deleted after the wait. The file names are fixed, so two
 * runs must not share a scratch directory at the same time.
 */
#include "childrun.h"

#include "floors.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Argument and environment strings laid out before the fork: between fork
// and exec the child may only make async-signal-safe calls.
class CStringList
{
public:
    explicit CStringList(const QStringList &items)
    {
        for (const QString &item : items)
            m_storage.push_back(QFile::encodeName(item));
        // These pointers lead into m_storage, so they are taken once it is complete, and the
        // object must live until execve.
        for (QByteArray &item : m_storage)
            m_pointers.push_back(item.data());
        // execve finds the end of both lists by a null pointer.
        m_pointers.push_back(nullptr);
    }
    char *const *data() { return m_pointers.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

QByteArray readAndRemove(const QString &path)
{
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    file.remove();
    return bytes;
}

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

ChildUsage ChildRun::run(const QString &program, const QStringList &arguments, const QStringList &environment,
                         const QString &scratchDirectory)
{
    ChildUsage usage;
    CStringList argv(QStringList{program} + arguments);
    CStringList envp(QProcessEnvironment::systemEnvironment().toStringList() + environment);
    const QString outPath = scratchDirectory + QStringLiteral("/child-stdout.txt");
    const QString errPath = scratchDirectory + QStringLiteral("/child-stderr.txt");
    const QByteArray programPath = QFile::encodeName(program);
    const QByteArray outName = QFile::encodeName(outPath);
    const QByteArray errName = QFile::encodeName(errPath);

    const double start = nowSeconds();
    const pid_t pid = fork();
    if (pid < 0)
        return usage;
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // A failed redirection or exec ends in status 127, so the caller sees a child that started
        // and exited normally but did not succeed.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        execve(programPath.constData(), argv.data(), envp.data());
        _exit(127);
    }

    usage.started = true;
    int status = 0;
    rusage resources = {};
    pid_t waited;
    do {
        waited = wait4(pid, &status, 0, &resources);
    } while (waited < 0 && errno == EINTR);
    // Taken before the output files are read, so that reading them does not count.
    usage.wallSeconds = nowSeconds() - start;
    // A child killed by a signal keeps exitedNormally false and exitCode -1.
    if (waited == pid && WIFEXITED(status)) {
        usage.exitedNormally = true;
        usage.exitCode = WEXITSTATUS(status);
    }
    usage.userSeconds = seconds(resources.ru_utime);
    usage.systemSeconds = seconds(resources.ru_stime);
    usage.peakRssKiB = resources.ru_maxrss;
    usage.standardOutput = readAndRemove(outPath);
    usage.standardError = readAndRemove(errPath);
    return usage;
}
