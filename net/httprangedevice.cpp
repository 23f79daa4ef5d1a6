#include "net/httprangedevice.h"

#include "net/httprequest.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr auto WaitStep = std::chrono::milliseconds(200);
constexpr int MaxBackoffMs = 8000;

QString quoted(const QByteArray &value)
{
    return value.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(value);
}

} // namespace

HttpRangeDevice::HttpRangeDevice(const QByteArray &url, const HttpOptions &options, const std::atomic_bool *stop,
                                 Notice notice)
    : m_url(url), m_options(options), m_stop(stop), m_notice(std::move(notice))
{
}

HttpRangeDevice::~HttpRangeDevice()
{
    stopConnections();
}

bool HttpRangeDevice::halted() const
{
    return m_halt.load(std::memory_order_relaxed) || (m_stop && m_stop->load(std::memory_order_relaxed));
}

void HttpRangeDevice::say(const QString &line) const
{
    if (m_notice)
        m_notice(line);
}

HttpRangeDevice::Start HttpRangeDevice::start(QString &reason)
{
    HttpRequest request(m_url, m_options);
    const HttpRequest::Stopped stopped = [this] { return halted(); };
    for (int tries = 0;; ++tries) {
        std::shared_ptr<Piece> first;
        bool wholeFile = false;
        bool empty = false;
        const HttpRequest::Head head = [&](const HttpReply &reply) {
            if (reply.status == 200 && reply.contentLength == 0) {
                empty = true;
                return true;
            }
            if (reply.status != 206 || reply.total < 0) {
                wholeFile = true;
                return false;
            }
            if (reply.rangeFirst != 0 || reply.rangeLast != std::min(FirstPiece, reply.total) - 1)
                return false;
            first = std::make_shared<Piece>(0, std::min(FirstPiece, reply.total));
            return true;
        };
        const HttpRequest::Sink sink = [&](const char *data, qint64 size) {
            if (first->got + size > first->length)
                return false;
            std::memcpy(first->data.get() + first->got, data, size_t(size));
            first->got += size;
            m_fetched.fetch_add(size, std::memory_order_relaxed);
            return true;
        };
        m_requests.fetch_add(1, std::memory_order_relaxed);
        const HttpReply reply = request.get(0, FirstPiece - 1, head, sink, stopped);
        if (halted()) {
            reason = QStringLiteral("Interrupted");
            return Start::Failed;
        }
        if (wholeFile)
            return Start::NoRanges;
        if ((reply.status == 416 && reply.total == 0) || (empty && reply.outcome == HttpReply::Outcome::Complete)) {
            // An empty file has no first byte to give.
            m_size = 0;
            QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            return Start::Ranges;
        }
        if (reply.outcome == HttpReply::Outcome::Complete && first && first->got == first->length) {
            m_size = reply.total;
            m_etag = reply.etag;
            m_lastModified = reply.lastModified;
            first->taken = true;
            m_pieces.push_back(first);
            break;
        }
        const QString why = reply.outcome == HttpReply::Outcome::Complete || reply.outcome == HttpReply::Outcome::Stopped
                                ? QStringLiteral("the server sent another range than the one asked for")
                                : reply.error;
        if (reply.outcome == HttpReply::Outcome::Fatal || tries >= m_options.retries) {
            reason = why;
            return Start::Failed;
        }
        say(QStringLiteral("%1; trying again (%2 of %3)").arg(why).arg(tries + 1).arg(m_options.retries));
        m_retries.fetch_add(1, std::memory_order_relaxed);
        if (!backOff(tries + 1, nullptr)) {
            reason = QStringLiteral("Interrupted");
            return Start::Failed;
        }
    }
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    const int connections = std::max(1, m_options.connections);
    for (int i = 0; i < connections; ++i)
        m_connections.emplace_back([this] { connection(); });
    return Start::Ranges;
}

void HttpRangeDevice::stopConnections()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        m_halt.store(true);
        for (const std::shared_ptr<Piece> &piece : m_pieces)
            piece->dropped.store(true);
        m_pieces.clear();
        m_behind.reset();
    }
    m_work.notify_all();
    m_arrived.notify_all();
    for (std::thread &thread : m_connections)
        thread.join();
    m_connections.clear();
}

