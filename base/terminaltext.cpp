/*
 * Makes text printable on one line without losing which bytes it held. escape() walks the bytes
 * once: printable ASCII and valid UTF-8 pass, backslashes are doubled, and controls and invalid
 * bytes become backslash escapes. The escapePath() forms wrap it for paths.
 */
#include "base/terminaltext.h"

#include <QFile>

namespace {

// Three digits each time, so a digit that follows cannot be read as part of the escape: 0x1b gives
// \033.
void appendOctal(QByteArray &out, unsigned char byte)
{
    out += '\\';
    out += char('0' + (byte >> 6));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

// Length of the valid UTF-8 sequence starting at `p`, 0 when there is none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
int validSequenceLength(const unsigned char *p, const unsigned char *end)
{
    const unsigned char lead = *p;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // The second byte's range narrows for four leads: e0 80 would be overlong, ed a0 starts
        // the surrogates, f0 80 is overlong and f4 90 lies past U+10FFFF.
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    // Must precede the reads of p[1] and beyond, which a sequence cut off by the end of the text
    // does not have.
    if (end - p < length)
        return 0;
    if (p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    }
    return length;
}

} // namespace

namespace TerminalText {

QByteArray escape(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    const auto *p = reinterpret_cast<const unsigned char *>(raw.constData());
    const unsigned char *end = p + raw.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x7f) {
            // Doubling keeps a name's own backslash and n, shown as \\n, apart from a line break,
            // shown as \n.
            if (c == '\\')
                out += '\\';
            out += char(c);
            ++p;
            continue;
        }
        if (c == '\n' || c == '\t' || c == '\r') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
            ++p;
            continue;
        }
        const int length = c >= 0x80 ? validSequenceLength(p, end) : 0;
        // U+0080..U+009F are controls too: some terminals take U+009B as
        // the start of an escape sequence.
        const bool c1Control = length == 2 && c == 0xc2 && p[1] < 0xa0;
        if (length > 0 && !c1Control) {
            out.append(reinterpret_cast<const char *>(p), length);
            p += length;
            continue;
        }
        // U+009B, bytes c2 9b, becomes \302\233 as a whole. An invalid byte goes alone, so the
        // scan resumes right after it: e2 41 gives \342A.
        const int count = c1Control ? 2 : 1;
        for (int i = 0; i < count; ++i)
            appendOctal(out, p[i]);
        p += count;
    }
    return out;
}

QString escapePath(const QString &path)
{
    return escapePath(QFile::encodeName(path));
}

QString escapePath(const QByteArray &path)
{
    return QString::fromUtf8(escape(path));
}

} // namespace TerminalText
