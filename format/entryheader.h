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

struct EntryHeader
{
    QString name;
    QString prefix;
    qint64 size = 0;
    // Seconds since the epoch; -1 when the field holds no valid time.
    qint64 mtime = -1;
    // The name and prefix fields as stored, trimmed but not decoded: what a
    // terminal must be shown escaped, invalid UTF-8 included.
    QByteArray rawName;
    QByteArray rawPrefix;
    bool isEnd = false;
};

// Parses one HeaderSize-byte block. False when the block is short or the
// header invalid; `out` is then not to be used.
bool parseEntryHeader(const QByteArray &block, EntryHeader &out);
// The same over HeaderSize bytes in memory.
bool parseEntryHeader(const char *block, EntryHeader &out);

bool isZeroBlock(const char *data, qint64 size);

// The entry's path below the destination: "prefix/name", or the name alone
// at the root (an empty prefix or ".").
QString entryPath(const EntryHeader &header);

// Why an entry may not be written: it would land outside the destination.
bool isRefusedEntryPath(const QString &prefix, const QString &name);

// Where an entry goes below `destinationPath`, joined as the archive says.
QString entryFilePath(const QString &destinationPath, const EntryHeader &header);

#endif
