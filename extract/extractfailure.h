#ifndef EVIZAD_EXTRACTFAILURE_H
#define EVIZAD_EXTRACTFAILURE_H

#include "format/entryheader.h"

#include <QString>

#include <cerrno>
#include <cstring>
#include <new>

// The system's reason for an error number, in strerror's words.
inline QString systemReason(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// Why an extraction, a check or a listing did not complete: what failed,
// which entry, where in the archive, and the reason in the words of whoever
// met it. The caller decides what to print.
struct ExtractFailure
{
    enum class Kind {
        None,
        Settings,      // the settings entry is there but unreadable, or names an unknown compression
        Unreadable,    // the archive could not be read
        Truncated,     // the archive ends inside an entry or before its end marker
        InvalidHeader, // a header that does not parse
        DamagedEnd,    // a block of zeros with more data after it
        Refused,       // the entry would leave the destination
        Conflict,      // the entry's path is a file or folder an earlier entry made
        CreateFolder,  // the entry's folder could not be made: `errorNumber` says why
        CreateFile,    // the entry's file could not be created: `errorNumber` says why
        Write,         // the entry's bytes could not be stored: `errorNumber` says why
        Replace,       // the entry's file, written whole, could not take the place of the one there
        Decode,        // the content does not decode: the decoder's reason
        NoPassword,    // an encrypted archive and no password
        WrongPassword, // salvage: encrypted content is there and none of it decrypts
        OutOfMemory,   // memory ran out (ulimit -v, say): `errorNumber` is ENOMEM
        Interrupted
    };

    Kind kind = Kind::None;
    // The entry concerned; empty name and prefix when the failure is not an entry's.
    EntryHeader entry;
    bool hasEntry = false;
    // Where in the archive: the header of the entry concerned, or the damage.
    qint64 offset = -1;
    QString message;
    // The system's error number where the system refused (the output, an
    // unreadable archive), else 0. Callers tell causes apart by it, never
    // by the message.
    int errorNumber = 0;

    bool failed() const { return kind != Kind::None; }

    static ExtractFailure of(Kind kind, const EntryHeader &entry, qint64 offset,
                             const QString &message = QString())
    {
        ExtractFailure failure;
        failure.kind = kind;
        failure.entry = entry;
        failure.hasEntry = true;
        failure.offset = offset;
        failure.message = message;
        return failure;
    }

    // Memory ran out, wherever it was: the run stops as the system would
    // say, never aborts. No entry is named; what was made goes.
    static ExtractFailure outOfMemory(qint64 offset = -1)
    {
        ExtractFailure failure;
        failure.kind = Kind::OutOfMemory;
        failure.offset = offset;
        failure.errorNumber = ENOMEM;
        // Even these few bytes may not be there.
        try {
            failure.message = systemReason(ENOMEM);
        } catch (const std::bad_alloc &) {
            failure.message = QStringLiteral("Cannot allocate memory");
        }
        return failure;
    }

    // A failure the system reported: its reason is the message.
    static ExtractFailure ofSystem(Kind kind, const EntryHeader &entry, qint64 offset, int errorNumber)
    {
        ExtractFailure failure = of(kind, entry, offset, systemReason(errorNumber));
        failure.errorNumber = errorNumber;
        return failure;
    }
};

#endif