void HttpRangeDevice::close()
{
    stopConnections();
    QIODevice::close();
}

bool HttpRangeDevice::failed() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return !m_failure.isEmpty();
}

bool HttpRangeDevice::changed() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_changed;
}

bool HttpRangeDevice::seek(qint64 offset)
{
    if (offset < 0 || offset > m_size || !QIODevice::seek(offset))
        return false;
    m_position = offset;
    return true;
}

void HttpRangeDevice::boundReadAhead(qint64 end)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_bound = end;
    // What no connection fetches yet past it is not fetched.
    while (m_pieces.size() > 1 && !m_pieces.back()->taken && m_pieces.back()->first >= end)
        m_pieces.pop_back();
}

qint64 HttpRangeDevice::aheadOf(qint64 offset) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    qint64 end = offset;
    if (m_behind && offset >= m_behind->first && offset < m_behind->end())
        end = m_behind->end();
    // The pieces follow each other with no gaps.
    for (const std::shared_ptr<Piece> &piece : m_pieces) {
        if (end >= piece->first && end < piece->end())
            end = piece->end();
    }
    return end - offset;
}

void HttpRangeDevice::limitReadAhead(qint64 bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_readAhead = std::clamp(bytes, FirstPiece * std::max(1, m_options.connections), ReadAhead);
}

qint64 HttpRangeDevice::readAheadLimit() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_readAhead;
}

qint64 HttpRangeDevice::pieceFor(qint64 window) const
{
    return std::clamp(window / std::max(1, m_options.connections), FirstPiece, MaxPiece);
}

qint64 HttpRangeDevice::heldAtMost() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The window ahead, the piece the reader is in and the one it read
    // through last.
    return m_readAhead + 2 * pieceFor(m_readAhead) + TransferCost;
}

// Under m_mutex. Pieces the reader has passed go. Landing outside the
// read-ahead after passing over much drops it all and asks for one small
// piece; reading on, or passing over little, keeps the run going, and the
// read-ahead is topped up to twice what the run read.
void HttpRangeDevice::schedule(qint64 at, qint64 want)
{
    while (!m_pieces.empty() && m_pieces.front()->end() <= at) {
        const std::shared_ptr<Piece> passed = m_pieces.front();
        m_pieces.pop_front();
        // Only a whole piece is kept: its connection is done with it.
        if (passed->got == passed->length) {
            m_behind = passed;
        } else {
            passed->dropped.store(true);
            m_behind.reset();
        }
    }
    if (m_bound >= 0 && at >= m_bound) {
        // What follows the bound starts afresh: it may well be passed over.
        m_bound = -1;
        m_consumed = 0;
        m_skipped = 0;
    }
    const qint64 limit = m_bound >= 0 ? m_bound : m_size;
    const bool landed = m_pieces.empty() || m_pieces.front()->first > at;
    // After a read: only the read-ahead, never a piece nobody asked for yet.
    if (want == 0 && landed)
        return;
    if (want > 0) {
        // A reader that asks for what it needs and passes over content is
        // in a run for as long as what it passed over does not outweigh
        // what it read: then reading through costs less than asking again
        // (a tree of small entries). One that asks for large blocks and
        // then passes over anything at all skips what it did not need.
        // Stepping back into what was fetched (a header read again from its
        // start) passes over nothing; landing back outside it ends the run.
        const qint64 skip = at - m_lastEnd;
        if ((skip < 0 && landed) || (skip > 0 && m_lastWant > ExactRead)) {
            m_consumed = 0;
            m_skipped = 0;
        } else if (skip > 0) {
            m_skipped += skip;
        }
    }
    const bool worth = m_skipped <= m_consumed;
    if (landed && !worth) {
        m_consumed = 0;
        m_skipped = 0;
    }
    const qint64 window = m_consumed < FirstPiece || !worth ? 0 : std::min(2 * m_consumed, m_readAhead);
    const qint64 pieceSize = pieceFor(window);
    if (landed) {
        for (const std::shared_ptr<Piece> &piece : m_pieces)
            piece->dropped.store(true);
        m_pieces.clear();
        m_behind.reset();
        // What the read asks for, so that a walk of headers fetches headers;
        // a reader that fills a large block of its own gets a small piece,
        // for it passes over most of it.
        const qint64 landing = want <= ExactRead ? std::max(want, MinPiece) : LandingPiece;
        const qint64 length = window > 0 ? std::max(std::min(pieceSize, limit - at), landing) : landing;
        m_pieces.push_back(std::make_shared<Piece>(at, std::min(length, m_size - at)));
        m_work.notify_all();
    } else if (!worth) {
        // Passing over more than it reads: what nobody fetches yet is not
        // worth fetching.
        while (m_pieces.size() > 1 && !m_pieces.back()->taken)
            m_pieces.pop_back();
        return;
    }
    // Topped up as soon as a whole piece fits, so that every connection
    // stays busy and pieces stay large.
    qint64 cursor = m_pieces.back()->end();
    if (window == 0 || cursor - at > window - pieceSize)
        return;
    const qint64 until = std::min(limit, at + window);
    while (cursor < until) {
        const qint64 length = std::min(pieceSize, limit - cursor);
        m_pieces.push_back(std::make_shared<Piece>(cursor, length));
        cursor += length;
    }
    m_work.notify_all();
}

