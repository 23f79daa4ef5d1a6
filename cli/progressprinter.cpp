#include "cli/progressprinter.h"

#include "cli/console.h"
#include "cli/pipesource.h"

#include <QtGlobal>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr qint64 RedrawIntervalMs = 100;
// While nothing is fed, the line is drawn again this often, from the first
// second on, so that the rate falls and a stall shows.
constexpr qint64 TickMs = 250;
constexpr qint64 IdleRedrawMs = 1000;
constexpr qint64 FirstIdleDrawMs = 1000;
constexpr int DefaultWidth = 80;
constexpr int MinBarWidth = 10;

QString formatDuration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

void RecentRate::add(qint64 ms, qint64 done)
{
    // Feeds come by the thousand a second: a tenth of a second apart at most.
    if (m_samples.size() > 1 && ms - m_samples[m_samples.size() - 2].first < 100)
        m_samples.back() = {ms, done};
    else
        m_samples.emplace_back(ms, done);
    // One sample at or before the window's start stays, as its base.
    while (m_samples.size() > 2 && m_samples[1].first <= ms - WindowMs)
        m_samples.pop_front();
}

double RecentRate::perSecond(qint64 nowMs)
{
    while (m_samples.size() > 1 && m_samples[1].first <= nowMs - WindowMs)
        m_samples.pop_front();
    if (m_samples.empty())
        return -1;
    const qint64 spanMs = nowMs - m_samples.front().first;
    if (spanMs < 500)
        return -1;
    return double(m_samples.back().second - m_samples.front().second) * 1000.0 / double(spanMs);
}

ProgressPrinter::ProgressPrinter(int fd, qint64 total) : m_fd(fd), m_total(total)
{
    m_started.start();
    m_rate.add(0, 0);
    // Under an address-space limit a thread may not fit: the line is then
    // drawn only as it is fed.
    try {
        m_ticker = std::thread([this] { tick(); });
    } catch (const std::system_error &) {
    }
}

ProgressPrinter::~ProgressPrinter()
{
    finish();
}

void ProgressPrinter::update(qint64 done)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_finished || m_source)
        return;
    const qint64 now = m_started.elapsed();
    if (done > m_done) {
        m_done = done;
        m_rate.add(now, done);
    }
    if (!m_drawn || now - m_lastDrawnMs >= RedrawIntervalMs)
        draw(now);
}

void ProgressPrinter::countEntry()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_entries;
}

void ProgressPrinter::follow(const PipeSource &source, const QString &note)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_source = &source;
    m_note = note;
}

void ProgressPrinter::fetching(std::function<Fetched()> fetched)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_fetched = std::move(fetched);
}

// Wakes while nothing is fed, so that a stalled input shows as one.
void ProgressPrinter::tick()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_finished) {
        m_wake.wait_for(lock, std::chrono::milliseconds(TickMs));
        if (m_finished)
            break;
        const qint64 now = m_started.elapsed();
        // A stream's count is its own: looked at on each tick.
        if (m_source && now - m_lastDrawnMs >= RedrawIntervalMs) {
            const qint64 received = m_source->received();
            if (received > m_done)
                m_done = received;
            m_rate.add(now, m_done);
            draw(now);
        } else if (now - m_lastDrawnMs >= IdleRedrawMs && now >= FirstIdleDrawMs) {
            m_rate.add(now, m_done);
            draw(now);
        }
    }
}

void ProgressPrinter::draw(qint64 nowMs)
{
    m_lastDrawnMs = nowMs;
    m_drawn = true;
    Pace pace;
    pace.bytesPerSecond = m_rate.perSecond(nowMs);
    if (m_source) {
        const qint64 waited = m_source->waitingMs();
        pace.stalledMs = waited >= StallAfterMs ? waited : 0;
    }
    QString suffix;
    if (m_fetched) {
        const Fetched fetched = m_fetched();
        m_fetchRate.add(nowMs, fetched.bytes);
        suffix = formatFetched(fetched, m_fetchRate.perSecond(nowMs));
    }
    const QString line = m_total < 0 ? formatStreamLine(m_done, m_entries, pace, terminalWidth(), m_note)
                                     : formatLine(m_done, m_total, pace, terminalWidth(), suffix);
    // Back to the line's start, draw, and wipe what a longer line left.
    Console::writeAll(m_fd, "\r" + line.toUtf8() + "\033[K");
}

