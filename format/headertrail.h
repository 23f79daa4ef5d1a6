#ifndef EVIZAD_HEADERTRAIL_H
#define EVIZAD_HEADERTRAIL_H

#include "format/entryheader.h"

#include <QByteArray>
#include <QtGlobal>

#include <functional>

class QIODevice;

// Follows the chain of an archive's headers as its bytes go by, front to
// back, keeping none but the header being read: what an archive tells about
// its own shape (whether it begins as a backup does, where it stops, which
// entry it stops in) is known the same way whether the bytes come from a
// stream as it is read or from a file walked header by header.
class HeaderTrail
{
public:
    // How the first block reads.
    enum class Start { Unknown, Header, Empty, Short, NotHeader };
    // Where the chain stands once the bytes have ended.
    enum class Stop {
        Going,         // the bytes have not ended
        EndMarker,     // at an end block, with only zeros after it
        AtBoundary,    // between entries, with no end block
        InsideHeader,  // in a header block cut short
        InsideContent, // in the content of lastEntry()
        InvalidHeader, // at a header that does not read
        DamagedEnd     // at a block of zeros with more data after it
    };
    // Which entries count for firstCountedOffset().
    using Counts = std::function<bool(const EntryHeader &)>;

    explicit HeaderTrail(Counts counts = Counts()) : m_counts(std::move(counts)) {}

    // How far a walk of a file goes.
    enum class Depth { FirstBlock, FirstCounted, Whole };
    // The trail of a file's headers as far as `depth` needs, content passed
    // over by seeking; the file is left at its start.
    static HeaderTrail ofFile(QIODevice &file, Depth depth, Counts counts = Counts());

    void feed(const char *data, qint64 size);
    // At the start of a header with the whole block still to come: takes
    // the header from its first `size` bytes where they decide it
    // (parseHeaderStart), its padding passed over unread. False, with
    // nothing taken, where they do not: feed() them then.
    bool feedHeaderStart(const char *data, qint64 size);
    // Whether the next byte begins a header block.
    bool atHeaderStart() const
    {
        return m_stop == Stop::Going && !m_afterEnd && m_contentLeft == 0 && m_block.isEmpty();
    }
    // Content bytes of the current entry still to come: a file may seek
    // past them and say so with pass().
    qint64 passable() const { return m_stop == Stop::Going ? m_contentLeft : 0; }
    void pass(qint64 size);
    // Bytes still to come of the header block being read: a reader that
    // must not read past it asks for no more.
    qint64 headerLeft() const { return HeaderSize - m_block.size(); }
    // The bytes have ended.
    void finish();

    qint64 size() const { return m_offset; }
    Start start() const { return m_start; }
    Stop stop() const { return m_stop; }
    // The chain no longer follows the bytes: they went on past a header
    // that does not read, or past zeros.
    bool lost() const { return m_stop == Stop::InvalidHeader || m_stop == Stop::DamagedEnd; }
    // An end block has been read; only zeros have come after it so far.
    bool pastEndMarker() const { return m_afterEnd && m_stop == Stop::Going; }
    // The header where the chain stopped (InsideHeader, InvalidHeader,
    // DamagedEnd), or the last entry's (InsideContent).
    qint64 stopOffset() const { return m_stopOffset; }
    bool hasLastEntry() const { return m_lastOffset >= 0; }
    const EntryHeader &lastEntry() const { return m_last; }
    qint64 lastEntryOffset() const { return m_lastOffset; }
    // The offset of the first entry with content that `counts` accepts;
    // -1 when none came.
    qint64 firstCountedOffset() const { return m_firstCounted; }

private:
    void readBlock(const char *block);
    void take(bool parsed, EntryHeader &&header);

    Counts m_counts;
    QByteArray m_block;
    qint64 m_offset = 0;
    qint64 m_blockOffset = 0;
    qint64 m_contentLeft = 0;
    bool m_afterEnd = false;
    Start m_start = Start::Unknown;
    Stop m_stop = Stop::Going;
    qint64 m_stopOffset = -1;
    EntryHeader m_last;
    qint64 m_lastOffset = -1;
    qint64 m_firstCounted = -1;
};

#endif
