#ifndef EVIZAD_COMPARETARGET_H
#define EVIZAD_COMPARETARGET_H

#include "extract/outputtarget.h"
#include "extract/pathregistry.h"

#include <QByteArray>
#include <QHash>

#include <functional>
#include <mutex>

// Compares entries with the files below a folder that exists (a live site
// against its backup), writing nothing: each entry's content is decoded as
// an extraction would, and read against its file piece by piece as it
// comes, so no file is held in memory. Every folder and file below the
// folder is reached through its parent's handle and no symbolic link below
// it is followed: a link where a file or a folder of the backup goes is a
// difference, never a way out.
class CompareTarget final : public OutputTarget
{
public:
    enum class Difference {
        Same,
        Changed,   // other content, or something else than a file stands there
        Missing,   // nothing stands there
        Unreadable // it is a file that could not be read: `errorNumber` says why
    };
    // In archive order, once an entry's content has been decoded whole.
    using Verdict = std::function<void(const EntryHeader &header, Difference difference, int errorNumber)>;

    // `folderPath` itself may be a link to a folder (one the user named),
    // never anything below it.
    CompareTarget(const QByteArray &folderPath, Verdict verdict);
    ~CompareTarget() override;
    CompareTarget(const CompareTarget &) = delete;
    CompareTarget &operator=(const CompareTarget &) = delete;

    // The folder could not be opened: errno's number, else 0.
    int openError() const { return m_openError; }

    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *errorNumber) override;
    void entryDone(const EntryPlan &plan) override;
    bool writesInParallel() const override { return true; }
    qint64 pathsMemory() const override { return m_paths.memory(); }

    // Every file, link and special file below the folder, by its path below
    // it, names sorted within each folder; folders are entered through
    // handles, links never followed. False, with errno's number and the
    // folder's path, when a folder cannot be read; what was visited stays.
    bool walkFiles(const std::function<void(const QByteArray &path)> &visit, int &error,
                   QByteArray &failedAt) const;

    // An output's finding, for entryDone(); any thread.
    void found(qint64 offset, Difference difference, int errorNumber);

private:
    struct Finding
    {
        Difference difference = Difference::Same;
        int errorNumber = 0;
    };

    // The handle of the folder `folders.back()` (the root when empty), the
    // one of the entry before kept; -1 with errno's number when it cannot
    // be reached.
    int reach(const std::vector<QByteArray> &folders, int &error);
    void letGo();

    const Verdict m_verdict;
    int m_root = -1;
    int m_openError = 0;
    PathRegistry m_paths;
    // Entries of one folder come together: its handle is kept for them.
    std::vector<QByteArray> m_heldFolders;
    int m_heldFd = -1;

    std::mutex m_mutex;
    QHash<qint64, Finding> m_findings;
};

#endif
