#ifndef EVIZAD_PASSWORDSOURCE_H
#define EVIZAD_PASSWORDSOURCE_H

#include "cli/clioptions.h"

#include <QString>

// Where the password of an encrypted backup comes from: the first line of a
// file or of standard input, or typed on the controlling terminal with echo
// off. Never an argument, which other users could read.
class PasswordSource
{
public:
    enum class Result { Ok, Unavailable, Interrupted };

    PasswordSource(CliOptions::PasswordFrom from, const QString &file);

    // On Unavailable `message` says why; an empty password is a valid result.
    Result read(QString &password, QString &message) const;

private:
    Result fromFile(QString &password, QString &message) const;
    Result fromStdin(QString &password, QString &message) const;
    Result fromTerminal(QString &password, QString &message) const;

    CliOptions::PasswordFrom m_from;
    QString m_file;
};

#endif
