#include "format/archivereader.h"

#include "base/fetchingdevice.h"
#include "format/headerscan.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace {

// Headers after little content passed over, this many in a row: they come
// close together, and are read whole from a server, so that its device
// reads ahead through them, not one request each.
constexpr int DenseHeaders = 4;
// Content this large is read alone: a device fetches nothing past it ahead.
constexpr qint64 BoundedContent = 1024 * 1024;

BlockSource *blockSourceOf(QIODevice &device)
{
    auto *source = device.isSequential() ? dynamic_cast<BlockSource *>(&device) : nullptr;
    return source && source->handsOutBlocks() ? source : nullptr;
}

} // namespace

ArchiveReader::ArchiveReader(QIODevice &device, std::shared_ptr<BufferPool> blocks)
    : m_device(device), m_blocks(std::move(blocks)), m_source(blockSourceOf(device)),
      m_size(device.isSequential() ? -1 : device.size()), m_blockOffset(device.isSequential() ? 0 : device.pos()),
      m_fetching(dynamic_cast<FetchingDevice *>(&device))
{
}

int ArchiveReader::blocksAheadOf(QIODevice &device)
{
    const BlockSource *const source = blockSourceOf(device);
    return source ? source->blocksAhead() : 0;
}

QString ArchiveReader::errorMessage() const
{
    const QString text = describe(m_error, m_errorOffset);
    return m_error == Error::Unreadable && !m_deviceReason.isEmpty() ? text + QStringLiteral(": ") + m_deviceReason
                                                                      : text;
}

QString ArchiveReader::describe(Error error, qint64 offset)
{
    switch (error) {
    case Error::None:
        break;
    case Error::Unreadable:
        return QStringLiteral("The backup file could not be read at offset %1").arg(offset);
    case Error::Truncated:
        return QStringLiteral("The backup file ends early, in the entry at offset %1").arg(offset);
    case Error::InvalidHeader:
        return QStringLiteral("Invalid entry header at offset %1").arg(offset);
    case Error::DamagedEnd:
        return QStringLiteral("Damaged entry header at offset %1: a block of zeros is followed by more data")
            .arg(offset);
    }
    return QString();
}

bool ArchiveReader::fail(Error error, qint64 offset)
{
    m_error = error;
    m_errorOffset = offset;
    // The device's own reason, where it has one (a server's reply, the system's errno).
    m_deviceReason.clear();
    if (error == Error::Unreadable && m_device.errorString() != QLatin1String("Unknown error"))
        m_deviceReason = m_device.errorString();
    return false;
}

// Makes `need` bytes (at most a buffer's size) lie together in the current block.
bool ArchiveReader::fill(qint64 need, qint64 want)
{
    if (available() >= need)
        return true;
    if (m_source)
        return fillFromSource(need);
    const qint64 capacity = m_blocks->bufferSize();
    // A device that hands out what it has at the moment (a pipe) is read on
    // into the same block while there is room: nothing past m_end has been
    // handed out, so slices of the block may be read meanwhile.
    if (!m_block || m_begin + need > capacity) {
        const qint64 kept = available();
        const qint64 position = this->position();
        // A block once sliced is never moved within: other threads may still
        // read it, and only the pool, through its lock, knows when they are done.
        if (!m_block || m_sliced) {
            BufferPool::Buffer fresh = m_blocks->take();
            if (!fresh)
                return fail(Error::Unreadable, position);
            if (kept > 0)
                std::memcpy(fresh.get(), m_block.get() + m_begin, size_t(kept));
            m_block = std::move(fresh);
            m_sliced = false;
        } else if (kept > 0) {
            std::memmove(m_block.get(), m_block.get() + m_begin, size_t(kept));
        }
        m_blockOffset = position;
        m_begin = 0;
        m_end = kept;
    }
    // After a header read only in part the device lies behind the block.
    if (m_deviceBehind) {
        if (!m_device.seek(m_blockOffset + m_end))
            return fail(Error::Unreadable, m_blockOffset + m_end);
        m_deviceBehind = false;
    }
    while (available() < need) {
        const qint64 room = capacity - m_end;
        const qint64 ask = m_readsAhead ? room : std::min(room, std::max(need, want) - available());
        const qint64 got = m_device.read(m_block.get() + m_end, ask);
        if (got < 0)
            return fail(Error::Unreadable, m_blockOffset + m_end);
        if (got == 0)
            return false;
        m_end += got;
    }
    return true;
}

// Reads on into the current block until `want` bytes lie there or the
// device ends; nothing past m_end has been handed out.
bool ArchiveReader::topUp(qint64 want)
{
    if (m_source) {
        while (available() < want) {
            if (!pendingPiece(want - available()))
                return m_error == Error::None;
            if (!extendBlock())
                return true;
        }
        return true;
    }
    const qint64 capacity = m_blocks->bufferSize();
    while (available() < want) {
        const qint64 got = m_device.read(m_block.get() + m_end, capacity - m_end);
        if (got < 0)
            return fail(Error::Unreadable, m_blockOffset + m_end);
        if (got == 0)
            return true;
        m_end += got;
    }
    return true;
}

