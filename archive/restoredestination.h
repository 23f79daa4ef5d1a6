#ifndef EVIZAD_RESTOREDESTINATION_H
#define EVIZAD_RESTOREDESTINATION_H

#include "extract/extractfailure.h"

#include <QByteArray>

#include <functional>
#include <memory>

class ArchiveSurvey;
class DirectoryTarget;
struct EntryHeader;

// The folder a restore writes into: a new one made for the run, which must
// not be there yet, or one that is there (evizad -C). It knows what the run
// made, so that a failed run takes away exactly that, and never more.
class RestoreDestination
{
public:
    // Why the folder cannot be written into, with error().
    enum class Problem { None, Exists, Create, Open };

    RestoreDestination(const QByteArray &path, bool intoExisting);
    ~RestoreDestination();
    RestoreDestination(const RestoreDestination &) = delete;
    RestoreDestination &operator=(const RestoreDestination &) = delete;

    const QByteArray &path() const { return m_path; }
    bool intoExisting() const { return m_intoExisting; }
    Problem problem() const { return m_problem; }
    int error() const { return m_error; }

    // A new folder is not there yet; an existing destination, a dangling
    // link included, is never written into as new.
    bool isFree();
    // Makes the new folder (one level: its parent must be there). Nothing
    // for an existing one.
    bool make();
    // make(), and a target that writes below the folder: files restored to
    // their times or not; into an existing folder, files that are there
    // replaced (written aside until commit()) or refused.
    bool open(bool restoreTimes, bool replaceExisting);
    bool isOpen() const { return m_target != nullptr; }
    DirectoryTarget &target() { return *m_target; }

    // Into an existing folder, before anything is written: the first entry
    // `select` takes (all when none) that would meet a file it may not
    // replace, or anything but a folder where it needs one; no failure when
    // there is none.
    ExtractFailure firstClash(ArchiveSurvey &archive, const std::function<bool(const EntryHeader &)> &select);

    // After a run that succeeded: files written aside take their places.
    ExtractFailure commit();
    // What this run made goes: the new folder whole, or in an existing one
    // the files and folders it made and the files written aside; what was
    // there stays as it was. True when nothing of it is left.
    bool remove();
    // Nothing was chosen: a new folder left empty goes.
    void dropIfEmpty();

private:
    bool fail(Problem problem, int error);

    const QByteArray m_path;
    const bool m_intoExisting;
    std::unique_ptr<DirectoryTarget> m_target;
    bool m_made = false;
    Problem m_problem = Problem::None;
    int m_error = 0;
};

#endif
