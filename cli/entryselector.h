#ifndef EVIZAD_ENTRYSELECTOR_H
#define EVIZAD_ENTRYSELECTOR_H

#include <QByteArray>
#include <QByteArrayList>
#include <QVector>

struct EntryHeader;

// Which entries a command line chose, by shell patterns on the entry's path
// as it is written to disk ("folder/name", or "name" at the root; "./wp/f",
// "wp//f" and "wp/f" are one path). Patterns and paths are bytes: valid
// UTF-8 is matched a character at a time, any other byte as itself. As in tar and unzip,
// `*` and `?` also match `/`; `[...]` is a set (`[!...]` or `[^...]` its
// complement) and a backslash takes the next character as it is. A pattern
// that matches a folder selects everything below it. Without include
// patterns every entry is selected; an exclude pattern always wins.
class EntrySelector
{
public:
    EntrySelector() = default;
    EntrySelector(const QByteArrayList &includes, const QByteArrayList &excludes);

    // Also notes which include patterns selected something.
    bool selects(const EntryHeader &header);
    bool selects(const QByteArray &path);
    // Include patterns that have selected nothing so far, in the order given.
    QByteArrayList unmatchedPatterns() const;
    // Exclude patterns that have matched no entry so far, in the order given.
    QByteArrayList unmatchedExcludes() const;

    static bool matches(const QByteArray &pattern, const QByteArray &path);

private:
    static bool matchesPathOrFolder(const QVector<uint> &pattern, const QVector<uint> &path);

    QByteArrayList m_includes;
    QByteArrayList m_excludes;
    QVector<QVector<uint>> m_includeCode;
    QVector<QVector<uint>> m_excludeCode;
    QVector<bool> m_matched;
    QVector<bool> m_excluded;
};

#endif
