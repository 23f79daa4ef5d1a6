#include "format/headerscan.h"

#include "format/entryheader.h"

#include <cstring>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Only NULs in [begin, end).
bool allNul(const char *begin, const char *end)
{
    return isZeroBlock(begin, end - begin);
}

// Digits, then at least `minPadding` NULs to the end of the field. Writers
// write decimal numbers so; a field of 14 digits would be ten terabytes.
bool isNumberField(const char *field, int width, int minDigits)
{
    int digits = 0;
    while (digits < width && isDigit(field[digits]))
        ++digits;
    if (digits < minDigits || digits == width)
        return false;
    return allNul(field + digits, field + width);
}

// A value, then NUL padding to the end. A field filled whole is valid, but
// a scan that took one would find headers in any long run of text before a
// run of zeros: such an entry is lost to the scan, not invented by it.
bool isPaddedField(const char *field, int width)
{
    const char *nul = static_cast<const char *>(std::memchr(field, '\0', size_t(width)));
    return nul && allNul(nul, field + width);
}

// Printable ASCII, then NUL padding to the end of the field; or only NULs.
bool isTextField(const char *field, int width)
{
    int length = 0;
    while (length < width && field[length] >= 0x20 && field[length] < 0x7f)
        ++length;
    return length < width && allNul(field + length, field + width);
}

qint64 sizeValue(const char *field)
{
    qint64 value = 0;
    for (int i = 0; i < HeaderSizeWidth && isDigit(field[i]); ++i)
        value = value * 10 + (field[i] - '0');
    return value;
}

// A name that fills its field has no NUL to end it: taken where the time
// field holds text, which a run of text into zeros does not give.
bool fullNameReads(const char *block)
{
    return !std::memchr(block + HeaderNameOffset, '\0', size_t(HeaderNameWidth)) && block[HeaderTimeOffset] != '\0'
           && isPaddedField(block + HeaderPrefixOffset, HeaderPrefixWidth);
}

} // namespace

bool headerNamesLookSound(const char *block)
{
    return block[HeaderNameOffset] != '\0' && isPaddedField(block + HeaderNameOffset, HeaderNameWidth)
           && isPaddedField(block + HeaderPrefixOffset, HeaderPrefixWidth);
}

bool isPlausibleHeader(const char *block, qint64 contentRoom)
{
    // One byte first: it turns away all but a few in a hundred positions.
    if (!isDigit(block[HeaderSizeOffset]))
        return false;
    if (!isNumberField(block + HeaderSizeOffset, HeaderSizeWidth, 1))
        return false;
    // The reader takes any time (one that does not read is unknown): text,
    // then NUL padding, or nothing.
    if (!isTextField(block + HeaderTimeOffset, HeaderTimeWidth))
        return false;
    if (sizeValue(block + HeaderSizeOffset) > contentRoom)
        return false;
    return headerNamesLookSound(block) || fullNameReads(block);
}

qint64 findPlausibleHeader(const char *data, qint64 size, qint64 bytesAfter)
{
    const qint64 last = size - HeaderSize;
    for (qint64 offset = 0; offset <= last; ++offset) {
        const char *block = data + offset;
        // The last byte of every field is padding (a name's, unless a time
        // follows): text fails here at once.
        if (!isDigit(block[HeaderSizeOffset]) || block[HeaderSizeOffset + HeaderSizeWidth - 1] != '\0'
            || (block[HeaderNameWidth - 1] != '\0' && block[HeaderTimeOffset] == '\0')
            || block[HeaderSize - 1] != '\0')
            continue;
        if (isPlausibleHeader(data + offset, size - offset - HeaderSize + bytesAfter))
            return offset;
    }
    return -1;
}
