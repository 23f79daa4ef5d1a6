#ifndef EVIZAD_DESTINATION_H
#define EVIZAD_DESTINATION_H

#include "archive/restoredestination.h"
#include "cli/clioptions.h"
#include "extract/extractfailure.h"

#include <QByteArray>
#include <QString>

#include <functional>

class ArchiveSurvey;
class DirectoryTarget;
struct EntryHeader;
struct ExtractFailure;

// The folder a run writes into, as evizad names it (-d, after the archive,
// or -C) and says what befalls it; the folder itself and what the run made
// in it are the restore's (RestoreDestination).
class Destination
{
public:
    explicit Destination(const CliOptions &options);
    ~Destination();

    const QByteArray &path() const { return m_folder.path(); }
    QString shown() const;
    // What remove() takes away, for a message.
    QString removedText() const;
    bool intoExisting() const { return m_options.intoExisting; }

    // Before the password is asked: a new folder must not be there yet.
    // Says why when it is.
    bool isFree();

    // Makes the new folder, or opens the one that is there; false after
    // saying why.
    bool open();
    bool isOpen() const { return m_folder.isOpen(); }

    DirectoryTarget &target() { return m_folder.target(); }

    // With -C, a first pass over the headers before anything is written:
    // the run fails, saying why, at the first entry that would meet a file
    // it may not replace, or anything but a folder where it needs one.
    bool passesFirstLook(ArchiveSurvey &archive, const std::function<bool(const EntryHeader &)> &select);

    // After a run that succeeded: with -C --overwrite, the files written
    // beside the ones they replace take their places.
    ExtractFailure commit() { return m_folder.commit(); }

    // What this run made goes: the new folder whole, or with -C the files
    // and folders it made below DIR, and the files written aside; what was
    // there stays as it was.
    bool remove() { return m_folder.remove(); }

    QString cannotRemoveText() const;
    // What a failed run says, once remove() has `removed` what it made or
    // not; `cause`, when there is one, follows the failure's own lines.
    QString failureText(const ExtractFailure &failure, bool removed, const QString &cause = QString()) const;

    // Nothing was chosen: a new folder left empty goes.
    void dropIfEmpty() { m_folder.dropIfEmpty(); }

private:
    const CliOptions &m_options;
    RestoreDestination m_folder;
};

#endif
