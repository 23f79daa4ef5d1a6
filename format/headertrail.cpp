/*
 * Follows an archive's chain of headers through bytes that arrive in pieces of any size, using
 * each entry's declared size to find the next header. Whole blocks, pieced-together blocks and
 * shortened header starts all end in the same step, which updates the shared offsets and state.
 * The reason for stopping is final only after the closing call, since the end of input decides
 * between several outcomes.
 */
#include "format/headertrail.h"

#include "format/archivesurvey.h"

#include <QIODevice>

#include <algorithm>

void HeaderTrail::feed(const char *data, qint64 size)
{
    while (size > 0) {
        // Bytes after a stop still count towards the offset, though they are no longer examined.
        if (m_stop != Stop::Going) {
            m_offset += size;
            return;
        }
        if (m_afterEnd) {
            // A zeroed header is the end only when nothing but zeros follows.
            if (!isZeroBlock(data, size))
                m_stop = Stop::DamagedEnd;
            m_offset += size;
            return;
        }
        if (m_contentLeft > 0) {
            const qint64 take = std::min(size, m_contentLeft);
            m_contentLeft -= take;
            m_offset += take;
            data += take;
            size -= take;
            continue;
        }
        // The offset is noted only while the buffer is empty, so a header fed as 4000 and then 377
        // bytes keeps its true start.
        if (m_block.isEmpty()) {
            m_blockOffset = m_offset;
            if (size >= HeaderSize) {
                // A whole block at hand is read where it lies.
                m_offset += HeaderSize;
                readBlock(data);
                data += HeaderSize;
                size -= HeaderSize;
                continue;
            }
        }
        const int take = int(std::min<qint64>(size, HeaderSize - m_block.size()));
        m_block.append(data, take);
        m_offset += take;
        data += take;
        size -= take;
        if (m_block.size() == HeaderSize) {
            readBlock(m_block.constData());
            m_block.resize(0); // keeps its room for the next one cut short
        }
    }
}

bool HeaderTrail::feedHeaderStart(const char *data, qint64 size)
{
    Q_ASSERT(atHeaderStart());
    EntryHeader header;
    if (!parseHeaderStart(data, size, header))
        return false;
    m_blockOffset = m_offset;
    // Counts the full header even if fewer bytes were given, so the next bytes fed must come from
    // after its padding.
    m_offset += HeaderSize;
    take(true, std::move(header));
    return true;
}

void HeaderTrail::readBlock(const char *block)
{
    EntryHeader header;
    const bool parsed = parseEntryHeader(block, header);
    take(parsed, std::move(header));
}

void HeaderTrail::take(bool parsed, EntryHeader &&header)
{
    if (m_start == Start::Unknown)
        m_start = parsed ? Start::Header : Start::NotHeader;
    if (!parsed) {
        m_stop = Stop::InvalidHeader;
        m_stopOffset = m_blockOffset;
        return;
    }
    // The stop stays open here, because later nonzero bytes turn this marker into a damaged end.
    if (header.isEnd) {
        m_afterEnd = true;
        m_stopOffset = m_blockOffset;
        return;
    }
    if (m_firstCounted < 0 && m_counts && m_counts(header))
        m_firstCounted = m_blockOffset;
    m_contentLeft = header.size;
    m_last = std::move(header);
    m_lastOffset = m_blockOffset;
}

// For content the caller skips without feeding it; going past what is left would make the
// remainder negative.
void HeaderTrail::pass(qint64 size)
{
    Q_ASSERT(size <= passable());
    m_contentLeft -= size;
    m_offset += size;
}

void HeaderTrail::finish()
{
    // No block was completed: 0 bytes give Empty, 100 bytes give Short.
    if (m_start == Start::Unknown)
        m_start = m_offset == 0 ? Start::Empty : Start::Short;
    if (m_stop != Stop::Going)
        return;
    if (m_afterEnd) {
        m_stop = Stop::EndMarker;
    } else if (!m_block.isEmpty()) {
        m_stop = Stop::InsideHeader;
        m_stopOffset = m_blockOffset;
    } else if (m_contentLeft > 0) {
        m_stop = Stop::InsideContent;
        // Points at the header of the cut entry, not at where the bytes ran out.
        m_stopOffset = m_lastOffset;
    } else {
        m_stop = Stop::AtBoundary;
    }
}

HeaderTrail HeaderTrail::ofFile(QIODevice &file, Depth depth, Counts counts)
{
    ArchiveSurvey survey(file, std::move(counts));
    file.seek(0);
    switch (depth) {
    case Depth::FirstBlock:
        survey.start();
        break;
    case Depth::FirstCounted:
        survey.firstCountedOffset();
        break;
    case Depth::Whole:
        survey.whole();
        break;
    }
    file.seek(0);
    return survey.trail();
}
