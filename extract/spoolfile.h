#ifndef EVIZAD_SPOOLFILE_H
#define EVIZAD_SPOOLFILE_H

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

// How a spool is read back: once, front to back, so what has been read is
// given back to the file system on the way (a spool then costs little more
// than what is still unread); or with seeks back, keeping all of it.
enum class SpoolRead { Once, Repeatedly };

// A file with no name in `folder`, open for reading and writing, gone once
// closed: nothing of it can be left behind, and no entry's path can meet
// it. It takes room on the folder's file system only: for an extraction,
// the disk the backup goes to. Null with `error`, the system's reason, set
// when none can be made.
std::unique_ptr<QIODevice> openSpoolFile(const QByteArray &folder, QString &error, SpoolRead read);

// How far keeping a stream whole may go. The disk keeps the smaller of
// the two margins free (5 % of a small disk, 1 GiB of a large one).
constexpr qint64 KeepFreeBytes = qint64(1) << 30;
constexpr int KeepFreePercent = 5;
// Input that held no header over this stretch holds no backup: random
// bytes, or whatever follows one, are not kept for ever.
constexpr qint64 HeaderlessStretch = qint64(256) << 20;

struct KeepLimits
{
    qint64 freeBytes = KeepFreeBytes;
    int freePercent = KeepFreePercent;
    qint64 headerlessStretch = HeaderlessStretch;
};

// Keeps a stream whole in a spool (read back repeatedly), for salvage,
// which needs what comes later to tell a wrong size from a cut and to find
// headers after damage. It stops before the spool's disk would keep less
// than its margin free, and once a stretch of input held no header: none
// of the archive's chain, and none that the scan after damage would find.
class StreamKeeper
{
public:
    enum class Result {
        Kept,         // the stream, to its end
        Stopped,      // up to where a headerless stretch ended: the rest was not read
        SourceFailed, // the stream could not be read
        SpoolFailed,  // the spool could not be made or written: `reason` says why
        DiskLow       // the disk would have kept less than freeFloor()
    };

    explicit StreamKeeper(const KeepLimits &limits = KeepLimits()) : m_limits(limits) {}

    // `copy` is left at its start with what was kept (Kept, Stopped), or null.
    Result keep(QIODevice &source, const QByteArray &folder, std::unique_ptr<QIODevice> &copy, QString &reason);

    qint64 kept() const { return m_kept; }
    // The free space the disk was to keep, once known (DiskLow).
    qint64 freeFloor() const { return m_floor; }
    qint64 headerlessStretch() const { return m_limits.headerlessStretch; }

private:
    // Whether `size` more bytes leave the disk of `fd` its margin.
    bool roomFor(int fd, qint64 size);

    const KeepLimits m_limits;
    qint64 m_kept = 0;
    qint64 m_floor = 0;
};

#endif
