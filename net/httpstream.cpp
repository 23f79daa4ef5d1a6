/*
 * Downloads a URL on its own thread into a socket pair. start() returns one end, which the caller
 * reads but the destructor closes; the thread closes the other when download() returns, and the
 * reader sees the end of the data. start() may succeed only once per object, as assigning over a
 * joinable thread terminates the program.
 */
#include "net/httpstream.h"

#include "net/httprequest.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

HttpStream::HttpStream(const QByteArray &url, const HttpOptions &options, const std::atomic_bool *stop, Notice notice)
    : m_url(url), m_options(options), m_stop(stop), m_notice(std::move(notice))
{
}

HttpStream::~HttpStream()
{
    // The flag ends a transfer that waits for the server, the shutdown below a send() blocked on a
    // full socket; join() needs both.
    m_done.store(true);
    // The writer's next send fails once the reader's end is gone.
    if (m_readFd >= 0)
        ::shutdown(m_readFd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_readFd >= 0)
        ::close(m_readFd);
}

int HttpStream::start()
{
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return -1;
    m_readFd = ends[0];
    const int writeFd = ends[1];
    m_thread = std::thread([this, writeFd] {
        download(writeFd);
        ::close(writeFd);
    });
    return m_readFd;
}

void HttpStream::download(int fd)
{
    HttpRequest request(m_url, m_options);
    const HttpRequest::Stopped stopped = [this] {
        return m_done.load(std::memory_order_relaxed) || (m_stop && m_stop->load(std::memory_order_relaxed));
    };
    const HttpRequest::Sink sink = [&](const char *data, qint64 size) {
        // send() may take part of a chunk: 10000 of 16384 leaves 6384 for the next round. It
        // blocks while the socket is full, so a slow reader slows the download.
        while (size > 0) {
            // No SIGPIPE when the reader has gone.
            const ssize_t sent = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data += sent;
            size -= sent;
            m_received.fetch_add(sent, std::memory_order_relaxed);
        }
        return true;
    };
    const HttpReply reply = request.get(-1, -1, HttpRequest::Head(), sink, stopped);
    // Stopped covers a reader that has gone as well as a stop flag, so neither is reported.
    if (reply.outcome == HttpReply::Outcome::Complete || reply.outcome == HttpReply::Outcome::Stopped || !m_notice)
        return;
    m_notice(QStringLiteral("The download stopped after %1 bytes: %2").arg(received()).arg(reply.error));
}
