#ifndef EVIZAD_BLOCKSOURCE_H
#define EVIZAD_BLOCKSOURCE_H

#include "base/bufferpool.h"

#include <memory>

// A device that reads ahead into blocks and hands them over filled, so that
// its reader uses the bytes where they were read to rather than copying
// them out. A reader that finds a device is one asks it for pieces instead
// of calling read().
class BlockSource
{
public:
    // [begin, end) of `block` come next in the stream. The next piece may
    // go on in the same block, from `end`; the bytes of a piece never change.
    struct Piece
    {
        BufferPool::Buffer block;
        qint64 begin = 0;
        qint64 end = 0;
    };
    enum class Got { Piece, End, Failed };

    virtual ~BlockSource() = default;

    // Whether pieces can be had; when not, the device is only read().
    virtual bool handsOutBlocks() = 0;
    // Blocks of the reader's pool the device may hold that hold nothing
    // handed out yet: the reader's pool needs that many more.
    virtual int blocksAhead() const = 0;
    // Waits for the next bytes; the reader waits for `wanted` of them, so
    // a device may hold back a piece until they are there (or its block
    // or the stream ends). Blocks are taken from `pool` from now on. Failed:
    // the device's errorString() says why. Throws std::bad_alloc when
    // memory ran out on the way, as a read into the reader's own block
    // would have.
    virtual Got nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64 wanted = 1) = 0;
};

#endif