bool ArchiveReader::pendingPiece(qint64 wanted)
{
    if (m_pending.block)
        return true;
    if (m_sourceEnded)
        return false;
    switch (m_source->nextPiece(m_blocks, m_pending, wanted)) {
    case BlockSource::Got::Piece:
        return true;
    case BlockSource::Got::End:
        m_sourceEnded = true;
        return false;
    case BlockSource::Got::Failed:
        break;
    }
    m_pending = BlockSource::Piece();
    return fail(Error::Unreadable, m_blockOffset + m_end);
}

bool ArchiveReader::extendBlock()
{
    if (!m_block || m_pending.block != m_block || m_pending.begin != m_end)
        return false;
    m_end = m_pending.end;
    m_pending = BlockSource::Piece();
    return true;
}

// The source's blocks are taken over as they come. Bytes that must lie
// together across two of them are copied into a block of the pool's, one
// after another until it is full: a block held for each would leave fewer
// for what is in flight.
bool ArchiveReader::fillFromSource(qint64 need)
{
    const qint64 capacity = m_blocks->bufferSize();
    while (available() < need) {
        if (!pendingPiece(need - available()))
            return false;
        if (extendBlock())
            continue;
        if (available() == 0) {
            if (m_block == m_spare)
                m_spareUsed = m_end;
            m_blockOffset = position() - m_pending.begin;
            m_block = std::move(m_pending.block);
            m_begin = m_pending.begin;
            m_end = m_pending.end;
            m_pending = BlockSource::Piece();
            m_sliced = false;
            m_own = false;
            continue;
        }
        // Past m_end nothing was handed out: a block of the pool's is
        // written on there.
        if (!m_own || m_begin + need > capacity) {
            if (m_block == m_spare)
                m_spareUsed = m_end;
            if (!m_spare || capacity - m_spareUsed < need) {
                m_spare = m_blocks->take();
                m_spareUsed = 0;
                if (!m_spare)
                    return fail(Error::Unreadable, position());
            }
            const qint64 kept = available();
            const qint64 position = this->position();
            std::memcpy(m_spare.get() + m_spareUsed, m_block.get() + m_begin, size_t(kept));
            m_block = m_spare;
            m_blockOffset = position - m_spareUsed;
            m_begin = m_spareUsed;
            m_end = m_spareUsed + kept;
            m_sliced = true;
            m_own = true;
        }
        const qint64 take = std::min(need - available(), m_pending.end - m_pending.begin);
        std::memcpy(m_block.get() + m_end, m_pending.block.get() + m_pending.begin, size_t(take));
        m_end += take;
        m_pending.begin += take;
        if (m_pending.begin == m_pending.end)
            m_pending = BlockSource::Piece();
    }
    return true;
}

bool ArchiveReader::onlyZerosFollow()
{
    for (;;) {
        if (!isZeroBlock(m_block.get() + m_begin, available()))
            return false;
        m_begin = m_end;
        if (!sequential() && position() >= m_size)
            return true;
        if (!fill(1, m_blocks->bufferSize()))
            return m_error == Error::None;
    }
}

ArchiveReader::Step ArchiveReader::next(EntryHeader &header)
{
    Q_ASSERT(m_contentLeft == 0 && m_error == Error::None);
    m_headerOffset = position();
    m_nearHeaders = m_passed < HeaderSize ? m_nearHeaders + 1 : 0;
    m_passed = 0;
    // From a server, without read ahead: a header after large content
    // passed over, and not on its way already, is read as far as its
    // fields, as long as prefixes have been lately.
    const bool fetchedLead = m_fetching && !m_readsAhead && m_nearHeaders < DenseHeaders
                             && m_fetching->aheadOf(m_headerOffset) < HeaderSize;
    // Where a whole header would lie in the block too: the parse looks as far.
    if ((m_readsLeads || fetchedLead) && !sequential() && available() == 0 && m_size - m_headerOffset >= HeaderSize
        && (!m_block || m_begin + HeaderSize <= m_blocks->bufferSize())) {
        if (!fill(fetchedLead ? headerStartGuess(m_lastPrefixSize) : HeaderLead)) {
            if (m_error == Error::None)
                fail(Error::Truncated, m_headerOffset);
            return Step::Failed;
        }
        if (takeHeaderLead(header)) {
            m_lastPrefixSize = header.prefix.size();
            boundReadAhead();
            return Step::Entry;
        }
    }
    if (!fill(HeaderSize)) {
        if (m_error == Error::None)
            fail(Error::Truncated, m_headerOffset);
        return Step::Failed;
    }
    const char *block = m_block.get() + m_begin;
    if (!parseEntryHeader(block, header)) {
        m_damagedNamed = headerNamesLookSound(block);
        fail(Error::InvalidHeader, m_headerOffset);
        return Step::Failed;
    }
    m_begin += HeaderSize;
    if (header.isEnd) {
        // A damaged header is mostly zeros already: a zeroed one is not the
        // end when anything but zeros comes after it.
        if (!onlyZerosFollow()) {
            if (m_error == Error::None)
                fail(Error::DamagedEnd, m_headerOffset);
            return Step::Failed;
        }
        return Step::End;
    }
    // A size the file cannot hold fails before anything is spent on it.
    if (!sequential() && header.size > m_size - position()) {
        m_damagedNamed = headerNamesLookSound(block);
        fail(Error::Truncated, m_headerOffset);
        return Step::Entry;
    }
    m_contentLeft = header.size;
    boundReadAhead();
    return Step::Entry;
}

