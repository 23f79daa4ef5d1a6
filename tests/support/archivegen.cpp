/*
 * Derives a whole test archive from a seed, along with a record of what was put in, where it lies
 * and which stretches were damaged. CaseBuilder first appends parts, entries and end markers, then
 * breaks the finished bytes, moving entry offsets when bytes are inserted.
 * GeneratedCase::wholeForSalvage() later works from that record and the archive's size to tell
 * which entries should survive. One SeededRandom feeds the choices in sequence, so adding,
 * dropping or reordering a draw changes the cases that existing seeds produce.
 */
#include "archivegen.h"

#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 HeaderSize = WriterHeaderSize;
constexpr qint64 UnitPlain = 512000; // plaintext of one unit of an encrypted archive without compression
// A quarter of the maximum still lies far past an archive indexed by int, yet leaves room for
// intact() to add a stretch's offset to it without overflow.
constexpr qint64 ToTheEnd = std::numeric_limits<qint64>::max() / 4;
// The header fields flipHeader() aims at lie back to back: the size takes 14 bytes (255 + 14 =
// 269) and the mtime 12 (269 + 12 = 281).
constexpr int SizeFieldOffset = 255;
constexpr int MtimeFieldOffset = 269;
constexpr int PrefixFieldOffset = 281;

const QList<QByteArray> &plainNames()
{
    static const QList<QByteArray> names = {"index.php", "style.css", "a.txt",    "database.sql",
                                            "logo.png",  "readme.md", "x",        "wp-config.php"};
    return names;
}

// Bytes a name may hold that are no plain ASCII word: legacy 8-bit, bytes
// that are not UTF-8, U+FFFD itself, controls, placeholders, a slash.
const QList<QByteArray> &oddNames()
{
    // A \x escape swallows each hex digit that follows it, so the character right after one must
    // lie outside 0-9 and a-f; \xe9 followed by a b would not be one byte and then a letter.
    static const QList<QByteArray> names = {"caf\xe9.jpg",   "\xff.txt",      "\xfe.txt",         "\xef\xbf\xbd.txt",
                                            "new\nline.txt", "tab\there.txt", "%1 and %3.txt",    "x\x1b[2J.txt",
                                            "back\\slash",   "sp ace.php",    "-dash",            "sub/inner.txt",
                                            "\x7f.del",      "\xe2\x82\xac.txt", "quote\"'.txt", "..."};
    return names;
}

const QList<QByteArray> &prefixes()
{
    static const QList<QByteArray> list = {"",
                                           ".",
                                           "wp-content",
                                           "wp-content/uploads/2024",
                                           "wp-content/themes/t",
                                           "wp-content/plugins",
                                           "caf\xe9/d\xff",
                                           "deep/a/b/c/d/e/f",
                                           "sp ace/\xe2\x82\xac"};
    return list;
}

QByteArray pathOf(const QByteArray &prefix, const QByteArray &name)
{
    // Both an empty prefix and a lone dot mean the top folder: "." with "a.txt" gives "a.txt",
    // while the header still stores the dot.
    return prefix.isEmpty() || prefix == "." ? name : prefix + '/' + name;
}

QByteArray contentFor(SeededRandom &rng, qint64 size)
{
    if (rng.below(10) < 6) {
        // A small alphabet in runs: compressors have work to do.
        QByteArray out(int(size), Qt::Uninitialized);
        char letter = 'a';
        for (int i = 0; i < out.size(); ++i) {
            if (rng.oneIn(8))
                letter = char('a' + rng.below(12));
            out[i] = letter;
        }
        return out;
    }
    return rng.bytes(size);
}

qint64 contentSize(SeededRandom &rng, bool small)
{
    if (small)
        return rng.between(0, 300);
    const qint64 r = rng.below(100);
    if (r < 10)
        return 0;
    if (r < 35)
        return rng.between(1, 200);
    if (r < 75)
        return rng.between(200, 20000);
    if (r < 96)
        return rng.between(20000, 200000);
    // Now and then more than a batch holds, or than one read block.
    return rng.oneIn(6) ? rng.between(2200000, 3500000) : rng.between(500000, 1300000);
}

