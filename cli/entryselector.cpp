#include "cli/entryselector.h"

namespace {

// A typed "site/" or "./site" names the folder the archive calls "site".
QString normalizedPattern(QString pattern)
{
    while (pattern.startsWith(QLatin1String("./")))
        pattern.remove(0, 2);
    while (pattern.size() > 1 && pattern.endsWith(QLatin1Char('/')))
        pattern.chop(1);
    return pattern;
}

// Matches a bracket expression starting after its "[" at `p`; on success
// `p` is moved past its "]". False with `p` unchanged when the bracket is
// not closed, so that it is taken as a literal "[".
bool matchSet(const QVector<uint> &pattern, int &p, uint c, bool &inSet)
{
    int i = p;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        uint low = pattern[i];
        if (low == '\\' && i + 1 < pattern.size())
            low = pattern[++i];
        ++i;
        uint high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            high = pattern[i + 1];
            if (high == '\\' && i + 2 < pattern.size()) {
                high = pattern[i + 2];
                ++i;
            }
            i += 2;
        }
        if (c >= low && c <= high)
            found = true;
    }
    if (i >= pattern.size())
        return false;
    p = i + 1;
    inSet = found != negated;
    return true;
}

// Whether `pattern` matches the whole of `text` or one of the folders it
// lies in ("a" or "a/b" for "a/b/c"). Iterative, with one remembered star:
// the time stays within pattern length times text length, whatever the
// pattern, and a name of thousands of folders costs no more than one pass.
bool globMatch(const QVector<uint> &pattern, const QVector<uint> &text)
{
    int p = 0;
    int t = 0;
    int starP = -1;
    int starT = -1;
    while (t < text.size()) {
        if (p == pattern.size() && t > 0 && text[t] == '/')
            return true;
        if (p < pattern.size()) {
            const uint pc = pattern[p];
            if (pc == '*') {
                starP = ++p;
                starT = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                int next = p + 1;
                bool inSet = false;
                if (matchSet(pattern, next, text[t], inSet)) {
                    if (inSet) {
                        p = next;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else {
                uint literal = pc;
                int next = p + 1;
                if (pc == '\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    next = p + 2;
                }
                if (literal == text[t]) {
                    p = next;
                    ++t;
                    continue;
                }
            }
        }
        if (starP < 0)
            return false;
        p = starP;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

EntrySelector::EntrySelector(const QStringList &includes, const QStringList &excludes)
    : m_includes(includes), m_matched(includes.size(), false)
{
    for (const QString &pattern : includes)
        m_includeCode.append(normalizedPattern(pattern).toUcs4());
    for (const QString &pattern : excludes)
        m_excludeCode.append(normalizedPattern(pattern).toUcs4());
}

bool EntrySelector::selects(const QString &path)
{
    for (const QVector<uint> &pattern : qAsConst(m_excludeCode)) {
        if (matchesPathOrFolder(pattern, path))
            return false;
    }
    if (m_includeCode.isEmpty())
        return true;
    // Every include that matches is credited, not only the first.
    bool selected = false;
    for (int i = 0; i < m_includeCode.size(); ++i) {
        if (matchesPathOrFolder(m_includeCode.at(i), path)) {
            m_matched[i] = true;
            selected = true;
        }
    }
    return selected;
}

QStringList EntrySelector::unmatchedPatterns() const
{
    QStringList out;
    for (int i = 0; i < m_includes.size(); ++i) {
        if (!m_matched.at(i))
            out.append(m_includes.at(i));
    }
    return out;
}

QString EntrySelector::entryPath(const QString &prefix, const QString &name)
{
    if (prefix.isEmpty() || prefix == QLatin1String("."))
        return name;
    return prefix + QLatin1Char('/') + name;
}

bool EntrySelector::matches(const QString &pattern, const QString &path)
{
    return matchesPathOrFolder(normalizedPattern(pattern).toUcs4(), path);
}

bool EntrySelector::matchesPathOrFolder(const QVector<uint> &pattern, const QString &path)
{
    return globMatch(pattern, path.toUcs4());
}
