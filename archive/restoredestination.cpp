/*
 * Looks after the folder a restore writes into, either a new one or one that was there before. The
 * usual path is isFree, make or open, firstClash, then commit, with remove or dropIfEmpty to undo.
 * m_made records that this object created the folder, and the folder itself is deleted only while
 * that is set.
 */
#include "archive/restoredestination.h"

#include "extract/directorytarget.h"
#include "format/archivesurvey.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

RestoreDestination::RestoreDestination(const QByteArray &path, bool intoExisting)
    : m_path(path), m_intoExisting(intoExisting)
{
}

RestoreDestination::~RestoreDestination() = default;

// Returns false so that callers can record the problem and fail in one expression.
bool RestoreDestination::fail(Problem problem, int error)
{
    m_problem = problem;
    m_error = error;
    return false;
}

bool RestoreDestination::isFree()
{
    if (m_intoExisting)
        return true;
    struct stat status;
    // lstat does not follow links, so even a dangling link counts as taken.
    if (::lstat(m_path.constData(), &status) == 0)
        return fail(Problem::Exists, EEXIST);
    return errno == ENOENT || fail(Problem::Create, errno);
}

bool RestoreDestination::make()
{
    // A folder already made here is accepted, so open() may follow make() without running into
    // EEXIST.
    if (m_intoExisting || m_made)
        return true;
    // Creates one level only: the parent must exist. EEXIST can still come up if the folder
    // appeared after isFree().
    if (::mkdir(m_path.constData(), 0777) != 0)
        return fail(errno == EEXIST ? Problem::Exists : Problem::Create, errno);
    m_made = true;
    return true;
}

bool RestoreDestination::open(bool restoreTimes, bool replaceExisting)
{
    if (!make())
        return false;
    m_target = std::make_unique<DirectoryTarget>(m_path, m_intoExisting);
    m_target->setRestoreTimes(restoreTimes);
    if (m_intoExisting)
        m_target->setIntoExisting(replaceExisting);
    // Kept in a local because the target is destroyed before the error is reported.
    const int error = m_target->openError();
    if (error == 0)
        return true;
    m_target.reset();
    if (m_made && ::rmdir(m_path.constData()) == 0)
        m_made = false;
    return fail(Problem::Open, error);
}

ExtractFailure RestoreDestination::firstClash(ArchiveSurvey &archive,
                                              const std::function<bool(const EntryHeader &)> &select)
{
    ExtractFailure clash;
    if (!m_intoExisting || !m_target)
        return clash;
    archive.visitAll([&](const EntryHeader &header, qint64 offset) {
        if ((!select || select(header)) && !isRefusedEntryPath(header.prefix, header.name))
            clash = m_target->checkExisting(header, offset);
        // Returning false at the first clash ends the visit, so a later entry cannot overwrite it.
        return !clash.failed();
    });
    return clash;
}

ExtractFailure RestoreDestination::commit()
{
    return m_target ? m_target->commit() : ExtractFailure();
}

bool RestoreDestination::remove()
{
    // In an existing folder only what the target created goes; the folder stays.
    if (m_intoExisting)
        return !m_target || m_target->removeCreated();
    m_target.reset();
    if (!m_made)
        return true;
    const bool removed = removeFolderTree(m_path);
    // After a failed removal the folder still counts as made, so another call tries again.
    m_made = !removed;
    return removed;
}

void RestoreDestination::dropIfEmpty()
{
    // rmdir refuses a folder with anything in it, so restored files are kept.
    if (m_made && ::rmdir(m_path.constData()) == 0)
        m_made = false;
}
