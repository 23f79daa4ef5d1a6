#ifndef EVIZAD_ARCHIVESOURCE_H
#define EVIZAD_ARCHIVESOURCE_H

#include <QByteArray>
#include <QIODevice>

#include <atomic>
#include <memory>

// The archive a restore reads, as the user named it: a file, or standard
// input ("-"), which may be a pipe. open() is the one place an ARCHIVE
// argument becomes a device; another kind of source is one more branch there.
class ArchiveSource
{
public:
    // Opens `argument`; a wait for a FIFO's writer ends when `stop` is
    // raised (error() is then EINTR). On failure error() says why.
    static ArchiveSource open(const QByteArray &argument, const std::atomic_bool *stop);

    ArchiveSource() = default;
    ArchiveSource(ArchiveSource &&) = default;
    ArchiveSource &operator=(ArchiveSource &&) = default;
    ~ArchiveSource();

    bool isOpen() const { return m_device != nullptr; }
    int error() const { return m_error; }
    QIODevice &device() { return *m_device; }
    const QIODevice &device() const { return *m_device; }
    // Read once, front to back: its settings and its end come as it is read.
    bool isStream() const { return m_device && m_device->isSequential(); }
    // The descriptor under a file or a pipe; -1 for a source without one.
    int descriptor() const { return m_descriptor; }

    void close();

private:
    std::unique_ptr<QIODevice> m_device;
    int m_descriptor = -1;
    int m_error = 0;
};

#endif
