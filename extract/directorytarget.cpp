#include "extract/directorytarget.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folder handles kept open at most along one chain; deeper ones are let go
// and opened again from the nearest one kept (an archive may nest folders
// two thousand deep, past the limit on open descriptors).
constexpr size_t HeldLevels = 64;

constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int retryOpenAt(int dir, const char *name, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A folder below `dir`, never through a link.
int openFolderAt(int dir, const char *name, int &error)
{
    const int fd = retryOpenAt(dir, name, FolderFlags);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    return fd;
}

// Writes all of `size` bytes, through short writes and signals.
bool writeAll(int fd, const char *data, qint64 size, int &error)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(std::min<qint64>(size, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

} // namespace

// Read and written through a buffer, which tells which side failed.
EntryOutput::Copied EntryOutput::copyFrom(int archive, qint64 &offset, qint64 size)
{
    char buffer[64 * 1024];
    while (size > 0) {
        const ssize_t got = ::pread(archive, buffer, size_t(std::min<qint64>(size, sizeof buffer)), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Copied::Unreadable;
        if (got == 0)
            return Copied::Short;
        if (!write(buffer, got))
            return Copied::Unwritable;
        offset += got;
        size -= got;
    }
    return Copied::Whole;
}

namespace {

// Small pieces (the steps of a streaming decompressor) are gathered before
// they are written; large ones go straight out.
class BufferedOutput : public EntryOutput
{
public:
    static constexpr qint64 BufferSize = 1024 * 1024;
    static constexpr qint64 DirectSize = 256 * 1024;

    bool write(const char *data, qint64 size) override
    {
        if (size >= DirectSize)
            return flush() && put(data, size);
        // Without the memory for it (ulimit -v) small pieces go out as they come.
        if (!m_buffer && !m_unbuffered) {
            m_buffer.reset(new (std::nothrow) char[size_t(BufferSize)]);
            m_unbuffered = !m_buffer;
        }
        if (m_unbuffered)
            return put(data, size);
        if (m_buffered + size > BufferSize && !flush())
            return false;
        std::memcpy(m_buffer.get() + m_buffered, data, size_t(size));
        m_buffered += size;
        return true;
    }

    bool writeWhole(const char *data, qint64 size) override { return flush() && put(data, size); }

protected:
    virtual bool put(const char *data, qint64 size) = 0;
    bool flush()
    {
        const qint64 pending = m_buffered;
        m_buffered = 0;
        return pending == 0 || put(m_buffer.get(), pending);
    }
    void dropBuffered() { m_buffered = 0; }
    qint64 buffered() const { return m_buffered; }
    void keepBuffered(qint64 size) { m_buffered = size; }

private:
    std::unique_ptr<char[]> m_buffer;
    qint64 m_buffered = 0;
    bool m_unbuffered = false;
};

class FileOutput final : public BufferedOutput
{
public:
    // `cutAtClose`: the file held bytes before (an earlier entry of the same
    // path): it is cut to what this one wrote when it closes, not when it
    // opens, as the earlier entry may still be writing.
    FileOutput(int fd, qint64 mtime, bool cutAtClose) : m_fd(fd), m_mtime(mtime), m_cutAtClose(cutAtClose) {}
    // Its file is made later, by whoever opens it, in `folder` (null: the
    // destination), itself made then if no one made it before.
    void makeLater(std::shared_ptr<DirectoryTarget::LaterFolder> folder, QByteArray leaf, qint64 mtime)
    {
        m_folder = std::move(folder);
        m_leaf = std::move(leaf);
        m_mtime = mtime;
        m_pending = true;
    }
    bool pending() const { return m_pending; }
    DirectoryTarget::LaterFolder *folder() const { return m_folder.get(); }
    const QByteArray &leaf() const { return m_leaf; }
    // The file is open: the folder is not needed any more.
    void made(int fd, bool cutAtClose)
    {
        m_fd = fd;
        m_cutAtClose = cutAtClose;
        m_folder.reset();
        m_pending = false;
    }
    // Made before the file, so that no allocation stands between opening
    // it and owning its descriptor.
    void setFile(int fd, qint64 mtime, bool cutAtClose)
    {
        m_fd = fd;
        m_mtime = mtime;
        m_cutAtClose = cutAtClose;
    }
    // Written under the hidden name `aside` beside `over`, the earlier
    // copy's file, in the folder held: it takes that one's place only in
    // settle(), and goes when it never does.
    void setAside(std::shared_ptr<DirectoryTarget::FolderHandle> folder, int folderFd, QByteArray aside,
                  QByteArray over)
    {
        m_asideFolder = std::move(folder);
        m_asideFolderFd = folderFd;
        m_aside = std::move(aside);
        m_over = std::move(over);
    }
    bool isAside() const { return !m_aside.isEmpty(); }
    void settle(bool keep)
    {
        if (m_aside.isEmpty())
            return;
        if (!keep || ::renameat(m_asideFolderFd, m_aside.constData(), m_asideFolderFd, m_over.constData()) != 0)
            ::unlinkat(m_asideFolderFd, m_aside.constData(), 0);
        m_aside.clear();
        m_asideFolder.reset();
    }
    ~FileOutput() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        settle(false);
    }

    bool close() override
    {
        bool ok = flush();
        if (ok && m_cutAtClose && ::ftruncate(m_fd, m_written) != 0)
            ok = fail(errno);
        if (ok && m_mtime >= 0) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(m_mtime), 0}};
            if (::futimens(m_fd, times) != 0)
                ok = fail(errno);
        }
        // A file system may report a failed write only here.
        if (::close(m_fd) != 0 && ok)
            ok = fail(errno);
        m_fd = -1;
        return ok;
    }

    void abandon() override
    {
        dropBuffered();
        if (::ftruncate(m_fd, 0) != 0)
            m_errorNumber = errno;
        ::close(m_fd);
        m_fd = -1;
    }

    void leave() override
    {
        dropBuffered();
        ::close(m_fd);
        m_fd = -1;
    }

    // In the kernel, from file to file, never through this process.
    Copied copyFrom(int archive, qint64 &offset, qint64 size) override
    {
        if (!flush())
            return Copied::Unwritable;
        while (size > 0) {
            loff_t from = offset;
            const ssize_t copied =
                ::copy_file_range(archive, &from, m_fd, nullptr, size_t(std::min<qint64>(size, 1 << 30)), 0);
            if (copied < 0 && errno == EINTR)
                continue;
            // The end of the archive, a file system that cannot, or any
            // failure: the rest goes the plain way, which tells them apart.
            if (copied <= 0)
                break;
            offset += copied;
            size -= copied;
            m_written += copied;
        }
        return size == 0 ? Copied::Whole : EntryOutput::copyFrom(archive, offset, size);
    }

    bool rewind(qint64 size) override
    {
        if (size >= m_written && size <= m_written + buffered()) {
            keepBuffered(size - m_written);
            return true;
        }
        dropBuffered();
        if (::ftruncate(m_fd, size) != 0 || ::lseek(m_fd, size, SEEK_SET) < 0)
            return fail(errno);
        m_written = size;
        return true;
    }

private:
    bool fail(int error)
    {
        m_errorNumber = error;
        return false;
    }
    bool put(const char *data, qint64 size) override
    {
        if (!writeAll(m_fd, data, size, m_errorNumber))
            return false;
        m_written += size;
        return true;
    }

    int m_fd;
    qint64 m_mtime;
    bool m_cutAtClose;
    qint64 m_written = 0;
    std::shared_ptr<DirectoryTarget::LaterFolder> m_folder;
    bool m_pending = false;
    QByteArray m_leaf;
    std::shared_ptr<DirectoryTarget::FolderHandle> m_asideFolder;
    int m_asideFolderFd = -1;
    QByteArray m_aside;
    QByteArray m_over;
};

