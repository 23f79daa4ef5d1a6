/*
 * Reads a pipe ahead of its consumer: a background thread fills blocks, and the consumer either
 * copies bytes out through readData or takes filled stretches uncopied through nextPiece. The
 * first use of either starts the thread; where that fails, readData reads the descriptor itself
 * and nextPiece reports failure. Slots, pool and end state are shared under one mutex, with one
 * condition announcing room to the thread and another announcing input to the consumer. Only the
 * thread appends slots and raises their fill; only the consumer takes from them and removes them.
 */
#include "cli/pipesource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Bounds how long a raised stop flag can go unseen, as nothing notifies the condition variable
// when it is raised.
constexpr int WaitStepMs = 200;
// A wait for a block of the reader's, which its workers give back: short,
// since the device going is only seen between two waits.
constexpr int TakeStepMs = 50;
// What is read ahead at most: two blocks of a pipe's largest buffer (by
// default), so that the writer fills the pipe again while a block's worth
// is taken out. More measured no faster.
constexpr qint64 BlockSize = 1024 * 1024;
constexpr int AheadBlocks = 2;

// On the steady clock, so that setting the system time cannot distort a measured wait.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks a read as waiting from its start to its end.
class Waiting
{
public:
    // The start time is stored for other threads to read; -1 stands for no read waiting.
    explicit Waiting(std::atomic<qint64> &since) : m_since(since) { m_since.store(nowMs()); }
    ~Waiting() { m_since.store(-1); }

private:
    std::atomic<qint64> &m_since;
};

} // namespace

PipeSource::WakeUp::WakeUp() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeSource::WakeUp::~WakeUp()
{
    if (fd >= 0)
        ::close(fd);
}

PipeSource::PipeSource(int fd, const std::atomic_bool *stop) : m_fd(fd), m_stop(stop)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

PipeSource::~PipeSource()
{
    if (!m_thread.joinable())
        return;
    {
        // Set under the lock, or the thread could test its condition, miss the change and go to
        // sleep after the notification.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_roomMade.notify_one();
    const quint64 one = 1;
    const ssize_t written = ::write(m_wakeUp.fd, &one, sizeof one);
    Q_UNUSED(written) // the wait on the pipe ends within a step anyway
    m_thread.join();
}

qint64 PipeSource::waitingMs() const
{
    // With a wait begun at 5000 and the clock at 7300 this gives 2300; with -1 stored it gives 0.
    const qint64 since = m_waitingSince.load();
    return since < 0 ? 0 : std::max<qint64>(0, nowMs() - since);
}

void PipeSource::start()
{
    if (m_thread.joinable() || m_direct)
        return;
    // Under a tight address space (ulimit -v) there may be no room for the
    // blocks or the thread's stack. The thread's first blocks are made
    // here, where that can still be met by reading directly.
    try {
        // Without the eventfd the thread could not be woken from its poll, so the device reads
        // directly instead.
        if (m_wakeUp.fd >= 0) {
            const std::shared_ptr<BufferPool> own = BufferPool::create(BlockSize, AheadBlocks);
            {
                // Both blocks are held at once, so that the pool has to come up with two; they are
                // let go before the thread starts.
                std::vector<BufferPool::Buffer> made;
                for (int i = 0; i < AheadBlocks; ++i)
                    made.push_back(own->take());
            }
            m_pool = own;
            m_thread = std::thread([this] { readAhead(); });
        }
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    // Decided once: after this, start() returns at its first line, and the device never changes
    // between the two ways of reading.
    m_direct = !m_thread.joinable();
    if (m_direct)
        m_pool.reset();
}

bool PipeSource::handsOutBlocks()
{
    start();
    return !m_direct;
}

int PipeSource::blocksAhead() const
{
    return AheadBlocks;
}

bool PipeSource::awaitInput(bool ahead)
{
    for (;;) {
        // The thread ends on m_quit alone; a direct read has no thread to quit and watches the
        // stop flag.
        if (ahead) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit)
                return false;
        } else if (stopped()) {
            return false;
        }
        pollfd ready[2] = {{m_fd, POLLIN, 0}, {m_wakeUp.fd, POLLIN, 0}};
        const int polled = ::poll(ready, ahead ? 2 : 1, WaitStepMs);
        // A count above 0 with nothing on the pipe means the eventfd fired: the loop goes round to
        // see m_quit. Hang-ups and poll errors other than EINTR go on to the read, which reports
        // them.
        if (polled == 0 || (polled < 0 && errno == EINTR) || (polled > 0 && ready[0].revents == 0))
            continue;
        return true;
    }
}

