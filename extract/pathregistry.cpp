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
    // Entries of one folder come together: its chain is worked out and
    // checked once, as no later file can take a folder's place unrefused.
    if (prefix != m_lastPrefix || m_lastFolders.isEmpty()) {
        // A copy of its own: the entry's text goes on to other threads.
        m_lastPrefix = QString(prefix.constData(), prefix.size());
        m_lastFolders = folderChain(prefix);
        m_lastChainRecorded = false;
    }
    const QStringList &chain = m_lastFolders;
    // Most names are one plain part.
    const bool plainName = !name.isEmpty() && name != QLatin1String(".") && !name.contains(QLatin1Char('/'));
    const QStringList nameChain = plainName ? QStringList() : folderChain(name);
    if (!plainName && nameChain.isEmpty())
        return Result::NotAFile;
    const QString &leaf = plainName ? name : nameChain.last();
    const QString file = chain.isEmpty() ? leaf : chain.last() + QLatin1Char('/') + leaf;
    if (!m_lastChainRecorded) {
        for (const QString &folder : chain) {
            if (m_files.contains(folder))
                return Result::FileInTheWay;
        }
    }
    if (m_folders.contains(file))
        return Result::FolderInTheWay;
    if (!m_lastChainRecorded) {
        for (const QString &folder : chain)
            m_folders.insert(folder);
        m_lastChainRecorded = true;
    }
    if (folders)
        *folders = chain;
    if (m_files.contains(file))
        return Result::Repeated;
    m_files.insert(file);
    return Result::New;
}
