#ifndef EVIZAD_DEVICEREAD_H
#define EVIZAD_DEVICEREAD_H

#include <QByteArray>
#include <QIODevice>

// Up to `size` bytes from the device's position, fewer only where it ends
// or fails. One read may hand out less before the end: a backup on a web
// server hands out what has arrived.
inline QByteArray readFully(QIODevice &device, qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < size) {
        const qint64 n = device.read(bytes.data() + got, size - got);
        if (n <= 0)
            break;
        got += n;
    }
    bytes.truncate(int(got));
    return bytes;
}

#endif
