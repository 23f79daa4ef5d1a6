#ifndef EVIZAD_RESTORETEXTS_H
#define EVIZAD_RESTORETEXTS_H

#include <QString>

class HeaderTrail;
struct EntryHeader;
struct ExtractFailure;

// The sentences that tell how a restore went, for the window and evizad
// alike. The window's words lead, translatable in the window's context, and
// evizad says them word for word; the causes follow: a failure by the
// entry's whole path, why a file is no backup, where a cut one ends, a wrong
// password. Names from an archive are escaped as for a terminal, so that a
// name cannot add a line of its own to either face.
namespace RestoreTexts {

// Titles of the window's warnings.
QString corruptedTitle();
QString extractionFailedTitle();
QString unableToOpenTitle();
QString unableToCreateTitle();

// The lead lines.
QString corrupted();
QString extractionFailed();
// The same of a check (evizad -t, --compare).
QString checkFailed();
QString unableToCreateFolder(const QString &shownPath);
QString existsAlready();
QString unableToOpenForReading(const QString &shownPath);
QString extracted(const QString &shownDestination);

// ". Fix permissions and try again." where permissions are what refused,
// else nothing: changing them helps only then.
QString advice(int error);

// An entry's path as the archive stores it, escaped.
QString shownEntry(const EntryHeader &header);
// Text of the library's (a reason, a message), escaped.
QString shown(const QString &text);

// Which entry and why `failure` happened.
QString failureText(const ExtractFailure &failure);
// Content of `shownEntry` that does not decode, for `reason`.
QString processingError(const QString &shownEntry, const QString &reason);
// Memory ran out (ulimit -v), wherever it was.
QString outOfMemory();

// Why an archive that begins as `trail` says is no backup at all (an HTML
// page saved in its place, an empty download); empty when it begins with
// an entry header or the end marker.
QString notBackupReason(const HeaderTrail &trail);
// `shownArchive` is no backup, for `reason`.
QString notBackup(const QString &shownArchive, const QString &reason);
// Where a backup without its end marker stops (after which file, or inside
// which one); empty when the trail does not say.
QString whereItEnds(const HeaderTrail &trail);
QString endsAt(qint64 size);
QString endsInsideHeader(qint64 size, qint64 headerOffset);
QString endsAfter(qint64 size, const QString &shownLast);
QString endsInsideFile(qint64 size, const QString &shownLast, qint64 headerOffset);

// The first encrypted content failed to decode.
QString wrongPassword();
// The failure's text, and the wrong password's line when that is what the
// failure shows: the one cause the window adds to its warning.
QString causeOf(const ExtractFailure &failure, bool wrongPassword);

} // namespace RestoreTexts

#endif
