/*
 * Turns results of a restore into sentences for the user. Window sentences are looked up through
 * windowText(), while the causes are built here in untranslated English. An entry's path and a
 * failure's message are escaped by shownEntry() and shown() before they enter a sentence;
 * parameters named shown... go in as they are, so the caller must have escaped them. failureText()
 * and whereItEnds() choose a sentence by the failure's kind or the trail's stop, and causeOf()
 * joins the former with the password line. An empty string means there is nothing to tell.
 */
#include "archive/restoretexts.h"

#include "base/terminaltext.h"
#include "extract/extractfailure.h"
#include "format/archivereader.h"
#include "format/entryheader.h"
#include "format/headertrail.h"

#include <QCoreApplication>

#include <cerrno>

namespace RestoreTexts {

namespace {

// The window's words, in its translation context.
QString windowText(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

QString corruptedTitle()
{
    // QT_TRANSLATE_NOOP gives the literal back unchanged and only marks it for Qt's lupdate, which
    // cannot follow it into windowText(). Its context must stay the one windowText() looks up, or
    // the English text is shown even where a translation exists.
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Corrupted backup file"));
}

QString extractionFailedTitle()
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Extraction failed"));
}

QString unableToOpenTitle()
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Unable to open file"));
}

QString unableToCreateTitle()
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Unable to create directory"));
}

QString corrupted()
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "The backup file is corrupted. It is missing the end of the file."));
}

QString extractionFailed()
{
    return windowText(QT_TRANSLATE_NOOP(
        "MainWindow", "The backup file extraction failed. The file may be corrupted or the password may be incorrect."));
}

QString checkFailed()
{
    return windowText(QT_TRANSLATE_NOOP(
        "MainWindow", "The backup file check failed. The file may be corrupted or the password may be incorrect."));
}

QString unableToCreateFolder(const QString &shownPath)
{
    // The path goes in after the lookup, so the key is the constant text with its %1, and a
    // translation has to keep that %1.
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Unable to create directory %1. Fix permissions and try again."))
        .arg(shownPath);
}

QString existsAlready()
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "It exists already."));
}

QString unableToOpenForReading(const QString &shownPath)
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Unable to open file %1 for reading. Fix permissions and try again."))
        .arg(shownPath);
}

QString extracted(const QString &shownDestination)
{
    return windowText(QT_TRANSLATE_NOOP("MainWindow", "Extracted backup in %1")).arg(shownDestination);
}

QString advice(int error)
{
    // The leading full stop closes the reason it is appended to: EACCES gives "reason. Fix
    // permissions and try again.", while another error, such as ENOSPC, leaves the sentence ending
    // with the bare reason.
    return error == EACCES || error == EPERM ? QStringLiteral(". Fix permissions and try again.") : QString();
}

// From the bytes the archive stores, so that invalid UTF-8 is shown as
// the bytes it is.
QString shownEntry(const EntryHeader &header)
{
    // Escaping has to come before decoding: a stray byte 0xff becomes the text \377 here, while
    // fromUtf8() on the raw path would turn it into U+FFFD and hide which byte it was.
    return QString::fromUtf8(TerminalText::escape(entryPath(header)));
}

QString shown(const QString &text)
{
    return QString::fromUtf8(TerminalText::escape(text.toUtf8()));
}

QString outOfMemory()
{
    return QStringLiteral("It ran out of memory: %1.").arg(systemReason(ENOMEM));
}

QString failureText(const ExtractFailure &failure)
{
    using Kind = ExtractFailure::Kind;
    // Both strings are escaped once, ahead of the switch, so no case below can put raw archive
    // text into its sentence.
    const QString entry = shownEntry(failure.entry);
    const QString reason = shown(failure.message);
    switch (failure.kind) {
    case Kind::None:
    case Kind::Interrupted:
        // An interrupted run gives no text, the same as no failure, so a caller cannot tell the
        // two apart by this string.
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
    case Kind::Replace:
        return QStringLiteral("Unable to replace file '%1': %2").arg(entry, reason) + advice(failure.errorNumber);
    case Kind::Decode:
        return processingError(entry, reason);
    case Kind::OutOfMemory:
        // The failure's own message and error number are left aside; the text comes from ENOMEM
        // alone and is the same wherever memory ran out.
        return outOfMemory();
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

QString processingError(const QString &shownEntry, const QString &reason)
{
    return QStringLiteral("Error processing file '%1': %2").arg(shownEntry, reason);
}

QString whereItEnds(const HeaderTrail &trail)
{
    using Stop = HeaderTrail::Stop;
    const qint64 size = trail.size();
    switch (trail.stop()) {
    // These two stops have no cut to describe and fall through to the empty string. Without a
    // default, a compiler that checks enum switches can point out a Stop value added later.
    case Stop::Going:
    case Stop::EndMarker:
        break;
    // A bad header and a damaged end are worded by ArchiveReader::describe(), which gets the
    // offset where the trail stopped rather than the size.
    case Stop::InvalidHeader:
        return ArchiveReader::describe(ArchiveReader::Error::InvalidHeader, trail.stopOffset()) + QLatin1Char('.');
    case Stop::DamagedEnd:
        return ArchiveReader::describe(ArchiveReader::Error::DamagedEnd, trail.stopOffset()) + QLatin1Char('.');
    case Stop::InsideHeader:
        return endsInsideHeader(size, trail.stopOffset());
    case Stop::AtBoundary:
        // A stream can stop at a boundary before it has any entry; then only the byte is told.
        return trail.hasLastEntry() ? endsAfter(size, shownEntry(trail.lastEntry())) : endsAt(size);
    case Stop::InsideContent:
        // Unlike the case above, this one does not ask hasLastEntry(): the trail must hold the
        // entry whose content was cut.
        return endsInsideFile(size, shownEntry(trail.lastEntry()), trail.lastEntryOffset());
    }
    return QString();
}

QString notBackupReason(const HeaderTrail &trail)
{
    // The reasons are fragments, in lower case and without a full stop, because notBackup() sets
    // them between its colon and its full stop.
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

QString notBackup(const QString &shownArchive, const QString &reason)
{
    return QStringLiteral("%1 is not a .wpress backup: %2.").arg(shownArchive, reason);
}

QString endsAt(qint64 size)
{
    return QStringLiteral("It ends at byte %1.").arg(size);
}

QString endsInsideHeader(qint64 size, qint64 headerOffset)
{
    // The form of arg() that fills several places at once takes strings, hence QString::number()
    // for both offsets.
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

QString wrongPassword()
{
    return QStringLiteral("The password is wrong: no encrypted content decrypts with it.");
}

QString causeOf(const ExtractFailure &failure, bool wrongPassword)
{
    // The parameter hides the function of the same name, so the call needs its RestoreTexts::
    // prefix.
    const QString cause = failureText(failure);
    return wrongPassword ? cause + QLatin1Char('\n') + RestoreTexts::wrongPassword() : cause;
}

} // namespace RestoreTexts
