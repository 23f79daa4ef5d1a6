#ifndef EVIZAD_ARCHIVESURVEY_H
#define EVIZAD_ARCHIVESURVEY_H

#include "format/archivesettings.h"
#include "format/headertrail.h"

#include <functional>
#include <vector>

class FetchingDevice;
class QIODevice;

// The one walk of an archive's headers, front to back, made before (and
// after) a restore decodes anything. It goes only as far as it is asked and
// keeps what it passed, so all that a restore asks of the headers -- does it
// begin as a backup, its settings, where a cut one stops, the first entry
// `counts` accepts, each header for a visitor -- comes from one pass. Content
// is passed over by seeking in a file and by reading on a stream; only the
// settings entry's content is read. Each call leaves the device where it
// found it (a stream where the walk stopped).
class ArchiveSurvey
{
public:
    // Sees each header and its offset in archive order; false stops the walk.
    using Visit = std::function<bool(const EntryHeader &header, qint64 offset)>;

    explicit ArchiveSurvey(QIODevice &device, HeaderTrail::Counts counts = HeaderTrail::Counts());

    // How the first block reads.
    HeaderTrail::Start start();
    // The first settings entry, as ArchiveSettings::probe tells it.
    const ArchiveSettings &settings();
    // The offset of the first entry `counts` accepts; -1 when none is.
    qint64 firstCountedOffset();
    // The chain of headers to the end of the bytes, or to where a visitor
    // stopped it.
    const HeaderTrail &whole();
    // The walk as far as it has gone.
    const HeaderTrail &trail() const { return m_trail; }

    // Visits every header from the first to the end, or until `visit` says
    // no. True when the walk reached the end marker; false when `visit`
    // stopped it or the archive is damaged or cut (trail() says which).
    // In a file, headers already passed are read again: in a backup only
    // those up to the settings entry, which comes first. A stream cannot go
    // back: there the visitor sees the headers from where the walk stands.
    bool visitAll(const Visit &visit);

    // The file ends with a block of zeros, as a whole archive does: its last
    // block alone says so. False for a stream.
    static bool hasEndMarker(QIODevice &file);

private:
    // One header block read, or one stretch of content passed; false once
    // the walk can go no further.
    bool step();
    template <typename Done> void walkUntil(Done done);
    // After a header: its settings read, its visitor called.
    void seen();
    void readSettings(const EntryHeader &header, qint64 offset);
    void restart();
    // Up to `size` bytes of a file at `at`, in `bytes` until the next
    // call; fewer at its end, -1 when it fails.
    qint64 view(qint64 at, qint64 size, const char *&bytes);
    // Whether the bytes of the file read last hold `size` bytes at `at`.
    bool inWindow(qint64 at, qint64 size) const
    {
        return at >= m_windowAt && at + size <= m_windowAt + qint64(m_window.size());
    }

    QIODevice &m_device;
    const HeaderTrail::Counts m_counts;
    HeaderTrail m_trail;
    qint64 m_at = 0;
    qint64 m_size = -1;
    qint64 m_seenHeader = -1;
    bool m_settingsDone = false;
    ArchiveSettings m_settings;
    std::vector<char> m_piece;
    // The bytes of the file read last, from m_windowAt.
    std::vector<char> m_window;
    qint64 m_windowAt = 0;
    qint64 m_windowSize = 0;
    int m_nearReads = 0;
    // The end of what the walk took last, a header's padding included.
    qint64 m_readTo = 0;
    qint64 m_lastPrefixSize = 0;
    // Where every byte read costs a transfer; null otherwise.
    const FetchingDevice *const m_fetching;
    Visit m_visit;
    bool m_visitStopped = false;
};

#endif
