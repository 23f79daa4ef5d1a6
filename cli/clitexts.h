#ifndef EVIZAD_CLITEXTS_H
#define EVIZAD_CLITEXTS_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QString>

struct ArchiveSettings;
struct EntryHeader;
struct ExtractFailure;

// Every sentence evizad prints, in one place. The first ones are the
// window's, word for word, so that a user who knows one knows the other;
// evizad's own lines follow them. Names from an archive and paths from
// the command line are escaped for the terminal here.
namespace CliTexts {

QString unableToOpen(const QByteArray &path);
QString unableToCreate(const QByteArray &path);
QString corrupted();
QString failed(CliOptions::Mode mode = CliOptions::Mode::Extract);
// The system's reason, as a line of its own after the window's words.
QString systemReason(int error);
QString salvageHint();

// An entry's path as the archive stores it, escaped.
QString shownEntry(const EntryHeader &header);
// Text of the library's (a reason, a message), escaped.
QString shown(const QString &text);

// The lines that follow the window's first line for `failure`: which
// entry and why.
QString failureText(const ExtractFailure &failure);
QString unusableSettings(const ArchiveSettings &settings);
QString notBackup(const QByteArray &archive, const QString &reason);
QString existsAlready(const QByteArray &destination);
QString unableToOpenFolder(const QByteArray &destination);
QString unableToKeep(const QByteArray &folder, const QString &reason);
QString wrongPassword();
QString overwriteHint();
QString stdinClosed();
QString writeError(const QString &reason);

QString interrupted();
// After a run that wrote into a folder: whether what it made went.
QString interruptedAfter(bool removed, const QString &shownRemoved);
QString unableToRemove(const QString &shownRemoved);
QString unableToRemoveFolder(const QString &shownDestination);
QString whatThisRunMade(const QString &shownDestination);

QString extracted(const QString &shownDestination);
QString intact(bool selecting);
QString noEntryMatches(const QByteArray &pattern);

// Where a backup without its end marker stops.
QString endsAt(qint64 size);
QString endsInsideHeader(qint64 size, qint64 headerOffset);
QString endsAfter(qint64 size, const QString &shownLast);
QString endsInsideFile(qint64 size, const QString &shownLast, qint64 headerOffset);

} // namespace CliTexts

#endif
