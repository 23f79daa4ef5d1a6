/*
 * Splits entry paths into a chain of folders and a leaf, and keeps the files and folders in two
 * name tables. PathRegistry::add() works out the prefix's chain once for a run of equal prefixes,
 * checks folders against known files and the leaf against known folders, and then inserts the
 * file. Both tables key a name by its folder's number in the folder table, so a path is found by
 * walking down from Root. A NameSet number is a record's byte offset over fixed blocks, reached
 * through an open-addressing hash table.
 */
#include "extract/pathregistry.h"

#include <QHash>

#include <cstring>
#include <new>

namespace {

// Appends the folders of `path` below `base` to `chain`; false when the last
// part is empty or "." and so names no file (`leaf` then stays empty).
void appendParts(const QByteArray &path, std::vector<QByteArray> &chain, QByteArray *leaf)
{
    int start = 0;
    // Runs one step past the end, so that the last part is handled without a closing "/". For
    // "a//b/./c" with no leaf wanted, the chain gains "a", "a/b" and "a/b/c".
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

bool SplitPath::of(const QByteArray &prefix, const QByteArray &name, SplitPath &place)
{
    place.folders.clear();
    place.leaf.clear();
    // Both calls append to one chain, so the name's folders go on from the prefix's: "a/b" with
    // "c/d.txt" gives "a", "a/b", "a/b/c" and the leaf "d.txt".
    appendParts(prefix, place.folders, nullptr);
    appendParts(name, place.folders, &place.leaf);
    return !place.leaf.isEmpty();
}

namespace {

// Where the name of folder `i` of a chain starts in its path: each path is
// the one before it, "/", and the name.
int nameStart(const std::vector<QByteArray> &chain, size_t i)
{
    return i == 0 ? 0 : chain[i - 1].size() + 1;
}

} // namespace

quint32 NameSet::hashOf(Id folder, const char *name, int size) const
{
    // The folder's number seeds the hash, so that one name in many folders spreads over the table.
    return quint32(qHashBits(name, size_t(size), uint(folder)));
}

NameSet::Key NameSet::keyOf(Id id) const
{
    const char *record = m_blocks[id / BlockSize].bytes.get() + id % BlockSize;
    Key key;
    std::memcpy(&key.folder, record, sizeof key.folder);
    record += sizeof key.folder + 1;
    // Seven bits of length per byte, lowest first, the top bit saying that more follow: 0xAC 0x02
    // is 44 + (2 << 7) = 300.
    for (int shift = 0;; shift += 7) {
        const quint8 byte = quint8(*record++);
        key.size |= int(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            break;
    }
    key.name = record;
    return key;
}

bool NameSet::matches(Id id, Id folder, const char *name, int size) const
{
    const Key key = keyOf(id);
    return key.folder == folder && key.size == size && std::memcmp(key.name, name, size_t(size)) == 0;
}

size_t NameSet::slotOf(quint32 hash, Id folder, const char *name, int size) const
{
    // Needs a non-empty table whose size is a power of two, which grow() keeps; the search ends
    // because insert() leaves at least a quarter of the slots empty.
    const size_t mask = m_slots.size() - 1;
    const quint8 tag = quint8(hash >> 24);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        if (m_slots[slot] == 0)
            return slot;
        if (m_tags[slot] == tag && matches(m_slots[slot] - 1, folder, name, size))
            return slot;
    }
}

NameSet::Id NameSet::find(Id folder, const char *name, int size) const
{
    if (m_slots.empty())
        return None;
    const quint32 slot = m_slots[slotOf(hashOf(folder, name, size), folder, name, size)];
    return slot == 0 ? None : slot - 1;
}

NameSet::Id NameSet::insert(Id folder, const char *name, int size, bool *added)
{
    // Grows before the search, because slotOf() needs a free slot and growing moves the slots.
    // With 1024 slots, 768 names fit; the next call, even for a known name, doubles the table.
    if ((m_count + 1) * 4 > m_slots.size() * 3)
        grow();
    const quint32 hash = hashOf(folder, name, size);
    const size_t slot = slotOf(hash, folder, name, size);
    if (added)
        *added = m_slots[slot] == 0;
    if (m_slots[slot] != 0)
        return m_slots[slot] - 1;
    // The record comes first: if store() throws, the slot and the count are untouched. The slot
    // holds id + 1 because the first record has number 0, and 0 marks an empty slot.
    const Id id = store(folder, name, size);
    m_slots[slot] = id + 1;
    m_tags[slot] = quint8(hash >> 24);
    ++m_count;
    return id;
}

NameSet::Id NameSet::store(Id folder, const char *name, int size)
{
    char length[5];
    int lengthSize = 0;
    for (quint32 left = quint32(size);; left >>= 7) {
        length[lengthSize++] = char((left & 0x7f) | (left >= 0x80 ? 0x80 : 0));
        if (left < 0x80)
            break;
    }
    const quint32 recordSize = quint32(sizeof folder) + 1 + quint32(lengthSize) + quint32(size);
    // A record never spans two blocks, so that keyOf() can read on from one pointer; the rest of
    // the old block stays unused. The limit of 65535 blocks keeps numbers below 0xffff0000, clear
    // of None and Root.
    if (m_blocks.empty() || m_blocks.back().used + recordSize > BlockSize) {
        // Numbers are 32 bits: 4 GiB of names, far past any memory limit.
        if (m_blocks.size() >= (None - 1) / BlockSize || recordSize > BlockSize)
            throw std::bad_alloc();
        Block block;
        block.bytes.reset(new char[BlockSize]);
        m_blocks.push_back(std::move(block));
    }
    Block &block = m_blocks.back();
    char *record = block.bytes.get() + block.used;
    std::memcpy(record, &folder, sizeof folder);
    record[sizeof folder] = 0;
    std::memcpy(record + sizeof folder + 1, length, size_t(lengthSize));
    std::memcpy(record + sizeof folder + 1 + lengthSize, name, size_t(size));
    const Id id = Id(m_blocks.size() - 1) * BlockSize + block.used;
    block.used += recordSize;
    return id;
}

quint32 NameSet::nextRecord(size_t block, quint32 at) const
{
    // The name comes last in a record, so the byte after it starts the next record or equals the
    // block's used count.
    const Key key = keyOf(Id(block * BlockSize + at));
    return quint32(key.name - m_blocks[block].bytes.get()) + quint32(key.size);
}

void NameSet::grow()
{
    // Sizes stay powers of two, 1024, 2048 and so on, as the masks need. Both new tables are
    // filled aside and swapped in at the end, so that a failed allocation leaves the old ones as
    // they were.
    std::vector<quint32> slots(m_slots.empty() ? 1024 : m_slots.size() * 2, 0);
    std::vector<quint8> tags(slots.size(), 0);
    const size_t mask = slots.size() - 1;
    for (size_t old = 0; old < m_slots.size(); ++old) {
        if (m_slots[old] == 0)
            continue;
        // The hash is not kept: the record gives it again.
        const Key key = keyOf(m_slots[old] - 1);
        const quint32 hash = hashOf(key.folder, key.name, key.size);
        size_t slot = hash & mask;
        while (slots[slot] != 0)
            slot = (slot + 1) & mask;
        slots[slot] = m_slots[old];
        tags[slot] = quint8(hash >> 24);
    }
    m_slots.swap(slots);
    m_tags.swap(tags);
}

PathRegistry::Result PathRegistry::recordFolders(const std::vector<QByteArray> &chain, size_t from,
                                                 NameSet::Id parent, std::vector<NameSet::Id> &ids)
{
    // Below a folder not recorded yet nothing is recorded either.
    NameSet::Id folder = parent;
    // This pass only checks, so that a refusal leaves no folder recorded. After the first unknown
    // folder it goes on for the lengths alone.
    for (size_t i = from; i < chain.size(); ++i) {
        if (!SplitPath::fits(chain[i]))
            return Result::FolderTooLong;
        if (folder == NameSet::None)
            continue;
        const char *name = chain[i].constData() + nameStart(chain, i);
        const int size = chain[i].size() - nameStart(chain, i);
        if (m_files.find(folder, name, size) != NameSet::None)
            return Result::FileInTheWay;
        folder = m_folders.find(folder, name, size);
    }
    folder = parent;
    for (size_t i = from; i < chain.size(); ++i) {
        const int start = nameStart(chain, i);
        folder = m_folders.insert(folder, chain[i].constData() + start, chain[i].size() - start);
        ids.push_back(folder);
    }
    return Result::New;
}

PathRegistry::Result PathRegistry::checkLengths(const SplitPath &place)
{
    for (const QByteArray &folder : place.folders) {
        if (!SplitPath::fits(folder))
            return Result::FolderTooLong;
    }
    return SplitPath::fits(place.leaf) ? Result::New : Result::NameTooLong;
}

PathRegistry::Result PathRegistry::add(const QByteArray &prefix, const QByteArray &name, SplitPath *place)
{
    if (prefix != m_lastPrefix || m_lastFolders.empty()) {
        // A copy of its own: the header's bytes go on to other threads.
        m_lastPrefix = QByteArray(prefix.constData(), prefix.size());
        m_lastFolders.clear();
        appendParts(prefix, m_lastFolders, nullptr);
        m_lastChainRecorded = false;
    }
    m_lastFile = NameSet::None;
    m_lastNameIds.clear();
    SplitPath own;
    SplitPath &where = place ? *place : own;
    // Most names are one plain part: the prefix's folders are the entry's.
    const bool plainName = !name.isEmpty() && name != "." && !name.contains('/');
    where.folders = m_lastFolders;
    if (plainName) {
        where.leaf = name;
    } else {
        where.leaf.clear();
        appendParts(name, where.folders, &where.leaf);
        if (where.leaf.isEmpty())
            return Result::NotAFile;
    }
    // The flag is set only on success: after a refused chain, the next entry with the same prefix
    // is checked again instead of using numbers that were not filled in.
    if (!m_lastChainRecorded) {
        m_lastIds.clear();
        const Result chain = recordFolders(m_lastFolders, 0, Root, m_lastIds);
        if (chain != Result::New)
            return chain;
        m_lastChainRecorded = true;
    }
    if (!SplitPath::fits(where.leaf))
        return Result::NameTooLong;
    NameSet::Id folder = m_lastIds.empty() ? Root : m_lastIds.back();
    // The name's own folders, as far as they are recorded already.
    NameSet::Id known = folder;
    for (size_t i = m_lastFolders.size(); i < where.folders.size() && known != NameSet::None; ++i) {
        const int start = nameStart(where.folders, i);
        known = m_folders.find(known, where.folders[i].constData() + start, where.folders[i].size() - start);
    }
    // With "a/b" recorded as a folder, a file "b" under the prefix "a" stops here; the prefix's
    // own folders stay recorded.
    if (known != NameSet::None && m_folders.find(known, where.leaf.constData(), where.leaf.size()) != NameSet::None)
        return Result::FolderInTheWay;
    if (!plainName) {
        const Result folders = recordFolders(where.folders, m_lastFolders.size(), folder, m_lastNameIds);
        if (folders != Result::New)
            return folders;
        // A name such as "./x" is not plain yet adds no folder, so its file stays in the prefix's
        // last one.
        if (!m_lastNameIds.empty())
            folder = m_lastNameIds.back();
    }
    bool added = false;
    m_lastFile = m_files.insert(folder, where.leaf.constData(), where.leaf.size(), &added);
    return added ? Result::New : Result::Repeated;
}

NameSet::Id PathRegistry::fileAt(const SplitPath &place) const
{
    NameSet::Id folder = Root;
    for (size_t i = 0; i < place.folders.size() && folder != NameSet::None; ++i) {
        const int start = nameStart(place.folders, i);
        folder = m_folders.find(folder, place.folders[i].constData() + start, place.folders[i].size() - start);
    }
    return folder == NameSet::None ? NameSet::None : m_files.find(folder, place.leaf.constData(), place.leaf.size());
}

void PathRegistry::chainOf(NameSet::Id folder, std::vector<QByteArray> &chain) const
{
    chain.clear();
    std::vector<NameSet::Key> keys;
    // Each record knows only its parent, so the walk goes upwards and the loop below turns it
    // around. `folder` must be Root or a number of m_folders.
    for (; folder != Root; folder = keys.back().folder)
        keys.push_back(m_folders.keyOf(folder));
    chain.reserve(keys.size());
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        const QByteArray name = QByteArray::fromRawData(key->name, key->size);
        chain.push_back(chain.empty() ? QByteArray(key->name, key->size) : chain.back() + '/' + name);
    }
}
