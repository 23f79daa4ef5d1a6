#ifndef EVIZAD_CONSOLE_H
#define EVIZAD_CONSOLE_H

#include <QByteArray>
#include <QString>

// Whole lines to standard output and standard error, in the locale's
// encoding, so that paths typed as arguments come back as typed. A failed
// write to standard output is remembered: output a script relies on must
// not go missing silently (a full disk, /dev/full, a closed file).
namespace Console {

void out(const QString &line);
void outRaw(const QByteArray &bytes);
// Flushes standard output; false when any write to it has failed.
bool flushOut();
// Whether a write to standard output has failed so far.
bool outFailed();
// The system's reason for the first failed write to standard output.
QString outError();
// A diagnostic: each of its lines goes to standard error after the
// program's name ("evizad: "), as GNU tools print theirs.
void err(const QString &text);
// A line to standard error as it is (what follows a usage error).
void errPlain(const QString &line);
// Straight to a descriptor (a terminal), past stdio's buffers.
void writeAll(int fd, const QByteArray &bytes);

} // namespace Console

#endif