QByteArray mtimeFor(SeededRandom &rng)
{
    const qint64 r = rng.below(100);
    if (r < 4)
        return "0";
    // pick() returns a reference into this temporary list, which is valid only until the statement
    // ends; returning by value copies it in time.
    if (r < 8)
        return rng.pick(QList<QByteArray>{"", "-1", "12ab"});
    return QByteArray::number(rng.between(1, 4102444800LL));
}

WriterOptions optionsFor(SeededRandom &rng)
{
    WriterOptions options;
    const qint64 storage = rng.below(5);
    // Values 1 to 3 all map to compression 1 and only 2 adds gzip, so out of five parts about two
    // are zlib and one each plain, gzip and bzip2.
    options.compression = storage == 0 ? 0 : storage == 4 ? 2 : 1;
    options.gzip = storage == 2;
    options.encrypted = rng.below(4) == 0;
    options.level = int(rng.between(1, 9));
    options.chunkSize = rng.pick(QList<qint64>{512000, 65536, 4096, 1000, rng.between(100, 100000)});
    // A chunk over 2 MiB is decoded in order, straight to disk.
    if (rng.oneIn(25))
        options.chunkSize = 3 << 20;
    // Has to follow the draws above: an uncompressed part ends up with the unit size
    // encodeSeeded() steps by, whatever was drawn.
    if (options.compression == 0)
        options.chunkSize = UnitPlain;
    return options;
}

QString describe(const WriterOptions &options)
{
    QString text = options.compression == 0 ? QStringLiteral("plain")
        : options.compression == 2          ? QStringLiteral("bzip2")
        : options.gzip                      ? QStringLiteral("gzip")
                                            : QStringLiteral("zlib");
    if (options.compression != 0)
        text += QStringLiteral(" chunks of %1").arg(options.chunkSize);
    if (options.encrypted)
        text += QStringLiteral(", encrypted");
    return text;
}

// Stored form under `options`, IVs from `rng`; `chunkStarts` gets where each
// chunk's length field lies, relative to the start.
QByteArray encodeSeeded(const QByteArray &plain, const WriterOptions &options, const QByteArray &password,
                        SeededRandom &rng, QList<qint64> *chunkStarts)
{
    // Empty content is stored as no bytes at all, even in an encrypted or compressed part, so such
    // an entry can't prove a password in wholeForSalvage().
    if (plain.isEmpty() || (!options.encrypted && options.compression == 0))
        return plain;
    QByteArray out;
    // The lower bound of 1 keeps the loop moving if a chunk size is 0. With 1000, a content of
    // 2500 bytes gives pieces of 1000, 1000 and 500.
    const qint64 step = options.compression == 0 ? UnitPlain : std::max<qint64>(1, options.chunkSize);
    for (qint64 pos = 0; pos < plain.size(); pos += step) {
        const QByteArray piece = plain.mid(int(pos), int(step));
        if (options.compression == 0) {
            out += encryptUnitWithIv(piece, password, rng.bytes(16));
            continue;
        }
        QByteArray payload = compressStream(piece, options.compression, options.gzip, options.level);
        if (options.encrypted)
            payload = encryptUnitWithIv(payload, password, rng.bytes(16));
        chunkStarts->append(out.size());
        out += frameChunk(payload);
    }
    return out;
}

// Fills a GeneratedCase in one pass; build() is meant to run once. It holds a reference, so the
// case must outlive the builder, and it keeps the chunk positions that the record itself has no
// place for.
class CaseBuilder
{
public:
    CaseBuilder(quint64 seed, GeneratedCase &out) : m_rng(seed), m_case(out) {}

