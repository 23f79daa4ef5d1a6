#ifndef EVIZAD_ENTRYSELECTOR_H
#define EVIZAD_ENTRYSELECTOR_H

#include <QString>
#include <QStringList>
#include <QVector>

// Which entries a command line chose, by shell patterns on the entry's path
// ("folder/name", or "name" for an entry at the root). As in tar and unzip,
// `*` and `?` also match `/`; `[...]` is a set (`[!...]` or `[^...]` its
// complement) and a backslash takes the next character as it is. A pattern
// that matches a folder selects everything below it. Without include
// patterns every entry is selected; an exclude pattern always wins.
class EntrySelector
{
public:
    EntrySelector() = default;
    EntrySelector(const QStringList &includes, const QStringList &excludes);

    // Also notes which include patterns selected something.
    bool selects(const QString &path);
    // Include patterns that have selected nothing so far, in the order given.
    QStringList unmatchedPatterns() const;

    static QString entryPath(const QString &prefix, const QString &name);
    static bool matches(const QString &pattern, const QString &path);

private:
    static bool matchesPathOrFolder(const QVector<uint> &pattern, const QString &path);

    QStringList m_includes;
    QVector<QVector<uint>> m_includeCode;
    QVector<QVector<uint>> m_excludeCode;
    QVector<bool> m_matched;
};

#endif
