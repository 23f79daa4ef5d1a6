/*
 * Turns raw paths, errno values, failure records and flags into the finished text that callers
 * print. The functions return a QString and leave printing to the caller, so a sentence can be
 * joined to others first. Paths and names that come as raw bytes are escaped here, while arguments
 * whose names begin with "shown" go in as they come and must be fit for display already. Sentences
 * about a failed system call end with becauseOf(), and those shared with the window are taken from
 * RestoreTexts.
 */
#include "cli/clitexts.h"

#include "archive/restoretexts.h"
#include "base/terminaltext.h"
#include "extract/extractfailure.h"
#include "format/archivesettings.h"
#include "net/httpurl.h"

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
    // The URL test comes first because a URL is shown by other rules than a path. Only the exact
    // word "-" means standard input: a file given as "./-" is still shown as a path.
    if (HttpUrl::isUrl(path))
        return QString::fromUtf8(TerminalText::escape(HttpUrl::shown(path)));
    return path == "-" ? standardInput() : TerminalText::escapePath(path);
}

QString becauseOf(int error)
{
    // The error is passed in as a value, so a caller must take errno before another call can
    // change it. strerror() answers in the locale's encoding, hence fromLocal8Bit. The advice
    // follows with no separator added here.
    return QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)) + advice(error);
}

QString unableToOpen(const QByteArray &path, int error)
{
    return QStringLiteral("Unable to open file %1 for reading").arg(shownArchive(path)) + becauseOf(error);
}

QString unableToOpenUrl(const QByteArray &url, const QString &reason)
{
    // Both values go into one arg() call. With chained calls, a "%1" inside the first value would
    // be taken for a placeholder and the reason would land in the middle of the URL.
    return QStringLiteral("Unable to open %1: %2").arg(shownArchive(url), shown(reason));
}

QString noRanges(const QByteArray &url)
{
    return QStringLiteral("The server of %1 serves no byte ranges: the backup is read as it downloads, "
                          "as from standard input.")
        .arg(shownArchive(url));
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
    return RestoreTexts::corrupted();
}

QString failed(CliOptions::Mode mode)
{
    // Test and Compare extract nothing, so their lead speaks of a failed check; every other mode
    // gets the extraction lead.
    const bool check = mode == CliOptions::Mode::Test || mode == CliOptions::Mode::Compare;
    return check ? RestoreTexts::checkFailed() : RestoreTexts::extractionFailed();
}

QString salvageHint()
{
    return QStringLiteral("With --salvage, evizad recovers what it holds.");
}

QString runFailure(const ExtractFailure &failure, CliOptions::Mode mode)
{
    using Kind = ExtractFailure::Kind;
    switch (failure.kind) {
    case Kind::CreateFolder:
    case Kind::CreateFile:
    case Kind::Write:
    case Kind::Replace:
    case Kind::NoPassword:
    case Kind::WrongPassword:
    case Kind::OutOfMemory:
        // The destination or the system refused: neither the backup nor
        // the password is to blame.
        return failureText(failure);
    // A kind that is not listed above lands here, including one added later: it gets the mode's
    // lead on a first line and its own text on the second.
    default:
        return failed(mode) + QLatin1Char('\n') + failureText(failure);
    }
}

QString outOfMemory()
{
    return RestoreTexts::outOfMemory();
}

QString unusableSettings(const ArchiveSettings &settings)
{
    return shown(settings.problemText())
        + QStringLiteral(".\nWith --salvage, each entry's storage is worked out from its own bytes.");
}

QString notBackup(const QByteArray &archive, const QString &reason)
{
    return RestoreTexts::notBackup(shownArchive(archive), reason);
}

QString cut(const QString &where)
{
    // The lead and the hint are there in each case; `where` adds a line between them only when it
    // is known. Without the test, an empty `where` would leave a blank line.
    return corrupted() + (where.isEmpty() ? QString() : QLatin1Char('\n') + where) + QLatin1Char('\n')
        + salvageHint();
}

