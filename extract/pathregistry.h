#ifndef EVIZAD_PATHREGISTRY_H
#define EVIZAD_PATHREGISTRY_H

#include <QByteArray>

#include <memory>
#include <vector>

// Where an entry lands below the destination, split into its folders and
// its leaf. Its folders are those of its prefix and, as tar makes them,
// those of its name when the name holds "/" ("sub/file.txt" at the root is
// the file "file.txt" in the folder "sub").
// Empty and "." parts say nothing: "a//b/./c" and "a/b/c" are one folder.
struct SplitPath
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
    static bool of(const QByteArray &prefix, const QByteArray &name, SplitPath &place);
};

// Names under numbered folders, kept in little memory: a million entries
// must not cost more than their names. Each name is stored once, with the
// number of its folder and a byte its user may mark it with, in blocks that
// never move; the table holds where each lies and a byte of its hash, which
// spares most comparisons. Numbers grow in the order names were added.
class NameSet
{
public:
    using Id = quint32;
    static constexpr Id None = 0xffffffffu;

    struct Key
    {
        Id folder = None;
        const char *name = nullptr;
        int size = 0;
    };

    // The number of (folder, name), or None.
    Id find(Id folder, const char *name, int size) const;
    // Adds (folder, name) unless it is there; its number either way.
    Id insert(Id folder, const char *name, int size, bool *added = nullptr);
    Key keyOf(Id id) const;
    // The memory it holds.
    qint64 memory() const
    {
        return qint64(m_blocks.size()) * BlockSize + qint64(m_slots.capacity() * sizeof(quint32) + m_tags.capacity());
    }

    // The byte a name is marked with; 0 when added.
    quint8 mark(Id id) const { return quint8(m_blocks[id / BlockSize].bytes[id % BlockSize + sizeof(Id)]); }
    void setMark(Id id, quint8 mark) { m_blocks[id / BlockSize].bytes[id % BlockSize + sizeof(Id)] = char(mark); }

    // Every name's number, oldest first: `visit(id)`.
    template<typename Visit>
    void forEach(Visit visit) const
    {
        for (size_t block = 0; block < m_blocks.size(); ++block) {
            for (quint32 at = 0; at < m_blocks[block].used; at = nextRecord(block, at))
                visit(Id(block * BlockSize + at));
        }
    }
    // Newest first, and with no memory taken (for a clean-up after memory
    // ran out).
    template<typename Visit>
    void forEachNewestFirst(Visit visit) const
    {
        quint16 starts[BlockSize / MinRecordSize + 1];
        for (size_t block = m_blocks.size(); block-- > 0;) {
            size_t count = 0;
            for (quint32 at = 0; at < m_blocks[block].used; at = nextRecord(block, at))
                starts[count++] = quint16(at);
            while (count > 0)
                visit(Id(block * BlockSize + starts[--count]));
        }
    }

private:
    quint32 hashOf(Id folder, const char *name, int size) const;
    // The slot that holds the key, or the empty one where it would go.
    size_t slotOf(quint32 hash, Id folder, const char *name, int size) const;
    bool matches(Id id, Id folder, const char *name, int size) const;
    Id store(Id folder, const char *name, int size);
    void grow();
    quint32 nextRecord(size_t block, quint32 at) const;

    // Record of a name: its folder (4 bytes), its mark (1 byte), its length
    // (1 or 2 bytes), its bytes; a number is where its record starts in
    // the blocks.
    static constexpr quint32 BlockSize = 64 * 1024;
    static constexpr quint32 MinRecordSize = sizeof(Id) + 2;
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        quint32 used = 0;
    };
    std::vector<Block> m_blocks;
    // Number + 1 (0: empty), and a byte of the hash, side by side.
    std::vector<quint32> m_slots;
    std::vector<quint8> m_tags;
    size_t m_count = 0;
};

// The files and folders an extraction has made so far, by their place below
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
    Result add(const QByteArray &prefix, const QByteArray &name, SplitPath *place = nullptr);
    // Whether every part of `place` fits a file system: New, FolderTooLong
    // or NameTooLong, as add() finds it, for what records no paths.
    static Result checkLengths(const SplitPath &place);
    // The memory its names hold, which grows with the entries.
    qint64 memory() const { return m_files.memory() + m_folders.memory(); }

    // The destination's own number, the folder of every top-level name.
    static constexpr NameSet::Id Root = NameSet::None - 1;
    // The files' and the folders' names, for their marks; a name's folder
    // is a number of folders().
    NameSet &files() { return m_files; }
    NameSet &folders() { return m_folders; }
    const NameSet &files() const { return m_files; }
    const NameSet &folders() const { return m_folders; }
    // What the last add() recorded, New or Repeated: the file's number, and
    // the numbers of the folders of its place (as many, outermost first).
    NameSet::Id lastFile() const { return m_lastFile; }
    NameSet::Id lastFolder(size_t depth) const
    {
        return depth < m_lastIds.size() ? m_lastIds[depth] : m_lastNameIds[depth - m_lastIds.size()];
    }
    // The number of the file at `place`, or None.
    NameSet::Id fileAt(const SplitPath &place) const;
    // The paths of folder `folder` and of those above it, outermost first,
    // as SplitPath::folders holds them (empty for Root).
    void chainOf(NameSet::Id folder, std::vector<QByteArray> &chain) const;

private:
    // The folders of `chain` from `from` on, below folder `parent`, checked
    // (their names' lengths, then whether one is a file) and then recorded:
    // their numbers go to `ids`. Anything but New records nothing.
    Result recordFolders(const std::vector<QByteArray> &chain, size_t from, NameSet::Id parent,
                       std::vector<NameSet::Id> &ids);

    NameSet m_files;
    NameSet m_folders;
    // Entries of one folder come together: its chain is worked out and
    // checked once.
    QByteArray m_lastPrefix;
    std::vector<QByteArray> m_lastFolders;
    std::vector<NameSet::Id> m_lastIds;
    bool m_lastChainRecorded = false;
    // The folders of the last entry's name below its prefix's, and its file.
    std::vector<NameSet::Id> m_lastNameIds;
    NameSet::Id m_lastFile = NameSet::None;
};

#endif
