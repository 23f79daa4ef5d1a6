#ifndef EVIZAD_ARGUMENTFILE_H
#define EVIZAD_ARGUMENTFILE_H

#include <QByteArray>
#include <QFile>

#include <atomic>

// A file named on the command line, opened from the argument's bytes: the
// toolkit's own paths go through the locale's encoding, which does not give
// every name back, and take ":x" for one of its built-in resources. A
// folder is no file. On failure errno says why and `file` stays closed; on
// success `file` owns the descriptor.
//
// A FIFO blocks open() until its other end appears, and a stop signal must
// still end that wait: the file is opened without blocking and a FIFO is
// waited for in short slices. errno is EINTR when `stop` was raised first.
bool openArgumentFile(QFile &file, const QByteArray &path, int flags, QIODevice::OpenMode mode,
                      const std::atomic_bool *stop);

#endif