QString existsAlready(const QByteArray &destination)
{
    // No system call has failed here: EEXIST is passed in so that the sentence reads just as if
    // creating the directory had been refused.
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

namespace {

// Sizes in whole MiB, as limits are set.
QString mebibytes(qint64 bytes)
{
    // The shift divides by 1048576 and drops the remainder: 268435456 gives "256 MiB", and
    // anything below 1048576 gives "0 MiB".
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
}

} // namespace

QString diskLow(const QByteArray &folder, qint64 kept, qint64 floor)
{
    return QStringLiteral("Unable to keep the backup in %1: after %2 bytes, its disk would have less than %3 free.")
        .arg(TerminalText::escapePath(folder), QString::number(kept), mebibytes(floor));
}

QString stoppedKeeping(const QByteArray &archive, qint64 kept, qint64 stretch)
{
    // The archive goes through shownArchive(), not escapePath() as a folder does, since it may be
    // "-" or a URL. The position is given in exact bytes, the stretch in MiB.
    return QStringLiteral("Stopped reading %1 at byte %2: the last %3 held no entry header.")
        .arg(shownArchive(archive), QString::number(kept), mebibytes(stretch));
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
    // A phrase to set inside other sentences, so it has no capital and no full stop.
    return QStringLiteral("standard input");
}

QString theTerminal()
{
    return QStringLiteral("the terminal");
}

QString passwordTooLong(const QString &source, int maxBytes)
{
    // `source` is put in as it is, with no escaping: it has to be a phrase such as standardInput()
    // or a file name already made fit for display.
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
    // The second line names --password-stdin only when `stdinFree` is true, so that the user is
    // not sent to an option that this run could not use.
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

QString reportIs(const QByteArray &report, ReportClash clash)
{
    const QString shownReport = TerminalText::escapePath(report);
    // There is no default, so that a compiler can warn of a new ReportClash value left out.
    // StandardInput breaks out to the last return, which also gives the function a result on every
    // path.
    switch (clash) {
    case ReportClash::Archive:
        return QStringLiteral("The report %1 is the backup being salvaged.").arg(shownReport);
    case ReportClash::PasswordFile:
        return QStringLiteral("The report %1 is the password file.").arg(shownReport);
    case ReportClash::StandardInput:
        break;
    }
    return QStringLiteral("The report %1 is what standard input reads.").arg(shownReport);
}

QString reportInside(const QByteArray &report, const QByteArray &destination)
{
    return QStringLiteral("The report %1 would be written inside the destination %2.")
        .arg(TerminalText::escapePath(report), TerminalText::escapePath(destination));
}

QString unableToWriteReport(const QByteArray &report, int error)
{
    return QStringLiteral("Unable to write the report %1").arg(TerminalText::escapePath(report)) + becauseOf(error);
}

QString unableToWriteReport(const QByteArray &report, const QString &reason)
{
    // For failures that come with a worded reason instead of an errno; no advice is added to it.
    return QStringLiteral("Unable to write the report %1: %2").arg(TerminalText::escapePath(report), shown(reason));
}

QString interrupted()
{
    return QStringLiteral("Interrupted");
}

QString interruptedAfter(bool removed, const QString &shownRemoved)
{
    // A failed removal is told too, so that the user knows files were left behind.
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
    // A phrase for the place of a removed folder's name: given to unableToRemove(), it makes
    // "Unable to remove what this run made in /srv/site."
    return QStringLiteral("what this run made in %1").arg(shownDestination);
}

QString extracted(const QString &shownDestination)
{
    return RestoreTexts::extracted(shownDestination);
}

QString intact(bool selecting)
{
    // With patterns or excludes, only part of the entries was looked at, so the sentence must not
    // vouch for the whole backup.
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

QString cannotCompare(const QByteArray &shownPath, int error)
{
    // The path comes escaped already, so it is only decoded here, not escaped a second time.
    return QStringLiteral("Unable to compare file '%1'").arg(QString::fromUtf8(shownPath)) + becauseOf(error);
}

QString compared(const QByteArray &folder, qint64 differences, bool incomplete)
{
    const QString shownFolder = TerminalText::escapePath(folder);
    // A match is claimed only if every file could be compared. With no differences but an
    // incomplete run, the text goes on to "0 differences between the backup and DIR; some files
    // could not be compared".
    if (differences == 0 && !incomplete)
        return QStringLiteral("The files below %1 match the backup").arg(shownFolder);
    const QString counted =
        QStringLiteral("%1 %2 between the backup and %3")
            .arg(QString::number(differences), differences == 1 ? QStringLiteral("difference") : QStringLiteral("differences"),
                 shownFolder);
    return incomplete ? counted + QStringLiteral("; some files could not be compared") : counted;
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
    // An empty word starts as not plain, because it has to appear as '' to count as an argument at
    // all.
    bool plain = !shown.isEmpty();
    for (const QChar c : shown)
        plain = plain && (c.isLetterOrNumber() || QStringLiteral("-_./=+,:@%").contains(c));
    if (plain)
        return shown;
    // Inside single quotes a shell has no escape for a quote, so each one closes the quotes, adds
    // \' and opens them again: it's becomes 'it'\''s'. The copy is there because replace() changes
    // the string it is called on.
    return QLatin1Char('\'') + QString(shown).replace(QLatin1String("'"), QLatin1String("'\\''")) + QLatin1Char('\'');
}

QString servedDump(const QByteArray &name, const QString &shownFolder, const QByteArray &archive)
{
    // The name is used in two forms: escaped only where the sentence mentions it, and shell-quoted
    // in the commands meant for copying.
    const QString dump = QString::fromUtf8(TerminalText::escape(name));
    // %3 stands twice, for -x and for -p, and one argument fills both. All four go in by a single
    // arg() call, so a percent sign in a name cannot be mistaken for a placeholder.
    return QStringLiteral("%1 was written at the top of %2, where the web server may serve it to anyone.\n"
                          "Leave it out with -x %3; import it instead with: evizad -p %4 %3 | mysql DATABASE")
        .arg(dump, shownFolder, shellQuoted(name), shellQuoted(archive));
}

} // namespace CliTexts