class DiscardOutput final : public EntryOutput
{
public:
    bool write(const char *, qint64) override { return true; }
    bool close() override { return true; }
    void abandon() override {}
    bool rewind(qint64) override { return true; }
};

class StreamOutput final : public BufferedOutput
{
public:
    explicit StreamOutput(int fd) : m_fd(fd) {}
    bool close() override { return flush(); }
    void abandon() override { dropBuffered(); }

private:
    bool put(const char *data, qint64 size) override { return writeAll(m_fd, data, size, m_errorNumber); }
    const int m_fd;
};

// Empties the folder open as `fd`, one handle per level, none followed.
bool removeContents(int fd)
{
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    // Read whole first: removing while reading may skip names.
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    bool ok = true;
    for (const QByteArray &name : names) {
        if (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT)
            continue;
        const int sub = retryOpenAt(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            ok = false;
            continue;
        }
        ok = removeContents(sub) && ok;
        ::close(sub);
        ok = ::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 && ok;
    }
    return ok;
}

// What stands at `name` below `dir`, not followed: 0 for a plain file,
// EISDIR for a folder, ELOOP for a link, EEXIST for anything else, or the
// reason it cannot be looked at.
int whatStandsAt(int dir, const char *name)
{
    struct stat status;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return S_ISREG(status.st_mode)   ? 0
           : S_ISDIR(status.st_mode) ? EISDIR
           : S_ISLNK(status.st_mode) ? ELOOP
                                     : EEXIST;
}

// Why something that is there stops an entry: a link is named as one.
QString inTheWay(int dir, const QByteArray &name, int error)
{
    if (whatStandsAt(dir, name.constData()) == ELOOP)
        return QStringLiteral("a symbolic link stands in its way and is not followed");
    return systemReason(error);
}

// The folders above a path below the destination, outermost first.
std::vector<QByteArray> foldersAbove(const QByteArray &path)
{
    SplitPath place;
    SplitPath::of(path.left(std::max(0, path.lastIndexOf('/'))), "x", place);
    return place.folders;
}

// A name beside the file at `path` (below the destination), in its folder.
QByteArray besides(const QByteArray &path, const QByteArray &name)
{
    return path.left(path.lastIndexOf('/') + 1) + name;
}

// A part of the path longer than a file system takes fails the entry as
// making that part would, whether anything is made or not.
bool fitsFileSystem(PathRegistry::Result lengths, const EntryPlan &plan, ExtractFailure &failure)
{
    if (lengths != PathRegistry::Result::FolderTooLong && lengths != PathRegistry::Result::NameTooLong)
        return true;
    const bool folder = lengths == PathRegistry::Result::FolderTooLong;
    failure = ExtractFailure::ofSystem(folder ? ExtractFailure::Kind::CreateFolder : ExtractFailure::Kind::CreateFile,
                                       plan.header, plan.offset, ENAMETOOLONG);
    return false;
}

// A path's mark in the registry: bit 0 made by this run, bits 1-3 how far
// the file written aside for it went (DirectoryTarget::Staged), bits 4-5 at
// which attempt its hidden name was free.
constexpr quint8 MadeMark = 0x01;
constexpr int StagedShift = 1;
constexpr quint8 StagedBits = 0x0e;
constexpr int AttemptShift = 4;
constexpr quint8 AttemptBits = 0x30;
constexpr int Attempts = 4;

