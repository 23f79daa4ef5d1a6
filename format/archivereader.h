#ifndef EVIZAD_ARCHIVEREADER_H
#define EVIZAD_ARCHIVEREADER_H

#include "base/blocksource.h"
#include "base/bufferpool.h"
#include "format/entryheader.h"

#include <QString>

#include <memory>

class FetchingDevice;
class QIODevice;

// Reads an archive front to back in large blocks and parses its headers
// from memory. Content is handed out as slices of the blocks, shared with
// whoever keeps them, so it is never copied on the way to its decoder.
// A device that cannot seek (a pipe) is read the same way; its size is
// unknown, so content that runs past its end is found when it ends, and
// what is passed over is read and dropped. A device that reads ahead into
// blocks of its own (BlockSource) is not read: its blocks are taken over,
// and only what must lie together across two of them (a header, a chunk)
// is copied. Where to read on after damage is found beside it
// (ReaderRecovery).
class ArchiveReader
{
public:
    enum class Error {
        None,
        Unreadable,    // the device refused a read or a seek
        Truncated,     // the archive ends inside a header or an entry, or has no end marker
        InvalidHeader, // a header whose size field does not read
        DamagedEnd     // a block of zeros with more data after it
    };
    enum class Step { Entry, End, Failed };

    // Reads from the device's current position, which must be at a header.
    // `blocks` hands out the buffers it reads into; it needs
    // blocksAheadOf(device) more than the reader alone would.
    ArchiveReader(QIODevice &device, std::shared_ptr<BufferPool> blocks);
    static int blocksAheadOf(QIODevice &device);

    // The next header; the content of the previous entry must be consumed.
    // An entry whose size runs past the end of the archive is returned too:
    // see contentFits().
    Step next(EntryHeader &header);
    // Whether the current entry's content lies within the archive. When it
    // does not, nothing of it can be read: error() is then Truncated.
    bool contentFits() const { return m_error == Error::None; }
    // Where the last header read starts.
    qint64 headerOffset() const { return m_headerOffset; }
    // Content of the current entry still to come.
    qint64 contentLeft() const { return m_contentLeft; }
    // The archive offset of the next byte to be handed out.
    qint64 position() const { return m_blockOffset + m_begin; }

    // Up to `max` bytes of content, as many as the current block holds.
    bool content(qint64 max, SharedBytes &out);
    // Exactly `size` bytes of content (at most a buffer's size) in one slice.
    bool contiguous(qint64 size, SharedBytes &out);
    // Passes over `size` bytes of content, by seeking past what is not read
    // yet, or on a device that cannot seek by reading it.
    bool skip(qint64 size);
    // Whether the device cannot seek: archiveSize() is then unknown.
    bool sequential() const { return m_size < 0; }
    // Reads no further than asked, not a whole block at a time: for an
    // archive whose content is mostly passed over (skip()) and read from
    // the file by others, so that it is not copied here as well.
    void setReadsAhead(bool readsAhead) { m_readsAhead = readsAhead; }
    // Besides, reads a header only as far as its fields hold anything
    // (from a device that can seek): for such an archive of many small
    // entries, whose headers are most of what is read here. From a device
    // whose bytes are fetched (FetchingDevice), so is a header after large
    // content passed over without read ahead, and the device is told where
    // a large entry's content ends.
    void setReadsHeaderLeads(bool leads) { m_readsLeads = leads; }

    // The next `size` bytes of content (at most a buffer's size), not taken.
    bool peek(qint64 size, const char **data);
    // After an invalid header, or one whose size runs past the end: whether
    // its name fields still read, so that the entry it began can be named.
    bool damagedHeaderNamed() const { return m_damagedNamed; }
    // -1 on a device that cannot seek.
    qint64 archiveSize() const { return m_size; }

    Error error() const { return m_error; }
    // Where the failure was met: the offset of the header concerned.
    qint64 errorOffset() const { return m_errorOffset; }
    QString errorMessage() const;
    // The message of `error` met at `offset`.
    static QString describe(Error error, qint64 offset);

private:
    // Salvage's recovery after damage reads on from where it finds.
    friend class ReaderRecovery;

    // Makes `need` bytes lie together in the current block; without read
    // ahead, reads no more than `want` (at least `need`).
    bool fill(qint64 need, qint64 want = 0);
    // The header whose first HeaderLead bytes were just read, from them
    // alone, when they tell all the whole header would.
    bool takeHeaderLead(EntryHeader &header);
    // A large entry's end told to a fetching device.
    void boundReadAhead();
    static constexpr qint64 HeaderLead = 512;
    bool topUp(qint64 want);
    bool fillFromSource(qint64 need);
    // The source's next piece into m_pending, unless one is there; it
    // waits for `wanted` bytes where the block has room for them.
    bool pendingPiece(qint64 wanted);
    // Whether the pending piece goes on where the current block ends: it
    // is then taken in.
    bool extendBlock();
    bool fail(Error error, qint64 offset);
    bool onlyZerosFollow();
    bool moveTo(qint64 offset);
    // Lets go of the current block and reads on from `offset`; a failure
    // is reported at `errorOffset`.
    bool seekDevice(qint64 offset, qint64 errorOffset);
    // Reads `size` bytes past and drops them.
    bool readPast(qint64 size);
    qint64 available() const { return m_end - m_begin; }

    QIODevice &m_device;
    const std::shared_ptr<BufferPool> m_blocks;
    // The device's blocks are taken over; null: it is read.
    BlockSource *const m_source;
    // What the source handed out and is not in the current block yet.
    BlockSource::Piece m_pending;
    bool m_sourceEnded = false;
    // m_block was taken from the pool here: bytes may be put past m_end.
    bool m_own = true;
    // Where what lies across two of the source's blocks is put together,
    // and how much of it earlier ones took.
    BufferPool::Buffer m_spare;
    qint64 m_spareUsed = 0;
    const qint64 m_size;
    BufferPool::Buffer m_block;
    // Slices of m_block were handed out.
    bool m_sliced = false;
    qint64 m_blockOffset;
    qint64 m_begin = 0;
    qint64 m_end = 0;
    qint64 m_headerOffset = -1;
    qint64 m_contentLeft = 0;
    Error m_error = Error::None;
    qint64 m_errorOffset = -1;
    QString m_deviceReason;
    bool m_damagedNamed = false;
    bool m_readsAhead = true;
    bool m_readsLeads = false;
    // The device's position is short of m_blockOffset + m_end (takeHeaderLead()).
    bool m_deviceBehind = false;
    FetchingDevice *const m_fetching;
    // Headers in a row that came after little content passed over.
    int m_nearHeaders = 0;
    // Content passed over since the last header.
    qint64 m_passed = 0;
    qint64 m_lastPrefixSize = 0;
};

#endif
