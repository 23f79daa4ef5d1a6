#include "base/argumentfile.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long one wait lasts before the stop flag is looked at again.
constexpr int WaitSliceMs = 100;

bool closeWith(int fd, int error)
{
    ::close(fd);
    errno = error;
    return false;
}

} // namespace

bool openArgumentFile(QFile &file, const QByteArray &path, int flags, QIODevice::OpenMode mode,
                      const std::atomic_bool *stop)
{
    const auto stopped = [stop] { return stop && stop->load(); };
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    int fd = -1;
    for (;;) {
        if (stopped()) {
            errno = EINTR;
            return false;
        }
        fd = ::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
        // A FIFO with no reader yet refuses a writer that will not wait.
        if (fd >= 0 || !(errno == EINTR || (writing && errno == ENXIO)))
            break;
        ::poll(nullptr, 0, WaitSliceMs);
    }
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return closeWith(fd, errno);
    if (S_ISDIR(status.st_mode))
        return closeWith(fd, EISDIR);
    if (S_ISFIFO(status.st_mode) && !writing) {
        // Readable once a writer has written or come and gone.
        pollfd pfd = {fd, POLLIN, 0};
        for (;;) {
            if (stopped())
                return closeWith(fd, EINTR);
            const int ready = ::poll(&pfd, 1, WaitSliceMs);
            if (ready > 0 || (ready < 0 && errno != EINTR))
                break; // the reads report what is there, errors included
        }
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
        return closeWith(fd, errno);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return closeWith(fd, EIO);
    return true;
}