void ArchiveReader::boundReadAhead()
{
    if (m_fetching && !m_readsAhead && m_contentLeft >= BoundedContent)
        m_fetching->boundReadAhead(position() + m_contentLeft);
}

// Most of a header's prefix field is padding, and reading it all was most
// of what a small entry cost the reading thread: the first bytes are taken
// alone where the whole header would read the same from them (its prefix
// ends within them, and the entry fits the archive). Else the header is
// read on, whole.
bool ArchiveReader::takeHeaderLead(EntryHeader &header)
{
    const char *block = m_block.get() + m_begin;
    const qint64 lead = std::min<qint64>(available(), HeaderSize);
    if (!std::memchr(block + HeaderPrefixOffset, '\0', size_t(lead - HeaderPrefixOffset))
        || isZeroBlock(block, lead) || !parseEntryHeader(block, header) || header.isEnd
        || header.size > m_size - (m_headerOffset + HeaderSize))
        return false;
    // The rest of the header is passed over: the device is sought where it
    // is read next, into a block no one else reads.
    if (m_sliced)
        m_block.reset();
    m_sliced = false;
    m_blockOffset = m_headerOffset + HeaderSize;
    m_begin = m_end = 0;
    m_deviceBehind = true;
    m_contentLeft = header.size;
    return true;
}

bool ArchiveReader::content(qint64 max, SharedBytes &out)
{
    max = std::min(max, m_contentLeft);
    if (max > 0 && available() == 0 && !fill(1, max)) {
        if (m_error == Error::None)
            fail(Error::Truncated, m_headerOffset);
        return false;
    }
    // A pipe gives what it holds at the moment, often a fraction of a block:
    // the slice is read on to what a file's block would hand out, so that
    // content goes on in as few and as large pieces as from the file.
    if (sequential() && !topUp(std::min(max, m_blocks->bufferSize() - m_begin)))
        return false;
    const qint64 take = std::min(max, available());
    out = SharedBytes{m_block, m_block.get() + m_begin, take};
    m_sliced = true;
    m_begin += take;
    m_contentLeft -= take;
    return true;
}

bool ArchiveReader::contiguous(qint64 size, SharedBytes &out)
{
    Q_ASSERT(size <= m_contentLeft && size <= m_blocks->bufferSize());
    if (!fill(size)) {
        if (m_error == Error::None)
            fail(Error::Truncated, m_headerOffset);
        return false;
    }
    out = SharedBytes{m_block, m_block.get() + m_begin, size};
    m_sliced = true;
    m_begin += size;
    m_contentLeft -= size;
    return true;
}

bool ArchiveReader::skip(qint64 size)
{
    Q_ASSERT(size <= m_contentLeft);
    m_contentLeft -= size;
    m_passed += size;
    if (size <= available()) {
        m_begin += size;
        return true;
    }
    if (sequential())
        return readPast(size);
    return seekDevice(position() + size, m_headerOffset);
}

bool ArchiveReader::readPast(qint64 size)
{
    while (size > 0) {
        if (available() == 0) {
            if (!fill(1)) {
                if (m_error == Error::None)
                    fail(Error::Truncated, m_headerOffset);
                return false;
            }
        }
        const qint64 take = std::min(size, available());
        m_begin += take;
        size -= take;
    }
    return true;
}

bool ArchiveReader::moveTo(qint64 offset)
{
    m_contentLeft = 0;
    if (m_block && offset >= m_blockOffset && offset <= m_blockOffset + m_end) {
        m_begin = offset - m_blockOffset;
        return true;
    }
    return seekDevice(offset, offset);
}

bool ArchiveReader::seekDevice(qint64 offset, qint64 errorOffset)
{
    // A block no one else reads is read into again from its start.
    if (m_sliced || !m_own)
        m_block.reset();
    m_sliced = false;
    m_own = true;
    m_pending = BlockSource::Piece();
    m_spare.reset();
    m_spareUsed = 0;
    m_blockOffset = offset;
    m_begin = m_end = 0;
    m_deviceBehind = false;
    if (!m_device.seek(offset))
        return fail(Error::Unreadable, errorOffset);
    return true;
}

bool ArchiveReader::peek(qint64 size, const char **data)
{
    Q_ASSERT(size <= m_contentLeft && size <= m_blocks->bufferSize());
    if (!fill(size)) {
        if (m_error == Error::None)
            fail(Error::Truncated, m_headerOffset);
        return false;
    }
    *data = m_block.get() + m_begin;
    return true;
}
