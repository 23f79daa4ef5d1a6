#include "cli/passwordsource.h"

#include "base/secret.h"
#include "base/argumentfile.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/interruptguard.h"
#include "base/terminaltext.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Restart: a job-control signal came while the terminal prompt was up.
enum class LineRead { Line, Empty, TooLong, Failed, Interrupted, Restart };

// Set by the terminal prompt's handlers: a stop (Ctrl-Z) or a continue,
// after which the shell may have turned echo back on. Written from a
// signal handler, so a lock-free atomic.
std::atomic_int promptSignal{0};

extern "C" void onPromptSignal(int signalNumber)
{
    promptSignal.store(signalNumber);
}

// Waits until `fd` has input. The wait is cut into short slices: a signal
// that comes just before a blocking call would not interrupt it.
LineRead waitReadable(int fd)
{
    pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        if (InterruptGuard::interrupted())
            return LineRead::Interrupted;
        if (promptSignal.load() != 0)
            return LineRead::Restart;
        const int ready = ::poll(&pfd, 1, 100);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return LineRead::Line; // the read reports what is there, errors included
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

// A block read from the source; what it held is wiped however the read ends.
struct ReadBlock
{
    char bytes[4096];
    ReadBlock() = default;
    ~ReadBlock() { wipeBytes(bytes, sizeof bytes); }
    ReadBlock(const ReadBlock &) = delete;
    ReadBlock &operator=(const ReadBlock &) = delete;
};

// Reads up to the first line break in blocks, and no further than a line
// of MaxBytes can reach. Empty: end of input before any byte at all. What a
// block holds past the line is given back where the descriptor can seek;
// from a pipe it is lost, which nothing after the password misses. The
// line is one allocation, made up front: growing it would leave copies of
// its bytes behind in memory given back.
LineRead readLine(int fd, QByteArray &line)
{
    wipeSecret(line);
    ReadBlock block;
    char *const buffer = block.bytes;
    constexpr int bufferSize = int(sizeof block.bytes);
    line.reserve(PasswordSource::MaxBytes + 2 + bufferSize);
    for (;;) {
        const LineRead waited = waitReadable(fd);
        if (waited != LineRead::Line)
            return waited;
        const ssize_t n = ::read(fd, buffer, size_t(bufferSize));
        if (n < 0) {
            if (errno == EINTR)
                continue; // the wait sees why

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

// While the terminal prompt is up, catches the job-control signals: a stop
// must leave the terminal as the user had it, and after a continue echo
// goes off again and the prompt comes anew. The old actions come back
// afterwards; a signal the parent left ignored stays ignored.
class JobControlWatch
{
public:
    JobControlWatch()
    {
        promptSignal.store(0);
        for (int i = 0; i < Count; ++i) {
            if (sigaction(Signals[i], nullptr, &m_old[i]) != 0 || m_old[i].sa_handler == SIG_IGN)
                continue;
            m_installed[i] = install(Signals[i]);
        }
    }
    ~JobControlWatch()
    {
        for (int i = 0; i < Count; ++i) {
            if (m_installed[i])
                sigaction(Signals[i], &m_old[i], nullptr);
        }
    }
    JobControlWatch(const JobControlWatch &) = delete;
    JobControlWatch &operator=(const JobControlWatch &) = delete;

    // Stops the process as the signal's own action would, and returns once
    // it is continued.
    void stopFor(int signalNumber)
    {
        struct sigaction stop = {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        sigaction(signalNumber, &stop, nullptr);
        ::raise(signalNumber);
        install(signalNumber);
    }

private:
    static bool install(int signalNumber)
    {
        struct sigaction action = {};
        action.sa_handler = onPromptSignal;
        sigemptyset(&action.sa_mask);
        return sigaction(signalNumber, &action, nullptr) == 0;
    }

    static constexpr int Count = 4;
    static constexpr int Signals[Count] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
    struct sigaction m_old[Count];
    bool m_installed[Count] = {};
};

} // namespace

PasswordSource::PasswordSource(CliOptions::PasswordFrom from, const QByteArray &file, bool stdinFree)
    : m_from(from), m_file(file), m_stdinFree(stdinFree)
{
}

PasswordSource::Result PasswordSource::read(QByteArray &password, QString &message) const
{
    wipeSecret(password);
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

namespace {

// The first line of `fd` as the password. `shown` names the source in a
// message, `unreadable` says why it could not be read (errno still set),
// `empty` that its first line holds nothing.
template<typename Unreadable>
PasswordSource::Result takeFirstLine(int fd, QByteArray &password, QString &message, const QString &shown,
                                     Unreadable unreadable, const QString &empty)
{
    using Result = PasswordSource::Result;
    QByteArray line;
    const SecretWipe<QByteArray> wipe(line);
    switch (readLine(fd, line)) {
    case LineRead::Line:
        if (line.isEmpty())
            break;
        password.swap(line);
        return Result::Ok;
    case LineRead::Empty:
        break;
    case LineRead::TooLong:
        message = CliTexts::passwordTooLong(shown, PasswordSource::MaxBytes);
        return Result::Unavailable;
    case LineRead::Interrupted:
        return Result::Interrupted;
    case LineRead::Failed:
    case LineRead::Restart:
        message = unreadable();
        return Result::Unavailable;
    }
    message = empty;
    return Result::Unavailable;
}

} // namespace

PasswordSource::Result PasswordSource::fromFile(QByteArray &password, QString &message) const
{
    const QString shown = TerminalText::escapePath(m_file);
    QFile file;
    // Unbuffered: the toolkit's buffer would keep a copy of the file's bytes.
    if (!openArgumentFile(file, m_file, O_RDONLY, QIODevice::ReadOnly | QIODevice::Unbuffered,
                          InterruptGuard::stopFlag())) {
        if (errno == EINTR && InterruptGuard::interrupted())
            return Result::Interrupted;
        message = CliTexts::unableToOpen(m_file, errno);
        return Result::Unavailable;
    }
    return takeFirstLine(
        file.handle(), password, message, shown, [this] { return CliTexts::unableToOpen(m_file, errno); },
        CliTexts::passwordFileEmpty(shown));
}

PasswordSource::Result PasswordSource::fromStdin(QByteArray &password, QString &message) const
{
    const QString shown = CliTexts::standardInput();
    return takeFirstLine(
        STDIN_FILENO, password, message, shown, [&shown] { return CliTexts::unableToReadPassword(shown); },
        CliTexts::passwordStdinEmpty());
}

PasswordSource::Result PasswordSource::fromTerminal(QByteArray &password, QString &message) const
{
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        message = CliTexts::noTerminalForPassword(m_stdinFree);
        return Result::Unavailable;
    }
    FdCloser closer(tty);

    QByteArray line;
    const SecretWipe<QByteArray> wipe(line);
    LineRead outcome;
    JobControlWatch jobControl;
    for (;;) {
        {
            // Echo goes off before the prompt shows, so nothing typed in
            // answer to it can appear in clear.
            EchoOff echoOff(tty);
            Console::writeAll(tty,
                              QByteArrayLiteral("This backup file is password protected.\nPlease enter the password: "));
            outcome = readLine(tty, line);
        }
        if (outcome != LineRead::Restart)
            break;
        // Echo is back as it was. A stop is carried out now; once the
        // process goes on, whatever was typed is dropped and the prompt
        // asks anew with echo off.
        const int signalNumber = promptSignal.exchange(0);
        if (signalNumber != SIGCONT) {
            jobControl.stopFor(signalNumber);
            promptSignal.store(0);
        }
        Console::writeAll(tty, QByteArrayLiteral("\n"));
    }
    switch (outcome) {
    case LineRead::Line:
        if (line.isEmpty())
            break;
        password.swap(line);
        return Result::Ok;
    case LineRead::Interrupted:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        return Result::Interrupted;
    case LineRead::Empty:
        Console::writeAll(tty, QByteArrayLiteral("\n"));
        break;
    case LineRead::TooLong:
        message = CliTexts::passwordTooLong(CliTexts::theTerminal(), MaxBytes);
        return Result::Unavailable;
    case LineRead::Failed:
    case LineRead::Restart:
        message = CliTexts::unableToReadPassword(CliTexts::theTerminal());
        return Result::Unavailable;
    }
    message = CliTexts::noPasswordGiven();
    return Result::Unavailable;
}