    void build()
    {
        // Drawn before any part's options are known, because encoding needs it; if no part turns
        // out encrypted it is cleared below.
        m_case.password = m_rng.oneIn(6) ? QByteArray("p\xe9ss w\xf6rd") : QByteArray("s3cret-pass");
        const int parts = m_rng.oneIn(8) ? 2 : 1;
        QStringList text;
        for (int part = 0; part < parts; ++part) {
            addPart(part, part == parts - 1);
            text << describe(m_case.parts.last().options);
        }
        text.last() += QStringLiteral(", %1 entries").arg(m_case.entries.size());
        m_case.description = text.join(QStringLiteral(" + "));
        if (!m_case.encrypted())
            m_case.password.clear();
        if (!m_case.parts.last().endMarker)
            m_case.description += QStringLiteral(", no end marker");
        // Comes last because it needs the offsets of the finished archive, and because a wrong
        // password may replace the one the entries were encrypted with.
        damage();
    }

private:
    void addPart(int part, bool last)
    {
        GeneratedPart info;
        info.options = optionsFor(m_rng);
        const bool small = m_rng.oneIn(8);
        const int count = small ? int(m_rng.between(40, 150)) : int(m_rng.between(1, 12));
        const bool plain = !info.options.encrypted && info.options.compression == 0;
        // Step of the loop below at which the settings entry is written: 0 puts it first, count
        // after the last entry (hence the loop's extra step), and -1 leaves it out. Only a plain
        // part may go without, as its bytes are stored unchanged.
        int settingsAt = 0;
        if (plain && m_rng.oneIn(10))
            settingsAt = -1;
        else if (m_rng.oneIn(5))
            settingsAt = int(m_rng.between(1, count));
        info.endMarker = !(last && m_rng.oneIn(12));
        // Appended before the entries, since addEntry() reads the options from parts.last(). Later
        // changes to info would not reach this copy.
        m_case.parts.append(info);

        const int first = m_case.entries.size();
        for (int i = 0; i <= count; ++i) {
            if (i == settingsAt) {
                m_case.parts.last().settingsIndex = m_case.entries.size();
                GeneratedEntry settings;
                settings.name = "package.json";
                settings.path = settings.name;
                settings.content = metadataJson(info.options);
                settings.mtime = mtimeFor(m_rng);
                settings.settings = true;
                append(settings, part, settings.content);
            }
            if (i < count)
                addEntry(part, first, small);
        }
        // With no marker, the archive's end counts as damage, so damaged() is true even if nothing
        // else gets broken.
        if (info.endMarker)
            m_case.archive += QByteArray(int(HeaderSize), '\0');
        else
            m_case.damage.append({m_case.archive.size(), ToTheEnd, "no end marker"});
    }

    void addEntry(int part, int first, bool small)
    {
        const WriterOptions &options = m_case.parts.last().options;
        GeneratedEntry entry;
        // A roll whose extra condition fails falls through to a later branch: 5 on a part's first
        // entry gives a path that leaves the destination, 12 before any clash file gives an
        // overlong folder.
        const qint64 kind = m_rng.below(100);
        const int here = m_case.entries.size();
        if (kind < 8 && here > first) {
            // The same path again, as a backup made twice over one folder holds it.
            const GeneratedEntry &earlier = m_case.entries[int(m_rng.between(first, here - 1))];
            entry.prefix = earlier.prefix;
            entry.name = earlier.name;
            entry.settings = earlier.settings;
            entry.refused = earlier.refused;
            entry.conflict = earlier.conflict;
            entry.unwritable = earlier.unwritable;
        } else if (kind < 10) {
            entry.prefix = m_rng.pick(QList<QByteArray>{"../escape", "/abs/olute", "wp/../../up"});
            entry.name = "evil.txt";
            entry.refused = true;
        } else if (kind < 12 && !m_clashMade) {
            // A file, and later a folder of the same path.
            entry.name = "clash";
            m_clashMade = true;
        } else if (kind < 14 && m_clashMade) {
            entry.prefix = "clash";
            entry.name = "inner.txt";
            entry.conflict = m_clashIsFile;
        } else if (kind < 16) {
            // A folder component longer than any file system takes.
            entry.prefix = "wp/" + QByteArray(int(m_rng.between(256, 300)), 'L');
            entry.name = "long.txt";
            entry.unwritable = true;
        } else if (kind < 19) {
            entry.prefix = m_rng.pick(prefixes());
            // With the suffix a name is 204 to 255 bytes long, and 255 just fills the space before
            // the size field at offset 255.
            entry.name = QByteArray(int(m_rng.between(200, 251)), 'n') + ".txt";
        } else if (kind < 40) {
            entry.prefix = m_rng.pick(prefixes());
            entry.name = m_rng.pick(oddNames());
        } else {
            entry.prefix = m_rng.pick(prefixes());
            entry.name = m_rng.pick(plainNames());
        }
        if (entry.name == "clash" && entry.prefix.isEmpty())
            m_clashIsFile = true;
        entry.path = pathOf(entry.prefix, entry.name);
        entry.content = entry.settings ? metadataJson(options) : contentFor(m_rng, contentSize(m_rng, small));
        entry.mtime = mtimeFor(m_rng);
        QList<qint64> chunks;
        const QByteArray stored = entry.settings
            ? entry.content
            : encodeSeeded(entry.content, options, m_case.password, m_rng, &chunks);
        // Read before append() grows the archive: the stored bytes will start one header after its
        // present end, and the chunk positions are relative to that.
        const qint64 storedAt = m_case.archive.size() + HeaderSize;
        for (const qint64 chunk : chunks)
            m_chunkStarts.append(storedAt + chunk);
        append(entry, part, stored);
    }

