#ifndef EVIZAD_PROGRESSPRINTER_H
#define EVIZAD_PROGRESSPRINTER_H

#include <QElapsedTimer>
#include <QString>

#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

class PipeSource;

// Bytes per second over the last few seconds: it falls to nothing while
// nothing comes, where an average since the start would stay where it was.
class RecentRate
{
public:
    static constexpr qint64 WindowMs = 5000;

    // `done` bytes at `ms` milliseconds.
    void add(qint64 ms, qint64 done);
    // -1 until half a second has gone by.
    double perSecond(qint64 nowMs);

private:
    std::deque<std::pair<qint64, qint64>> m_samples;
};

// One self-overwriting line on a terminal: bar, percentage, bytes, rate and
// time left; for a stream of unknown size, bytes read, rate and entries so
// far. Redraws at most ten times a second, however often it is fed, and at
// least once a second while nothing comes, so that the rate falls and a
// stream that has given nothing for a few seconds is said to be stalled.
class ProgressPrinter
{
public:
    // A stream that has given nothing for this long is stalled.
    static constexpr qint64 StallAfterMs = 3000;

    // How fast the work goes: bytes per second lately (-1: not known yet),
    // and how long a stream has been waited for in vain (0: it is not).
    struct Pace
    {
        double bytesPerSecond = -1;
        qint64 stalledMs = 0;
    };

    // Draws on `fd`, which the caller has found to be a terminal; `total`
    // is the number of bytes the work will read, -1 when unknown.
    ProgressPrinter(int fd, qint64 total);
    ~ProgressPrinter();
    ProgressPrinter(const ProgressPrinter &) = delete;
    ProgressPrinter &operator=(const ProgressPrinter &) = delete;

    // Any thread. With follow(), the stream's own count is shown instead.
    void update(qint64 done);
    // One more entry met; shown with an unknown total.
    void countEntry();
    // The bytes `source` has given and its waits are shown, `note` (what is
    // done with them) in place of the entries. `source` outlives the printer.
    void follow(const PipeSource &source, const QString &note = QString());
    // What a URL's connections fetched so far and how often they retried.
    struct Fetched
    {
        qint64 bytes = 0;
        int retries = 0;
    };
    // Shown after the bar: `fetched` is asked at each redraw, from the
    // printer's thread or the feeder's, and outlives the printer.
    void fetching(std::function<Fetched()> fetched);
    // Any thread: `write` puts lines on standard output, which may be the
    // same terminal; the bar is wiped first and drawn again after them.
    void above(const std::function<void()> &write);
    // Clears the line so that what follows starts on a clean one; nothing
    // is drawn after it.
    void finish();

    // The line for `done` of `total` bytes, fitted to `width` columns.
    static QString formatLine(qint64 done, qint64 total, const Pace &pace, int width,
                              const QString &suffix = QString());
    // The suffix for what a URL's connections fetched: bytes, rate (-1:
    // not known yet) and retries, when there were any.
    static QString formatFetched(const Fetched &fetched, double bytesPerSecond);
    // The line for a stream: `done` bytes and `entries` entries so far, or
    // `note` in place of the entries.
    static QString formatStreamLine(qint64 done, qint64 entries, const Pace &pace, int width,
                                    const QString &note = QString());
    static QString formatBytes(qint64 bytes);

private:
    // Called with the lock held.
    void draw(qint64 nowMs);
    void tick();
    int terminalWidth() const;

    const int m_fd;
    const qint64 m_total;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    qint64 m_done = 0;
    qint64 m_entries = 0;
    const PipeSource *m_source = nullptr;
    QString m_note;
    RecentRate m_rate;
    std::function<Fetched()> m_fetched;
    RecentRate m_fetchRate;
    QElapsedTimer m_started;
    qint64 m_lastDrawnMs = 0;
    bool m_drawn = false;
    bool m_finished = false;
    std::thread m_ticker;
};

#endif