// Room for one more, grown by halves: one allocation per element would
// copy the whole vector each time.
template<typename T>
void roomForOne(std::vector<T> &items)
{
    if (items.size() == items.capacity())
        items.reserve(std::max<size_t>(16, items.capacity() + items.capacity() / 2));
}

// The bytes of a path another thread goes on to hold: none the reading
// thread still refers to, so that only their new owner drops them.
QByteArray ownCopy(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), bytes.size());
}

} // namespace

void CreatedLog::reserve(int size)
{
    const quint32 need = quint32(size) + Trailer;
    if (!m_blocks.empty() && m_blocks.back().size - m_blocks.back().used >= need)
        return;
    roomForOne(m_blocks);
    Block block;
    block.size = std::max(BlockSize, need);
    block.bytes.reset(new char[block.size]);
    m_blocks.push_back(std::move(block));
}

void CreatedLog::append(const QByteArray &path, bool folder)
{
    Block &block = m_blocks.back();
    char *at = block.bytes.get() + block.used;
    std::memcpy(at, path.constData(), size_t(path.size()));
    at += path.size();
    at[0] = folder ? Folder : 0;
    at[1] = char(path.size() & 0xff);
    at[2] = char(path.size() >> 8);
    block.used += quint32(path.size()) + Trailer;
}

bool checkPath(PathRegistry &paths, EntryPlan &plan, ExtractFailure &failure, SplitPath *place)
{
    const EntryHeader &header = plan.header;
    const PathRegistry::Result result = paths.add(header.prefix, header.name, place);
    switch (result) {
    case PathRegistry::Result::New:
        return true;
    case PathRegistry::Result::Repeated:
        plan.ordered = true;
        return true;
    case PathRegistry::Result::FileInTheWay:
        failure = ExtractFailure::of(ExtractFailure::Kind::Conflict, header, plan.offset,
                                     QStringLiteral("a folder of its path is a file of an earlier entry"));
        failure.errorNumber = ENOTDIR;
        return false;
    case PathRegistry::Result::FolderInTheWay:
        failure = ExtractFailure::of(ExtractFailure::Kind::Conflict, header, plan.offset,
                                     QStringLiteral("its path is a folder of an earlier entry"));
        failure.errorNumber = EISDIR;
        return false;
    case PathRegistry::Result::NotAFile:
        failure = ExtractFailure::ofSystem(ExtractFailure::Kind::CreateFile, header, plan.offset, EISDIR);
        return false;
    case PathRegistry::Result::FolderTooLong:
    case PathRegistry::Result::NameTooLong:
        return fitsFileSystem(result, plan, failure);
    }
    return false;
}

DirectoryTarget::DirectoryTarget(const QByteArray &destinationPath, bool followLink)
{
    do {
        m_root = ::open(destinationPath.constData(), followLink ? FolderFlags & ~O_NOFOLLOW : FolderFlags);
    } while (m_root < 0 && errno == EINTR);
    if (m_root < 0)
        m_openError = errno;
}

DirectoryTarget::~DirectoryTarget()
{
    letGoFrom(0);
    if (m_root >= 0)
        ::close(m_root);
}

void DirectoryTarget::setIntoExisting(bool replaceFiles)
{
    m_intoExisting = true;
    m_replaceFiles = replaceFiles;
    // No archive can know it: its entries never meet a hidden name.
    m_asidePrefix = ".evizad-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) + '-';
}

DirectoryTarget::Staged DirectoryTarget::stagedOf(quint8 mark)
{
    return Staged((mark & StagedBits) >> StagedShift);
}

quint8 DirectoryTarget::withStaged(quint8 mark, Staged staged)
{
    return quint8((mark & ~StagedBits) | quint8(staged) << StagedShift);
}

QByteArray DirectoryTarget::asideName(NameSet::Id file, int attempt) const
{
    return m_asidePrefix + QByteArray::number(quint64(file) * Attempts + quint64(attempt), 16);
}

QByteArray DirectoryTarget::asideOf(NameSet::Id file) const
{
    return asideName(file, (m_paths.files().mark(file) & AttemptBits) >> AttemptShift);
}

const std::vector<QByteArray> &DirectoryTarget::chainOf(NameSet::Id folder)
{
    if (folder != m_chainFolder) {
        m_chainFolder = NameSet::None;
        m_paths.chainOf(folder, m_chainPaths);
        m_chainFolder = folder;
    }
    return m_chainPaths;
}

DirectoryTarget::FolderHandle::~FolderHandle()
{
    if (fd >= 0)
        ::close(fd);
}

DirectoryTarget::LaterFolder::LaterFolder(std::shared_ptr<LaterFolder> parent, int root, QByteArray path)
    : m_parent(std::move(parent)), m_root(root), m_path(std::move(path))
{
}

DirectoryTarget::LaterFolder::LaterFolder(std::shared_ptr<FolderHandle> made, QByteArray path)
    : m_settled(true), m_made(std::move(made)), m_root(-1), m_path(std::move(path)), m_fd(m_made->fd)
{
}

DirectoryTarget::LaterFolder::~LaterFolder()
{
    if (m_fd >= 0 && !m_made)
        ::close(m_fd);
}

int DirectoryTarget::LaterFolder::reach(std::vector<QByteArray> &made, int &error, QString &why)
{
    if (!m_settled.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_settled.load(std::memory_order_relaxed))
            make(made);
    }
    if (m_fd < 0) {
        error = m_error;
        why = m_why;
    }
    return m_fd;
}

