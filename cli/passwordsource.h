#ifndef EVIZAD_PASSWORDSOURCE_H
#define EVIZAD_PASSWORDSOURCE_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QString>

// Where the password of an encrypted backup comes from: the first line of a
// file or of standard input, or typed on the controlling terminal with echo
// off. Never an argument, which other users could read. The password is
// the line's bytes as they are, NUL bytes and non-UTF-8 bytes included.
class PasswordSource
{
public:
    enum class Result { Ok, Unavailable, Interrupted };

    // Longer than any password typed or kept in a manager; a bound on what
    // is read when a file or a pipe holds something else.
    static constexpr int MaxBytes = 4096;

    // `stdinFree` false: standard input holds the backup, so the password
    // cannot come from there.
    PasswordSource(CliOptions::PasswordFrom from, const QByteArray &file, bool stdinFree = true);

    // On Ok `password` is not empty: an empty one could never open an
    // encrypted backup. On Unavailable `message` says why.
    Result read(QByteArray &password, QString &message) const;

private:
    Result fromFile(QByteArray &password, QString &message) const;
    Result fromStdin(QByteArray &password, QString &message) const;
    Result fromTerminal(QByteArray &password, QString &message) const;

    CliOptions::PasswordFrom m_from;
    QByteArray m_file;
    bool m_stdinFree;
};

#endif
