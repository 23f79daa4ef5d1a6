#ifndef EVIZAD_ARCHIVESOURCE_H
#define EVIZAD_ARCHIVESOURCE_H

#include "net/httpoptions.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class HttpRangeDevice;
class HttpStream;

// The archive a restore reads, as the user named it: a file, standard
// input ("-"), which may be a pipe, or an http(s) URL, read through range
// requests as a file is (from a server that serves no ranges, downloaded
// once and read as a pipe is). open() is the one place an ARCHIVE argument
// becomes a device; another kind of source is one more branch there.
class ArchiveSource
{
public:
    // Lines for standard error from a URL's connections (a retry and why), from any thread.
    using Notice = std::function<void(const QString &)>;

    // Opens `argument`; a wait for a FIFO's writer or a server ends when
    // `stop` is raised (error() is then EINTR). On failure error() says
    // why, or reason() where no errno does (a server's answer).
    static ArchiveSource open(const QByteArray &argument, const std::atomic_bool *stop,
                              const HttpOptions &http = HttpOptions(), const Notice &notice = Notice());

    ArchiveSource();
    ArchiveSource(ArchiveSource &&);
    ArchiveSource &operator=(ArchiveSource &&);
    ~ArchiveSource();

    bool isOpen() const { return m_device != nullptr; }
    int error() const { return m_error; }
    QString reason() const { return m_reason; }
    // A URL whose server serves no ranges: read as it downloads.
    bool downloaded() const { return m_download != nullptr; }
    // A URL read through ranges, for what it fetched; null otherwise.
    const HttpRangeDevice *remote() const { return m_remote; }
    QIODevice &device() { return *m_device; }
    const QIODevice &device() const { return *m_device; }
    // Read once, front to back: its settings and its end come as it is read.
    bool isStream() const { return m_device && m_device->isSequential(); }
    // The descriptor under a file or a pipe; -1 for a source without one.
    int descriptor() const { return m_descriptor; }

    void close();

private:
    // Before the device: the socket it reads goes after it.
    std::unique_ptr<HttpStream> m_download;
    std::unique_ptr<QIODevice> m_device;
    const HttpRangeDevice *m_remote = nullptr;
    int m_descriptor = -1;
    int m_error = 0;
    QString m_reason;
};

#endif
