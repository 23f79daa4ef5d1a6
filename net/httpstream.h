#ifndef EVIZAD_HTTPSTREAM_H
#define EVIZAD_HTTPSTREAM_H

#include "net/httpoptions.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// A file on a server that serves no ranges, downloaded once, front to
// back, into a socket whose other end is read as a pipe is. A download
// that fails ends the stream early, and says why.
class HttpStream
{
public:
    using Notice = std::function<void(const QString &)>;

    HttpStream(const QByteArray &url, const HttpOptions &options, const std::atomic_bool *stop, Notice notice);
    ~HttpStream();
    HttpStream(const HttpStream &) = delete;
    HttpStream &operator=(const HttpStream &) = delete;

    // Starts the download; the descriptor to read, or -1 (errno set).
    int start();
    // Any thread: the bytes the server has sent so far.
    qint64 received() const { return m_received.load(std::memory_order_relaxed); }

private:
    void download(int fd);

    const QByteArray m_url;
    const HttpOptions m_options;
    const std::atomic_bool *const m_stop;
    const Notice m_notice;
    int m_readFd = -1;
    std::atomic_bool m_done{false};
    std::atomic<qint64> m_received{0};
    std::thread m_thread;
};

#endif
