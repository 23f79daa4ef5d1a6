#include "cli/pipesource.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int WaitStepMs = 200;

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

PipeSource::PipeSource(int fd, const std::atomic_bool *stop) : m_fd(fd), m_stop(stop)
{
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 PipeSource::waitingMs() const
{
    const qint64 since = m_waitingSince.load();
    return since < 0 ? 0 : std::max<qint64>(0, nowMs() - since);
}

qint64 PipeSource::readData(char *data, qint64 maxSize)
{
    const Waiting waiting(m_waitingSince);
    for (;;) {
        if (m_stop && m_stop->load(std::memory_order_relaxed)) {
            setErrorString(QStringLiteral("Interrupted"));
            return -1;
        }
        pollfd ready = {m_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, WaitStepMs);
        if (polled == 0 || (polled < 0 && errno == EINTR))
            continue;
        const ssize_t got = polled < 0 ? -1 : ::read(m_fd, data, size_t(maxSize));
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

qint64 PipeSource::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}
