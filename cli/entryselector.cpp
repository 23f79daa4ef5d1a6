#include "cli/entryselector.h"

#include "format/entryheader.h"

namespace {

// Code points of valid UTF-8, and each other byte as a value of its own
// above every code point, so that no two byte strings read alike.
constexpr uint StrayByte = 0x110000;

QVector<uint> codesOf(const QByteArray &bytes)
{
    QVector<uint> out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const unsigned char lead = *p;
        int length = 0;
        uint code = 0;
        uint least = 0;
        if (lead < 0x80) {
            out.append(lead);
            ++p;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2, code = lead & 0x1f, least = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3, code = lead & 0x0f, least = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        bool valid = length > 0 && end - p >= length;
        for (int i = 1; valid && i < length; ++i) {
            valid = (p[i] & 0xc0) == 0x80;
            code = (code << 6) | (p[i] & 0x3f);
        }
        valid = valid && code >= least && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (valid) {
            out.append(code);
            p += length;
        } else {
            out.append(StrayByte + lead);
            ++p;
        }
    }
    return out;
}

// The path as the file system takes it: empty and "." parts say nothing.
QByteArray diskPath(const QByteArray &path)
{
    QByteArray out;
    out.reserve(path.size());
    int start = 0;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const int length = i - start;
        if (length > 0 && !(length == 1 && path[start] == '.')) {
            if (!out.isEmpty())
                out += '/';
            out.append(path.constData() + start, length);
        }
        start = i + 1;
    }
    return out;
}

// A typed "site/", "./site" or "site//" names the folder the archive calls "site".
QVector<uint> patternCode(const QByteArray &pattern)
{
    return codesOf(diskPath(pattern));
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

EntrySelector::EntrySelector(const QByteArrayList &includes, const QByteArrayList &excludes)
    : m_includes(includes), m_excludes(excludes), m_matched(includes.size(), false),
      m_excluded(excludes.size(), false)
{
    for (const QByteArray &pattern : includes)
        m_includeCode.append(patternCode(pattern));
    for (const QByteArray &pattern : excludes)
        m_excludeCode.append(patternCode(pattern));
}

bool EntrySelector::selects(const EntryHeader &header)
{
    return selects(entryPath(header));
}

bool EntrySelector::selects(const QByteArray &rawPath)
{
    const QVector<uint> path = codesOf(diskPath(rawPath));
    // Every exclude that matches is credited too.
    bool excluded = false;
    for (int i = 0; i < m_excludeCode.size(); ++i) {
        if (matchesPathOrFolder(m_excludeCode.at(i), path)) {
            m_excluded[i] = true;
            excluded = true;
        }
    }
    if (excluded)
        return false;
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

QByteArrayList EntrySelector::unmatchedPatterns() const
{
    QByteArrayList out;
    for (int i = 0; i < m_includes.size(); ++i) {
        if (!m_matched.at(i))
            out.append(m_includes.at(i));
    }
    return out;
}

QByteArrayList EntrySelector::unmatchedExcludes() const
{
    QByteArrayList out;
    for (int i = 0; i < m_excludes.size(); ++i) {
        if (!m_excluded.at(i))
            out.append(m_excludes.at(i));
    }
    return out;
}

bool EntrySelector::matches(const QByteArray &pattern, const QByteArray &path)
{
    return matchesPathOrFolder(patternCode(pattern), codesOf(diskPath(path)));
}

bool EntrySelector::matchesPathOrFolder(const QVector<uint> &pattern, const QVector<uint> &path)
{
    return globMatch(pattern, path);
}
