#ifndef EVIZAD_TERMINALTEXT_H
#define EVIZAD_TERMINALTEXT_H

#include <QByteArray>
#include <QString>

// Text from an archive or an argument, made safe to print: a name must not
// be able to move the cursor, clear the screen or add a line of its own.
// Control bytes (C0, DEL and the C1 range), bytes that are not valid UTF-8
// and the backslash become backslash escapes: \n, \t, \r, \\ and three octal
// digits for the rest (\033, \177, \377). Valid UTF-8 is kept as it is.
namespace TerminalText {

QByteArray escape(const QByteArray &raw);
// A path given as an argument, escaped from its bytes on disk.
QString escapePath(const QString &path);
QString escapePath(const QByteArray &path);

} // namespace TerminalText

#endif