qint64 HttpRangeDevice::readData(char *data, qint64 maxSize)
{
    if (m_position >= m_size || maxSize <= 0)
        return 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A reader that steps back into the piece it just read through (to
    // read a header again from its start) is served from it.
    if (m_behind && m_position >= m_behind->first && m_position < m_behind->end()) {
        const qint64 count = std::min(maxSize, m_behind->end() - m_position);
        std::memcpy(data, m_behind->data.get() + (m_position - m_behind->first), size_t(count));
        m_position += count;
        return count;
    }
    schedule(m_position, maxSize);
    const std::shared_ptr<Piece> piece = m_pieces.front();
    const qint64 inside = m_position - piece->first;
    for (;;) {
        if (piece->got > inside)
            break;
        if (!m_failure.isEmpty()) {
            setErrorString(m_failure);
            return -1;
        }
        if (halted()) {
            setErrorString(QStringLiteral("Interrupted"));
            return -1;
        }
        m_arrived.wait_for(lock, WaitStep);
    }
    const qint64 count = std::min(maxSize, piece->got - inside);
    std::memcpy(data, piece->data.get() + inside, size_t(count));
    m_position += count;
    m_consumed += count;
    if (m_consumed > 2 * ReadAhead) {
        // The run is judged by what it did lately.
        m_consumed /= 2;
        m_skipped /= 2;
    }
    m_lastEnd = m_position;
    m_lastWant = maxSize;
    // The read-ahead goes on while what was read is used.
    schedule(m_position, 0);
    return count;
}

qint64 HttpRangeDevice::writeData(const char *, qint64)
{
    return -1;
}

void HttpRangeDevice::connection()
{
    HttpRequest request(m_url, m_options);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::shared_ptr<Piece> next;
        m_work.wait(lock, [&] {
            if (m_closing || !m_failure.isEmpty())
                return true;
            const auto free = std::find_if(m_pieces.begin(), m_pieces.end(),
                                           [](const std::shared_ptr<Piece> &piece) { return !piece->taken; });
            if (free == m_pieces.end())
                return false;
            next = *free;
            return true;
        });
        if (m_closing || !m_failure.isEmpty())
            return;
        next->taken = true;
        lock.unlock();
        fetch(request, next);
        lock.lock();
    }
}

HttpRangeDevice::Verdict HttpRangeDevice::verdict(const HttpReply &reply, qint64 first, qint64 last,
                                                  QString &why) const
{
    if (reply.total >= 0 && reply.total != m_size) {
        why = QStringLiteral("its size was %1 bytes and is now %2").arg(m_size).arg(reply.total);
        return Verdict::Changed;
    }
    if (reply.etag != m_etag) {
        why = QStringLiteral("its ETag was %1 and is now %2").arg(quoted(m_etag), quoted(reply.etag));
        return Verdict::Changed;
    }
    if (reply.lastModified != m_lastModified) {
        why = QStringLiteral("its Last-Modified was %1 and is now %2").arg(quoted(m_lastModified), quoted(reply.lastModified));
        return Verdict::Changed;
    }
    if (reply.status != 206) {
        why = QStringLiteral("the server answered %1 to a range request").arg(QString::fromLatin1(reply.statusText));
        return Verdict::Wrong;
    }
    if (reply.rangeFirst != first || reply.rangeLast != last || reply.total < 0) {
        why = QStringLiteral("the server sent bytes %1-%2 for a request of bytes %3-%4")
                  .arg(reply.rangeFirst).arg(reply.rangeLast).arg(first).arg(last);
        return Verdict::Wrong;
    }
    return Verdict::Good;
}

