#include "extract/spoolfile.h"

#include "format/entryheader.h"
#include "format/headerscan.h"
#include "format/headertrail.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// Read-back stretches given back to the file system at once: few calls,
// and little held beyond what is still to come.
constexpr qint64 ReleaseStep = 64 * 1024 * 1024;

// What a stream being kept is read and written in.
constexpr qint64 KeepPiece = 1024 * 1024;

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

bool StreamKeeper::roomFor(int fd, qint64 size)
{
    struct statvfs disk;
    // A file system that cannot say: its writes will tell when it is full.
    if (::fstatvfs(fd, &disk) != 0)
        return true;
    const qint64 total = qint64(disk.f_blocks) * qint64(disk.f_frsize);
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    m_floor = std::min(total / 100 * m_limits.freePercent, m_limits.freeBytes);
    return free - size >= m_floor;
}

namespace {

// How far the plausible headers in `data` (`size` bytes of the input from
// `base` on) say it holds entries: each to the end of the content it claims.
qint64 heldByHeaders(const char *data, qint64 size, qint64 base)
{
    qint64 held = 0;
    for (qint64 from = 0; from <= size - HeaderSize;) {
        const qint64 found = findPlausibleHeader(data + from, size - from, std::numeric_limits<qint64>::max() / 2);
        if (found < 0)
            break;
        EntryHeader header;
        const qint64 content = parseEntryHeader(data + from + found, header) && !header.isEnd ? header.size : 0;
        held = std::max(held, base + from + found + HeaderSize + content);
        from += found + 1;
    }
    return held;
}

} // namespace

StreamKeeper::Result StreamKeeper::keep(QIODevice &source, const QByteArray &folder, std::unique_ptr<QIODevice> &copy,
                                        QString &reason)
{
    copy.reset();
    m_kept = 0;
    std::unique_ptr<QIODevice> spool = openSpoolFile(folder, reason, SpoolRead::Repeatedly);
    if (!spool)
        return Result::SpoolFailed;
    const int fd = static_cast<QFileDevice &>(*spool).handle();
    HeaderTrail trail;
    // Where the input last held a header, or the content one claims.
    qint64 held = 0;
    // A header the scan after damage looks for may straddle two pieces:
    // the last bytes of one stay in front of the next.
    constexpr qint64 TailKept = HeaderSize - 1;
    std::vector<char> buffer(size_t(TailKept + KeepPiece));
    qint64 tailInFront = 0;
    Result result = Result::Kept;
    for (;;) {
        char *const piece = buffer.data() + tailInFront;
        const qint64 got = source.read(piece, KeepPiece);
        if (got < 0)
            return Result::SourceFailed;
        if (got == 0)
            break;
        if (!roomFor(fd, got))
            return Result::DiskLow;
        if (spool->write(piece, got) != got) {
            reason = spool->errorString();
            return Result::SpoolFailed;
        }
        m_kept += got;
        trail.feed(piece, got);
        if (!trail.lost() && !trail.pastEndMarker()) {
            held = m_kept;
        } else {
            // Past damage, or past an end marker (joined archives): the
            // headers the salvage would resync to.
            held = std::max(held, heldByHeaders(buffer.data(), tailInFront + got, m_kept - got - tailInFront));
        }
        const qint64 keep = std::min(TailKept, tailInFront + got);
        std::memmove(buffer.data(), buffer.data() + tailInFront + got - keep, size_t(keep));
        tailInFront = keep;
        if (m_kept - held >= m_limits.headerlessStretch) {
            result = Result::Stopped;
            break;
        }
    }
    if (!spool->seek(0)) {
        reason = spool->errorString();
        return Result::SpoolFailed;
    }
    copy = std::move(spool);
    return result;
}
