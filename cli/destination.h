#ifndef EVIZAD_DESTINATION_H
#define EVIZAD_DESTINATION_H

#include "cli/clioptions.h"
#include "extract/extractfailure.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class ArchiveSurvey;
class DirectoryTarget;
struct EntryHeader;
struct ExtractFailure;

// The folder a run writes into: a new one (-d, or named after the archive)
// that must not exist yet, or one that is there (-C). It knows what the run
// made, so that a failed run takes away exactly that.
class Destination
{
public:
    explicit Destination(const CliOptions &options);
    ~Destination();

    const QByteArray &path() const { return m_path; }
    QString shown() const;
    // What remove() takes away, for a message.
    QString removedText() const;
    bool intoExisting() const { return m_options.intoExisting; }

    // Before the password is asked: a new folder must not be there yet.
    // Says why when it is.
    bool isFree() const;

    // Makes the new folder, or opens the one that is there; false after
    // saying why.
    bool open();
    bool isOpen() const { return m_target != nullptr; }

    DirectoryTarget &target() { return *m_target; }

    // With -C, a first pass over the headers before anything is written:
    // the run fails, saying why, at the first entry that would meet a file
    // it may not replace, or anything but a folder where it needs one.
    bool passesFirstLook(ArchiveSurvey &archive, const std::function<bool(const EntryHeader &)> &select);

    // After a run that succeeded: with -C --overwrite, the files written
    // beside the ones they replace take their places.
    ExtractFailure commit();

    // What this run made goes: the new folder whole, or with -C the files
    // and folders it made below DIR, and the files written aside; what was
    // there stays as it was.
    bool remove();

    QString cannotRemoveText() const;
    // What a failed run says, once remove() has `removed` what it made or
    // not; `cause`, when there is one, follows the failure's own lines.
    QString failureText(const ExtractFailure &failure, bool removed, const QString &cause = QString()) const;

    // Nothing was chosen: a new folder left empty goes.
    void dropIfEmpty();

private:
    const CliOptions &m_options;
    const QByteArray m_path;
    std::unique_ptr<DirectoryTarget> m_target;
    bool m_made = false;
};

#endif
