#ifndef EVIZAD_PIPESOURCE_H
#define EVIZAD_PIPESOURCE_H

#include "base/blocksource.h"
#include "base/bufferpool.h"

#include <QIODevice>

#include <atomic>
#include <condition_variable>
#include <deque>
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
// blocks: the writer then never waits while the reader decodes or writes,
// and taking bytes out of a pipe, dearer than out of the page cache, is
// done beside that work rather than within it. read() copies out of them;
// a reader that asks for pieces (BlockSource) gets the blocks themselves,
// taken from its own pool from then on, and no byte is copied.
class PipeSource final : public QIODevice, public BlockSource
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

    bool handsOutBlocks() override;
    int blocksAhead() const override;
    Got nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64 wanted = 1) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    struct Slot
    {
        BufferPool::Buffer block;
        qint64 capacity = 0;
        qint64 filled = 0;
        // Some of it was handed out: the reader holds it too.
        bool handed = false;
    };

    // Starts the thread, or settles for reading the pipe directly.
    void start();
    void readAhead();
    // The thread's next block to read into, if one comes soon.
    void addSlot(const std::shared_ptr<BufferPool> &pool);
    // Takes `taken` more bytes of the first block, under the lock.
    void takeFront(qint64 taken);
    // Waits, under the lock, for `wanted` bytes not taken yet, or fewer
    // where the first block or the pipe ends; when there are none and will
    // be none, why (the error string set).
    enum class Held { Some, Ended, Failed, OutOfMemory };
    Held awaitHeld(std::unique_lock<std::mutex> &lock, qint64 wanted);
    int slotsAhead() const;
    // The first block holds `wanted` bytes not taken yet, or is full.
    bool enough(qint64 wanted) const;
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

    // The blocks the thread fills, oldest first; only the last has room.
    // [m_taken, filled) of the first is what has come and is not taken
    // yet. Only the thread writes past a block's `filled`, only the reader
    // reads below it, so the bytes move without the lock.
    std::mutex m_mutex;
    std::condition_variable m_cameIn;
    std::condition_variable m_roomMade;
    std::deque<Slot> m_slots;
    qint64 m_taken = 0;
    // What a waiting reader wants, so that the thread wakes it once, not
    // for every read; 0: none waits.
    qint64 m_wanted = 0;
    // Where the thread takes blocks: its own until a reader gives its pool.
    std::shared_ptr<BufferPool> m_pool;
    bool m_ended = false; // the pipe ended, or failed (m_errno)
    int m_errno = 0;
    bool m_outOfMemory = false;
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
