#include "cli/clioptions.h"
#include "cli/clitexts.h"
#include "cli/commandrunner.h"
#include "cli/console.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <malloc.h>
#include <new>
#include <sys/resource.h>

namespace {

// Under a file-size limit (ulimit -f) a write past it raises SIGXFSZ, which
// ends the process with the partial folder left behind. Caught, it lets the
// write fail with EFBIG like a full disk, and the failure is handled as one.
// A handler rather than SIG_IGN, which programs started from here would inherit.
extern "C" void onFileSizeLimit(int)
{
}

// Every failure is printed by the runner in its own words; a warning of
// the toolkit's would only break into the progress line.
void quietMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        qt_message_output(type, context, message);
}

} // namespace

// Descriptors 0, 1 and 2 closed at start (`<&-`) would be handed to the
// first files opened, the toolkit's own among them, and what is meant for
// standard output would land in those. Each is reopened on /dev/null
// before anything else; true when standard input was closed.
bool reopenStandardDescriptors()
{
    bool stdinClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one: those below are open.
        const int reopened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (reopened != fd)
            std::_Exit(ExitUsage);
        stdinClosed = stdinClosed || fd == 0;
    }
    return stdinClosed;
}

namespace {

// Memory that ran out where no run could catch it (the toolkit starting,
// the options): said without asking for more of it. A run catches its own,
// removing what it made.
int outOfMemory()
{
    static const char text[] = "evizad: out of memory: Cannot allocate memory\n";
    const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    return ExitFailed;
}

int run(int argc, char **argv, bool stdinClosed);

} // namespace

int main(int argc, char **argv)
{
    const bool stdinClosed = reopenStandardDescriptors();
    try {
        return run(argc, argv, stdinClosed);
    } catch (const std::bad_alloc &) {
        return outOfMemory();
    }
}

namespace {

int run(int argc, char **argv, bool stdinClosed)
{
    std::signal(SIGXFSZ, onFileSizeLimit);
    // Decoding threads free and take buffers of a few hundred KiB all the
    // time; handed back to the kernel, each would be faulted in afresh.
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // Each further malloc arena reserves 64 MiB of address space: under a
    // limit on it (ulimit -v) the threads share one, and the limit is left
    // to what the work really holds.
    rlimit addressSpace = {};
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);

    CliOptions options;
    QString error;
    QByteArrayList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QByteArray(argv[i]));
    if (!CliParser::parse(arguments, options, error)) {
        Console::err(error);
        Console::errPlain(CliTexts::tryHelp());
        return ExitUsage;
    }
    return CommandRunner(stdinClosed).run(options);
}

} // namespace
