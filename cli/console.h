#ifndef EVIZAD_CONSOLE_H
#define EVIZAD_CONSOLE_H

#include <QByteArray>
#include <QString>

// Whole lines to standard output and standard error, in the locale's
// encoding, so that paths typed as arguments come back as typed.
namespace Console {

void out(const QString &line);
void outRaw(const QByteArray &bytes);
void err(const QString &text);
// Straight to a descriptor (a terminal), past stdio's buffers.
void writeAll(int fd, const QByteArray &bytes);

} // namespace Console

#endif