// Under the lock, once: a failure stays, for every entry below it.
void DirectoryTarget::LaterFolder::make(std::vector<QByteArray> &made)
{
    int parent = m_root;
    if (m_parent) {
        parent = m_parent->reach(made, m_error, m_why);
        if (parent < 0) {
            m_settled.store(true, std::memory_order_release);
            return;
        }
    }
    const QByteArray name = SplitPath::nameOf(m_path);
    // What is made must be in the log that removes it: the room is taken first.
    roomForOne(made);
    int error = 0;
    if (::mkdirat(parent, name.constData(), 0777) == 0)
        made.push_back(m_path);
    else if (errno != EEXIST)
        error = errno;
    if (error == 0)
        m_fd = openFolderAt(parent, name.constData(), error);
    if (m_fd < 0) {
        m_error = error;
        m_why = error == ELOOP || error == ENOTDIR ? inTheWay(parent, name, error) : systemReason(error);
    }
    // Its handle is all a folder below it needs now.
    m_parent.reset();
    m_settled.store(true, std::memory_order_release);
}

std::shared_ptr<DirectoryTarget::LaterFolder> DirectoryTarget::laterFolder(const std::vector<QByteArray> &folders)
{
    if (folders.empty())
        return nullptr;
    // Entries of one folder come together: the chain held is theirs.
    if (folders.size() == m_laterChain.size() && folders.back() == m_laterChain.back()->path())
        return m_laterChain.back();
    size_t common = 0;
    while (common < folders.size() && common < m_laterChain.size() && folders[common] == m_laterChain[common]->path())
        ++common;
    m_laterChain.resize(common);
    m_laterChain.reserve(folders.size());
    for (size_t i = common; i < folders.size(); ++i)
        m_laterChain.push_back(
            std::make_shared<LaterFolder>(i > 0 ? m_laterChain.back() : nullptr, m_root, ownCopy(folders[i])));
    return m_laterChain.back();
}

// A handle goes once the files still to be made in its folder are made.
void DirectoryTarget::letGoFrom(size_t depth)
{
    m_chain.resize(std::min(depth, m_chain.size()));
}

// The handle of the folder at `depth` levels below the destination (0: the
// destination itself), opened again from the nearest one kept if let go.
int DirectoryTarget::handleAt(size_t depth, int &error)
{
    if (depth == 0)
        return m_root;
    Level &level = m_chain[depth - 1];
    if (level.handle)
        return level.handle->fd;
    // Made first: no allocation stands between opening the folder and owning its handle.
    auto handle = std::make_shared<FolderHandle>();
    size_t from = depth - 1;
    while (from > 0 && !m_chain[from - 1].handle)
        --from;
    int fd = from == 0 ? m_root : m_chain[from - 1].fd();
    for (size_t i = from; i < depth; ++i) {
        const int next = openFolderAt(fd, SplitPath::nameOf(m_chain[i].path).constData(), error);
        if (i > from && fd >= 0)
            ::close(fd);
        if (next < 0)
            return -1;
        fd = next;
    }
    handle->fd = fd;
    level.handle = std::move(handle);
    return fd;
}

int DirectoryTarget::reach(const std::vector<QByteArray> &folders, std::vector<QByteArray> *made, int &error,
                           QByteArray *failedAt)
{
    if (m_root < 0) {
        error = m_openError;
        return -1;
    }
    // Entries of one folder come together: the chain held is theirs.
    if (folders.size() == m_chain.size() && (folders.empty() || folders.back() == m_chain.back().path))
        return handleAt(folders.size(), error);
    size_t common = 0;
    while (common < folders.size() && common < m_chain.size() && folders[common] == m_chain[common].path)
        ++common;
    letGoFrom(common);
    for (size_t i = common; i < folders.size(); ++i) {
        const int parent = handleAt(i, error);
        if (parent < 0)
            return -1;
        const QByteArray name = SplitPath::nameOf(folders[i]);
        if (made) {
            // What is made must be in the log that removes it: the room is
            // taken first, so that memory running out leaves nothing unlogged.
            roomForOne(*made);
            if (::mkdirat(parent, name.constData(), 0777) == 0) {
                made->push_back(ownCopy(folders[i]));
                if (m_intoExisting)
                    m_paths.folders().setMark(m_paths.lastFolder(i), MadeMark);
            } else if (errno != EEXIST) {
                error = errno;
                if (failedAt)
                    *failedAt = folders[i];
                return -1;
            }
        }
        m_chain.reserve(m_chain.size() + 1);
        auto handle = std::make_shared<FolderHandle>();
        handle->fd = openFolderAt(parent, name.constData(), error);
        if (handle->fd < 0) {
            if (failedAt)
                *failedAt = folders[i];
            return -1;
        }
        // Deep chains keep their first levels and the last one open.
        if (i >= HeldLevels)
            m_chain.back().handle.reset();
        m_chain.push_back(Level{folders[i], std::move(handle)});
    }
    return handleAt(folders.size(), error);
}

ExtractFailure DirectoryTarget::folderFailure(const EntryHeader &header, qint64 offset, const QByteArray &folder,
                                              int error)
{
    QString why = systemReason(error);
    if (!folder.isEmpty() && (error == ELOOP || error == ENOTDIR)) {
        int parentError = 0;
        const int parent = reach(foldersAbove(folder), nullptr, parentError);
        if (parent >= 0)
            why = inTheWay(parent, SplitPath::nameOf(folder), error);
    }
    ExtractFailure failure =
        ExtractFailure::of(ExtractFailure::Kind::CreateFolder, header, offset, why);
    failure.errorNumber = error;
    return failure;
}

