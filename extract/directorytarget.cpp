#include "extract/directorytarget.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of `size` bytes, through short writes and signals.
bool writeAll(int fd, const char *data, qint64 size, QString *error)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(std::min<qint64>(size, 1 << 30)));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = systemError(errno);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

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
        if (!m_buffer)
            m_buffer.reset(new char[size_t(BufferSize)]);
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

private:
    std::unique_ptr<char[]> m_buffer;
    qint64 m_buffered = 0;
};

class FileOutput final : public BufferedOutput
{
public:
    FileOutput(int fd, qint64 mtime) : m_fd(fd), m_mtime(mtime) {}
    ~FileOutput() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool close() override
    {
        bool ok = flush();
        if (ok && m_mtime >= 0) {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(m_mtime), 0}};
            if (::futimens(m_fd, times) != 0) {
                m_error = systemError(errno);
                ok = false;
            }
        }
        // A file system may report a failed write only here.
        if (::close(m_fd) != 0 && ok) {
            m_error = systemError(errno);
            ok = false;
        }
        m_fd = -1;
        return ok;
    }

    void abandon() override
    {
        dropBuffered();
        if (::ftruncate(m_fd, 0) != 0)
            m_error = systemError(errno);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    bool put(const char *data, qint64 size) override { return writeAll(m_fd, data, size, &m_error); }

    int m_fd;
    const qint64 m_mtime;
};

class DiscardOutput final : public EntryOutput
{
public:
    bool write(const char *, qint64) override { return true; }
    bool close() override { return true; }
    void abandon() override {}
};

class StreamOutput final : public BufferedOutput
{
public:
    explicit StreamOutput(int fd) : m_fd(fd) {}
    bool close() override { return flush(); }
    void abandon() override { dropBuffered(); }

private:
    bool put(const char *data, qint64 size) override { return writeAll(m_fd, data, size, &m_error); }
    const int m_fd;
};

// Empties the folder open as `fd`, one handle per level, none followed.
bool removeContents(int fd)
{
    const int listing = ::dup(fd);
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
        const int sub = ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

bool checkPath(PathRegistry &paths, EntryPlan &plan, ExtractFailure &failure,
               std::vector<QByteArray> *folders)
{
    const EntryHeader &header = plan.header;
    switch (paths.add(header.prefix, header.name, folders)) {
    case PathRegistry::Result::New:
        return true;
    case PathRegistry::Result::Repeated:
        plan.ordered = true;
        return true;
    case PathRegistry::Result::FileInTheWay:
        failure = ExtractFailure::of(ExtractFailure::Kind::Conflict, header, plan.offset,
                                     QStringLiteral("a folder of its path is a file of an earlier entry"));
        return false;
    case PathRegistry::Result::FolderInTheWay:
        failure = ExtractFailure::of(ExtractFailure::Kind::Conflict, header, plan.offset,
                                     QStringLiteral("its path is a folder of an earlier entry"));
        return false;
    case PathRegistry::Result::NotAFile:
        failure = ExtractFailure::of(ExtractFailure::Kind::CreateFile, header, plan.offset,
                                     systemError(EISDIR));
        return false;
    }
    return false;
}

} // namespace

DirectoryTarget::DirectoryTarget(const QByteArray &destinationPath)
    : m_destinationPath(destinationPath)
{
}

bool DirectoryTarget::prepare(EntryPlan &plan, ExtractFailure &failure)
{
    std::vector<QByteArray> folders;
    if (!checkPath(m_paths, plan, failure, &folders))
        return false;
    const EntryHeader &header = plan.header;
    // Entries of one folder come together: its folders are made, and its
    // path encoded, once.
    if (!m_folderReady || header.prefix != m_readyPrefix) {
        m_folderReady = false;
        for (const QByteArray &folder : folders) {
            if (m_madeFolders.contains(folder))
                continue;
            const QByteArray path = m_destinationPath + '/' + folder;
            if (::mkdir(path.constData(), 0777) == 0) {
                plan.createdFolders.push_back(path);
            } else if (errno != EEXIST) {
                failure = ExtractFailure::of(ExtractFailure::Kind::CreateFolder, header, plan.offset,
                                             systemError(errno));
                return false;
            }
            // A folder that was there already is used as it is.
            m_madeFolders.insert(folder);
        }
        m_readyPrefix = header.prefix;
        m_readyFolderPath = isRootPrefix(header.prefix) ? m_destinationPath + '/'
                                                        : m_destinationPath + '/' + header.prefix + '/';
        m_folderReady = true;
    }
    plan.path = m_readyFolderPath + header.name;
    return true;
}

std::unique_ptr<EntryOutput> DirectoryTarget::open(const EntryPlan &plan, QString *error)
{
    int fd;
    do {
        fd = ::open(plan.path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = systemError(errno);
        return nullptr;
    }
    return std::make_unique<FileOutput>(fd, m_restoreTimes ? plan.header.mtime : -1);
}

void DirectoryTarget::undo(const EntryPlan &plan, bool created)
{
    if (created)
        ::unlink(plan.path.constData());
    m_foldersToRemove.insert(m_foldersToRemove.end(), plan.createdFolders.begin(),
                             plan.createdFolders.end());
}

void DirectoryTarget::finishUndo()
{
    // Deepest first: a folder goes once what is inside it has gone.
    std::sort(m_foldersToRemove.begin(), m_foldersToRemove.end(),
              [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    for (const QByteArray &folder : m_foldersToRemove)
        ::rmdir(folder.constData());
    m_foldersToRemove.clear();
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

std::unique_ptr<EntryOutput> CheckTarget::open(const EntryPlan &, QString *)
{
    return std::make_unique<DiscardOutput>();
}

bool StreamTarget::prepare(EntryPlan &, ExtractFailure &)
{
    return true;
}

std::unique_ptr<EntryOutput> StreamTarget::open(const EntryPlan &, QString *)
{
    return std::make_unique<StreamOutput>(m_fd);
}
