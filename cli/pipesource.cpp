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

namespace {

constexpr int WaitStepMs = 200;
// What is read ahead at most, and at once: twice a pipe's largest buffer
// (by default), so that the writer fills the pipe again while a read's
// worth is taken out of the ring. More measured no faster.
constexpr qint64 RingSize = 2 * 1024 * 1024;
constexpr qint64 ReadStep = 1024 * 1024;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Marks a read as waiting from its start to its end.
class Waiting
{
public:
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

PipeSource::PipeSource(int fd, const std::atomic_bool *stop)
    : m_fd(fd), m_stop(stop), m_ring(new (std::nothrow) char[size_t(RingSize)])
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

PipeSource::~PipeSource()
{
    if (!m_thread.joinable())
        return;
    {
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
    const qint64 since = m_waitingSince.load();
    return since < 0 ? 0 : std::max<qint64>(0, nowMs() - since);
}

bool PipeSource::awaitInput(bool ahead)
{
    for (;;) {
        if (ahead) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (m_quit)
                return false;
        } else if (stopped()) {
            return false;
        }
        pollfd ready[2] = {{m_fd, POLLIN, 0}, {m_wakeUp.fd, POLLIN, 0}};
        const int polled = ::poll(ready, ahead ? 2 : 1, WaitStepMs);
        if (polled == 0 || (polled < 0 && errno == EINTR) || (polled > 0 && ready[0].revents == 0))
            continue;
        return true;
    }
}

void PipeSource::readAhead()
{
    for (;;) {
        qint64 at = 0;
        qint64 room = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_roomMade.wait(lock, [this] { return m_quit || m_held < RingSize; });
            if (m_quit)
                return;
            at = (m_head + m_held) % RingSize;
            room = std::min({RingSize - m_held, RingSize - at, ReadStep});
        }
        if (!awaitInput(true))
            return;
        const ssize_t got = ::read(m_fd, m_ring.get() + at, size_t(room));
        const int error = errno;
        if (got < 0 && (error == EINTR || error == EAGAIN))
            continue;
        if (got > 0)
            m_received.fetch_add(got, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (got > 0) {
                m_held += got;
            } else {
                m_ended = true;
                m_errno = got < 0 ? error : 0;
            }
        }
        m_cameIn.notify_one();
        if (got <= 0)
            return;
    }
}

// With no ring or no thread to fill it, the pipe is read as it comes.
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
    if (!m_thread.joinable() && !m_direct) {
        // Under a tight address space (ulimit -v) there may be no room for
        // the ring or the thread's stack.
        try {
            if (m_ring && m_wakeUp.fd >= 0)
                m_thread = std::thread([this] { readAhead(); });
        } catch (const std::system_error &) {
        }
        m_direct = !m_thread.joinable();
    }
    if (m_direct)
        return readDirectly(data, maxSize);

    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_held == 0 && !m_ended) {
        const Waiting waiting(m_waitingSince);
        while (m_held == 0 && !m_ended) {
            m_cameIn.wait_for(lock, std::chrono::milliseconds(WaitStepMs));
            if (stopped()) {
                setErrorString(QStringLiteral("Interrupted"));
                return -1;
            }
        }
    }
    if (m_held == 0) {
        if (m_errno == 0)
            return 0;
        setErrorString(QString::fromLocal8Bit(std::strerror(m_errno)));
        return -1;
    }
    // Outside the lock: the thread writes only outside what is held.
    const qint64 head = m_head;
    const qint64 take = std::min({maxSize, m_held, RingSize - head});
    lock.unlock();
    std::memcpy(data, m_ring.get() + head, size_t(take));
    lock.lock();
    m_head = (head + take) % RingSize;
    m_held -= take;
    lock.unlock();
    m_roomMade.notify_one();
    return take;
}

qint64 PipeSource::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
