#ifndef EVIZAD_DIRECTORYTARGET_H
#define EVIZAD_DIRECTORYTARGET_H

#include "extract/outputtarget.h"
#include "extract/pathregistry.h"

#include <QByteArray>
#include <QHash>
#include <QSet>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// Paths a run made, in the order made, kept in little memory: each costs
// its bytes and three more. Each path goes with a byte that tells a
// folder, and its length after it, so that the log is read back newest
// first.
class CreatedLog
{
public:
    // Room for a path of `size` bytes, so that append() needs no memory.
    void reserve(int size);
    // After reserve().
    void append(const QByteArray &path, bool folder);
    void clear() { m_blocks.clear(); }
    // Newest first: `visit(path, folder)`.
    template<typename Visit>
    void forEachNewestFirst(Visit visit) const
    {
        for (auto block = m_blocks.rbegin(); block != m_blocks.rend(); ++block) {
            quint32 end = block->used;
            while (end > 0) {
                const char *trailer = block->bytes.get() + end - Trailer;
                const quint32 size = quint8(trailer[1]) | quint32(quint8(trailer[2])) << 8;
                end -= Trailer + size;
                visit(QByteArray(block->bytes.get() + end, int(size)), bool(trailer[0] & Folder));
            }
        }
    }

private:
    static constexpr quint32 BlockSize = 64 * 1024;
    static constexpr quint32 Trailer = 3;
    static constexpr char Folder = 1;
    struct Block
    {
        std::unique_ptr<char[]> bytes;
        quint32 size = 0;
        quint32 used = 0;
    };
    std::vector<Block> m_blocks;
};

// Writes entries as files below an existing destination folder. The
// destination is opened once as a handle, and every folder and file below
// it is made through its parent's handle: folders in archive order on the
// reading thread, files there too or, in a folder of the run's own making,
// by the thread that writes them. No path below the destination is looked
// up again from its root, and no symbolic link below it is ever followed.
// One that stands where a folder or a file goes fails the entry, and
// nothing outside changes.
class DirectoryTarget final : public OutputTarget
{
public:
    // `followLink`: the destination itself may be a link to a folder (one
    // the user named), never anything below it.
    explicit DirectoryTarget(const QByteArray &destinationPath, bool followLink = false);
    ~DirectoryTarget() override;
    DirectoryTarget(const DirectoryTarget &) = delete;
    DirectoryTarget &operator=(const DirectoryTarget &) = delete;

    // Gives each file the modification time its header holds.
    void setRestoreTimes(bool restore) { m_restoreTimes = restore; }
    // Into a folder that holds files already (tar -C): what this run makes
    // is logged, for removeCreated(); a file that is there already is
    // replaced when `replaceFiles`, else the entry fails with EEXIST. A
    // replacing file is written beside the old one under a hidden name and
    // takes its place only in commit(), so that until then nothing that
    // was there changes; it is a new file (a link elsewhere to the old one
    // keeps the old bytes) with a new file's mode.
    void setIntoExisting(bool replaceFiles);
    // A plain file that is there already is replaced (a link, a folder or
    // anything else never is).
    void setReplaceFiles(bool replace) { m_replaceFiles = replace; }

    // The destination could not be opened: errno's number, else 0.
    int openError() const { return m_openError; }

