#ifndef EVIZAD_PIPESOURCE_H
#define EVIZAD_PIPESOURCE_H

#include <QIODevice>

#include <atomic>

// A pipe read as a device, that gives up when `stop` is raised. A download
// that stalls leaves a plain read waiting for ever, and the signal that
// should end it may be taken by another thread: the wait here looks at the
// flag a few times a second. Reads fill what they are asked for, up to the
// end of the stream, so the reader's blocks come whole.
class PipeSource final : public QIODevice
{
public:
    PipeSource(int fd, const std::atomic_bool *stop);
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    const int m_fd;
    const std::atomic_bool *const m_stop;
};

#endif
