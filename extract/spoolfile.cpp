#include "extract/spoolfile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Read-back stretches given back to the file system at once: few calls,
// and little held beyond what is still to come.
constexpr qint64 ReleaseStep = 64 * 1024 * 1024;

class SpoolFile final : public QFile
{
public:
    explicit SpoolFile(SpoolRead read) : m_release(read == SpoolRead::Once) {}

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 got = QFile::readData(data, maxSize);
        if (got > 0 && m_release) {
            m_read += got;
            if (m_read - m_released >= ReleaseStep) {
                // A file system that cannot punch holes keeps the space
                // until the file is closed: nothing is lost but room.
                if (fallocate(handle(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, m_read) == 0)
                    m_released = m_read;
            }
        }
        return got;
    }

private:
    const bool m_release;
    qint64 m_read = 0;
    qint64 m_released = 0;
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int openUnnamed(const QByteArray &folder, int &error)
{
    int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        error = errno;
        return fd;
    }
    // A file system without unnamed files: one with a name, removed at once.
    QByteArray name = folder + "/.evizad-spool-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    error = errno;
    if (fd >= 0 && ::unlink(name.constData()) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<QIODevice> openSpoolFile(const QByteArray &folder, QString &error, SpoolRead read)
{
    int openError = 0;
    const int fd = openUnnamed(folder, openError);
    if (fd < 0) {
        error = systemError(openError);
        return nullptr;
    }
    auto file = std::make_unique<SpoolFile>(read);
    if (!file->open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        error = file->errorString();
        return nullptr;
    }
    return file;
}
