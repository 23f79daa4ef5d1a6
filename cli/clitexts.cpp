#include "cli/clitexts.h"

#include "base/terminaltext.h"
#include "extract/extractfailure.h"
#include "format/archivesettings.h"
#include "format/archivereader.h"
#include "format/entryheader.h"
#include "format/headertrail.h"

#include <cerrno>
#include <cstring>

namespace CliTexts {

QString program()
{
    return QStringLiteral("evizad: ");
}

QString tryHelp()
{
    return QStringLiteral("Try 'evizad --help' for more information.");
}

QString shownArchive(const QByteArray &path)
{
    return path == "-" ? standardInput() : TerminalText::escapePath(path);
}

// Changing permissions helps only where the system refused for them.
QString advice(int error)
{
    return error == EACCES || error == EPERM ? QStringLiteral(". Fix permissions and try again.") : QString();
}

QString becauseOf(int error)
{
    return QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) + advice(error);
}

QString unableToOpen(const QByteArray &path, int error)
{
    return QStringLiteral("Unable to open file %1 for reading").arg(shownArchive(path)) + becauseOf(error);
}

QString unableToRead(const QByteArray &path)
{
    return QStringLiteral("Unable to read %1 to its end").arg(shownArchive(path));
}

QString unableToCreate(const QByteArray &path, int error)
{
    return QStringLiteral("Unable to create directory %1").arg(TerminalText::escapePath(path)) + becauseOf(error);
}

QString corrupted()
{
    return QStringLiteral("The backup file is corrupted. It is missing the end of the file.");
}

