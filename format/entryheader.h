#ifndef EVIZAD_ENTRYHEADER_H
#define EVIZAD_ENTRYHEADER_H

#include <QByteArray>
#include <QString>

// Layout of one entry header block; the end marker is such a block of zeros.
constexpr int HeaderSize = 4377;
constexpr int HeaderNameOffset = 0;
constexpr int HeaderNameWidth = 255;
constexpr int HeaderSizeOffset = 255;
constexpr int HeaderSizeWidth = 14;
constexpr int HeaderTimeOffset = 269;
constexpr int HeaderTimeWidth = 12;
constexpr int HeaderPrefixOffset = 281;
constexpr int HeaderPrefixWidth = 4096;

// The name and prefix are the fields' bytes, trimmed of ASCII white space
// and never decoded: they are what reaches the file system, so that names
// in a legacy 8-bit encoding come back as they were and two entries whose
// bytes differ never land on one file. Text is made of them only to show.
// 9999-12-31T23:59:59Z. The field holds twelve digits, but a later time is
// no real one and has no plain ISO 8601 form: it counts as no valid time,
// for the listing and the extraction alike.
constexpr qint64 MaxEntryTime = 253402300799;

struct EntryHeader
{
    QByteArray name;
    QByteArray prefix;
    qint64 size = 0;
    // Seconds since the epoch; -1 when the field holds no valid time.
    qint64 mtime = -1;
    bool isEnd = false;
};

// Parses one HeaderSize-byte block. False when the block is short or the
// header invalid; `out` is then not to be used. A prefix `out` holds
// already is kept where the header's is the same bytes.
bool parseEntryHeader(const QByteArray &block, EntryHeader &out);
// The same over HeaderSize bytes in memory.
bool parseEntryHeader(const char *block, EntryHeader &out);

// Parses a header from its first `size` bytes where they decide it: the
// fields before the prefix whole and the prefix ended by a NUL among them,
// for nothing after a field's NUL counts, so the rest is padding that need
// not be read. False when they do not: the whole block decides then (it
// may be the end marker, an invalid header, or a long prefix).
bool parseHeaderStart(const char *data, qint64 size, EntryHeader &out);
// How much of a header to read first so that parseHeaderStart() decides
// it, going by the size of the last prefix met: prefixes of one archive
// are alike, and one much longer costs a second read.
qint64 headerStartGuess(qint64 lastPrefixSize);

bool isZeroBlock(const char *data, qint64 size);

// An empty prefix or "." stands for the archive's root.
bool isRootPrefix(const QByteArray &prefix);

// The entry's path below the destination as the archive joins it:
// "prefix/name", or the name alone at the root.
QByteArray entryPath(const EntryHeader &header);

// The bytes as text, for a message: invalid UTF-8 shows as U+FFFD.
inline QString entryText(const QByteArray &bytes) { return QString::fromUtf8(bytes); }

// Why an entry may not be written: it would land outside the destination.
bool isRefusedEntryPath(const QByteArray &prefix, const QByteArray &name);

#endif
