#include "extract/pathregistry.h"

namespace {

// "a//b/./c" and "a/b/c" are the same folder on disk.
std::vector<QByteArray> folderChain(const QByteArray &prefix)
{
    std::vector<QByteArray> chain;
    QByteArray path;
    int start = 0;
    for (int i = 0; i <= prefix.size(); ++i) {
        if (i < prefix.size() && prefix[i] != '/')
            continue;
        const int length = i - start;
        if (length > 0 && !(length == 1 && prefix[start] == '.')) {
            if (!path.isEmpty())
                path += '/';
            path.append(prefix.constData() + start, length);
            chain.push_back(path);
        }
        start = i + 1;
    }
    return chain;
}

} // namespace

PathRegistry::Result PathRegistry::add(const QByteArray &prefix, const QByteArray &name,
                                       std::vector<QByteArray> *folders)
{
    // Entries of one folder come together: its chain is worked out and
    // checked once, as no later file can take a folder's place unrefused.
    if (prefix != m_lastPrefix || m_lastFolders.empty()) {
        m_lastPrefix = prefix;
        m_lastFolders = folderChain(prefix);
        m_lastChainRecorded = false;
    }
    const std::vector<QByteArray> &chain = m_lastFolders;
    // Most names are one plain part.
    const bool plainName = !name.isEmpty() && name != "." && !name.contains('/');
    const std::vector<QByteArray> nameChain = plainName ? std::vector<QByteArray>() : folderChain(name);
    if (!plainName && nameChain.empty())
        return Result::NotAFile;
    const QByteArray &leaf = plainName ? name : nameChain.back();
    const QByteArray file = chain.empty() ? leaf : chain.back() + '/' + leaf;
    if (!m_lastChainRecorded) {
        for (const QByteArray &folder : chain) {
            if (m_files.contains(folder))
                return Result::FileInTheWay;
        }
    }
    if (m_folders.contains(file))
        return Result::FolderInTheWay;
    if (!m_lastChainRecorded) {
        for (const QByteArray &folder : chain)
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