    // Looks, and makes nothing: whether the entry would meet something that
    // is there already (a file it may not replace, or anything but a folder
    // where it needs one). For a first pass over the headers, so that such
    // a run fails before anything is written.
    ExtractFailure checkExisting(const EntryHeader &header, qint64 offset);

    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *errorNumber) override;
    void undo(const EntryPlan &plan) override;
    void finishUndo() override;
    // Puts every file written aside in the place of the one it replaces,
    // each in one step (the two names exchanged), so that a failure midway
    // exchanges back those done and leaves every old file where it was;
    // the old ones go once all are in place. Nothing here stops for a
    // signal. A failure names the file by its path, at no offset: the
    // archive is read by then.
    ExtractFailure commit() override;
    // A copy written aside replaces the earlier one's file when it is
    // whole, or when that one is not; else it goes.
    void copyDone(const EntryPlan &plan, EntryOutput &output, Copy copy) override;
    bool writesInParallel() const override { return true; }
    bool copiesFromArchive() const override { return true; }
    qint64 pathsMemory() const override { return m_paths.memory(); }

    // Removes, newest first, every file and folder this run made, files
    // written aside included (setIntoExisting() only); what was there
    // before stays. Reading thread.
    bool removeCreated();

    // A folder's handle, shared by the chain held and by the files still
    // to be made in it.
    struct FolderHandle
    {
        int fd = -1;
        FolderHandle() = default;
        FolderHandle(const FolderHandle &) = delete;
        FolderHandle &operator=(const FolderHandle &) = delete;
        ~FolderHandle();
    };

    // A folder of a run into a folder of its own making, made by the first
    // thread that needs it (for a file in it or a folder below it), so that
    // the reading thread makes none: mkdir is most of what it would spend
    // on an entry. Shared by the chain held and by the files still to be
    // made in it; any thread.
    class LaterFolder
    {
    public:
        LaterFolder(std::shared_ptr<LaterFolder> parent, int root, QByteArray path);
        // One the reading thread made: its handle, held.
        LaterFolder(std::shared_ptr<FolderHandle> made, QByteArray path);
        ~LaterFolder();
        LaterFolder(const LaterFolder &) = delete;
        LaterFolder &operator=(const LaterFolder &) = delete;
        const QByteArray &path() const { return m_path; }
        // Its handle, made now with the folders above it if no thread made
        // them yet (those made here are appended to `made`, outermost
        // first). -1 with `error` and `why`, the failure in the words the
        // reading thread would have used, the same for every caller.
        int reach(std::vector<QByteArray> &made, int &error, QString &why);

    private:
        void make(std::vector<QByteArray> &made);

        std::mutex m_mutex;
        std::atomic<bool> m_settled{false};
        // Null once made, or when it lies in the destination itself.
        std::shared_ptr<LaterFolder> m_parent;
        const std::shared_ptr<FolderHandle> m_made;
        const int m_root;
        const QByteArray m_path;
        int m_fd = -1;
        int m_error = 0;
        QString m_why;
    };

