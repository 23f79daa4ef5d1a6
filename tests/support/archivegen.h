#ifndef EVIZAD_TESTS_ARCHIVEGEN_H
#define EVIZAD_TESTS_ARCHIVEGEN_H

#include "wpresswriter.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Archives and their damage made from a seed: the same seed gives the same
// bytes, so a seed that shows a fault is its reproducer.

// splitmix64: small, fast and the same everywhere.
class SeededRandom
{
public:
    explicit SeededRandom(quint64 seed) : m_state(seed) {}

    quint64 next();
    // In [0, n); 0 when n <= 0.
    qint64 below(qint64 n);
    // In [low, high].
    qint64 between(qint64 low, qint64 high) { return low + below(high - low + 1); }
    bool oneIn(int n) { return below(n) == 0; }
    QByteArray bytes(qint64 n);
    template<typename T>
    const T &pick(const QList<T> &list)
    {
        return list[int(below(list.size()))];
    }

private:
    quint64 m_state;
};

struct GeneratedEntry
{
    QByteArray prefix; // the header's fields, as stored
    QByteArray name;
    QByteArray path;    // where it lands below the destination
    QByteArray content; // what it holds once decoded
    QByteArray mtime;   // the header's field
    qint64 offset = 0;  // of its header in the final archive
    qint64 end = 0;     // past its stored bytes in the final archive (grows with bytes put inside it)
    int part = 0;       // which of joined archives it belongs to
    bool settings = false;
    bool refused = false;  // a path that leaves the destination
    bool conflict = false; // a file where an earlier entry made a folder, or the reverse
    bool unwritable = false; // a part of its path is longer than a file system takes
};

struct DamageStretch
{
    qint64 offset = 0;
    qint64 length = 0; // a cut reaches to the end
    QByteArray kind;
};

struct GeneratedPart
{
    WriterOptions options;
    int settingsIndex = -1; // index in GeneratedCase::entries; -1: none
    bool endMarker = true;
};

struct GeneratedCase
{
    quint64 seed = 0;
    QByteArray archive;
    QByteArray password;        // given to the program; empty: none
    bool wrongPassword = false; // given, but not the one the archive was made with
    QList<GeneratedPart> parts; // more than one: archives joined end to end
    QList<GeneratedEntry> entries;
    QList<DamageStretch> damage;
    QString description;

    bool damaged() const { return !damage.isEmpty() || wrongPassword; }
    bool encrypted() const;
    // The stretch [from, to) touches no damage.
    bool intact(qint64 from, qint64 to) const;
    // The entries an ideal salvager recovers whole: header and stored bytes
    // clear of damage, a header or the end marker clear of damage right after
    // them, the settings that govern them intact (in a later part of joined
    // archives, its first entry), the right password, a path that can be made.
    QList<int> wholeForSalvage() const;
};

// Entries, storage (plain, zlib, gzip, bzip2, encrypted, chunk sizes), names
// as bytes, repeated paths, folders, late or missing settings, joined
// archives, then damage (bit flips in headers, chunk lengths and payload,
// cuts, inserted garbage, zeroed blocks, a wrong password).
GeneratedCase generateCase(quint64 seed);

#endif
