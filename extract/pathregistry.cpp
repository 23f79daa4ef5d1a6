#include "extract/pathregistry.h"

namespace {

// "a//b/./c" and "a/b/c" are the same folder on disk.
QStringList folderChain(const QString &prefix)
{
    QStringList chain;
    QString path;
    const QVector<QStringRef> parts = prefix.splitRef(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QStringRef &part : parts) {
        if (part == QLatin1String("."))
            continue;
        path = path.isEmpty() ? part.toString() : path + QLatin1Char('/') + part;
        chain.append(path);
    }
    return chain;
}

} // namespace

PathRegistry::Result PathRegistry::add(const QString &prefix, const QString &name,
                                       QStringList *folders)
{
    // Entries of one folder come together: its chain is worked out once.
    if (prefix != m_lastPrefix || m_lastFolders.isEmpty()) {
        // A copy of its own: the entry's text goes on to other threads.
        m_lastPrefix = QString(prefix.constData(), prefix.size());
        m_lastFolders = folderChain(prefix);
    }
    const QStringList &chain = m_lastFolders;
    const QStringList nameChain = folderChain(name);
    if (nameChain.isEmpty())
        return Result::NotAFile;
    const QString file =
        chain.isEmpty() ? nameChain.last() : chain.last() + QLatin1Char('/') + nameChain.last();
    for (const QString &folder : chain) {
        if (m_files.contains(folder))
            return Result::FileInTheWay;
    }
    if (m_folders.contains(file))
        return Result::FolderInTheWay;
    for (const QString &folder : chain)
        m_folders.insert(folder);
    if (folders)
        *folders = chain;
    if (m_files.contains(file))
        return Result::Repeated;
    m_files.insert(file);
    return Result::New;
}
