#include "format/entryheader.h"


#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

bool isAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The field's bytes, trimmed: [*begin, *end).
void fieldRange(const char *block, int offset, int width, const char **begin, const char **end)
{
    *begin = block + offset;
    // A field may fill its whole width with no NUL at all.
    const char *nul = static_cast<const char *>(std::memchr(*begin, '\0', size_t(width)));
    *end = nul ? nul : *begin + width;
    while (*begin < *end && isAsciiSpace(**begin))
        ++*begin;
    while (*end > *begin && isAsciiSpace((*end)[-1]))
        --*end;
}

QByteArray fieldBytes(const char *block, int offset, int width)
{
    const char *begin;
    const char *end;
    fieldRange(block, offset, width, &begin, &end);
    return QByteArray(begin, int(end - begin));
}

// `out` keeps what it holds when that is the field's bytes: entries of one
// folder come together, and their prefixes then share one copy.
void takeField(QByteArray &out, const char *block, int offset, int width)
{
    const char *begin;
    const char *end;
    fieldRange(block, offset, width, &begin, &end);
    if (out.size() != end - begin || std::memcmp(out.constData(), begin, size_t(end - begin)) != 0)
        out = QByteArray(begin, int(end - begin));
}

QString decodeField(const char *block, int offset, int width)
{
    return QString::fromUtf8(fieldBytes(block, offset, width));
}

// An optional sign and ASCII digits, nothing else; negative values are invalid.
bool parseDigits(const char *begin, const char *end, qint64 &out)
{
    bool negative = false;
    if (begin < end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end)
        return false;
    qint64 value = 0;
    for (; begin < end; ++begin) {
        const char c = *begin;
        if (c < '0' || c > '9')
            return false;
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return false;
        value = value * 10 + (c - '0');
    }
    if (negative && value != 0)
        return false;
    out = value;
    return true;
}

// A number field straight from the block. A field that is not plain ASCII
// is trimmed as text, whose notion of space is wider.
bool parseNumberField(const char *block, int offset, int width, qint64 &out)
{
    const char *begin = block + offset;
    const char *nul = static_cast<const char *>(std::memchr(begin, '\0', size_t(width)));
    const char *end = nul ? nul : begin + width;
    if (std::any_of(begin, end, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const QString text = decodeField(block, offset, width).trimmed();
        // Past the spaces, anything but ASCII is no number.
        if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x80; }))
            return false;
        const QByteArray ascii = text.toLatin1();
        return parseDigits(ascii.constData(), ascii.constData() + ascii.size(), out);
    }
    while (begin < end && isAsciiSpace(*begin))
        ++begin;
    while (end > begin && isAsciiSpace(end[-1]))
        --end;
    return parseDigits(begin, end, out);
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool leavesDestination(const QByteArray &path)
{
    if (path.startsWith('/') || path.startsWith('\\'))
        return true;
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':')
        return true;
    // A system call would take the name only up to a NUL, and "..\0x" is "..".
    if (path.contains('\0'))
        return true;
    // Only a part that is ".." climbs out.
    if (!path.contains(".."))
        return false;
    // Backslashes separate parts too: the archive may come from Windows.
    int start = 0;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\')
            continue;
        if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
            return true;
        start = i + 1;
    }
    return false;
}

} // namespace

static bool parseFields(const char *block, EntryHeader &out);

bool isZeroBlock(const char *data, qint64 size)
{
    // All zeros when the first is and each byte equals the next: the
    // library's comparison runs wide, and a damaged archive may hold
    // megabytes of zeros.
    if (size <= 0)
        return true;
    return data[0] == '\0' && std::memcmp(data, data + 1, size_t(size - 1)) == 0;
}

bool parseEntryHeader(const QByteArray &block, EntryHeader &out)
{
    if (block.size() < HeaderSize)
        return false;
    if (block.size() == HeaderSize && isZeroBlock(block.constData(), HeaderSize)) {
        out.isEnd = true;
        return true;
    }
    return parseFields(block.constData(), out);
}

bool parseEntryHeader(const char *block, EntryHeader &out)
{
    if (isZeroBlock(block, HeaderSize)) {
        out.isEnd = true;
        return true;
    }
    return parseFields(block, out);
}

static bool parseFields(const char *block, EntryHeader &out)
{
    out.isEnd = false;
    out.name = fieldBytes(block, HeaderNameOffset, HeaderNameWidth);
    // Before the size: a header whose size is damaged can still be named.
    takeField(out.prefix, block, HeaderPrefixOffset, HeaderPrefixWidth);
    qint64 size = 0;
    if (!parseNumberField(block, HeaderSizeOffset, HeaderSizeWidth, size))
        return false;
    out.size = size;
    // The time is informative only: a field that does not read leaves it unknown.
    qint64 mtime = -1;
    out.mtime = parseNumberField(block, HeaderTimeOffset, HeaderTimeWidth, mtime) && mtime <= MaxEntryTime ? mtime : -1;
    return true;
}

bool parseHeaderStart(const char *data, qint64 size, EntryHeader &out)
{
    size = std::min<qint64>(size, HeaderSize);
    if (size <= HeaderPrefixOffset
        || !std::memchr(data + HeaderPrefixOffset, '\0', size_t(size - HeaderPrefixOffset)))
        return false;
    // The padding as zeros: the fields read the same from it as from any
    // other bytes after their NULs.
    std::array<char, HeaderSize> block{};
    std::memcpy(block.data(), data, size_t(size));
    EntryHeader header;
    if (!parseEntryHeader(block.data(), header) || header.isEnd)
        return false;
    out = std::move(header);
    return true;
}

qint64 headerStartGuess(qint64 lastPrefixSize)
{
    return std::min<qint64>(HeaderSize, HeaderPrefixOffset + std::max<qint64>(64, 2 * lastPrefixSize));
}

bool isRefusedEntryPath(const QByteArray &prefix, const QByteArray &name)
{
    return leavesDestination(prefix) || leavesDestination(name);
}

bool isRootPrefix(const QByteArray &prefix)
{
    return prefix.isEmpty() || (prefix.size() == 1 && prefix[0] == '.');
}

QByteArray entryPath(const EntryHeader &header)
{
    if (isRootPrefix(header.prefix))
        return header.name;
    return header.prefix + '/' + header.name;
}