void HttpRangeDevice::fail(const QString &why, bool changed)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure.isEmpty()) {
            m_failure = why;
            m_changed = changed;
        }
    }
    m_arrived.notify_all();
    m_work.notify_all();
}

bool HttpRangeDevice::backOff(int tries, const std::shared_ptr<Piece> &piece)
{
    const int shift = std::min(tries - 1, 16);
    const auto wait = std::chrono::milliseconds(std::min<qint64>(qint64(m_options.backoffMs) << shift, MaxBackoffMs));
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (std::chrono::steady_clock::now() < until) {
        if (halted() || (piece && piece->dropped.load()))
            return false;
        m_work.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + WaitStep));
    }
    return !halted() && !(piece && piece->dropped.load());
}

// One piece, from the byte it got to, until it is whole, dropped, or its
// tries are spent.
void HttpRangeDevice::fetch(HttpRequest &request, const std::shared_ptr<Piece> &piece)
{
    const qint64 last = piece->end() - 1;
    const HttpRequest::Stopped stopped = [&] { return halted() || piece->dropped.load(std::memory_order_relaxed); };
    for (int tries = 0;; ++tries) {
        qint64 from = 0;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            from = piece->first + piece->got;
        }
        Verdict verdict = Verdict::Good;
        QString why;
        bool overrun = false;
        const HttpRequest::Head head = [&](const HttpReply &reply) {
            verdict = this->verdict(reply, from, last, why);
            return verdict == Verdict::Good;
        };
        const HttpRequest::Sink sink = [&](const char *data, qint64 size) {
            // Only this connection writes past `got`; the reader reads below it.
            qint64 got = 0;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                got = piece->got;
            }
            if (got + size > piece->length) {
                overrun = true;
                return false;
            }
            std::memcpy(piece->data.get() + got, data, size_t(size));
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                piece->got += size;
            }
            m_fetched.fetch_add(size, std::memory_order_relaxed);
            m_arrived.notify_all();
            return true;
        };
        m_requests.fetch_add(1, std::memory_order_relaxed);
        const HttpReply reply = request.get(from, last, head, sink, stopped);
        if (stopped() && verdict == Verdict::Good && !overrun)
            return;
        qint64 got = 0;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            got = piece->got;
        }
        if (verdict == Verdict::Changed) {
            fail(QStringLiteral("The backup file changed on the server while it was read (%1)").arg(why), true);
            return;
        }
        if (got == piece->length)
            return;
        bool worthRetry = true;
        if (verdict == Verdict::Wrong) {
            // A server that lies once may be a proxy's fault; tried again like a drop.
        } else if (overrun) {
            why = QStringLiteral("the server sent more than the range asked for");
        } else if (reply.outcome == HttpReply::Outcome::Complete) {
            why = QStringLiteral("the reply ended early");
        } else {
            why = reply.error;
            worthRetry = reply.outcome == HttpReply::Outcome::Transient;
        }
        const qint64 at = piece->first + got;
        if (!worthRetry || tries >= m_options.retries) {
            fail(QStringLiteral("Unable to read bytes from %1 on: %2").arg(at).arg(why), false);
            return;
        }
        m_retries.fetch_add(1, std::memory_order_relaxed);
        say(QStringLiteral("At byte %1: %2; asking again from there (retry %3 of %4)")
                .arg(at).arg(why).arg(tries + 1).arg(m_options.retries));
        // A connection that merely dropped is opened again at once, as
        // object stores and download servers drop them; a server that
        // answered with an error, or the same fault again, gets time.
        const bool dropped = reply.outcome == HttpReply::Outcome::Transient && reply.status < 500;
        if ((tries > 0 || !dropped) && !backOff(tries + (dropped ? 0 : 1), piece))
            return;
    }
}
