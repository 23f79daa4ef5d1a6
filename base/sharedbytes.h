#ifndef EVIZAD_SHAREDBYTES_H
#define EVIZAD_SHAREDBYTES_H

#include <QtGlobal>

#include <memory>

// Bytes handed from the reading thread to the threads that use them. `owner`
// keeps `data` alive; without one the bytes are only valid during the call
// they are passed to.
struct SharedBytes
{
    std::shared_ptr<const void> owner;
    const char *data = nullptr;
    qint64 size = 0;

    SharedBytes slice(qint64 offset, qint64 length) const
    {
        return SharedBytes{owner, data + offset, length};
    }
};

#endif
