/*
 * Serves QIODevice reads with pread() at the device's own pos(), and refuses writes.
 */
#include "extract/positionalfile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

PositionalFile::PositionalFile(int fd, qint64 size) : m_fd(fd), m_size(size)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

PositionalFile::~PositionalFile() = default;

qint64 PositionalFile::readData(char *data, qint64 maxSize)
{
    for (;;) {
        const ssize_t got = ::pread(m_fd, data, size_t(maxSize), off_t(pos()));
        if (got >= 0)
            return got;
        // A call interrupted by a signal is tried again at the same position; other errors reach
        // the reader as -1 with the system's message.
        if (errno != EINTR) {
            setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
    }
}

qint64 PositionalFile::writeData(const char *, qint64)
{
    return -1;
}
