/*
 * Turns an archive argument into an open device. A URL is tried with range requests first and
 * falls back to one continuous download; any other argument is opened as standard input or a file.
 * Failure yields a source without a device, with the cause in m_error or m_reason.
 */
#include "archive/archivesource.h"

#include "base/argumentfile.h"
#include "net/httprangedevice.h"
#include "net/httpstream.h"
#include "net/httpurl.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Unbuffered: the reader asks for large blocks of its own.
constexpr QIODevice::OpenMode ReadMode = QIODevice::ReadOnly | QIODevice::Unbuffered;

// Only the exact argument "-" means standard input, so "./-" opens a file of that name. Descriptor
// 0 stays open when the QFile closes.
std::unique_ptr<QFile> openFile(const QByteArray &argument, const std::atomic_bool *stop, int &error)
{
    auto file = std::make_unique<QFile>();
    const bool opened = argument == "-" ? file->open(STDIN_FILENO, ReadMode, QFileDevice::DontCloseHandle)
                                        : openArgumentFile(*file, argument, O_RDONLY, ReadMode, stop);
    if (!opened) {
        error = errno;
        return nullptr;
    }
    // A pipe that holds more wakes the reader less often; one that cannot
    // grow works as it is.
    if (file->isSequential())
        ::fcntl(file->handle(), F_SETPIPE_SZ, 1024 * 1024);
    return file;
}

} // namespace

ArchiveSource ArchiveSource::open(const QByteArray &argument, const std::atomic_bool *stop, const HttpOptions &http,
                                 const Notice &notice)
{
    ArchiveSource source;
    if (HttpUrl::isUrl(argument)) {
        auto remote = std::make_unique<HttpRangeDevice>(argument, http, stop, notice);
        switch (remote->start(source.m_reason)) {
        case HttpRangeDevice::Start::Ranges:
            // Taken before the move; the object itself stays put, so the pointer remains valid as
            // long as m_device holds it.
            source.m_remote = remote.get();
            source.m_device = std::move(remote);
            return source;
        case HttpRangeDevice::Start::NoRanges: {
            source.m_download = std::make_unique<HttpStream>(argument, http, stop, notice);
            const int fd = source.m_download->start();
            auto file = std::make_unique<QFile>();
            if (fd < 0 || !file->open(fd, ReadMode, QFileDevice::DontCloseHandle)) {
                // errno is saved before reset(), whose clean-up could overwrite it. Dropping the
                // download also makes downloaded() false again.
                source.m_error = errno;
                source.m_download.reset();
                return source;
            }
            source.m_descriptor = fd;
            source.m_device = std::move(file);
            return source;
        }
        case HttpRangeDevice::Start::Failed:
            break;
        }
        // Without a raised stop, m_error stays 0 and the reason filled in by start() stands alone.
        if (stop && stop->load())
            source.m_error = EINTR;
        return source;
    }
    std::unique_ptr<QFile> file = openFile(argument, stop, source.m_error);
    if (!file)
        return source;
    source.m_descriptor = file->handle();
    source.m_device = std::move(file);
    return source;
}

// Defaulted here because destroying the unique_ptr to HttpStream needs the complete type, which
// the header only declares.
ArchiveSource::ArchiveSource() = default;
ArchiveSource::ArchiveSource(ArchiveSource &&) = default;
ArchiveSource &ArchiveSource::operator=(ArchiveSource &&) = default;
ArchiveSource::~ArchiveSource() = default;

void ArchiveSource::close()
{
    // The device is closed but kept, so isOpen() remains true afterwards.
    if (m_device)
        m_device->close();
}