private:
    struct Level
    {
        QByteArray path;                      // below the destination
        std::shared_ptr<FolderHandle> handle; // null: let go, opened again when needed
        int fd() const { return handle ? handle->fd : -1; }
    };

    // The handle of the folder `folders.back()` (the destination when
    // empty), made with its parents when `made` is given (those it made
    // are appended; they are the folders of the entry m_paths took last).
    // -1 with `error` and `failedAt` on failure.
    int reach(const std::vector<QByteArray> &folders, std::vector<QByteArray> *made, int &error,
              QByteArray *failedAt = nullptr);
    // The folder `folders.back()` (null: the destination), to be made
    // later with its parents by whoever needs it first. Nothing is made
    // or opened here.
    std::shared_ptr<LaterFolder> laterFolder(const std::vector<QByteArray> &folders);
    int handleAt(size_t depth, int &error);
    void letGoFrom(size_t depth);
    ExtractFailure folderFailure(const EntryHeader &header, qint64 offset, const QByteArray &folder, int error);
    bool removeEntry(const QByteArray &path, bool folder);
    // The entry's file, open for writing in `folder`: made new, or the one
    // an earlier entry of the path made (`cutAtClose`), or written aside
    // when it replaces a file that was there. -1 with `error`.
    int openFile(int folder, const SplitPath &place, EntryPlan &plan, bool &cutAtClose, int &error);
    int createAside(int folder, const SplitPath &place, NameSet::Id staged, QByteArray &aside, int &error);
    int stageFile(int folder, const SplitPath &place, EntryPlan &plan, int &error);
    // A later copy of a path, made under a hidden name `aside` in `folder`
    // beside `over`, the earlier copy's file. -1 with `error`.
    int copyAside(int folder, const SplitPath &place, QByteArray &aside, QByteArray &over, int &error);
    // Any thread: makes the file prepare() left to the thread that opens it.
    bool makeLater(EntryPlan &plan, int &error);

    // What this run did at a path of m_paths, in the path's mark: made the
    // file or the folder, or wrote a file aside to replace the one there.
    // A file written aside is named after the run's prefix, its path's
    // number and an attempt, so that a million of them cost a byte each.
    enum class Staged : quint8 {
        None,
        Aside,     // written, not in place yet
        Exchanged, // in place; the old file is under the hidden name
        Moved,     // in place; no file was there any more
        Replaced   // in place; the old file is gone (no exchange on that file system)
    };
    static Staged stagedOf(quint8 mark);
    static quint8 withStaged(quint8 mark, Staged staged);
    // The hidden name of `file`'s replacement, as made (at the attempt its
    // mark holds) or to be made at `attempt`.
    QByteArray asideOf(NameSet::Id file) const;
    QByteArray asideName(NameSet::Id file, int attempt) const;
    // The folders down to `folder` (a number of m_paths), as reach() takes
    // them; the last asked for is kept.
    const std::vector<QByteArray> &chainOf(NameSet::Id folder);
    // Removes the file or folder `name` in `folder`; gone already is fine.
    bool removeIn(NameSet::Id folder, const QByteArray &name, bool isFolder);
    bool exchange(NameSet::Id file, int &error);
    // Undoes, newest first, what the first `count` exchanges of `order`
    // did; how many could not be.
    int putBack(const std::vector<NameSet::Id> &order, size_t count);
    // The files written aside, in the order commit() puts them in place;
    // false when memory ran out.
    bool stagedInOrder(std::vector<NameSet::Id> &order);
    // Why `file` could not take its place; `kept` replaced files could
    // not be put back.
    ExtractFailure replaceFailure(NameSet::Id file, int error, int kept);
    // After every exchange: the old files under their hidden names go.
    void dropReplaced(const std::vector<NameSet::Id> &order);

    int m_root = -1;
    int m_openError = 0;
    PathRegistry m_paths;
    // Where the entry prepare() takes lands.
    SplitPath m_place;
    std::vector<Level> m_chain;
    // The folders of the last entry whose folders are made later, outermost first.
    std::vector<std::shared_ptr<LaterFolder>> m_laterChain;
    // The last folder made here whose files are made later.
    std::shared_ptr<LaterFolder> m_madeFolder;
    bool m_restoreTimes = false;
    bool m_intoExisting = false;
    bool m_replaceFiles = false;
    // Later copies of a path written aside into a folder that was there,
    // in the order made; the rest of what this run made is marked in m_paths.
    CreatedLog m_created;
    QByteArray m_asidePrefix;
    NameSet::Id m_chainFolder = NameSet::None;
    std::vector<QByteArray> m_chainPaths;

    // Later entries of a path an earlier entry took, by path (reading thread).
    QHash<QByteArray, int> m_repeats;
    // Paths whose file holds no whole copy, as copyDone() found them.
    QSet<QByteArray> m_notWhole;

    struct Undone
    {
        QByteArray path;
        bool created = false; // by the entry itself, not an earlier one
    };
    std::mutex m_undoMutex;
    std::vector<Undone> m_filesToRemove;
    std::vector<QByteArray> m_foldersToRemove;
};

// Records the entry's path in `paths` as every target checks it: a path
// that turns a file of an earlier entry into a folder, or the reverse, or
// that names no file, fails the entry; `place`, when given, is where it lands.
bool checkPath(PathRegistry &paths, EntryPlan &plan, ExtractFailure &failure, SplitPath *place);

// Removes the folder at `path` with everything in it. Symbolic links are
// removed as links, never followed. False when something stays.
bool removeFolderTree(const QByteArray &path);

// Checks entries as an extraction would, writing nothing.
class CheckTarget final : public OutputTarget
{
public:
    bool prepare(EntryPlan &plan, ExtractFailure &failure) override;
    std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *errorNumber) override;
    bool writesInParallel() const override { return true; }
    qint64 pathsMemory() const override { return m_paths.memory(); }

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
    std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *errorNumber) override;
    bool writesInParallel() const override { return false; }

private:
    const int m_fd;
};

#endif
