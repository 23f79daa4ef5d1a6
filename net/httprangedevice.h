#ifndef EVIZAD_HTTPRANGEDEVICE_H
#define EVIZAD_HTTPRANGEDEVICE_H

#include "base/fetchingdevice.h"
#include "net/httpoptions.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class HttpRequest;
struct HttpReply;

// A file on a web server read as a seekable device through range requests.
// The first reply gives its size and validators (ETag, Last-Modified);
// every later one must carry the same, or the file changed under the
// reader and every read after fails, so two versions never mix.
//
// Where the reader lands outside what was fetched, what it asks for is
// fetched (a reader that walks from header to header needs one header
// there), so passing over a large entry costs one small request. While it
// reads on, or passes over no more than it reads (a tree of small entries),
// the read-ahead grows to twice what it read, and pieces ahead of it are
// fetched by several connections at once into a bounded read-ahead; once
// what it passes over outweighs what it reads, the read-ahead stops
// growing; it stops where the reader said what it reads ends
// (boundReadAhead()). A piece whose connection drops,
// stalls or meets a server error is asked for again from the byte it got
// to, a bounded number of times.
class HttpRangeDevice final : public QIODevice, public FetchingDevice
{
public:
    static constexpr qint64 FirstPiece = 64 * 1024;
    // Less than the filled fields of a header, which a walk asks for alone.
    static constexpr qint64 MinPiece = 256;
    static constexpr qint64 LandingPiece = 8 * 1024;
    static constexpr qint64 MaxPiece = 1024 * 1024;
    static constexpr qint64 ReadAhead = 4 * 1024 * 1024;
    // A read of at most this much asks for what the reader needs (a walk of
    // headers, in windows that grow); larger ones fill a block of the
    // reader's, which then passes over what it did not need.
    static constexpr qint64 ExactRead = 256 * 1024;
    // Resident once the first transfer is made, whatever the connections:
    // the transfer library and what it loads (measured: some 7 MiB).
    static constexpr qint64 TransferCost = 7 * 1024 * 1024;

    // Lines for standard error (a retry and why), from any thread.
    using Notice = std::function<void(const QString &)>;

    HttpRangeDevice(const QByteArray &url, const HttpOptions &options, const std::atomic_bool *stop,
                    Notice notice = Notice());
    ~HttpRangeDevice() override;

    enum class Start {
        Ranges,   // open for reading
        NoRanges, // the server sends the whole file to a range request
        Failed,   // `reason` says why
    };
    // The first request, on the calling thread.
    Start start(QString &reason);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool seek(qint64 offset) override;
    void close() override;
    // Nothing past `end` is fetched ahead until the reader reads there.
    void boundReadAhead(qint64 end) override;
    qint64 aheadOf(qint64 offset) const override;
    void limitReadAhead(qint64 bytes) override;
    qint64 readAheadLimit() const override;
    qint64 heldAtMost() const override;

    // Any thread, for progress and measures.
    qint64 fetched() const { return m_fetched.load(std::memory_order_relaxed); }
    int retries() const { return m_retries.load(std::memory_order_relaxed); }
    qint64 requests() const { return m_requests.load(std::memory_order_relaxed); }
    // Whether reads failed for good (errorString() says why), and whether
    // because the file changed on the server.
    bool failed() const;
    bool changed() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    struct Piece
    {
        Piece(qint64 first, qint64 length) : first(first), length(length), data(new char[size_t(length)]) {}
        qint64 end() const { return first + length; }
        const qint64 first;
        const qint64 length;
        const std::unique_ptr<char[]> data;
        qint64 got = 0;     // under m_mutex; bytes below it are final
        bool taken = false; // a connection fetches it
        std::atomic_bool dropped{false};
    };
    // What one reply says against what the first one said.
    enum class Verdict { Good, Changed, Wrong };

    void stopConnections();
    // `want`: what the reader asks for at `at`; 0 after a read, for the read-ahead alone.
    void schedule(qint64 at, qint64 want);
    // Under m_mutex: the size of the pieces a read-ahead of `window` is asked for in.
    qint64 pieceFor(qint64 window) const;
    void connection();
    void fetch(HttpRequest &request, const std::shared_ptr<Piece> &piece);
    Verdict verdict(const HttpReply &reply, qint64 first, qint64 last, QString &why) const;
    void fail(const QString &why, bool changed);
    // Waits before try `tries` (1: the first retry); false when stopped meanwhile.
    bool backOff(int tries, const std::shared_ptr<Piece> &piece);
    bool halted() const;
    void say(const QString &line) const;

    const QByteArray m_url;
    const HttpOptions m_options;
    const std::atomic_bool *const m_stop;
    const Notice m_notice;

    qint64 m_size = -1;
    QByteArray m_etag;
    QByteArray m_lastModified;

    mutable std::mutex m_mutex;
    std::condition_variable m_work;    // connections wait for a piece
    std::condition_variable m_arrived; // the reader waits for bytes
    std::deque<std::shared_ptr<Piece>> m_pieces; // in order, no gaps, the reader's piece first
    std::shared_ptr<Piece> m_behind; // the whole piece the reader read through last
    qint64 m_position = 0; // the reader's, its thread only
    // Since the reader last landed outside the read-ahead: what it read.
    qint64 m_consumed = 0;
    qint64 m_skipped = 0; // and what it passed over
    qint64 m_lastEnd = 0; // where its last read ended
    qint64 m_lastWant = 0; // what it asked for then
    qint64 m_bound = -1; // where the read-ahead stops, or -1
    qint64 m_readAhead = ReadAhead; // the most fetched ahead of the reader
    QString m_failure;
    bool m_changed = false;
    bool m_closing = false;
    std::atomic_bool m_halt{false};
    std::vector<std::thread> m_connections;

    std::atomic<qint64> m_fetched{0};
    std::atomic<int> m_retries{0};
    std::atomic<qint64> m_requests{0};
};

#endif
