#ifndef EVIZAD_SPOOLFILE_H
#define EVIZAD_SPOOLFILE_H

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <memory>

// How a spool is read back: once, front to back, so what has been read is
// given back to the file system on the way (a spool then costs little more
// than what is still unread); or with seeks back, keeping all of it.
enum class SpoolRead { Once, Repeatedly };

// A file with no name in `folder`, open for reading and writing, gone once
// closed: nothing of it can be left behind, and no entry's path can meet
// it. It takes room on the folder's file system only: for an extraction,
// the disk the backup goes to. Null with `error`, the system's reason, set
// when none can be made.
std::unique_ptr<QIODevice> openSpoolFile(const QByteArray &folder, QString &error, SpoolRead read);

#endif