QString failed(CliOptions::Mode mode)
{
    if (mode == CliOptions::Mode::Test || mode == CliOptions::Mode::Compare)
        return QStringLiteral("The backup file check failed. The file may be corrupted or the password may be incorrect.");
    return QStringLiteral(
        "The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
}

QString salvageHint()
{
    return QStringLiteral("With --salvage, evizad recovers what it holds.");
}

// From the bytes the archive stores, so that invalid UTF-8 is shown as
// the bytes it is.
QString shownEntry(const EntryHeader &header)
{
    return QString::fromUtf8(TerminalText::escape(entryPath(header)));
}

QString shown(const QString &text)
{
    return QString::fromUtf8(TerminalText::escape(text.toUtf8()));
}

QString failureText(const ExtractFailure &failure)
{
    using Kind = ExtractFailure::Kind;
    const QString entry = shownEntry(failure.entry);
    const QString reason = shown(failure.message);
    switch (failure.kind) {
    case Kind::None:
    case Kind::Interrupted:
        return QString();
    case Kind::Refused:
        return QStringLiteral("Refused file '%1': it would be written outside the destination. "
                              "The backup is hostile.")
            .arg(entry);
    case Kind::Conflict:
        return QStringLiteral("File '%1' conflicts with an existing file or folder: %2.").arg(entry, reason);
    case Kind::CreateFolder:
        return QStringLiteral("Unable to create the folder of file '%1': %2").arg(entry, reason)
            + advice(failure.errorNumber);
    case Kind::CreateFile:
        return QStringLiteral("Unable to create file '%1': %2").arg(entry, reason) + advice(failure.errorNumber);
    case Kind::Write:
        return QStringLiteral("Unable to write file '%1': %2").arg(entry, reason) + advice(failure.errorNumber);
    case Kind::Decode:
        return QStringLiteral("Error processing file '%1': %2").arg(entry, reason);
    case Kind::Unreadable:
    case Kind::Truncated:
    case Kind::InvalidHeader:
    case Kind::DamagedEnd:
        // The reader's message holds the offset.
        return failure.hasEntry ? QStringLiteral("%1 (file '%2').").arg(reason, entry) : reason + QLatin1Char('.');
    case Kind::NoPassword:
    default:
        // Kinds that name no entry say everything in their message.
        return reason + QLatin1Char('.');
    }
}

QString runFailure(const ExtractFailure &failure, CliOptions::Mode mode)
{
    using Kind = ExtractFailure::Kind;
    switch (failure.kind) {
    case Kind::CreateFolder:
    case Kind::CreateFile:
    case Kind::Write:
    case Kind::NoPassword:
    case Kind::WrongPassword:
        // The destination or the system refused: neither the backup nor
        // the password is to blame.
        return failureText(failure);
    default:
        return failed(mode) + QLatin1Char('\n') + failureText(failure);
    }
}

QString unusableSettings(const ArchiveSettings &settings)
{
    return shown(settings.problemText())
        + QStringLiteral(".\nWith --salvage, each entry's storage is worked out from its own bytes.");
}

QString notBackup(const QByteArray &archive, const QString &reason)
{
    return QStringLiteral("%1 is not a .wpress backup: %2.").arg(shownArchive(archive), reason);
}

QString notBackupReason(const HeaderTrail &trail)
{
    switch (trail.start()) {
    case HeaderTrail::Start::Unknown:
    case HeaderTrail::Start::Header:
        break;
    case HeaderTrail::Start::Empty:
        return QStringLiteral("it is empty");
    case HeaderTrail::Start::Short:
        return QStringLiteral("it is shorter than one entry header");
    case HeaderTrail::Start::NotHeader:
        return QStringLiteral("it does not begin with an entry header");
    }
    return QString();
}

namespace {

QString whereItEnds(const HeaderTrail &trail)
{
    using Stop = HeaderTrail::Stop;
    const qint64 size = trail.size();
    switch (trail.stop()) {
    case Stop::Going:
    case Stop::EndMarker:
        break;
    case Stop::InvalidHeader:
        return ArchiveReader::describe(ArchiveReader::Error::InvalidHeader, trail.stopOffset()) + QLatin1Char('.');
    case Stop::DamagedEnd:
        return ArchiveReader::describe(ArchiveReader::Error::DamagedEnd, trail.stopOffset()) + QLatin1Char('.');
    case Stop::InsideHeader:
        return endsInsideHeader(size, trail.stopOffset());
    case Stop::AtBoundary:
        return trail.hasLastEntry() ? endsAfter(size, shownEntry(trail.lastEntry())) : endsAt(size);
    case Stop::InsideContent:
        return endsInsideFile(size, shownEntry(trail.lastEntry()), trail.lastEntryOffset());
    }
    return QString();
}

} // namespace

QString cut(const HeaderTrail &trail)
{
    const QString where = whereItEnds(trail);
    return corrupted() + (where.isEmpty() ? QString() : QLatin1Char('\n') + where) + QLatin1Char('\n')
        + salvageHint();
}

QString existsAlready(const QByteArray &destination)
{
    return unableToCreate(destination, EEXIST);
}

QString unableToOpenFolder(const QByteArray &destination, int error)
{
    return QStringLiteral("Unable to open directory %1").arg(TerminalText::escapePath(destination))
        + becauseOf(error);
}

QString unableToKeep(const QByteArray &folder, const QString &reason)
{
    return QStringLiteral("Unable to keep the backup in %1: %2").arg(TerminalText::escapePath(folder), shown(reason));
}

QString wrongPassword()
{
    return QStringLiteral("The password is wrong: no encrypted content decrypts with it.");
}

QString overwriteHint()
{
    return QStringLiteral("Nothing was changed; --overwrite replaces the files that are there.");
}

QString stdinClosed()
{
    return QStringLiteral("Standard input is closed: there is no password to read from it.");
}

QString standardInput()
{
    return QStringLiteral("standard input");
}

QString theTerminal()
{
    return QStringLiteral("the terminal");
}

QString passwordTooLong(const QString &source, int maxBytes)
{
    return QStringLiteral("The password from %1 is longer than %2 bytes.").arg(source, QString::number(maxBytes));
}

QString passwordFileEmpty(const QString &shownFile)
{
    return QStringLiteral("The password in %1 is empty: its first line holds nothing.").arg(shownFile);
}

QString passwordStdinEmpty()
{
    return QStringLiteral("The password on standard input is empty: its first line holds nothing.");
}

QString unableToReadPassword(const QString &source)
{
    return QStringLiteral("Unable to read the password from %1.").arg(source);
}

QString noTerminalForPassword(bool stdinFree)
{
    return QStringLiteral("The backup file is encrypted and there is no terminal to ask for its password.\n")
        + (stdinFree ? QStringLiteral("Give it with --password-file FILE or --password-stdin.")
                     : QStringLiteral("Give it with --password-file FILE."));
}

QString noPasswordGiven()
{
    return QStringLiteral("No password given.");
}

QString writeError(const QString &reason)
{
    return QStringLiteral("write error: %1").arg(shown(reason));
}

QString interrupted()
{
    return QStringLiteral("Interrupted");
}

QString interruptedAfter(bool removed, const QString &shownRemoved)
{
    return removed ? QStringLiteral("Interrupted; removed %1").arg(shownRemoved)
                   : QStringLiteral("Interrupted; unable to remove %1").arg(shownRemoved);
}

QString unableToRemove(const QString &shownRemoved)
{
    return QStringLiteral("Unable to remove %1.").arg(shownRemoved);
}

QString unableToRemoveFolder(const QString &shownDestination)
{
    return QStringLiteral("Unable to remove directory %1.").arg(shownDestination);
}

QString whatThisRunMade(const QString &shownDestination)
{
    return QStringLiteral("what this run made in %1").arg(shownDestination);
}

QString extracted(const QString &shownDestination)
{
    return QStringLiteral("Extracted backup in %1").arg(shownDestination);
}

QString intact(bool selecting)
{
    return selecting ? QStringLiteral("The selected entries are intact") : QStringLiteral("Backup is intact");
}

QString noEntryMatches(const QByteArray &pattern)
{
    return QStringLiteral("No entry matches %1.").arg(TerminalText::escapePath(pattern));
}

QString excludedNothing(const QByteArray &pattern)
{
    return QStringLiteral("-x %1 excluded no entry.").arg(TerminalText::escapePath(pattern));
}

QString endsAt(qint64 size)
{
    return QStringLiteral("It ends at byte %1.").arg(size);
}

QString endsInsideHeader(qint64 size, qint64 headerOffset)
{
    return QStringLiteral("It ends at byte %1, inside the entry header at offset %2.")
        .arg(QString::number(size), QString::number(headerOffset));
}

QString endsAfter(qint64 size, const QString &shownLast)
{
    // One pass: a name holding "%1" is not a place for the next argument.
    return QStringLiteral("It ends at byte %1, after file '%2'.").arg(QString::number(size), shownLast);
}

QString endsInsideFile(qint64 size, const QString &shownLast, qint64 headerOffset)
{
    return QStringLiteral("It ends at byte %1, inside file '%2' (its header is at offset %3).")
        .arg(QString::number(size), shownLast, QString::number(headerOffset));
}

QString cannotCompare(const QByteArray &shownPath, int error)
{
    return QStringLiteral("Unable to compare file '%1'").arg(QString::fromUtf8(shownPath)) + becauseOf(error);
}

QString compared(const QByteArray &folder, qint64 differences)
{
    if (differences == 0)
        return QStringLiteral("The files below %1 match the backup").arg(TerminalText::escapePath(folder));
    return QStringLiteral("%1 %2 between the backup and %3")
        .arg(QString::number(differences), differences == 1 ? QStringLiteral("difference") : QStringLiteral("differences"),
             TerminalText::escapePath(folder));
}

QString progressSeekingSettings()
{
    return QStringLiteral("reading up to its settings");
}

QString progressKeptForSettings()
{
    return QStringLiteral("kept on disk until its settings come");
}

QString progressKeptForSalvage()
{
    return QStringLiteral("kept on disk for --salvage");
}

// A word as the shell takes it whole, for a command to copy.
QString shellQuoted(const QByteArray &word)
{
    const QString shown = QString::fromUtf8(TerminalText::escape(word));
    bool plain = !shown.isEmpty();
    for (const QChar c : shown)
        plain = plain && (c.isLetterOrNumber() || QStringLiteral("-_./=+,:@%").contains(c));
    if (plain)
        return shown;
    return QLatin1Char('\'') + QString(shown).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

QString servedDump(const QByteArray &name, const QString &shownFolder, const QByteArray &archive)
{
    const QString dump = QString::fromUtf8(TerminalText::escape(name));
    return QStringLiteral("%1 was written at the top of %2, where the web server may serve it to anyone.\n"
                          "Leave it out with -x %3; import it instead with: evizad -p %4 %3 | mysql DATABASE")
        .arg(dump, shownFolder, shellQuoted(name), shellQuoted(archive));
}

} // namespace CliTexts