    void append(GeneratedEntry entry, int part, const QByteArray &stored)
    {
        entry.part = part;
        entry.offset = m_case.archive.size();
        m_case.archive += makeHeaderBlock(entry.name, QByteArray::number(stored.size()), entry.prefix, entry.mtime);
        m_case.archive += stored;
        entry.end = m_case.archive.size();
        m_case.entries.append(entry);
    }

    // Damage, from the smallest to the cut, which comes last.
    void damage()
    {
        if (m_rng.below(100) < 22)
            return;
        const int count = int(m_rng.between(1, 3));
        QStringList text;
        for (int i = 0; i < count; ++i) {
            const qint64 kind = m_rng.below(100);
            if (kind < 22)
                text << flipHeader();
            else if (kind < 36)
                text << flipChunkLength();
            else if (kind < 50)
                text << flipPayload();
            else if (kind < 64)
                text << insertGarbage();
            else if (kind < 76)
                text << zeroBlock();
            else if (kind < 88 && m_case.encrypted() && !m_case.wrongPassword) {
                // Changes only what the program is given; no stretch is recorded, so damaged() and
                // wholeForSalvage() go by the flag.
                m_case.wrongPassword = true;
                m_case.password = "not-the-password";
                text << QStringLiteral("wrong password");
            } else {
                text << cut();
                // Nothing may follow a cut: flipChunkLength() indexes the archive by stored
                // positions without a bounds check, and those could now lie past the end.
                break;
            }
        }
        text.removeAll(QString());
        if (!text.isEmpty())
            m_case.description += QStringLiteral("; ") + text.join(QStringLiteral("; "));
    }

    // XOR always changes the byte. Flipping the same bit twice restores it, but both stretches
    // stay recorded, so intact() then errs on the side of damage.
    void flip(qint64 at, int bit, const QByteArray &kind)
    {
        m_case.archive[int(at)] = char(m_case.archive[int(at)] ^ (1 << bit));
        m_case.damage.append({at, 1, kind});
    }

    // An entry (or the end marker) whose header lies in the archive.
    qint64 someHeader()
    {
        QList<qint64> headers;
        for (const GeneratedEntry &entry : qAsConst(m_case.entries)) {
            if (entry.offset + HeaderSize <= m_case.archive.size())
                headers << entry.offset;
        }
        return headers.isEmpty() ? -1 : m_rng.pick(headers);
    }

    QString flipHeader()
    {
        const qint64 header = someHeader();
        if (header < 0)
            return {};
        // Half the flips hit the size field, the rest the start of the name, the mtime or the
        // start of the prefix. A roll of 30 followed by a 5 changes byte 255 + 5 = 260 of the
        // header.
        const qint64 r = m_rng.below(100);
        qint64 at = header;
        if (r < 50)
            at += SizeFieldOffset + m_rng.below(14);
        else if (r < 65)
            at += m_rng.below(40);
        else if (r < 75)
            at += MtimeFieldOffset + m_rng.below(12);
        else
            at += PrefixFieldOffset + m_rng.below(40);
        flip(at, int(m_rng.below(8)), "header");
        return QStringLiteral("bit flip in the header at %1 (byte %2)").arg(header).arg(at);
    }

