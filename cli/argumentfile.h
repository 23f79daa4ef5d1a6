#ifndef EVIZAD_ARGUMENTFILE_H
#define EVIZAD_ARGUMENTFILE_H

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A file named on the command line, opened from the argument's bytes: the
// toolkit's own paths go through the locale's encoding, which does not give
// every name back, and take ":x" for one of its built-in resources. A
// folder is no file. On failure errno says why and `file` stays closed; on
// success `file` owns the descriptor.
inline bool openArgumentFile(QFile &file, const QByteArray &path, int flags, QIODevice::OpenMode mode)
{
    int fd;
    do {
        fd = ::open(path.constData(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return false;
    }
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        errno = EIO;
        return false;
    }
    return true;
}

#endif
