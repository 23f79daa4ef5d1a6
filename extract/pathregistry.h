#ifndef EVIZAD_PATHREGISTRY_H
#define EVIZAD_PATHREGISTRY_H

#include <QByteArray>
#include <QSet>

#include <vector>

// The files and folders an extraction has made so far, by their path below
// the destination, so that an entry that would turn one into the other is
// found in archive order, without asking the disk, and the same way when
// nothing is written at all.
class PathRegistry
{
public:
    enum class Result {
        New,          // a path no entry used before
        Repeated,     // the same file as an earlier entry: it replaces it
        FileInTheWay, // a folder of the entry is a file an earlier entry made
        FolderInTheWay, // the entry's file is a folder an earlier entry needed
        NotAFile        // the name is empty or "."
    };

    // Records the entry's folders and file. `folders` receives the entry's
    // folders below the destination, outermost first.
    Result add(const QByteArray &prefix, const QByteArray &name, std::vector<QByteArray> *folders = nullptr);
    bool isKnownFolder(const QByteArray &folder) const { return m_folders.contains(folder); }

private:
    QSet<QByteArray> m_files;
    QSet<QByteArray> m_folders;
    QByteArray m_lastPrefix;
    std::vector<QByteArray> m_lastFolders;
    // The folders of m_lastFolders are known as folders, none of them a file.
    bool m_lastChainRecorded = false;
};

#endif