    QString flipChunkLength()
    {
        // Chunk positions exist only where compressed content was written, so a case without any
        // gets a payload flip instead.
        if (m_chunkStarts.isEmpty())
            return flipPayload();
        const qint64 at = m_rng.pick(m_chunkStarts);
        const qint64 r = m_rng.below(3);
        if (r == 0) {
            m_case.archive[int(at)] = char(m_case.archive[int(at)] | 0x80);
            m_case.damage.append({at, 1, "chunk length"});
            return QStringLiteral("top bit of the chunk length at %1 set").arg(at);
        }
        if (r == 1) {
            for (int i = 0; i < 4; ++i)
                m_case.archive[int(at + i)] = '\0';
            m_case.damage.append({at, 4, "chunk length"});
            return QStringLiteral("chunk length at %1 zeroed").arg(at);
        }
        const qint64 byte = at + m_rng.below(4);
        flip(byte, int(m_rng.below(8)), "chunk length");
        return QStringLiteral("bit flip in the chunk length at %1").arg(at);
    }

    QString flipPayload()
    {
        QList<int> filled;
        for (int i = 0; i < m_case.entries.size(); ++i) {
            const GeneratedEntry &entry = m_case.entries[i];
            if (entry.end > entry.offset + HeaderSize && entry.end <= m_case.archive.size())
                filled << i;
        }
        if (filled.isEmpty())
            return {};
        const GeneratedEntry &entry = m_case.entries[m_rng.pick(filled)];
        const qint64 at = m_rng.between(entry.offset + HeaderSize, entry.end - 1);
        flip(at, int(m_rng.below(8)), "payload");
        return QStringLiteral("bit flip in the stored bytes of %1 at %2")
            .arg(QString::fromUtf8(entry.path.toPercentEncoding("/")))
            .arg(at);
    }

    // Somewhere in the archive: an entry's header half the time.
    qint64 somePlace()
    {
        const qint64 header = someHeader();
        if (header >= 0 && m_rng.oneIn(2))
            return header;
        return m_rng.below(m_case.archive.size());
    }

    QString insertGarbage()
    {
        const qint64 at = somePlace();
        const qint64 length = m_rng.between(1, 9000);
        const QByteArray garbage = m_rng.bytes(length);
        m_case.archive.insert(int(at), garbage);
        // An entry at or after the insertion moves whole; one that spans it only ends later. With
        // 100 bytes put in at 5000, an entry at 5000-6000 becomes 5100-6100 and one at 4000-5500
        // becomes 4000-5600.
        for (GeneratedEntry &entry : m_case.entries) {
            if (entry.offset >= at) {
                entry.offset += length;
                entry.end += length;
            } else if (entry.end > at) {
                entry.end += length;
            }
        }
        for (DamageStretch &stretch : m_case.damage) {
            if (stretch.offset >= at)
                stretch.offset += length;
        }
        for (qint64 &chunk : m_chunkStarts) {
            if (chunk >= at)
                chunk += length;
        }
        m_case.damage.append({at, length, "garbage"});
        return QStringLiteral("%1 bytes of garbage inserted at %2").arg(length).arg(at);
    }

    QString zeroBlock()
    {
        const qint64 header = someHeader();
        qint64 at = 0;
        qint64 length = 0;
        // A zeroed header is the same run of zeros that addPart() writes as an end marker, so the
        // archive seems to end early.
        if (header >= 0 && m_rng.oneIn(3)) {
            at = header;
            length = HeaderSize;
        } else {
            at = m_rng.below(m_case.archive.size());
            length = m_rng.between(1, 8000);
        }
        length = std::min<qint64>(length, m_case.archive.size() - at);
        if (length <= 0)
            return {};
        std::fill(m_case.archive.begin() + at, m_case.archive.begin() + at + length, '\0');
        m_case.damage.append({at, length, "zeros"});
        return QStringLiteral("%1 bytes zeroed at %2").arg(length).arg(at);
    }

    QString cut()
    {
        qint64 at = somePlace();
        // Takes off between one byte and a whole end marker plus two bytes, so the cut may reach
        // into the entry before it. On the shortest archives this could go below 0, hence the
        // clamp.
        if (m_rng.oneIn(3))
            at = m_case.archive.size() - m_rng.between(1, HeaderSize + 2);
        at = std::clamp<qint64>(at, 0, m_case.archive.size());
        m_case.archive.truncate(int(at));
        m_case.damage.append({at, ToTheEnd, "cut"});
        return QStringLiteral("cut at %1").arg(at);
    }