void ProgressPrinter::above(const std::function<void()> &write)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_drawn && !m_finished) {
        Console::writeAll(m_fd, QByteArrayLiteral("\r\033[K"));
        // The next feed or tick draws it again, below the lines.
        m_drawn = false;
        m_lastDrawnMs = -RedrawIntervalMs;
    }
    write();
}

void ProgressPrinter::finish()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
    }
    m_wake.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
    if (m_drawn)
        Console::writeAll(m_fd, QByteArrayLiteral("\r\033[K"));
    m_drawn = false;
}

int ProgressPrinter::terminalWidth() const
{
    winsize size = {};
    if (ioctl(m_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultWidth;
}

QString ProgressPrinter::formatBytes(qint64 bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

namespace {

// The rate's field: bytes per second, or how long a stream has given nothing.
QString paceText(const ProgressPrinter::Pace &pace)
{
    if (pace.stalledMs > 0)
        return QStringLiteral("stalled %1 s").arg(pace.stalledMs / 1000);
    if (pace.bytesPerSecond < 0)
        return QString();
    return ProgressPrinter::formatBytes(qint64(pace.bytesPerSecond)) + QStringLiteral("/s");
}

} // namespace

QString ProgressPrinter::formatFetched(const Fetched &fetched, double bytesPerSecond)
{
    QString text = QStringLiteral("  fetched %1").arg(formatBytes(fetched.bytes));
    if (bytesPerSecond >= 0)
        text += QStringLiteral(" at %1/s").arg(formatBytes(qint64(bytesPerSecond)));
    if (fetched.retries > 0)
        text += fetched.retries == 1 ? QStringLiteral(", 1 retry") : QStringLiteral(", %1 retries").arg(fetched.retries);
    return text;
}

QString ProgressPrinter::formatLine(qint64 done, qint64 total, const Pace &pace, int width, const QString &suffix)
{
    // The device also counts what its checks read before the walk, so the
    // count may run past the total.
    done = qBound<qint64>(0, done, qMax<qint64>(total, 0));
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const int percent = int(fraction * 100.0);

    // Fields of fixed width, so that the bar keeps its length from one
    // redraw to the next. Nothing coming, no time left can be told.
    const QString rate = paceText(pace);
    QString left;
    if (pace.stalledMs == 0 && pace.bytesPerSecond > 0)
        left = formatDuration(qint64(double(total - done) / pace.bytesPerSecond + 0.5)) + QStringLiteral(" left");
    const QString tail = QStringLiteral("%1%  %2 / %3  %4  %5")
                             .arg(percent, 3)
                             .arg(formatBytes(done), 10)
                             .arg(formatBytes(total))
                             .arg(rate, 12)
                             .arg(left, 13)
        + suffix;

    // The last column stays free: writing into it wraps on some terminals.
    const int barWidth = width - 1 - tail.size() - 4; // "[", "]" and two blanks
    if (barWidth < MinBarWidth)
        return tail.trimmed().left(qMax(0, width - 1));
    const int filled = int(fraction * barWidth);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('-'))
        + QStringLiteral("]  ") + tail;
}

QString ProgressPrinter::formatStreamLine(qint64 done, qint64 entries, const Pace &pace, int width,
                                          const QString &note)
{
    const QString what = !note.isEmpty() ? note
        : QStringLiteral("%1 %2").arg(entries).arg(entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    const QString line = QStringLiteral("%1 read  %2  %3")
                             .arg(formatBytes(qMax<qint64>(done, 0)), 10)
                             .arg(paceText(pace), 12)
                             .arg(what);
    return line.left(qMax(0, width - 1));
}
