#ifndef EVIZAD_PIPESOURCE_H
#define EVIZAD_PIPESOURCE_H

#include <QIODevice>

#include <atomic>

// A pipe read as a device, that gives up when `stop` is raised. A download
// that stalls leaves a plain read waiting for ever, and the signal that
// should end it may be taken by another thread: the wait here looks at the
// flag a few times a second. A read returns what the pipe holds once it
// holds anything: the writer refills it while that is decoded, and the
// reader reads on into the same block.
class PipeSource final : public QIODevice
{
public:
    PipeSource(int fd, const std::atomic_bool *stop);
    bool isSequential() const override { return true; }

    // Any thread, for a progress line: the bytes the pipe has given so far,
    // as they come, and how long a
    // read has waited with nothing coming (0 when none is waiting).
    qint64 received() const { return m_received.load(std::memory_order_relaxed); }
    qint64 waitingMs() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    const int m_fd;
    const std::atomic_bool *const m_stop;
    std::atomic<qint64> m_received{0};
    // Monotonic milliseconds since which a read waits with nothing come; -1: none waits.
    std::atomic<qint64> m_waitingSince{-1};
};

#endif
