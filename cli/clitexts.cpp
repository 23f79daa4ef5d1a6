#include "cli/clitexts.h"

#include "cli/terminaltext.h"

#include <cstring>

namespace CliTexts {

QString unableToOpen(const QByteArray &path)
{
    return QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.")
        .arg(TerminalText::escapePath(path));
}

QString unableToCreate(const QByteArray &path)
{
    return QStringLiteral("Unable to create directory %1. Fix permissions and try again.")
        .arg(TerminalText::escapePath(path));
}

QString corrupted()
{
    return QStringLiteral("The backup file is corrupted. It is missing the end of the file.");
}

QString failed(CliOptions::Mode mode)
{
    if (mode == CliOptions::Mode::Test)
        return QStringLiteral("The backup file check failed. The file may be corrupted or the password may be incorrect.");
    return QStringLiteral(
        "The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
}

QString systemReason(int error)
{
    return QLatin1Char('\n') + QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char('.');
}

QString salvageHint()
{
    return QStringLiteral("With --salvage, evizad recovers what it holds.");
}

} // namespace CliTexts
