#include "cli/passwordsource.h"

#include "cli/console.h"
#include "cli/interruptguard.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

enum class LineRead { Line, Empty, Failed, Interrupted };

// Waits until `fd` has input. The wait is cut into short slices: a signal
// that comes just before a blocking call would not interrupt it.
bool waitReadable(int fd)
{
    pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        if (InterruptGuard::interrupted())
            return false;
        const int ready = ::poll(&pfd, 1, 100);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true; // the read reports what is there, errors included
    }
}

// Reads up to the first line break, one byte at a time so that nothing
// after it is taken from a shared descriptor. Empty: end of input before
// any byte at all.
LineRead readLine(int fd, QByteArray &line)
{
    line.clear();
    for (;;) {
        if (!waitReadable(fd))
            return LineRead::Interrupted;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) {
                if (InterruptGuard::interrupted())
                    return LineRead::Interrupted;
                continue;
            }
            return LineRead::Failed;
        }
        if (n == 0)
            return line.isEmpty() ? LineRead::Empty : LineRead::Line;
        if (c == '\n')
            return LineRead::Line;
        line.append(c);
    }
}

// A line ends with "\n" or "\r\n"; either way the break is not part of it.
QString lineText(QByteArray line)
{
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

class FdCloser
{
public:
    explicit FdCloser(int fd) : m_fd(fd) {}
    ~FdCloser() { ::close(m_fd); }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;

private:
    int m_fd;
};

// Switches echo off on a terminal and puts the old settings back however
// the prompt ends.
class EchoOff
{
public:
    explicit EchoOff(int fd) : m_fd(fd)
    {
        if (tcgetattr(m_fd, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        m_active = tcsetattr(m_fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff()
    {
        if (m_active)
            tcsetattr(m_fd, TCSANOW, &m_saved);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int m_fd;
    termios m_saved = {};
    bool m_active = false;
};

} // namespace

PasswordSource::PasswordSource(CliOptions::PasswordFrom from, const QString &file)
    : m_from(from), m_file(file)
{
}

PasswordSource::Result PasswordSource::read(QString &password, QString &message) const
{
    password.clear();
    message.clear();
    switch (m_from) {
    case CliOptions::PasswordFrom::File:
        return fromFile(password, message);
    case CliOptions::PasswordFrom::Stdin:
        return fromStdin(password, message);
    case CliOptions::PasswordFrom::Default:
        break;
    }
    return fromTerminal(password, message);
}

PasswordSource::Result PasswordSource::fromFile(QString &password, QString &message) const
{
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.").arg(m_file);
        return Result::Unavailable;
    }
    password = lineText(file.readLine());
    return Result::Ok;
}

PasswordSource::Result PasswordSource::fromStdin(QString &password, QString &message) const
{
    QByteArray line;
    switch (readLine(STDIN_FILENO, line)) {
    case LineRead::Line:
    case LineRead::Empty:
        password = lineText(line);
        return Result::Ok;
    case LineRead::Interrupted:
        return Result::Interrupted;
    case LineRead::Failed:
        break;
    }
    message = QStringLiteral("Unable to read the password from standard input.");
    return Result::Unavailable;
}

PasswordSource::Result PasswordSource::fromTerminal(QString &password, QString &message) const
{
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        message = QStringLiteral("The backup file is encrypted and there is no terminal to ask for its password.\n"
                                 "Give it with --password-file FILE or --password-stdin.");
        return Result::Unavailable;
    }
    FdCloser closer(tty);

    QByteArray line;
    LineRead outcome;
    {
        // Echo goes off before the prompt shows, so nothing typed in answer
        // to it can appear in clear.
        EchoOff echoOff(tty);
        Console::writeAll(tty, QByteArrayLiteral("This backup file is password protected.\nPlease enter the password: "));
        outcome = readLine(tty, line);
    }
    switch (outcome) {
    case LineRead::Line:
        password = lineText(line);
        return Result::Ok;
    case LineRead::Interrupted:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        return Result::Interrupted;
    case LineRead::Empty:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        message = QStringLiteral("No password given.");
        return Result::Unavailable;
    case LineRead::Failed:
        break;
    }
    message = QStringLiteral("Unable to read the password from the terminal.");
    return Result::Unavailable;
}