bool DirectoryTarget::prepare(EntryPlan &plan, ExtractFailure &failure)
{
    // Kept from entry to entry: its folders take no memory anew. Its leaf,
    // the bytes of the header's name, goes with the entry to the thread
    // that writes it, or is let go of here: never held by both.
    SplitPath &place = m_place;
    const struct LetGoOfLeaf
    {
        QByteArray &leaf;
        ~LetGoOfLeaf() { leaf = QByteArray(); }
    } letGo{place.leaf};
    if (!checkPath(m_paths, plan, failure, &place))
        return false;
    // Made first: no allocation stands between opening the file and owning its descriptor.
    auto output = std::unique_ptr<FileOutput>(new FileOutput(-1, -1, false));
    // In a folder of its own making the run only makes new files and
    // folders: the thread that writes a file makes it, and the folders
    // above it that no thread made yet, through handles held for it.
    // Deeper than the handles held, and where files are there already
    // (what this run made is logged, replacements staged), all is made
    // here, in archive order.
    // A copy kept aside is made here, beside the earlier one.
    const bool later = plan.fileLater && !(plan.ordered && plan.keepsWholeCopy) && !m_intoExisting && m_root >= 0
                       && place.folders.size() <= HeldLevels;
    if (later && plan.foldersLater) {
        if (plan.ordered)
            ++m_repeats[place.file()];
        output->makeLater(laterFolder(place.folders), std::move(place.leaf), m_restoreTimes ? plan.header.mtime : -1);
        plan.output = std::move(output);
        return true;
    }
    int error = 0;
    QByteArray failedAt;
    const int folder = reach(place.folders, &plan.createdFolders, error, &failedAt);
    if (folder < 0) {
        failure = folderFailure(plan.header, plan.offset, failedAt, error);
        return false;
    }
    if (later) {
        if (place.folders.empty())
            m_madeFolder.reset();
        else if (!m_madeFolder || m_madeFolder->path() != place.folders.back())
            m_madeFolder = std::make_shared<LaterFolder>(m_chain.back().handle, ownCopy(place.folders.back()));
        if (plan.ordered)
            ++m_repeats[place.file()];
        output->makeLater(m_madeFolder, std::move(place.leaf), m_restoreTimes ? plan.header.mtime : -1);
        plan.output = std::move(output);
        return true;
    }
    bool cutAtClose = false;
    QByteArray aside;
    QByteArray over;
    const int fd = plan.ordered && plan.keepsWholeCopy ? copyAside(folder, place, aside, over, error)
                                                       : openFile(folder, place, plan, cutAtClose, error);
    if (fd < 0) {
        const QString why = error == ELOOP || error == EEXIST ? inTheWay(folder, place.leaf, error) : systemReason(error);
        failure = ExtractFailure::of(ExtractFailure::Kind::CreateFile, plan.header, plan.offset, why);
        failure.errorNumber = error;
        return false;
    }
    output->setFile(fd, m_restoreTimes ? plan.header.mtime : -1, cutAtClose);
    if (!aside.isEmpty())
        output->setAside(place.folders.empty() ? nullptr : m_chain.back().handle, folder, std::move(aside),
                         std::move(over));
    plan.output = std::move(output);
    if (plan.ordered)
        ++m_repeats[place.file()];
    return true;
}

int DirectoryTarget::openFile(int folder, const SplitPath &place, EntryPlan &plan, bool &cutAtClose, int &error)
{
    const char *leaf = place.leaf.constData();
    NameSet &files = m_paths.files();
    const NameSet::Id file = m_paths.lastFile();
    if (plan.ordered && stagedOf(files.mark(file)) == Staged::Aside) {
        // An earlier entry of the path replaces a file that was there:
        // this one writes over what that one wrote aside.
        const int fd = retryOpenAt(folder, asideOf(file).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        error = fd < 0 ? errno : 0;
        cutAtClose = true;
        return fd;
    }
    // A file no entry made before must not be there: never written
    // through, never replaced unless asked. What is made is marked at
    // once, for the removal of what the run made.
    int fd = retryOpenAt(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        plan.createdFile = true;
        if (m_intoExisting)
            files.setMark(file, MadeMark);
        return fd;
    }
    error = errno;
    if (error != EEXIST)
        return -1;
    // What stands there says more than that something does.
    const int there = whatStandsAt(folder, leaf);
    if (there != 0) {
        error = there == EISDIR || there == ELOOP ? there : EEXIST;
        return -1;
    }
    if (m_intoExisting && m_replaceFiles && !plan.ordered)
        return stageFile(folder, place, plan, error);
    if (!plan.ordered && !m_replaceFiles)
        return -1;
    // Not opened for writing unless it is a plain file: a fifo would
    // block, a device would be written to.
    fd = retryOpenAt(folder, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (plan.ordered ? 0 : O_TRUNC));
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = EEXIST;
        return -1;
    }
    cutAtClose = plan.ordered;
    return fd;
}

// A new file under a name no archive can guess, beside `place`'s, so that
// no entry meets it: for the file at `staged` (a number of m_paths) the
// run's own name for it, marked the moment it is made; else a random one,
// logged (into a folder that was there) in room taken before. Memory that
// runs out after that leaves it to the removal of what was made.
int DirectoryTarget::createAside(int folder, const SplitPath &place, NameSet::Id staged, QByteArray &aside,
                                 int &error)
{
    const bool log = staged == NameSet::None && m_intoExisting;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        aside = staged != NameSet::None
                    ? asideName(staged, attempt)
                    : ".evizad-" + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        const QByteArray logged = log ? besides(place.file(), aside) : QByteArray();
        if (log)
            m_created.reserve(logged.size());
        const int fd = retryOpenAt(folder, aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            error = errno;
            return -1;
        }
        if (log)
            m_created.append(logged, false);
        if (staged != NameSet::None)
            m_paths.files().setMark(staged, withStaged(quint8(attempt << AttemptShift), Staged::Aside));
        return fd;
    }
    error = EEXIST;
    return -1;
}

