#ifndef EVIZAD_PATHREGISTRY_H
#define EVIZAD_PATHREGISTRY_H

#include <QByteArray>
#include <QSet>

#include <vector>

// Where an entry lands below the destination. Its folders are those of its
// prefix and, as tar makes them, those of its name when the name holds "/"
// ("sub/file.txt" at the root is the file "file.txt" in the folder "sub").
// Empty and "." parts say nothing: "a//b/./c" and "a/b/c" are one folder.
struct EntryPlace
{
    // Paths below the destination, outermost first: "a", "a/b", "a/b/c".
    std::vector<QByteArray> folders;
    // The file's own name in the last folder.
    QByteArray leaf;
    // Path of the file below the destination.
    QByteArray file() const { return folders.empty() ? leaf : folders.back() + '/' + leaf; }
    // The last part of a folder's path: its name in the folder above.
    static QByteArray nameOf(const QByteArray &folder) { return folder.mid(folder.lastIndexOf('/') + 1); }
    // The longest name a file system takes for one part of a path (Linux's
    // NAME_MAX): a longer one fails with ENAMETOOLONG.
    static constexpr int MaxNameLength = 255;
    static bool fits(const QByteArray &folderOrLeaf)
    {
        return folderOrLeaf.size() - (folderOrLeaf.lastIndexOf('/') + 1) <= MaxNameLength;
    }

    // False when the name names no file: empty, ".", or ending in "/".
    static bool of(const QByteArray &prefix, const QByteArray &name, EntryPlace &place);
};

// The files and folders an extraction has made so far, by their path below
// the destination, so that an entry that would turn one into the other is
// found in archive order, without asking the disk, and the same way when
// nothing is written at all.
class PathRegistry
{
public:
    enum class Result {
        New,            // a path no entry used before
        Repeated,       // the same file as an earlier entry: it replaces it
        FileInTheWay,   // a folder of the entry is a file an earlier entry made
        FolderInTheWay, // the entry's file is a folder an earlier entry needed
        NotAFile,       // the name is empty or "." or ends in "/"
        FolderTooLong,  // a folder's name is longer than a file system takes
        NameTooLong     // so is the file's own name
    };

    // Records the entry's folders and file; `place`, when given, receives
    // where it lands.
    Result add(const QByteArray &prefix, const QByteArray &name, EntryPlace *place = nullptr);
    bool isKnownFolder(const QByteArray &folder) const { return m_folders.contains(folder); }
    // Whether every part of `place` fits a file system: New, FolderTooLong
    // or NameTooLong, as add() finds it, for what records no paths.
    static Result checkLengths(const EntryPlace &place);

private:
    Result recordFolders(const std::vector<QByteArray> &folders, size_t from);

    QSet<QByteArray> m_files;
    QSet<QByteArray> m_folders;
    // Entries of one folder come together: its chain is worked out and
    // checked once.
    QByteArray m_lastPrefix;
    std::vector<QByteArray> m_lastFolders;
    bool m_lastChainRecorded = false;
};

#endif