    SeededRandom m_rng;
    GeneratedCase &m_case;
    QList<qint64> m_chunkStarts; // absolute
    bool m_clashMade = false;
    bool m_clashIsFile = false;
};

} // namespace

quint64 SeededRandom::next()
{
    // The state only advances by a fixed step and the mixing works on a copy, so a seed of 0 is as
    // good as another. Unsigned arithmetic wraps, which the algorithm needs.
    quint64 z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

qint64 SeededRandom::below(qint64 n)
{
    // With n <= 0 no draw is consumed. pick() on an empty list would still index element 0, so
    // callers check for that first.
    return n <= 0 ? 0 : qint64(next() % quint64(n));
}

QByteArray SeededRandom::bytes(qint64 n)
{
    QByteArray out(int(n), Qt::Uninitialized);
    for (int i = 0; i < out.size(); i += 8) {
        // Each draw fills eight bytes, lowest byte first, so the result doesn't hinge on the
        // machine's byte order. Eleven bytes take two draws, the second giving three.
        const quint64 word = next();
        for (int k = 0; k < 8 && i + k < out.size(); ++k)
            out[i + k] = char(word >> (8 * k));
    }
    return out;
}

bool GeneratedCase::encrypted() const
{
    return std::any_of(parts.cbegin(), parts.cend(), [](const GeneratedPart &part) { return part.options.encrypted; });
}

bool GeneratedCase::intact(qint64 from, qint64 to) const
{
    // Both ranges are half-open: a stretch at 100 of length 10 leaves [110, 200) intact but not
    // [109, 200).
    return std::none_of(damage.cbegin(), damage.cend(), [&](const DamageStretch &stretch) {
        return stretch.offset < to && from < stretch.offset + stretch.length;
    });
}

QList<int> GeneratedCase::wholeForSalvage() const
{
    QList<int> whole;
    if (wrongPassword)
        return whole;
    for (int i = 0; i < entries.size(); ++i) {
        const GeneratedEntry &entry = entries[i];
        // A negative index means the part has no settings, and then none of its entries count. For
        // a later part, settings - 1 is a valid index, as part 0 adds at least one entry: if part
        // 0 holds entries 0 to 4, settings at 5 count, while settings at 6 rule out the whole
        // second part.
        const int settings = parts[entry.part].settingsIndex;
        if (entry.refused || entry.conflict || entry.unwritable || settings < 0)
            continue;
        // The settings of a later part count where that archive begins, right
        // after the end marker; standing later, they are one more entry.
        if (entry.part > 0 && (i == 0 || entries[settings - 1].part == entry.part))
            continue;
        // Every settings entry of the part (a copy may come later) reads.
        const bool settingsRead = std::all_of(entries.cbegin(), entries.cend(), [&](const GeneratedEntry &other) {
            return !other.settings || other.part != entry.part || intact(other.offset, other.end);
        });
        if (!settingsRead)
            continue;
        // An end marker with more after it proves where the entry before it
        // ends only when the next part's first header reads too.
        const bool lastOfPart = i + 1 < entries.size() && entries[i + 1].part != entry.part;
        // For the last entry of a part with another after it, this covers the end marker and the
        // next part's first header; otherwise just the one header or marker that follows.
        const qint64 proof = entry.end + (lastOfPart ? 2 * HeaderSize : HeaderSize);
        if (proof > archive.size() || !intact(entry.offset, proof))
            continue;
        whole << i;
    }
    // A password is proven right only by content that decrypts: when damage
    // reached every encrypted entry, salvage may call it wrong and keep nothing.
    const bool decrypts = std::any_of(whole.cbegin(), whole.cend(), [&](int i) {
        return !entries[i].settings && !entries[i].content.isEmpty() && parts[entries[i].part].options.encrypted;
    });
    // Entries of a plain part joined to an encrypted one go too.
    if (encrypted() && !decrypts)
        whole.clear();
    return whole;
}

GeneratedCase generateCase(quint64 seed)
{
    GeneratedCase out;
    out.seed = seed;
    CaseBuilder(seed, out).build();
    return out;
}
