#include "cli/passwordsource.h"

#include "cli/argumentfile.h"
#include "cli/console.h"
#include "cli/interruptguard.h"
#include "cli/terminaltext.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

enum class LineRead { Line, Empty, TooLong, Failed, Interrupted };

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

// A line ends with "\n" or "\r\n"; either way the break is not part of it.
// TooLong when what is left is over MaxBytes.
LineRead finishLine(QByteArray &line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    return line.size() > PasswordSource::MaxBytes ? LineRead::TooLong : LineRead::Line;
}

// Reads up to the first line break in blocks, and no further than a line
// of MaxBytes can reach. Empty: end of input before any byte at all. What a
// block holds past the line is given back where the descriptor can seek;
// from a pipe it is lost, which nothing after the password misses.
LineRead readLine(int fd, QByteArray &line)
{
    line.clear();
    char buffer[4096];
    for (;;) {
        if (!waitReadable(fd))
            return LineRead::Interrupted;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                if (InterruptGuard::interrupted())
                    return LineRead::Interrupted;
                continue;
            }
            return LineRead::Failed;
        }
        if (n == 0)
            return line.isEmpty() ? LineRead::Empty : finishLine(line);
        const char *end = static_cast<const char *>(std::memchr(buffer, '\n', size_t(n)));
        if (end) {
            line.append(buffer, int(end - buffer));
            const off_t past = off_t(n - (end - buffer) - 1);
            if (past > 0)
                (void)::lseek(fd, -past, SEEK_CUR);
            return finishLine(line);
        }
        line.append(buffer, int(n));
        if (line.size() > PasswordSource::MaxBytes + 1) // room for a "\r"
            return LineRead::TooLong;
    }
}

QString tooLongText(const QString &source)
{
    return QStringLiteral("The password from %1 is longer than %2 bytes.").arg(source).arg(PasswordSource::MaxBytes);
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

PasswordSource::PasswordSource(CliOptions::PasswordFrom from, const QByteArray &file, bool stdinFree)
    : m_from(from), m_file(file), m_stdinFree(stdinFree)
{
}

PasswordSource::Result PasswordSource::read(QByteArray &password, QString &message) const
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

PasswordSource::Result PasswordSource::fromFile(QByteArray &password, QString &message) const
{
    const QString shown = TerminalText::escapePath(m_file);
    QFile file;
    if (!openArgumentFile(file, m_file, O_RDONLY, QIODevice::ReadOnly)) {
        message = QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.").arg(shown);
        return Result::Unavailable;
    }
    // Enough for the longest password, its line break and one byte more to
    // tell that the line goes on.
    QByteArray line = file.readLine(MaxBytes + 3);
    if (line.endsWith('\n'))
        line.chop(1);
    if (finishLine(line) == LineRead::TooLong) {
        message = tooLongText(shown);
        return Result::Unavailable;
    }
    if (line.isEmpty()) {
        message = QStringLiteral("The password in %1 is empty: its first line holds nothing.").arg(shown);
        return Result::Unavailable;
    }
    password = line;
    return Result::Ok;
}

PasswordSource::Result PasswordSource::fromStdin(QByteArray &password, QString &message) const
{
    QByteArray line;
    switch (readLine(STDIN_FILENO, line)) {
    case LineRead::Line:
        if (line.isEmpty())
            break;
        password = line;
        return Result::Ok;
    case LineRead::Empty:
        break;
    case LineRead::TooLong:
        message = tooLongText(QStringLiteral("standard input"));
        return Result::Unavailable;
    case LineRead::Interrupted:
        return Result::Interrupted;
    case LineRead::Failed:
        message = QStringLiteral("Unable to read the password from standard input.");
        return Result::Unavailable;
    }
    message = QStringLiteral("The password on standard input is empty: its first line holds nothing.");
    return Result::Unavailable;
}

PasswordSource::Result PasswordSource::fromTerminal(QByteArray &password, QString &message) const
{
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        message = QStringLiteral("The backup file is encrypted and there is no terminal to ask for its password.\n")
            + (m_stdinFree ? QStringLiteral("Give it with --password-file FILE or --password-stdin.")
                           : QStringLiteral("Give it with --password-file FILE."));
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
        if (line.isEmpty())
            break;
        password = line;
        return Result::Ok;
    case LineRead::Interrupted:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        return Result::Interrupted;
    case LineRead::Empty:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        break;
    case LineRead::TooLong:
        message = tooLongText(QStringLiteral("the terminal"));
        return Result::Unavailable;
    case LineRead::Failed:
        message = QStringLiteral("Unable to read the password from the terminal.");
        return Result::Unavailable;
    }
    message = QStringLiteral("No password given.");
    return Result::Unavailable;
}
