#ifndef EVIZAD_PIPESOURCE_H
#define EVIZAD_PIPESOURCE_H

#include <QIODevice>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// A pipe read as a device, that gives up when `stop` is raised. A download
// that stalls leaves a plain read waiting for ever, and the signal that
// should end it may be taken by another thread: the wait here looks at the
// flag a few times a second. A read returns what has come once anything
// has.
//
// A thread of its own reads the pipe ahead, from the first read on, into
// 2 MiB held here: the writer then never waits while the reader decodes or
// writes, and taking bytes out of a pipe, dearer than out of the page
// cache, is done beside that work rather than within it.
class PipeSource final : public QIODevice
{
public:
    PipeSource(int fd, const std::atomic_bool *stop);
    ~PipeSource() override;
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
    void readAhead();
    qint64 readDirectly(char *data, qint64 maxSize);
    // Waits for the pipe to hold something, or to end; false when told to
    // end meanwhile: the thread reading ahead by the device going, a read
    // of its own by `stop`.
    bool awaitInput(bool ahead);
    bool stopped() const { return m_stop && m_stop->load(std::memory_order_relaxed); }

    const int m_fd;
    const std::atomic_bool *const m_stop;
    std::atomic<qint64> m_received{0};
    // Monotonic milliseconds since which a read waits with nothing come; -1: none waits.
    std::atomic<qint64> m_waitingSince{-1};

    // A ring the thread fills and readData empties: [m_head, m_head +
    // m_held) holds what has come and is not taken yet. Only the thread
    // writes outside it, only readData reads within it, so the copies are
    // made without the lock.
    const std::unique_ptr<char[]> m_ring;
    std::mutex m_mutex;
    std::condition_variable m_cameIn;
    std::condition_variable m_roomMade;
    qint64 m_head = 0;
    qint64 m_held = 0;
    bool m_ended = false; // the pipe ended, or failed (m_errno)
    int m_errno = 0;
    bool m_quit = false;
    // No thread could be started: reads go straight to the pipe.
    bool m_direct = false;
    // Wakes the thread's wait on the pipe when the device goes.
    struct WakeUp {
        WakeUp();
        ~WakeUp();
        WakeUp(const WakeUp &) = delete;
        WakeUp &operator=(const WakeUp &) = delete;
        const int fd;
    } m_wakeUp;
    std::thread m_thread;
};

#endif
