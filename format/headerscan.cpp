#include "format/headerscan.h"

#include "format/entryheader.h"

#include <QIODevice>

#include <algorithm>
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
        // A header ends in its prefix field's padding: the library's wide
        // search passes over every offset whose last byte is no NUL, most
        // of random bytes and of text.
        if (block[HeaderSize - 1] != '\0') {
            const auto *nul = static_cast<const char *>(
                std::memchr(block + HeaderSize - 1, '\0', size_t(last - offset + 1)));
            if (!nul)
                return -1;
            offset = nul - (HeaderSize - 1) - data;
            block = data + offset;
        }
        // The last byte of every field is padding (a name's, unless a time
        // follows): text fails here at once.
        if (!isDigit(block[HeaderSizeOffset]) || block[HeaderSizeOffset + HeaderSizeWidth - 1] != '\0'
            || (block[HeaderNameWidth - 1] != '\0' && block[HeaderTimeOffset] == '\0'))
            continue;
        if (isPlausibleHeader(data + offset, size - offset - HeaderSize + bytesAfter))
            return offset;
    }
    return -1;
}

bool ReaderRecovery::resync(qint64 from, qint64 *found)
{
    ArchiveReader &r = m_reader;
    r.m_error = ArchiveReader::Error::None;
    r.m_errorOffset = -1;
    *found = -1;
    if (!r.moveTo(std::min(from, r.m_size)))
        return false;
    for (;;) {
        if (!r.fill(HeaderSize)) {
            // Too little left for a header: the rest is passed over.
            r.m_begin = r.m_end;
            return r.m_error == ArchiveReader::Error::None;
        }
        const qint64 after = r.m_size - (r.m_blockOffset + r.m_end);
        const qint64 at = findPlausibleHeader(r.m_block.get() + r.m_begin, r.available(), after);
        if (at >= 0) {
            r.m_begin += at;
            *found = r.position();
            return true;
        }
        // A header may straddle the end of what was read.
        r.m_begin = r.m_end - (HeaderSize - 1);
    }
}

bool ReaderRecovery::resumeContent(qint64 headerOffset, qint64 size)
{
    ArchiveReader &r = m_reader;
    r.m_error = ArchiveReader::Error::None;
    r.m_errorOffset = -1;
    if (!r.moveTo(headerOffset + HeaderSize))
        return false;
    r.m_headerOffset = headerOffset;
    r.m_contentLeft = std::max<qint64>(0, std::min(size, r.m_size - r.position()));
    return true;
}

bool ReaderRecovery::boundaryAt(qint64 offset, bool *proven)
{
    ArchiveReader &r = m_reader;
    *proven = true;
    if (r.sequential() || offset >= r.m_size)
        return true;
    // A header cut by the end proves nothing: what is there may be the
    // middle of another entry.
    const qint64 size = std::min<qint64>(HeaderSize, r.m_size - offset);
    *proven = false;
    if (size < HeaderSize)
        return true;
    const char *block = nullptr;
    QByteArray read;
    if (r.m_block && offset >= r.m_blockOffset && offset + size <= r.m_blockOffset + r.m_end) {
        block = r.m_block.get() + (offset - r.m_blockOffset);
    } else {
        // Aside from the blocks: the device is put back where they left it.
        const qint64 back = r.m_blockOffset + r.m_end;
        read.resize(int(size));
        qint64 got = 0;
        if (r.m_device.seek(offset)) {
            while (got < size) {
                const qint64 step = r.m_device.read(read.data() + got, size - got);
                if (step <= 0)
                    break;
                got += step;
            }
        }
        if (!r.m_device.seek(back) || got < size)
            return r.fail(ArchiveReader::Error::Unreadable, offset);
        block = read.constData();
    }
    *proven = isZeroBlock(block, size) || isPlausibleHeader(block, r.m_size - offset - HeaderSize);
    return true;
}

bool ReaderRecovery::settingsAhead(qint64 offset, qint64 maxSize, ArchiveSettings *settings)
{
    *settings = ArchiveSettings();
    if (m_reader.sequential())
        return true;
    const qint64 size = m_reader.m_size;
    QByteArray block;
    for (qint64 at = offset; at + HeaderSize <= size;) {
        EntryHeader header;
        if (!bytesAt(at, HeaderSize, &block))
            return false;
        if (!parseEntryHeader(block.constData(), header) || header.isEnd || header.size < 0
            || header.size > size - at - HeaderSize)
            return true;
        const bool atRoot = header.prefix.isEmpty() || header.prefix == ".";
        if (atRoot && isMetadataFile(header.name) && header.size <= maxSize) {
            QByteArray content;
            if (!bytesAt(at + HeaderSize, header.size, &content))
                return false;
            *settings = ArchiveSettings::fromJson(content);
            if (settings->found())
                return true;
        }
        at += HeaderSize + header.size;
    }
    return true;
}

bool ReaderRecovery::bytesAt(qint64 offset, qint64 size, QByteArray *bytes)
{
    ArchiveReader &r = m_reader;
    size = std::max<qint64>(0, std::min(size, r.m_size - offset));
    if (r.m_block && offset >= r.m_blockOffset && offset + size <= r.m_blockOffset + r.m_end) {
        *bytes = QByteArray(r.m_block.get() + (offset - r.m_blockOffset), int(size));
        return true;
    }
    // Aside from the blocks: the device is put back where they left it.
    const qint64 back = r.m_blockOffset + r.m_end;
    bytes->resize(int(size));
    qint64 got = 0;
    if (r.m_device.seek(offset)) {
        while (got < size) {
            const qint64 step = r.m_device.read(bytes->data() + got, size - got);
            if (step <= 0)
                break;
            got += step;
        }
    }
    if (!r.m_device.seek(back) || got < size)
        return r.fail(ArchiveReader::Error::Unreadable, offset);
    return true;
}
