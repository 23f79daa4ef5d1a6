/*
 * Presents a forward-only source as a device that can look ahead for the settings entry and still
 * replay everything in order. Lookahead moves bytes from the source into m_held, and from there
 * into the spool once the entry they belong to proves not to be the settings. Reading then empties
 * the spool, m_held and the source, in that order, which is archive order. Bytes are counted and
 * fed to the trail when they leave the source, not when they are replayed, so none is counted
 * twice. The lookahead has to finish before the device is read.
 */
#include "format/streamedarchive.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// What is copied to the spool at once.
constexpr qint64 SpoolPiece = 1024 * 1024;

} // namespace

StreamedArchive::StreamedArchive(QIODevice &source, HeaderTrail::Counts counts)
    : m_source(source), m_blocks(dynamic_cast<BlockSource *>(&source)), m_trail(std::move(counts))
{
    // Unbuffered, because nextPiece() bypasses QIODevice's own buffer: bytes read ahead into it
    // would be missing from the pieces.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

StreamedArchive::~StreamedArchive() = default;

qint64 StreamedArchive::readSource(char *data, qint64 maxSize)
{
    const qint64 got = m_source.read(data, maxSize);
    if (got < 0) {
        setErrorString(m_source.errorString());
        return -1;
    }
    if (got == 0) {
        // A request for zero bytes also gets zero back, which says nothing about the end.
        if (maxSize > 0)
            sourceEnded();
        return 0;
    }
    sourceGave(data, got);
    return got;
}

void StreamedArchive::sourceGave(const char *data, qint64 size)
{
    m_sourceBytes += size;
    m_trail.feed(data, size);
    qint64 zeros = 0;
    while (zeros < size && data[size - 1 - zeros] == 0)
        ++zeros;
    // The run of zeros may span reads: a read ending in two zeros sets 2, four more zeros make it
    // 6, and a read ending in another byte sets 0.
    m_trailingZeros = zeros == size ? m_trailingZeros + size : zeros;
}

void StreamedArchive::sourceEnded()
{
    // Reads at the end can come here repeatedly; the trail is finished once.
    if (!m_sourceEnded) {
        m_sourceEnded = true;
        m_trail.finish();
    }
}

bool StreamedArchive::handsOutBlocks()
{
    return m_blocks && m_blocks->handsOutBlocks();
}

int StreamedArchive::blocksAhead() const
{
    return m_blocks ? m_blocks->blocksAhead() : 0;
}

// Once the kept bytes are out this needs handsOutBlocks() to be true, since m_blocks is null for a
// source of another kind.
StreamedArchive::Got StreamedArchive::nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64 wanted)
{
    // The kept bytes are copied into a block of the reader's, as a read would.
    if (m_spoolLeft > 0 || m_heldAt < m_held.size()) {
        BufferPool::Buffer block = pool->take();
        if (!block) {
            setErrorString(QStringLiteral("Interrupted"));
            return Got::Failed;
        }
        const qint64 got = readData(block.get(), pool->bufferSize());
        if (got < 0)
            return Got::Failed;
        piece = Piece{std::move(block), 0, got};
        return Got::Piece;
    }
    const Got got = m_blocks->nextPiece(pool, piece, wanted);
    switch (got) {
    case Got::Piece:
        sourceGave(piece.block.get() + piece.begin, piece.end - piece.begin);
        break;
    case Got::End:
        sourceEnded();
        break;
    case Got::Failed:
        setErrorString(m_source.errorString());
        break;
    }
    return got;
}

