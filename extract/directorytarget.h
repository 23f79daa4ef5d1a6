#ifndef EVIZAD_DIRECTORYTARGET_H
#define EVIZAD_DIRECTORYTARGET_H

#include "extract/outputtarget.h"
#include "extract/pathregistry.h"

#include <QSet>

// Writes entries as files below an existing destination folder.
class DirectoryTarget final : public OutputTarget
{
public:
    explicit DirectoryTarget(const QByteArray &destinationPath);

    // Gives each file the modification time its header holds.
    void setRestoreTimes(bool restore) { m_restoreTimes = restore; }

    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(const EntryPlan &plan, QString *error) override;
    void undo(const EntryPlan &plan, bool created) override;
    void finishUndo() override;
    bool writesInParallel() const override { return true; }

private:
    const QByteArray m_destinationPath;
    PathRegistry m_paths;
    QSet<QByteArray> m_madeFolders;
    // The folder of the last entry prepared, made, and its path joined.
    bool m_folderReady = false;
    QByteArray m_readyPrefix;
    QByteArray m_readyFolderPath;
    std::vector<QByteArray> m_foldersToRemove;
    bool m_restoreTimes = false;
};

// Removes the folder at `path` with everything in it. Symbolic links are
// removed as links, never followed. False when something stays.
bool removeFolderTree(const QByteArray &path);

// Checks entries as an extraction would, writing nothing.
class CheckTarget final : public OutputTarget
{
public:
    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(const EntryPlan &plan, QString *error) override;
    bool writesInParallel() const override { return true; }

private:
    PathRegistry m_paths;
};

// Writes every entry's content, one after another, to an open file
// descriptor (standard output, say).
class StreamTarget final : public OutputTarget
{
public:
    explicit StreamTarget(int fd) : m_fd(fd) {}
    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(const EntryPlan &plan, QString *error) override;
    bool writesInParallel() const override { return false; }

private:
    const int m_fd;
};

#endif
