#ifndef EVIZAD_CLITEXTS_H
#define EVIZAD_CLITEXTS_H

#include "archive/restoretexts.h"
#include "cli/clioptions.h"

#include <QByteArray>
#include <QString>

struct ArchiveSettings;
struct EntryHeader;
struct ExtractFailure;

// Every sentence evizad prints, in one place. Where the window says the
// same, its sentence leads, word for word, so that a user who knows one
// knows the other; evizad's own words follow. Names from an archive and
// paths from the command line are escaped for the terminal here. Console::err
// puts program() before each line.
namespace CliTexts {

// What evizad says of a failure as the window does.
using RestoreTexts::advice;
using RestoreTexts::endsAfter;
using RestoreTexts::endsAt;
using RestoreTexts::endsInsideFile;
using RestoreTexts::endsInsideHeader;
using RestoreTexts::failureText;
using RestoreTexts::notBackupReason;
using RestoreTexts::shown;
using RestoreTexts::shownEntry;
using RestoreTexts::wrongPassword;

QString program();
// The line after a usage error.
QString tryHelp();
// The archive as the user named it; "-" is standard input.
QString shownArchive(const QByteArray &path);
// ": " and the system's reason, and the advice to fix permissions where
// they are what refused.
QString becauseOf(int error);

QString unableToOpen(const QByteArray &path, int error);
// A URL whose first request failed, and the server's or the network's reason.
QString unableToOpenUrl(const QByteArray &url, const QString &reason);
// A server that serves no ranges: the backup is read as it downloads.
QString noRanges(const QByteArray &url);
QString unableToCreate(const QByteArray &path, int error);
QString unableToRead(const QByteArray &path);
QString corrupted();
QString failed(CliOptions::Mode mode = CliOptions::Mode::Extract);
QString salvageHint();

// The same after the window's lead, where the backup or the password may
// be to blame; alone where the system or the destination refused.
QString runFailure(const ExtractFailure &failure, CliOptions::Mode mode);
// Memory ran out (ulimit -v): the line after the window's first line.
QString outOfMemory();
QString unusableSettings(const ArchiveSettings &settings);
QString notBackup(const QByteArray &archive, const QString &reason);
// A backup without its end marker: the window's line, `where` it stops
// (after which file, or inside which one), and the way to rescue it.
QString cut(const QString &where);
QString existsAlready(const QByteArray &destination);
QString unableToOpenFolder(const QByteArray &destination, int error);
QString unableToKeep(const QByteArray &folder, const QString &reason);
QString diskLow(const QByteArray &folder, qint64 kept, qint64 floor);
QString stoppedKeeping(const QByteArray &archive, qint64 kept, qint64 stretch);
QString overwriteHint();
QString stdinClosed();
QString standardInput();
QString theTerminal();
QString passwordTooLong(const QString &source, int maxBytes);
QString passwordFileEmpty(const QString &shownFile);
QString passwordStdinEmpty();
QString unableToReadPassword(const QString &source);
QString noTerminalForPassword(bool stdinFree);
QString noPasswordGiven();
QString writeError(const QString &reason);

// --report FILE refused: what it is.
enum class ReportClash { Archive, PasswordFile, StandardInput };
QString reportIs(const QByteArray &report, ReportClash clash);
QString reportInside(const QByteArray &report, const QByteArray &destination);
QString unableToWriteReport(const QByteArray &report, int error);
QString unableToWriteReport(const QByteArray &report, const QString &reason);

QString interrupted();
// After a run that wrote into a folder: whether what it made went.
QString interruptedAfter(bool removed, const QString &shownRemoved);
QString unableToRemove(const QString &shownRemoved);
QString unableToRemoveFolder(const QString &shownDestination);
QString whatThisRunMade(const QString &shownDestination);

QString extracted(const QString &shownDestination);
QString intact(bool selecting);
QString noEntryMatches(const QByteArray &pattern);
QString excludedNothing(const QByteArray &pattern);

// --compare: a file below the folder that could not be read, by its
// escaped path below it; the outcome, after a run that reached the end.
QString cannotCompare(const QByteArray &shownPath, int error);
QString compared(const QByteArray &folder, qint64 differences, bool incomplete);

// A database dump `name` written at the top of a site's folder, with the
// -x that leaves it out and the -p that imports it instead.
QString servedDump(const QByteArray &name, const QString &shownFolder, const QByteArray &archive);

// What the progress line says of a stream before the run: read up to its
// settings, what comes before them kept, or all of it kept for --salvage.
QString progressSeekingSettings();
QString progressKeptForSettings();
QString progressKeptForSalvage();

} // namespace CliTexts

#endif
