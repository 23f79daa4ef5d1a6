#ifndef EVIZAD_HEADERSCAN_H
#define EVIZAD_HEADERSCAN_H

#include "format/archivereader.h"
#include "format/archivesettings.h"

#include <QtGlobal>

// Finding the next header after damage. The tests go cheapest first, so
// that garbage is passed over at the speed it is read: the size field must
// be ASCII digits then NUL padding, the time field text then NUL padding
// (or empty: the reader takes any time), the name field a name then NUL
// padding (or a name that fills it, when the time field holds text), the
// prefix field NUL padded (so a prefix that fills its field whole is not
// found). A block that passes is worth a full parse, not yet trusted.

// Whether the name and prefix fields of a HeaderSize-byte block look as a
// writer leaves them: a damaged header that passes can still be named.
bool headerNamesLookSound(const char *block);

// Whether a HeaderSize-byte block could be a header whose content fits in
// the `contentRoom` bytes that follow it.
bool isPlausibleHeader(const char *block, qint64 contentRoom);

// The offset of the first plausible header that starts in [0, size -
// HeaderSize] of `data`, or -1. `bytesAfter` archive bytes follow `data`:
// content may run into them. Linear in `size`.
qint64 findPlausibleHeader(const char *data, qint64 size, qint64 bytesAfter);

// For salvage, after damage: moves `reader` where reading goes on.
class ReaderRecovery
{
public:
    explicit ReaderRecovery(ArchiveReader &reader) : m_reader(reader) {}

    // Looks for the next plausible header from `from` on and stands there
    // (`found` its offset), or at the end of the archive (`found` -1).
    // Clears the error; false when the device failed.
    bool resync(qint64 from, qint64 *found);
    // Reads the entry whose header starts at `headerOffset` again, taking
    // `size` bytes of content from after its header, as many as the archive
    // still holds when it was cut: clears the error.
    bool resumeContent(qint64 headerOffset, qint64 size);
    // Whether what lies at `offset` proves that an entry ends there: the end
    // of the archive, a block of zeros or a plausible header. Read without
    // moving; on a device that cannot seek, taken as proven. False when the
    // device failed.
    bool boundaryAt(qint64 offset, bool *proven);
    // Where another archive may begin: the settings it holds at its root
    // further on, at the end of the chain of headers from the one at
    // `offset` (each entry's size leads to the next), which ends at an end
    // marker, a block that is no header or the end of the archive. Read
    // without moving; `settings` not found when no settings entry of at
    // most `maxSize` bytes on the chain reads, or on a device that cannot
    // seek. False when the device failed.
    bool settingsAhead(qint64 offset, qint64 maxSize, ArchiveSettings *settings);
    // The `size` bytes at `offset` (fewer at the end of the archive), read
    // without moving. False when the device failed.
    bool bytesAt(qint64 offset, qint64 size, QByteArray *bytes);

private:
    ArchiveReader &m_reader;
};

#endif
