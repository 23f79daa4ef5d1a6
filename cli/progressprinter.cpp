#include "cli/progressprinter.h"

#include "cli/console.h"

#include <QtGlobal>

#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr qint64 RedrawIntervalMs = 100;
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

ProgressPrinter::ProgressPrinter(int fd, qint64 total) : m_fd(fd), m_total(total)
{
    m_started.start();
}

ProgressPrinter::~ProgressPrinter()
{
    finish();
}

void ProgressPrinter::update(qint64 done)
{
    if (m_drawn && m_lastDrawn.elapsed() < RedrawIntervalMs)
        return;
    m_lastDrawn.start();
    m_drawn = true;
    const QString line = m_total < 0 ? formatStreamLine(done, m_entries, m_started.elapsed(), terminalWidth())
                                     : formatLine(done, m_total, m_started.elapsed(), terminalWidth());
    // Back to the line's start, draw, and wipe what a longer line left.
    Console::writeAll(m_fd, "\r" + line.toUtf8() + "\033[K");
}

void ProgressPrinter::finish()
{
    if (!m_drawn)
        return;
    m_drawn = false;
    Console::writeAll(m_fd, QByteArrayLiteral("\r\033[K"));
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

QString ProgressPrinter::formatLine(qint64 done, qint64 total, qint64 elapsedMs, int width)
{
    // The device also counts what its checks read before the walk, so the
    // count may run past the total.
    done = qBound<qint64>(0, done, qMax<qint64>(total, 0));
    const double fraction = total > 0 ? double(done) / double(total) : 1.0;
    const int percent = int(fraction * 100.0);

    // Fields of fixed width, so that the bar keeps its length from one
    // redraw to the next.
    QString rate;
    QString left;
    if (elapsedMs > 0 && done > 0) {
        const double perSecond = double(done) * 1000.0 / double(elapsedMs);
        rate = formatBytes(qint64(perSecond)) + QStringLiteral("/s");
        left = formatDuration(qint64(double(total - done) / perSecond + 0.5)) + QStringLiteral(" left");
    }
    const QString tail = QStringLiteral("%1%  %2 / %3  %4  %5")
                             .arg(percent, 3)
                             .arg(formatBytes(done), 10)
                             .arg(formatBytes(total))
                             .arg(rate, 12)
                             .arg(left, 13);

    // The last column stays free: writing into it wraps on some terminals.
    const int barWidth = width - 1 - tail.size() - 4; // "[", "]" and two blanks
    if (barWidth < MinBarWidth)
        return tail.trimmed().left(qMax(0, width - 1));
    const int filled = int(fraction * barWidth);
    return QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('-'))
        + QStringLiteral("]  ") + tail;
}

QString ProgressPrinter::formatStreamLine(qint64 done, qint64 entries, qint64 elapsedMs, int width)
{
    QString rate;
    if (elapsedMs > 0 && done > 0)
        rate = formatBytes(qint64(double(done) * 1000.0 / double(elapsedMs))) + QStringLiteral("/s");
    const QString line = QStringLiteral("%1 read  %2  %3 %4")
                             .arg(formatBytes(qMax<qint64>(done, 0)), 10)
                             .arg(rate, 12)
                             .arg(entries)
                             .arg(entries == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    return line.left(qMax(0, width - 1));
}
