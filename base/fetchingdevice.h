#ifndef EVIZAD_FETCHINGDEVICE_H
#define EVIZAD_FETCHINGDEVICE_H

#include <QtGlobal>

// What a device whose bytes are fetched from elsewhere (a server) is as
// well as a QIODevice: every byte it reads costs a transfer, so readers
// that know what they will not need read less of it (a header's padding)
// and say where what they read ends.
class FetchingDevice
{
public:
    // Nothing past `end` is needed until the reader reads there: what
    // follows may well be passed over, and is not fetched ahead.
    virtual void boundReadAhead(qint64 end) = 0;
    // How many bytes from `offset` on are fetched or on their way: reading
    // them costs nothing more.
    virtual qint64 aheadOf(qint64 offset) const = 0;
    // Fetches no more than about `bytes` ahead of the reader from now on
    // (never less than a small piece a connection), for a reader whose
    // decoders need the room.
    virtual void limitReadAhead(qint64 bytes) = 0;
    virtual qint64 readAheadLimit() const = 0;
    // The most the device holds at once beside its reader's blocks: what
    // it fetched ahead and around the reader, and what its transfers cost.
    virtual qint64 heldAtMost() const = 0;

protected:
    ~FetchingDevice() = default;
};

#endif