int DirectoryTarget::stageFile(int folder, const SplitPath &place, EntryPlan &plan, int &error)
{
    QByteArray aside;
    const int fd = createAside(folder, place, m_paths.lastFile(), aside, error);
    if (fd >= 0)
        plan.createdFile = true;
    return fd;
}

int DirectoryTarget::copyAside(int folder, const SplitPath &place, QByteArray &aside, QByteArray &over, int &error)
{
    // The earlier copy's file, or what it wrote aside to replace one that
    // was there; gone when that copy was lost.
    const NameSet::Id file = m_paths.lastFile();
    over = stagedOf(m_paths.files().mark(file)) == Staged::Aside ? asideOf(file) : place.leaf;
    const int there = whatStandsAt(folder, over.constData());
    if (there != 0 && there != ENOENT) {
        error = there == EISDIR || there == ELOOP ? there : EEXIST;
        return -1;
    }
    return createAside(folder, place, NameSet::None, aside, error);
}

void DirectoryTarget::copyDone(const EntryPlan &plan, EntryOutput &output, Copy copy)
{
    // Most copies are whole and first of their path: nothing to note.
    if (copy == Copy::Whole && m_notWhole.isEmpty() && !static_cast<FileOutput &>(output).isAside())
        return;
    SplitPath place;
    if (!SplitPath::of(plan.header.prefix, plan.header.name, place))
        return;
    const QByteArray file = place.file();
    auto &written = static_cast<FileOutput &>(output);
    if (written.isAside()) {
        const bool replaces = copy == Copy::Whole || (copy == Copy::Damaged && m_notWhole.contains(file));
        written.settle(replaces);
        if (!replaces)
            return;
    }
    if (copy == Copy::Whole)
        m_notWhole.remove(file);
    else
        m_notWhole.insert(file);
}

std::unique_ptr<EntryOutput> DirectoryTarget::open(EntryPlan &plan, int *errorNumber)
{
    int error = EBADF;
    if (plan.output && static_cast<FileOutput &>(*plan.output).pending() && !makeLater(plan, error))
        plan.output.reset();
    if (!plan.output && errorNumber)
        *errorNumber = error;
    return std::move(plan.output);
}

// As openFile() does for a run into a folder it made: shares nothing with
// the reading thread but the plan and the folder's handle.
bool DirectoryTarget::makeLater(EntryPlan &plan, int &error)
{
    auto &file = static_cast<FileOutput &>(*plan.output);
    int folder = m_root;
    if (file.folder()) {
        folder = file.folder()->reach(plan.createdFolders, error, plan.openFailure);
        if (folder < 0) {
            plan.openFailed = ExtractFailure::Kind::CreateFolder;
            return false;
        }
    }
    const char *leaf = file.leaf().constData();
    int fd = retryOpenAt(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        plan.createdFile = true;
        file.made(fd, false);
        return true;
    }
    error = errno;
    if (error == EEXIST) {
        // An earlier entry of the path made it, or something is in the way.
        const int there = whatStandsAt(folder, leaf);
        if (there != 0) {
            error = there == EISDIR || there == ELOOP ? there : EEXIST;
        } else if (plan.ordered || m_replaceFiles) {
            fd = retryOpenAt(folder, leaf, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (plan.ordered ? 0 : O_TRUNC));
            error = fd < 0 ? errno : 0;
            struct stat status;
            if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
                ::close(fd);
                fd = -1;
                error = EEXIST;
            }
            if (fd >= 0) {
                file.made(fd, plan.ordered);
                return true;
            }
        }
    }
    if (error == ELOOP || error == EEXIST)
        plan.openFailure = inTheWay(folder, file.leaf(), error);
    return false;
}

void DirectoryTarget::undo(const EntryPlan &plan)
{
    const std::lock_guard<std::mutex> lock(m_undoMutex);
    // Out of memory the run fails, and what it made goes with its folder
    // (or the log of what it made): only the early removal is lost.
    try {
        if (plan.createdFile || plan.ordered) {
            SplitPath place;
            if (SplitPath::of(plan.header.prefix, plan.header.name, place))
                m_filesToRemove.push_back(Undone{place.file(), plan.createdFile});
        }
        m_foldersToRemove.insert(m_foldersToRemove.end(), plan.createdFolders.begin(), plan.createdFolders.end());
    } catch (const std::bad_alloc &) {
    }
}