// A slot counts until something is taken from it. With one block partly taken and two untouched
// the result is 2, so no further block is added although three are queued.
int PipeSource::slotsAhead() const
{
    return int(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot &slot) { return !slot.handed; }));
}

void PipeSource::addSlot(const std::shared_ptr<BufferPool> &pool)
{
    BufferPool::Buffer block = pool->take(TakeStepMs);
    if (block) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The capacity is kept per slot because queued blocks may come from different pools.
        m_slots.push_back(Slot{std::move(block), pool->bufferSize(), 0, false});
        return;
    }
    if (!pool->closed())
        return;
    // The reader stopped and closed its pool: what is still read (to tell
    // a cut stream from a whole one) goes into blocks of this device's own.
    const std::shared_ptr<BufferPool> own = BufferPool::create(BlockSize, AheadBlocks);
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The reader may have set another pool during the wait above; that one must not be replaced.
    if (m_pool == pool)
        m_pool = own;
}

void PipeSource::readAhead()
{
    try {
        for (;;) {
            std::shared_ptr<BufferPool> pool;
            char *at = nullptr;
            qint64 room = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const auto roomy = [this] {
                    return !m_slots.empty() && m_slots.back().filled < m_slots.back().capacity;
                };
                m_roomMade.wait(lock, [&] { return m_quit || roomy() || slotsAhead() < AheadBlocks; });
                if (m_quit)
                    return;
                if (roomy()) {
                    Slot &back = m_slots.back();
                    // Stays valid after the lock is released: a slot is removed only once taken up
                    // to its capacity, and this one is not yet full.
                    at = back.block.get() + back.filled;
                    room = back.capacity - back.filled;
                } else {
                    pool = m_pool;
                }
            }
            if (pool) {
                addSlot(pool);
                continue;
            }
            if (!awaitInput(true))
                return;
            const ssize_t got = ::read(m_fd, at, size_t(room));
            // Saved at once, since the calls that follow may change errno.
            const int error = errno;
            if (got < 0 && (error == EINTR || error == EAGAIN))
                continue;
            if (got > 0)
                m_received.fetch_add(got, std::memory_order_relaxed);
            bool wake = true;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (got > 0) {
                    m_slots.back().filled += got;
                    // A waiting reader is woken only when its request can be met, not for each
                    // small read; m_wanted is 0 while nobody waits.
                    wake = m_wanted > 0 && enough(m_wanted);
                } else {
                    m_ended = true;
                    m_errno = got < 0 ? error : 0;
                }
            }
            if (wake)
                m_cameIn.notify_one();
            if (got <= 0)
                return;
        }
    } catch (const std::bad_alloc &) {
        // No block for what comes next: the reader is told where it waits.
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = true;
            m_errno = ENOMEM;
            m_outOfMemory = true;
        }
        m_cameIn.notify_one();
    }
}

PipeSource::Held PipeSource::awaitHeld(std::unique_lock<std::mutex> &lock, qint64 wanted)
{
    const auto held = [this] { return !m_slots.empty() && m_slots.front().filled > m_taken; };
    if (!enough(wanted) && !m_ended) {
        const Waiting waiting(m_waitingSince);
        m_wanted = wanted;
        while (!enough(wanted) && !m_ended) {
            // The lock is released while waiting, which lets the thread record what it read.
            m_cameIn.wait_for(lock, std::chrono::milliseconds(WaitStepMs));
            if (stopped()) {
                m_wanted = 0;
                setErrorString(QStringLiteral("Interrupted"));
                return Held::Failed;
            }
        }
        m_wanted = 0;
    }
    // Checked before the end state, so bytes read ahead of an end or an error are still delivered
    // first.
    if (held())
        return Held::Some;
    if (m_errno == 0)
        return Held::Ended;
    setErrorString(QString::fromLocal8Bit(std::strerror(m_errno)));
    return m_outOfMemory ? Held::OutOfMemory : Held::Failed;
}

