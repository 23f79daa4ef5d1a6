#include "extract/comparetarget.h"

#include "extract/directorytarget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Difference = CompareTarget::Difference;

constexpr int FolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int retryOpenAt(int dir, const char *name, int flags)
{
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads what is there against the decoded bytes as they come. The first
// difference settles it; the rest is still decoded, to check the backup.
class CompareOutput final : public EntryOutput
{
public:
    // Read into the stack: a batch holds the outputs of up to 32 entries,
    // and a buffer of each one's own, times the batches in flight, took
    // hundreds of MB at -j 15.
    static constexpr qint64 PieceSize = 64 * 1024;

    // Owns `fd`, a plain file opened for reading; -1 when the finding is
    // already known and the content is only decoded.
    CompareOutput(CompareTarget &target, qint64 offset, int fd) : m_target(target), m_offset(offset), m_fd(fd) {}
    ~CompareOutput() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool write(const char *data, qint64 size) override
    {
        char buffer[PieceSize];
        while (m_fd >= 0 && m_difference == Difference::Same && size > 0) {
            const qint64 piece = std::min(size, PieceSize);
            const qint64 got = readUpTo(buffer, piece);
            if (got < 0)
                break;
            if (got < piece || std::memcmp(buffer, data, size_t(piece)) != 0)
                m_difference = Difference::Changed;
            data += piece;
            size -= piece;
        }
        return true;
    }

    bool close() override
    {
        if (m_fd < 0)
            return true;
        // Longer than the entry is changed too.
        char extra;
        if (m_difference == Difference::Same && readUpTo(&extra, 1) > 0)
            m_difference = Difference::Changed;
        ::close(m_fd);
        m_fd = -1;
        m_target.found(m_offset, m_difference, m_readError);
        return true;
    }

    void abandon() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    // Up to `size` bytes, fewer only at the end of the file; -1 when the
    // file cannot be read (then it is Unreadable).
    qint64 readUpTo(char *into, qint64 size)
    {
        qint64 done = 0;
        while (done < size) {
            const ssize_t got = ::read(m_fd, into + done, size_t(size - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                m_readError = errno;
                m_difference = Difference::Unreadable;
                return -1;
            }
            if (got == 0)
                break;
            done += got;
        }
        return done;
    }

    CompareTarget &m_target;
    const qint64 m_offset;
    int m_fd;
    Difference m_difference = Difference::Same;
    int m_readError = 0;
};

// Sorted names in the folder open as `fd`, without "." and "..".
bool namesIn(int fd, std::vector<QByteArray> &names, int &error)
{
    const int listing = retryOpenAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        error = errno;
        return false;
    }
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        error = errno;
        ::close(listing);
        return false;
    }
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    error = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return error == 0;
}

bool walkBelow(int fd, const QByteArray &path, const std::function<void(const QByteArray &)> &visit, int &error,
               QByteArray &failedAt)
{
    std::vector<QByteArray> names;
    if (!namesIn(fd, names, error)) {
        failedAt = path;
        return false;
    }
    bool ok = true;
    for (const QByteArray &name : names) {
        const QByteArray below = path.isEmpty() ? name : path + '/' + name;
        struct stat status;
        if (::fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
            visit(below);
            continue;
        }
        const int sub = retryOpenAt(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (ok) {
                error = errno;
                failedAt = below;
            }
            ok = false;
            continue;
        }
        QByteArray subFailedAt;
        int subError = 0;
        if (!walkBelow(sub, below, visit, subError, subFailedAt) && ok) {
            error = subError;
            failedAt = subFailedAt;
            ok = false;
        }
        ::close(sub);
    }
    return ok;
}

} // namespace

CompareTarget::CompareTarget(const QByteArray &folderPath, Verdict verdict) : m_verdict(std::move(verdict))
{
    do {
        m_root = ::open(folderPath.constData(), FolderFlags & ~O_NOFOLLOW);
    } while (m_root < 0 && errno == EINTR);
    if (m_root < 0)
        m_openError = errno;
}

CompareTarget::~CompareTarget()
{
    letGo();
    if (m_root >= 0)
        ::close(m_root);
}

void CompareTarget::letGo()
{
    if (m_heldFd >= 0)
        ::close(m_heldFd);
    m_heldFd = -1;
    m_heldFolders.clear();
}

int CompareTarget::reach(const std::vector<QByteArray> &folders, int &error)
{
    if (m_root < 0) {
        error = m_openError;
        return -1;
    }
    if (folders.empty())
        return m_root;
    if (m_heldFd >= 0 && folders == m_heldFolders)
        return m_heldFd;
    letGo();
    int fd = m_root;
    for (const QByteArray &folder : folders) {
        const int next = retryOpenAt(fd, SplitPath::nameOf(folder).constData(), FolderFlags);
        if (fd != m_root)
            ::close(fd);
        if (next < 0) {
            error = errno;
            return -1;
        }
        fd = next;
    }
    m_heldFd = fd;
    m_heldFolders = folders;
    return fd;
}

bool CompareTarget::prepare(EntryPlan &plan, ExtractFailure &failure)
{
    SplitPath place;
    if (!checkPath(m_paths, plan, failure, &place))
        return false;
    int error = 0;
    int fd = -1;
    Difference difference = Difference::Same;
    const int folder = reach(place.folders, error);
    if (folder >= 0) {
        // Only a plain file is opened: a device may act on being opened.
        // Not blocking on a fifo put there meanwhile; a link is not followed (ELOOP).
        struct stat status;
        if (::fstatat(folder, place.leaf.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (S_ISLNK(status.st_mode)) {
            error = ELOOP;
        } else if (!S_ISREG(status.st_mode)) {
            error = EISDIR;
        } else {
            fd = retryOpenAt(folder, place.leaf.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            error = fd < 0 ? errno : 0;
        }
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(fd);
            fd = -1;
            error = EISDIR; // a folder or a special file where the file goes
        }
    }
    if (fd < 0) {
        // A missing folder or file is missing; a link, a file where a
        // folder goes or a folder where the file goes is changed.
        difference = error == ENOENT                                          ? Difference::Missing
                     : error == ELOOP || error == ENOTDIR || error == EISDIR ? Difference::Changed
                                                                            : Difference::Unreadable;
        found(plan.offset, difference, error);
    } else {
        // The file's own reads need not wait: it is a plain file.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    plan.output = std::make_unique<CompareOutput>(*this, plan.offset, fd);
    return true;
}

std::unique_ptr<EntryOutput> CompareTarget::open(EntryPlan &plan, int *errorNumber)
{
    if (!plan.output && errorNumber)
        *errorNumber = EBADF;
    return std::move(plan.output);
}

void CompareTarget::found(qint64 offset, Difference difference, int errorNumber)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_findings.insert(offset, Finding{difference, errorNumber});
}

void CompareTarget::entryDone(const EntryPlan &plan)
{
    Finding finding;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        finding = m_findings.take(plan.offset);
    }
    if (m_verdict)
        m_verdict(plan.header, finding.difference, finding.errorNumber);
}

bool CompareTarget::walkFiles(const std::function<void(const QByteArray &path)> &visit, int &error,
                              QByteArray &failedAt) const
{
    if (m_root < 0) {
        error = m_openError;
        return false;
    }
    // The root is held as a path handle, which cannot be listed.
    const int listing = retryOpenAt(m_root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        error = errno;
        return false;
    }
    const bool ok = walkBelow(listing, QByteArray(), visit, error, failedAt);
    ::close(listing);
    return ok;
}