bool DirectoryTarget::removeEntry(const QByteArray &path, bool folder)
{
    int error = 0;
    const int parent = reach(foldersAbove(path), nullptr, error);
    if (parent < 0)
        return error == ENOENT;
    const QByteArray name = SplitPath::nameOf(path);
    return ::unlinkat(parent, name.constData(), folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

void DirectoryTarget::finishUndo()
{
    const std::lock_guard<std::mutex> lock(m_undoMutex);
    // A file goes when this run made it and every entry of its path is
    // undone: a later copy that was kept keeps it.
    QHash<QByteArray, std::pair<int, bool>> undone;
    for (const Undone &file : m_filesToRemove) {
        std::pair<int, bool> &count = undone[file.path];
        ++count.first;
        count.second = count.second || file.created;
    }
    for (const Undone &file : m_filesToRemove) {
        const auto it = undone.find(file.path);
        if (it == undone.end())
            continue;
        const bool goes = it->second && it->first > m_repeats.value(file.path);
        undone.erase(it);
        if (!goes)
            continue;
        // A file written aside goes; the one it was to replace stays.
        SplitPath place;
        SplitPath::of(QByteArray(), file.path, place);
        const NameSet::Id id = m_paths.fileAt(place);
        const quint8 mark = id == NameSet::None ? 0 : m_paths.files().mark(id);
        if (stagedOf(mark) != Staged::Aside) {
            removeEntry(file.path, false);
            continue;
        }
        removeEntry(besides(file.path, asideOf(id)), false);
        m_paths.files().setMark(id, withStaged(mark, Staged::None));
    }
    m_filesToRemove.clear();
    // Deepest first: a folder goes once what is inside it has gone.
    std::sort(m_foldersToRemove.begin(), m_foldersToRemove.end(),
              [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    for (const QByteArray &folder : m_foldersToRemove)
        removeEntry(folder, true);
    m_foldersToRemove.clear();
}

bool DirectoryTarget::removeIn(NameSet::Id folder, const QByteArray &name, bool isFolder)
{
    int error = 0;
    const int parent = reach(chainOf(folder), nullptr, error);
    if (parent < 0)
        return error == ENOENT;
    return ::unlinkat(parent, name.constData(), isFolder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

bool DirectoryTarget::removeCreated()
{
    bool ok = true;
    m_created.forEachNewestFirst(
        [&](const QByteArray &path, bool folder) { ok = removeEntry(path, folder) && ok; });
    m_created.clear();
    // The files first, then the folders newest first: each is empty by then
    // but for what was there before.
    NameSet &files = m_paths.files();
    files.forEach([&](NameSet::Id id) {
        const quint8 mark = files.mark(id);
        if (mark == 0)
            return;
        files.setMark(id, 0);
        const NameSet::Key key = files.keyOf(id);
        if (mark & MadeMark)
            ok = removeIn(key.folder, QByteArray(key.name, key.size), false) && ok;
        else if (stagedOf(mark) == Staged::Aside)
            ok = removeIn(key.folder, asideName(id, (mark & AttemptBits) >> AttemptShift), false) && ok;
    });
    NameSet &folders = m_paths.folders();
    folders.forEachNewestFirst([&](NameSet::Id id) {
        if (!(folders.mark(id) & MadeMark))
            return;
        folders.setMark(id, 0);
        const NameSet::Key key = folders.keyOf(id);
        ok = removeIn(key.folder, QByteArray(key.name, key.size), true) && ok;
    });
    letGoFrom(0);
    return ok;
}

bool DirectoryTarget::exchange(NameSet::Id file, int &error)
{
    NameSet &files = m_paths.files();
    const NameSet::Key key = files.keyOf(file);
    const int folder = reach(chainOf(key.folder), nullptr, error);
    if (folder < 0)
        return false;
    const QByteArray leaf(key.name, key.size);
    const QByteArray aside = asideOf(file);
    const quint8 mark = files.mark(file);
    // Only a plain file is replaced, as when the run began.
    const int there = whatStandsAt(folder, leaf.constData());
    if (there == 0) {
        if (::renameat2(folder, aside.constData(), folder, leaf.constData(), RENAME_EXCHANGE) == 0) {
            files.setMark(file, withStaged(mark, Staged::Exchanged));
            return true;
        }
        if (errno != EINVAL) {
            error = errno;
            return false;
        }
        // A file system that cannot exchange two names (NFS): the old file
        // is replaced outright, and cannot be put back.
        if (::renameat(folder, aside.constData(), folder, leaf.constData()) != 0) {
            error = errno;
            return false;
        }
        files.setMark(file, withStaged(mark, Staged::Replaced));
        return true;
    }
    if (there != ENOENT) {
        error = there == EISDIR || there == ELOOP ? there : EEXIST;
        return false;
    }
    // Gone meanwhile: there is nothing to keep.
    if (::renameat2(folder, aside.constData(), folder, leaf.constData(), RENAME_NOREPLACE) != 0) {
        error = errno;
        return false;
    }
    files.setMark(file, withStaged(mark, Staged::Moved));
    return true;
}

int DirectoryTarget::putBack(const std::vector<NameSet::Id> &order, size_t count)
{
    NameSet &files = m_paths.files();
    int kept = 0;
    for (size_t i = count; i-- > 0;) {
        const NameSet::Id file = order[i];
        const quint8 mark = files.mark(file);
        const Staged staged = stagedOf(mark);
        if (staged == Staged::Aside)
            continue;
        bool back = false;
        // A file that cannot be reached for want of memory is one that
        // cannot be put back.
        try {
            int error = 0;
            const NameSet::Key key = files.keyOf(file);
            const int folder = reach(chainOf(key.folder), nullptr, error);
            const QByteArray leaf(key.name, key.size);
            const QByteArray aside = asideOf(file);
            if (folder >= 0 && staged == Staged::Exchanged)
                back = ::renameat2(folder, aside.constData(), folder, leaf.constData(), RENAME_EXCHANGE) == 0;
            else if (folder >= 0 && staged == Staged::Moved)
                back = ::renameat2(folder, leaf.constData(), folder, aside.constData(), RENAME_NOREPLACE) == 0;
        } catch (const std::bad_alloc &) {
        }
        // One not put back keeps its state: the old file under its hidden
        // name (Exchanged) must not go with what this run made.
        if (back)
            files.setMark(file, withStaged(mark, Staged::Aside));
        else
            ++kept;
    }
    return kept;
}

ExtractFailure DirectoryTarget::commit()
{
    letGoFrom(0);
    if (!m_intoExisting)
        return ExtractFailure();
    std::vector<NameSet::Id> order;
    if (!stagedInOrder(order))
        return ExtractFailure::outOfMemory();
    size_t done = 0;
    int error = 0;
    for (; done < order.size(); ++done) {
        // Memory that runs out before a rename fails it like the system
        // would: what was exchanged so far is put back.
        bool exchanged = false;
        try {
            exchanged = exchange(order[done], error);
        } catch (const std::bad_alloc &) {
            error = ENOMEM;
        }
        if (!exchanged)
            break;
    }
    if (done < order.size()) {
        // Put back before anything else that may need memory.
        const int kept = putBack(order, done);
        letGoFrom(0);
        return replaceFailure(order[done], error, kept);
    }
    // All in place: the run is done, nothing of it is removed any more.
    m_created.clear();
    dropReplaced(order);
    NameSet &files = m_paths.files();
    files.forEach([&](NameSet::Id id) { files.setMark(id, 0); });
    m_paths.folders().forEach([&](NameSet::Id id) { m_paths.folders().setMark(id, 0); });
    letGoFrom(0);
    return ExtractFailure();
}

bool DirectoryTarget::stagedInOrder(std::vector<NameSet::Id> &order)
{
    NameSet &files = m_paths.files();
    try {
        size_t count = 0;
        files.forEach([&](NameSet::Id id) { count += stagedOf(files.mark(id)) == Staged::Aside; });
        order.reserve(count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    files.forEach([&](NameSet::Id id) {
        if (stagedOf(files.mark(id)) == Staged::Aside)
            order.push_back(id);
    });
    // Folder by folder, so that the chain of handles held serves the files
    // of one folder together, in whatever order the archive wrote them;
    // within a folder, and among folders, in the order the archive named
    // them first.
    std::sort(order.begin(), order.end(), [&](NameSet::Id a, NameSet::Id b) {
        const NameSet::Id folderA = files.keyOf(a).folder;
        const NameSet::Id folderB = files.keyOf(b).folder;
        return folderA != folderB ? folderA < folderB : a < b;
    });
    return true;
}

ExtractFailure DirectoryTarget::replaceFailure(NameSet::Id file, int error, int kept)
{
    try {
        // Named by its path below the destination, as an entry is.
        const NameSet::Key key = m_paths.files().keyOf(file);
        EntryHeader header;
        const std::vector<QByteArray> &folders = chainOf(key.folder);
        header.prefix = folders.empty() ? QByteArray() : folders.back();
        header.name = QByteArray(key.name, key.size);
        ExtractFailure failure = ExtractFailure::ofSystem(ExtractFailure::Kind::Replace, header, -1, error);
        if (kept > 0)
            failure.message += QStringLiteral("; %1 files it had replaced could not be put back").arg(kept);
        return failure;
    } catch (const std::bad_alloc &) {
        return ExtractFailure::outOfMemory();
    }
}

void DirectoryTarget::dropReplaced(const std::vector<NameSet::Id> &order)
{
    // One old file that cannot go (even for want of memory) stays under
    // its hidden name, the new one in its place.
    NameSet &files = m_paths.files();
    int error = 0;
    try {
        for (const NameSet::Id file : order) {
            if (stagedOf(files.mark(file)) != Staged::Exchanged)
                continue;
            const int folder = reach(chainOf(files.keyOf(file).folder), nullptr, error);
            if (folder >= 0)
                ::unlinkat(folder, asideOf(file).constData(), 0);
        }
    } catch (const std::bad_alloc &) {
    }
}

ExtractFailure DirectoryTarget::checkExisting(const EntryHeader &header, qint64 offset)
{
    SplitPath place;
    if (!SplitPath::of(header.prefix, header.name, place))
        return ExtractFailure(); // the extraction names it
    int error = 0;
    QByteArray failedAt;
    // As an extraction would go, making nothing: a folder that is missing
    // has nothing in it to meet.
    const int folder = reach(place.folders, nullptr, error, &failedAt);
    if (folder < 0)
        return error == ENOENT ? ExtractFailure() : folderFailure(header, offset, failedAt, error);
    error = whatStandsAt(folder, place.leaf.constData());
    if (error == 0 && m_replaceFiles)
        return ExtractFailure();
    if (error == 0)
        error = EEXIST;
    else if (error != EISDIR && error != ELOOP && error != EEXIST)
        return ExtractFailure(); // nothing there to meet

    ExtractFailure failure = ExtractFailure::of(ExtractFailure::Kind::CreateFile, header, offset,
                                                inTheWay(folder, place.leaf, error));
    failure.errorNumber = error;
    return failure;
}

bool removeFolderTree(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool emptied = removeContents(fd);
    ::close(fd);
    return ::rmdir(path.constData()) == 0 && emptied;
}

bool CheckTarget::prepare(EntryPlan &plan, ExtractFailure &failure)
{
    return checkPath(m_paths, plan, failure, nullptr);
}

std::unique_ptr<EntryOutput> CheckTarget::open(EntryPlan &, int *)
{
    return std::make_unique<DiscardOutput>();
}

bool StreamTarget::prepare(EntryPlan &plan, ExtractFailure &failure)
{
    // Nothing is made, but what extraction cannot make fails here too.
    SplitPath place;
    if (!SplitPath::of(plan.header.prefix, plan.header.name, place))
        return true;
    return fitsFileSystem(PathRegistry::checkLengths(place), plan, failure);
}

std::unique_ptr<EntryOutput> StreamTarget::open(EntryPlan &, int *)
{
    return std::make_unique<StreamOutput>(m_fd);
}
