#include "extract/pathregistry.h"

namespace {

// Appends the folders of `path` below `base` to `chain`; false when the last
// part is empty or "." and so names no file (`leaf` then stays empty).
void appendParts(const QByteArray &path, std::vector<QByteArray> &chain, QByteArray *leaf)
{
    int start = 0;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const int length = i - start;
        const bool last = i == path.size();
        if (last && leaf) {
            if (length > 0 && !(length == 1 && path[start] == '.'))
                *leaf = path.mid(start, length);
            return;
        }
        if (length > 0 && !(length == 1 && path[start] == '.')) {
            const QByteArray part = QByteArray::fromRawData(path.constData() + start, length);
            chain.push_back(chain.empty() ? QByteArray(part.constData(), length) : chain.back() + '/' + part);
        }
        start = i + 1;
    }
}

} // namespace

bool EntryPlace::of(const QByteArray &prefix, const QByteArray &name, EntryPlace &place)
{
    place.folders.clear();
    place.leaf.clear();
    appendParts(prefix, place.folders, nullptr);
    appendParts(name, place.folders, &place.leaf);
    return !place.leaf.isEmpty();
}

PathRegistry::Result PathRegistry::recordFolders(const std::vector<QByteArray> &folders, size_t from)
{
    for (size_t i = from; i < folders.size(); ++i) {
        if (!EntryPlace::fits(folders[i]))
            return Result::FolderTooLong;
        if (m_files.contains(folders[i]))
            return Result::FileInTheWay;
    }
    for (size_t i = from; i < folders.size(); ++i)
        m_folders.insert(folders[i]);
    return Result::New;
}

PathRegistry::Result PathRegistry::checkLengths(const EntryPlace &place)
{
    for (const QByteArray &folder : place.folders) {
        if (!EntryPlace::fits(folder))
            return Result::FolderTooLong;
    }
    return EntryPlace::fits(place.leaf) ? Result::New : Result::NameTooLong;
}

PathRegistry::Result PathRegistry::add(const QByteArray &prefix, const QByteArray &name, EntryPlace *place)
{
    if (prefix != m_lastPrefix || m_lastFolders.empty()) {
        m_lastPrefix = prefix;
        m_lastFolders.clear();
        appendParts(prefix, m_lastFolders, nullptr);
        m_lastChainRecorded = false;
    }
    EntryPlace own;
    EntryPlace &where = place ? *place : own;
    // Most names are one plain part: the prefix's folders are the entry's.
    const bool plainName = !name.isEmpty() && name != "." && !name.contains('/');
    if (plainName) {
        where.folders = m_lastFolders;
        where.leaf = name;
    } else {
        where.folders = m_lastFolders;
        where.leaf.clear();
        appendParts(name, where.folders, &where.leaf);
        if (where.leaf.isEmpty())
            return Result::NotAFile;
    }
    if (!m_lastChainRecorded) {
        const Result chain = recordFolders(m_lastFolders, 0);
        if (chain != Result::New)
            return chain;
        m_lastChainRecorded = true;
    }
    if (!EntryPlace::fits(where.leaf))
        return Result::NameTooLong;
    const QByteArray file = where.file();
    if (m_folders.contains(file))
        return Result::FolderInTheWay;
    if (!plainName) {
        const Result folders = recordFolders(where.folders, m_lastFolders.size());
        if (folders != Result::New)
            return folders;
    }
    if (m_files.contains(file))
        return Result::Repeated;
    m_files.insert(file);
    return Result::New;
}