qint64 StreamedArchive::readSourceFully(char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const qint64 got = readSource(data + done, size - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool StreamedArchive::spoolEntry(qint64 size, const SpoolFactory &spool, QString &error)
{
    if (!m_spool) {
        m_spool = spool(error);
        if (!m_spool)
            return false;
    }
    const auto spoolFailed = [&] {
        error = m_spool->errorString();
        return false;
    };
    // The held header goes in before its content, even for an entry of size zero, so the spool
    // stays in archive order.
    if (m_spool->write(m_held) != m_held.size())
        return spoolFailed();
    m_spoolLeft += m_held.size();
    m_held.clear();
    std::vector<char> piece(size_t(std::min(size, SpoolPiece)));
    while (size > 0) {
        // An entry of 2.5 MiB goes over as 1, 1 and 0.5 MiB.
        const qint64 got = readSourceFully(piece.data(), std::min(size, SpoolPiece));
        if (got <= 0)
            break; // the reading pass meets the same end, or failure
        if (m_spool->write(piece.data(), got) != got)
            return spoolFailed();
        m_spoolLeft += got;
        size -= got;
    }
    return true;
}

bool StreamedArchive::keepRead(qint64 size)
{
    const int at = m_held.size();
    m_held.resize(at + int(size));
    const qint64 got = readSourceFully(m_held.data() + at, size);
    // Cut back to what came: if 40 of 100 bytes arrive before the end, those 40 stay held and are
    // still handed out.
    m_held.resize(at + int(std::max<qint64>(got, 0)));
    return got == size;
}

void StreamedArchive::readFirstBlock()
{
    if (m_sourceBytes == 0 && !m_sourceEnded) {
        keepRead(HeaderSize);
        m_firstHeld = true;
    }
}

bool StreamedArchive::readSettings(const SpoolFactory &spool, ArchiveSettings &settings, QString &error)
{
    settings = ArchiveSettings();
    bool found = false;
    while (!found) {
        // A first block cut short fails the size test, and the keepRead() below then finds no full
        // block.
        const bool held = m_firstHeld && m_held.size() == HeaderSize;
        m_firstHeld = false;
        if (!held && !keepRead(HeaderSize))
            break;
        // The trail read the block as it came, as a file's walk reads it:
        // the next header, or where the chain stops (an end block, a header
        // that does not read).
        const qint64 offset = m_sourceBytes - HeaderSize;
        // The offset is where the block just read begins; the trail's last entry lies there only
        // if this block was taken as an entry's header.
        if (m_trail.lastEntryOffset() != offset)
            break;
        const EntryHeader header = m_trail.lastEntry();
        // The probe's own test, so that a file and a stream find the same entry.
        if (isProbedSettingsEntry(header)) {
            if (header.size > ArchiveSettings::MaxEntrySize) {
                // Content over the limit is left in the source, where reading the device picks it
                // up after the held header.
                settings = ArchiveSettings::fromEntry(offset, header.size, nullptr);
            } else {
                // Only the header is held at this point, so what follows start is the content
                // alone, shorter than header.size if the source was cut.
                const int start = m_held.size();
                keepRead(header.size);
                const QByteArray content = m_held.mid(start);
                settings = ArchiveSettings::fromEntry(offset, header.size, &content);
            }
            found = true;
        } else if (!spoolEntry(header.size, spool, error)) {
            return false;
        } else if (m_sourceEnded) {
            break;
        }
    }
    // Writing left the spool at its end; reading back starts from its first byte.
    if (m_spool && !m_spool->seek(0)) {
        error = m_spool->errorString();
        return false;
    }
    return true;
}

qint64 StreamedArchive::readData(char *data, qint64 maxSize)
{
    if (m_spoolLeft > 0) {
        const qint64 got = m_spool->read(data, std::min(maxSize, m_spoolLeft));
        // Bytes are still owed here, so an early end is an error too: going on to m_held would
        // leave a gap in the archive.
        if (got <= 0) {
            setErrorString(got < 0 ? m_spool->errorString() : QStringLiteral("The kept part of the backup ends early"));
            return -1;
        }
        m_spoolLeft -= got;
        // Read back once: the space it takes goes now.
        if (m_spoolLeft == 0)
            m_spool.reset();
        return got;
    }
    if (m_heldAt < m_held.size()) {
        const int take = int(std::min<qint64>(maxSize, m_held.size() - m_heldAt));
        std::memcpy(data, m_held.constData() + m_heldAt, size_t(take));
        m_heldAt += take;
        if (m_heldAt == m_held.size()) {
            // Assigning an empty array frees the memory, and with m_heldAt at 0 the next read goes
            // to the source.
            m_held = QByteArray();
            m_heldAt = 0;
        }
        return take;
    }
    return readSource(data, maxSize);
}

qint64 StreamedArchive::writeData(const char *data, qint64 maxSize)
{
    Q_UNUSED(data)
    Q_UNUSED(maxSize)
    return -1;
}

bool StreamedArchive::drain()
{
    // Takes from the source directly, past any kept bytes, yet through readSource(), so the trail
    // and the count of zeros are complete when it returns true.
    std::vector<char> piece(static_cast<size_t>(SpoolPiece));
    for (;;) {
        const qint64 got = readSource(piece.data(), SpoolPiece);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
    }
}
