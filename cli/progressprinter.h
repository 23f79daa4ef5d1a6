#ifndef EVIZAD_PROGRESSPRINTER_H
#define EVIZAD_PROGRESSPRINTER_H

#include <QElapsedTimer>
#include <QString>

// One self-overwriting line on a terminal: bar, percentage, bytes, rate and
// time left; for a stream of unknown size, bytes read, rate and entries so
// far. Redraws at most ten times a second, however often it is fed.
class ProgressPrinter
{
public:
    // Draws on `fd`, which the caller has found to be a terminal; `total`
    // is the number of bytes the work will read, -1 when unknown.
    ProgressPrinter(int fd, qint64 total);
    ~ProgressPrinter();
    ProgressPrinter(const ProgressPrinter &) = delete;
    ProgressPrinter &operator=(const ProgressPrinter &) = delete;

    void update(qint64 done);
    // One more entry met; shown with an unknown total.
    void countEntry() { ++m_entries; }
    // Clears the line so that what follows starts on a clean one.
    void finish();

    // The line for `done` of `total` bytes after `elapsedMs`, fitted to
    // `width` columns.
    static QString formatLine(qint64 done, qint64 total, qint64 elapsedMs, int width);
    // The line for a stream: `done` bytes and `entries` entries so far.
    static QString formatStreamLine(qint64 done, qint64 entries, qint64 elapsedMs, int width);
    static QString formatBytes(qint64 bytes);

private:
    int terminalWidth() const;

    int m_fd;
    qint64 m_total;
    qint64 m_entries = 0;
    QElapsedTimer m_started;
    QElapsedTimer m_lastDrawn;
    bool m_drawn = false;
};

#endif
