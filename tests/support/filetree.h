#ifndef EVIZAD_TESTS_FILETREE_H
#define EVIZAD_TESTS_FILETREE_H

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Relative path below a folder -> file content.
using FileMap = QMap<QString, QByteArray>;

// Every file below `root`, hidden ones included.
inline FileMap readTree(const QString &root)
{
    FileMap files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files.insert(base.relativeFilePath(path),
                     file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

// Every file and folder below `root`, as relative paths; folders end in "/".
inline QStringList listTree(const QString &root)
{
    QStringList entries;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries << base.relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    entries.sort();
    return entries;
}

// Every entry below `root` by the bytes of its path, read without the
// toolkit (whose paths go through the locale's encoding): files give their
// content, folders the value "/", symbolic links "@" and their target.
using RawTree = QMap<QByteArray, QByteArray>;

inline void readRawTreeInto(const QByteArray &root, const QByteArray &below, RawTree &tree)
{
    DIR *dir = ::opendir(root.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const QByteArray name(entry->d_name);
        const QByteArray path = root + '/' + name;
        const QByteArray key = below.isEmpty() ? name : below + '/' + name;
        struct stat status;
        if (::lstat(path.constData(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.constData(), target, sizeof target);
            tree.insert(key, "@" + QByteArray(target, int(n > 0 ? n : 0)));
        } else if (S_ISDIR(status.st_mode)) {
            tree.insert(key, "/");
            readRawTreeInto(path, key, tree);
        } else {
            QByteArray content;
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                content.append(buffer, int(n));
            if (fd >= 0)
                ::close(fd);
            tree.insert(key, content);
        }
    }
    ::closedir(dir);
}

inline RawTree readRawTree(const QByteArray &root)
{
    RawTree tree;
    readRawTreeInto(root, QByteArray(), tree);
    return tree;
}

#endif