bool PipeSource::enough(qint64 wanted) const
{
    if (m_slots.empty())
        return false;
    const Slot &front = m_slots.front();
    // A full block is enough whatever was asked for, as a piece never spans two. With 1048000 of
    // 1048576 bytes taken and 4096 wanted, the last 576 are handed out; waiting for more would
    // never end.
    return front.filled - m_taken >= wanted || front.filled == front.capacity;
}

void PipeSource::takeFront(qint64 taken)
{
    Slot &front = m_slots.front();
    front.handed = true;
    m_taken += taken;
    // Measured against the capacity, not the fill: a block emptied so far but not full is still
    // being filled by the thread.
    if (m_taken == front.capacity) {
        m_slots.pop_front();
        m_taken = 0;
    }
}

BlockSource::Got PipeSource::nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64 wanted)
{
    if (stopped()) {
        setErrorString(QStringLiteral("Interrupted"));
        return Got::Failed;
    }
    start();
    if (m_direct) {
        setErrorString(QStringLiteral("No blocks are read ahead"));
        return Got::Failed;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Applies to blocks added from now on; those already queued are handed out as they are.
    m_pool = pool;
    switch (awaitHeld(lock, std::max<qint64>(wanted, 1))) {
    case Held::Some:
        break;
    case Held::Ended:
        return Got::End;
    case Held::Failed:
        return Got::Failed;
    case Held::OutOfMemory:
        throw std::bad_alloc();
    }
    const Slot &front = m_slots.front();
    // Copied before takeFront, which may remove the slot. The thread may go on filling the same
    // block, but only beyond this piece's end, where the next piece begins.
    piece = Piece{front.block, m_taken, front.filled};
    takeFront(front.filled - m_taken);
    lock.unlock();
    m_roomMade.notify_one();
    return Got::Piece;
}

// With no thread to fill blocks, the pipe is read as it comes.
qint64 PipeSource::readDirectly(char *data, qint64 maxSize)
{
    const Waiting waiting(m_waitingSince);
    for (;;) {
        if (!awaitInput(false)) {
            setErrorString(QStringLiteral("Interrupted"));
            return -1;
        }
        const ssize_t got = ::read(m_fd, data, size_t(maxSize));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
        m_received.fetch_add(got, std::memory_order_relaxed);
        return got;
    }
}

qint64 PipeSource::readData(char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    if (stopped()) {
        setErrorString(QStringLiteral("Interrupted"));
        return -1;
    }
    start();
    if (m_direct)
        return readDirectly(data, maxSize);

    std::unique_lock<std::mutex> lock(m_mutex);
    // One byte is enough, so a call may return less than maxSize rather than wait for the rest.
    switch (awaitHeld(lock, 1)) {
    case Held::Some:
        break;
    case Held::Ended:
        return 0;
    case Held::Failed:
    case Held::OutOfMemory:
        return -1;
    }
    // Outside the lock: the thread writes only past what is filled.
    const Slot &front = m_slots.front();
    const char *from = front.block.get() + m_taken;
    // Never reaches into the next block: with 1000 bytes filled, 400 taken and 4096 asked for, 600
    // are copied.
    const qint64 take = std::min(maxSize, front.filled - m_taken);
    lock.unlock();
    std::memcpy(data, from, size_t(take));
    lock.lock();
    takeFront(take);
    lock.unlock();
    m_roomMade.notify_one();
    return take;
}

// The device is opened for reading only, so a write just reports failure.
qint64 PipeSource::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
