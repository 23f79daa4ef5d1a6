// Salvage of damaged archives. Each archive is built with the test-side
// writer, then damaged at a known place; what must come back follows from
// the damage: every entry it did not touch whole and reported ok, the
// damaged one with exactly its undamaged chunks in order, nothing that
// could not be verified reported ok, nothing outside the destination, and
// the same report and tree with one thread or four.

#include "cli/reportfile.h"
#include "extract/directorytarget.h"
#include "extract/extraction.h"
#include "extract/salvagereport.h"
#include "format/contentformat.h"
#include "filetree.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <csignal>
#include <sys/resource.h>

namespace {

const QString Password = QStringLiteral("secret");

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(out.data()), size / 4);
    return out;
}

QByteArray textBytes(int size, int seed)
{
    QByteArray out;
    while (out.size() < size)
        out += QByteArray("line ") + QByteArray::number(seed * 7919 + out.size()) + " of some page text\n";
    return out.left(size);
}

enum class Mode { Plain, Zlib, Gzip, Bzip2, EncryptedZlib, Units };

WriterOptions optionsOf(Mode mode)
{
    WriterOptions options;
    options.password = Password;
    options.encrypted = mode == Mode::EncryptedZlib || mode == Mode::Units;
    options.compression = mode == Mode::Bzip2 ? 2 : (mode == Mode::Plain || mode == Mode::Units) ? 0 : 1;
    options.gzip = mode == Mode::Gzip;
    // Units have one size; chunks are small so that entries hold many.
    options.chunkSize = mode == Mode::Units ? 512000 : 16 * 1024;
    return options;
}

// One entry as written: where it lies, and its pieces (chunks or units).
struct Written
{
    QString path;
    QByteArray content;
    qint64 header = -1;
    qint64 contentOffset = -1;
    qint64 storedSize = 0;
    QList<qint64> pieceOffsets; // in the archive
    QList<qint64> pieceLengths; // stored, with the length field
    QList<QByteArray> piecePlain;
    bool plain = true;
};

struct Layout
{
    QByteArray archive;
    QList<Written> entries; // entries[0] is the settings entry
    Mode mode = Mode::Plain;
};

Layout build(Mode mode, bool withHostile = false)
{
    const WriterOptions options = optionsOf(mode);
    Layout layout;
    layout.mode = mode;
    QBuffer buffer(&layout.archive);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    auto add = [&](const QString &prefix, const QString &name, const QByteArray &content, bool metadata) {
        Written entry;
        entry.path = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        entry.content = content;
        entry.header = buffer.pos();
        entry.contentOffset = entry.header + WriterHeaderSize;
        const bool encoded = !metadata && (options.encrypted || options.compression != 0);
        entry.plain = !encoded;
        QByteArray stored;
        if (!encoded) {
            stored = content;
        } else {
            for (int at = 0; at < content.size(); at += int(options.chunkSize)) {
                const QByteArray plain = content.mid(at, int(options.chunkSize));
                const QByteArray piece = encodeContent(plain, options);
                entry.pieceOffsets << entry.contentOffset + stored.size();
                entry.pieceLengths << piece.size();
                entry.piecePlain << plain;
                stored += piece;
            }
        }
        entry.storedSize = stored.size();
        QVERIFY(writer.addStored(prefix, name, stored));
        layout.entries << entry;
    };
    add(QString(), QStringLiteral("package.json"), metadataJson(options), true);
    add(QStringLiteral("a"), QStringLiteral("one.txt"), textBytes(50000, 1), false);
    // Incompressible and over 512 KiB stored: it streams through jobs.
    add(QStringLiteral("a/b"), QStringLiteral("big.bin"), randomBytes(1200 * 1024, 2), false);
    if (withHostile)
        add(QStringLiteral("../outside"), QStringLiteral("evil.txt"), textBytes(3000, 9), false);
    add(QStringLiteral("c"), QStringLiteral("three.txt"), textBytes(20000, 3), false);
    add(QString(), QStringLiteral("four.txt"), textBytes(700, 4), false);
    writer.addEndMarker();
    return layout;
}

struct Expected
{
    QString path; // empty: an entry that cannot be named
    SalvageReport::Status status;
    QByteArray content; // for ok and damaged entries
    bool checkContent = true;
    bool storedPlain = false; // in an archive whose other entries are compressed
    bool unverified = false;  // whole, but bytes no checksum covers are among its stored ones
};

struct Case
{
    QByteArray archive;
    QList<Expected> entries;
    bool complete = false;
    bool wrongPassword = false;
    bool hostile = false;
    // Entries other than the settings are compressed streams: whole ones are verified.
    bool checksummed = false;
};

using S = SalvageReport::Status;

QList<Expected> allOk(const Layout &layout)
{
    QList<Expected> out;
    for (const Written &entry : layout.entries)
        out << Expected{entry.path, S::Ok, entry.content};
    return out;
}

// The content without the given pieces.
QByteArray without(const Written &entry, const QList<int> &lost, int keepUpTo = -1)
{
    QByteArray out;
    for (int i = 0; i < entry.piecePlain.size(); ++i)
        if (!lost.contains(i) && (keepUpTo < 0 || i < keepUpTo))
            out += entry.piecePlain[i];
    return out;
}

// The entry before damage that starts where it ends is not vouched for:
// nothing after it proves its size.
void reachesBack(const Layout &layout, QList<Expected> &expected, int index)
{
    Q_UNUSED(layout)
    if (index > 0)
        expected[index - 1].status = S::Damaged;
}

// An archive of entries given in their stored form, with the settings of
// `options` first and the end marker last.
QByteArray storedArchive(const QList<std::pair<QString, QByteArray>> &entries, const WriterOptions &options)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    for (const auto &[name, stored] : entries)
        writer.addStored(QStringLiteral("s"), name, stored);
    writer.addEndMarker();
    return buffer.data();
}

// A zlib chunk of `plain` whose stream fails its check at its very end,
// once all of its output is out.
QByteArray chunkFailingItsCheck(const QByteArray &plain)
{
    QByteArray stream = compressStream(plain, 1);
    stream[stream.size() - 1] = char(stream[stream.size() - 1] ^ 0x01);
    return frameChunk(stream);
}

struct Outcome
{
    ExtractFailure failure;
    SalvageReport report;
    QStringList tree;
    FileMap files;
};

Outcome salvage(const QByteArray &archive, int threads, const QString &root, const QString &password,
                bool salvageMode = true, const std::function<bool(const EntryHeader &)> &select = {})
{
    QBuffer device;
    device.setData(archive);
    device.open(QIODevice::ReadOnly);
    // As a caller would: the settings the probe finds, if any.
    const ArchiveSettings settings = ArchiveSettings::probePastDamage(device);
    QDir().mkpath(root);
    DirectoryTarget target(QFile::encodeName(root));
    Extraction::Options options;
    options.threads = threads;
    options.salvage = salvageMode;
    options.select = select;
    Outcome out;
    out.failure = Extraction(device, settings, password.toUtf8(), options).run(target, out.report);
    out.tree = listTree(root);
    out.files = readTree(root);
    return out;
}

QString describe(const SalvageReport &report)
{
    return QString::fromUtf8(salvageReportJson(report));
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestSalvage : public QObject
{
    Q_OBJECT

private slots:
    void recovers_data();
    void recovers();
    void undamagedIsNormalExtraction_data();
    void undamagedIsNormalExtraction();
    void normalModeZeroBlock_data();
    void normalModeZeroBlock();
    void reportJson();
    void reportNamesAsBytes();
    void stoppedByTheOutput();
    void leftOutSettingsEntry();
};

void TestSalvage::recovers_data()
{
    QTest::addColumn<Case>("c");
    const QList<std::pair<Mode, const char *>> modes = {{Mode::Plain, "plain"},          {Mode::Zlib, "zlib"},
                                                        {Mode::Gzip, "gzip"},            {Mode::Bzip2, "bzip2"},
                                                        {Mode::EncryptedZlib, "enc zlib"}, {Mode::Units, "units"}};
    for (const auto &[mode, label] : modes) {
        const Layout layout = build(mode);
        const QList<Expected> ok = allOk(layout);
        const bool chunked = mode != Mode::Plain && mode != Mode::Units;
        const Written &one = layout.entries[1];
        const Written &big = layout.entries[2];
        const qint64 endMarker = layout.archive.size() - WriterHeaderSize;
        auto row = [&](const QString &what, Case c) {
            c.checksummed = chunked;
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(label), what))) << c;
        };

        // Truncations.
        {
            // The last entry is whole, but nothing after it proves its size.
            Case c{layout.archive.left(int(endMarker)), ok};
            reachesBack(layout, c.entries, c.entries.size());
            row(QStringLiteral("cut before the end marker"), c);
            c.archive = layout.archive.left(int(endMarker + 100));
            row(QStringLiteral("cut in the end marker"), c);
        }
        {
            // Inside the third entry's header: everything before it whole.
            Case c{layout.archive.left(int(layout.entries[3].header + 300)), ok.mid(0, 3)};
            reachesBack(layout, c.entries, 3);
            row(QStringLiteral("cut in a header"), c);
        }
        {
            // Inside the big entry: plain keeps the bytes present, pieces the whole ones before the cut.
            const int piece = big.pieceOffsets.size() > 1 ? 1 : 0;
            const qint64 at = big.pieceOffsets.isEmpty() ? big.contentOffset + 700000
                                                         : big.pieceOffsets[piece] + big.pieceLengths[piece] / 2;
            Case c{layout.archive.left(int(at)), ok.mid(0, 2)};
            QByteArray kept = big.pieceOffsets.isEmpty() ? big.content.left(int(at - big.contentOffset))
                                                         : without(big, {}, piece);
            c.entries << Expected{big.path, S::Damaged, kept};
            row(QStringLiteral("cut in the big entry"), c);
        }
        if (!one.pieceOffsets.isEmpty()) {
            const int last = one.pieceOffsets.size() - 1;
            Case c{layout.archive.left(int(one.pieceOffsets[last] + 2)), ok.mid(0, 1)};
            // Nothing left of it when its only piece was cut: lost.
            c.entries << Expected{one.path, last == 0 ? S::Lost : S::Damaged, without(one, {}, last)};
            row(QStringLiteral("cut in a small entry's last piece's length"), c);
        }

        // Bytes overwritten inside a piece: it alone is lost.
        if (!one.pieceOffsets.isEmpty()) {
            for (int which : {1, 2}) {
                const Written &entry = layout.entries[which];
                const int piece = entry.pieceOffsets.size() > 1 ? 1 : 0;
                Case c{layout.archive, ok};
                // Units carry no check but their padding: the block before the last is
                // damaged, which spoils the padding for certain. Chunks: the middle.
                const qint64 at = mode == Mode::Units ? entry.pieceOffsets[piece] + entry.pieceLengths[piece] - 17
                                                      : entry.pieceOffsets[piece] + entry.pieceLengths[piece] / 2;
                for (int i = 0; i < 8 && at + i < entry.pieceOffsets[piece] + entry.pieceLengths[piece] - 16; ++i)
                    c.archive[int(at + i)] = char(c.archive[int(at + i)] ^ 0x5a);
                c.entries[which] = Expected{entry.path, entry.pieceOffsets.size() == 1 ? S::Lost : S::Damaged,
                                            without(entry, {piece})};
                row(QStringLiteral("piece %1 of entry %2 overwritten").arg(piece).arg(which), c);
            }
        }

        // A chunk length that cannot be right.
        if (chunked) {
            Case c{layout.archive, ok};
            for (int i = 0; i < 4; ++i)
                c.archive[int(one.pieceOffsets[1]) + i] = char(0xf0);
            // The next chunk boundary is found, whatever the entry's size.
            c.entries[1] = Expected{one.path, S::Damaged, without(one, {1})};
            row(QStringLiteral("broken chunk length, small entry"), c);
            Case d{layout.archive, ok};
            for (int i = 0; i < 4; ++i)
                d.archive[int(big.pieceOffsets[3]) + i] = char(0xf0);
            d.entries[2] = Expected{big.path, S::Damaged, without(big, {3})};
            row(QStringLiteral("broken chunk length, large entry"), d);
            // A length with its top bit set, or zeroed: the next chunk start
            // is the one that decodes, whatever plausible lengths lie between.
            for (const int piece : {1, 5, int(big.pieceOffsets.size()) - 2}) {
                Case top{layout.archive, ok};
                top.archive[int(big.pieceOffsets[piece])] = char(top.archive[int(big.pieceOffsets[piece])] | 0x80);
                top.entries[2] = Expected{big.path, S::Damaged, without(big, {piece})};
                row(QStringLiteral("chunk %1 length with its top bit set").arg(piece), top);
                Case zeroed{layout.archive, ok};
                zeroed.archive.replace(int(big.pieceOffsets[piece]), ChunkLengthSize, QByteArray(ChunkLengthSize, '\0'));
                zeroed.entries[2] = Expected{big.path, S::Damaged, without(big, {piece})};
                row(QStringLiteral("chunk %1 length zeroed").arg(piece), zeroed);
            }
        }

        // Damaged headers: the reader resynchronises at the next one.
        for (int which : {1, 3}) {
            const Written &entry = layout.entries[which];
            Case c{layout.archive, ok};
            c.archive.replace(int(entry.header), WriterHeaderSize, QByteArray(WriterHeaderSize, '\0'));
            // The zeros stand where the entry before says it ends: it is whole.
            c.entries[which] = Expected{QString(), S::Lost, {}};
            row(QStringLiteral("header of entry %1 zeroed").arg(which), c);

            Case d{layout.archive, ok};
            d.archive[int(entry.header + 255 + 1)] = 'x';
            // Its bytes run to the next header: kept, never whole.
            d.entries[which] = Expected{entry.path, S::Damaged, entry.content};
            reachesBack(layout, d.entries, which);
            row(QStringLiteral("size field of entry %1 garbled").arg(which), d);

            Case e{layout.archive, ok};
            e.archive.replace(int(entry.header + 255), 14, QByteArray("99999999999").leftJustified(14, '\0'));
            // Its header reads: the entry before it ends where it should.
            e.entries[which] = Expected{entry.path, S::Damaged, entry.content};
            row(QStringLiteral("size of entry %1 past the end").arg(which), e);
        }
        // A size too large that still fits the archive: the entry ends at
        // the header inside what it claims, and every entry after it is met.
        for (int which : {1, 2}) {
            const Written &entry = layout.entries[which];
            Case c{layout.archive, ok};
            const QByteArray size = QByteArray::number(entry.storedSize + 30000);
            c.archive.replace(int(entry.header + 255), 14, size.leftJustified(14, '\0'));
            c.entries[which] = Expected{entry.path, S::Damaged, entry.content};
            row(QStringLiteral("size of entry %1 too large, inside the archive").arg(which), c);
        }
        {
            // Junk between entries 2 and 3.
            const Written &third = layout.entries[3];
            Case c{layout.archive, ok};
            c.archive.insert(int(third.header), randomBytes(3 << 20, 11));
            reachesBack(layout, c.entries, 3);
            row(QStringLiteral("3 MiB of junk between entries"), c);
        }

        // The settings entry destroyed, or cut away: formats are inferred.
        {
            const Written &settings = layout.entries[0];
            Case c{layout.archive, ok};
            for (qint64 i = 0; i < settings.storedSize; ++i)
                c.archive[int(settings.contentOffset + i)] = '#';
            c.entries[0] = Expected{settings.path, S::Damaged, QByteArray(int(settings.storedSize), '#')};
            // Chunks verify themselves; anything else cannot be vouched for.
            for (int i = 1; i < c.entries.size(); ++i)
                if (!chunked)
                    c.entries[i].status = S::Damaged;
            row(QStringLiteral("settings destroyed"), c);

            Case d{layout.archive.mid(int(one.contentOffset + 10)), ok.mid(2)};
            for (Expected &expected : d.entries)
                if (!chunked)
                    expected.status = S::Damaged;
            row(QStringLiteral("settings cut away"), d);
        }

        // A hostile entry in the middle is refused; the rest goes on.
        {
            const Layout hostile = build(mode, true);
            Case c{hostile.archive, allOk(hostile)};
            c.entries[3].status = S::Refused;
            c.hostile = true;
            row(QStringLiteral("hostile entry"), c);
        }

        if (mode == Mode::EncryptedZlib || mode == Mode::Units) {
            Case c{layout.archive, {}};
            c.wrongPassword = true;
            row(QStringLiteral("wrong password"), c);
        }

        // Every chunk of an entry lost: lost, and no empty file stands for it.
        if (!one.pieceOffsets.isEmpty()) {
            Case c{layout.archive, ok};
            for (int piece = 0; piece < one.pieceOffsets.size(); ++piece) {
                const qint64 at = mode == Mode::Units ? one.pieceOffsets[piece] + one.pieceLengths[piece] - 17
                                                      : one.pieceOffsets[piece] + one.pieceLengths[piece] / 2;
                // Units: the block before the last only, which spoils the
                // padding for certain (the last block garbled passes it by chance).
                const qint64 end = one.pieceOffsets[piece] + one.pieceLengths[piece] - (mode == Mode::Units ? 16 : 0);
                for (int i = 0; i < 8 && at + i < end; ++i)
                    c.archive[int(at + i)] = char(c.archive[int(at + i)] ^ 0x5a);
            }
            c.entries[1] = Expected{one.path, S::Lost, {}};
            row(QStringLiteral("every piece of an entry overwritten"), c);
        }

        // A size field too small, with the entry's bytes running on to the
        // next header: that entry is damaged, the ones after it come back.
        if (mode == Mode::Plain) {
            for (const char *filler : {"text", "digits"}) {
                const Written &four = layout.entries[4];
                QList<TestEntry> entries{{QStringLiteral("a"), QStringLiteral("short.txt"),
                                          qstrcmp(filler, "text") == 0 ? textBytes(9000, 5)
                                                                       : QByteArray(9000, '7')},
                                         {QStringLiteral("c"), QStringLiteral("after.txt"), textBytes(3000, 6)},
                                         {QString(), QStringLiteral("last.txt"), four.content}};
                QByteArray archive = buildArchive(entries, optionsOf(mode));
                const qint64 sizeField = archive.indexOf("short.txt") + 255;
                archive.replace(int(sizeField), 4, QByteArray("100").append('\0'));
                Case c{archive,
                       {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(mode))},
                        Expected{QStringLiteral("a/short.txt"), S::Damaged, entries[0].content.left(100)},
                        Expected{QStringLiteral("c/after.txt"), S::Ok, entries[1].content},
                        Expected{QStringLiteral("last.txt"), S::Ok, entries[2].content}}};
                row(QStringLiteral("size field too small, %1 after it").arg(QLatin1String(filler)), c);
            }
        }
    }

    // Two archives joined end to end: the second one's settings govern what follows them.
    {
        const QList<TestEntry> first{{QStringLiteral("p"), QStringLiteral("one.txt"), textBytes(5000, 1)}};
        const QList<TestEntry> second{{QStringLiteral("q"), QStringLiteral("two.txt"), textBytes(70000, 2)},
                                      {QStringLiteral("q"), QStringLiteral("three.txt"), textBytes(3000, 3)}};
        const WriterOptions bzip2 = optionsOf(Mode::Bzip2);
        Case c{buildArchive(first, optionsOf(Mode::Plain)) + buildArchive(second, bzip2),
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(Mode::Plain))},
                Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                Expected{QStringLiteral("package.json"), S::Ok, metadataJson(bzip2)},
                Expected{QStringLiteral("q/two.txt"), S::Ok, second[0].content},
                Expected{QStringLiteral("q/three.txt"), S::Ok, second[1].content}}};
        // The second settings entry replaces the first on disk.
        c.entries[0].checkContent = false;
        c.entries[1].storedPlain = true;
        c.checksummed = true;
        QTest::newRow("two archives joined, plain then bzip2") << c;
        // The second one's settings header zeroed: its entries' chunks do
        // not read as the first one's settings say and decode as bzip2, so
        // their format is inferred, never kept raw as whole.
        const QByteArray firstPart = buildArchive(first, optionsOf(Mode::Plain));
        QByteArray hidden = firstPart + buildArchive(second, bzip2);
        hidden.replace(firstPart.size(), HeaderSize, QByteArray(HeaderSize, '\0'));
        Case z{hidden,
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(Mode::Plain))},
                Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                Expected{QString(), S::Lost, {}},
                Expected{QStringLiteral("q/two.txt"), S::Ok, second[0].content},
                Expected{QStringLiteral("q/three.txt"), S::Ok, second[1].content}}};
        z.entries[1].storedPlain = true;
        z.checksummed = true;
        QTest::newRow("two archives joined, the second one's settings header zeroed") << z;

        // The second one's settings entry after its first entries, the first
        // of them empty, so its bytes tell nothing: read ahead, its settings
        // govern the whole of it, not the first one's, which would take its
        // encrypted chunks for plain bytes.
        const WriterOptions encrypted = optionsOf(Mode::EncryptedZlib);
        QBuffer later;
        later.open(QIODevice::WriteOnly);
        WpressWriter writer(&later, encrypted);
        writer.addFile(QStringLiteral("q"), QStringLiteral("empty.txt"), QByteArray());
        writer.addFile(QStringLiteral("q"), QStringLiteral("two.txt"), second[0].content);
        writer.addMetadata();
        writer.addFile(QStringLiteral("q"), QStringLiteral("three.txt"), second[1].content);
        writer.addEndMarker();
        Case late{firstPart + later.data(),
                  {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(Mode::Plain))},
                   Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                   Expected{QStringLiteral("q/empty.txt"), S::Ok, QByteArray()},
                   Expected{QStringLiteral("q/two.txt"), S::Ok, second[0].content},
                   Expected{QStringLiteral("package.json"), S::Ok, metadataJson(encrypted)},
                   Expected{QStringLiteral("q/three.txt"), S::Ok, second[1].content}}};
        late.entries[0].checkContent = false;
        late.entries[1].storedPlain = true;
        late.checksummed = true;
        QTest::newRow("two archives joined, the second one's settings after its first entries") << late;

        // The second one encrypted in units, its settings header zeroed: its
        // settings still read between the zeros and its first entry, so its
        // units are decrypted, not kept raw as whole.
        QByteArray unitsHidden = firstPart + buildArchive(second, optionsOf(Mode::Units));
        unitsHidden.replace(firstPart.size(), HeaderSize, QByteArray(HeaderSize, '\0'));
        Case u{unitsHidden,
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(Mode::Plain))},
                Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                Expected{QString(), S::Lost, {}},
                Expected{QStringLiteral("q/two.txt"), S::Ok, second[0].content},
                Expected{QStringLiteral("q/three.txt"), S::Ok, second[1].content}}};
        QTest::newRow("two archives joined, the second one encrypted, its settings header zeroed") << u;

        // The second one encrypted in units and without a settings entry, its
        // first entry empty: entry by entry its units decrypt, where the
        // first one's settings say plain, so they are decrypted, each said to
        // be checked by its padding only, not kept raw as whole.
        QBuffer unsettled;
        unsettled.open(QIODevice::WriteOnly);
        WpressWriter units(&unsettled, optionsOf(Mode::Units));
        units.addFile(QStringLiteral("q"), QStringLiteral("empty.txt"), QByteArray());
        units.addFile(QStringLiteral("q"), QStringLiteral("two.txt"), second[0].content);
        units.addFile(QStringLiteral("q"), QStringLiteral("three.txt"), second[1].content);
        units.addEndMarker();
        Case n{firstPart + unsettled.data(),
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(optionsOf(Mode::Plain))},
                Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                Expected{QStringLiteral("q/empty.txt"), S::Ok, QByteArray()},
                Expected{QStringLiteral("q/two.txt"), S::Damaged, second[0].content},
                Expected{QStringLiteral("q/three.txt"), S::Damaged, second[1].content}}};
        QTest::newRow("two archives joined, the second one encrypted, with no settings entry") << n;
    }

    // A cut archive with another joined to it: the entry cut swallows the
    // second one's settings by its size; they are found and govern what
    // follows them.
    for (const Mode mode : {Mode::Plain, Mode::Zlib}) {
        const WriterOptions options = optionsOf(mode);
        const QList<TestEntry> first{{QStringLiteral("p"), QStringLiteral("one.txt"), textBytes(5000, 1)},
                                     {QStringLiteral("p"), QStringLiteral("two.txt"), textBytes(70000, 2)}};
        const QList<TestEntry> second{{QStringLiteral("q"), QStringLiteral("three.txt"), textBytes(3000, 3)},
                                      {QStringLiteral("q"), QStringLiteral("four.txt"), textBytes(20000, 4)}};
        const WriterOptions bzip2 = optionsOf(Mode::Bzip2);
        const QByteArray whole = buildArchive(first, options, true, false);
        const qint64 twoContent = whole.indexOf("two.txt") + WriterHeaderSize;
        // Inside its third chunk, or at a third of its plain bytes.
        qint64 cut = twoContent + 25000;
        QByteArray kept = first[1].content.left(25000);
        if (mode == Mode::Zlib) {
            qint64 at = twoContent;
            for (int i = 0; i < 2; ++i)
                at += ChunkLengthSize + chunkLength(whole.constData() + at);
            cut = at + 100;
            kept = first[1].content.left(2 * int(options.chunkSize));
        }
        Case c{whole.left(int(cut)) + buildArchive(second, bzip2),
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(options), false},
                Expected{QStringLiteral("p/one.txt"), S::Ok, first[0].content},
                Expected{QStringLiteral("p/two.txt"), S::Damaged, kept},
                Expected{QStringLiteral("package.json"), S::Ok, metadataJson(bzip2)},
                Expected{QStringLiteral("q/three.txt"), S::Ok, second[0].content},
                Expected{QStringLiteral("q/four.txt"), S::Ok, second[1].content}}};
        c.entries[1].storedPlain = mode == Mode::Plain;
        c.checksummed = true;
        QTest::newRow(qPrintable(QStringLiteral("a cut %1 archive, a bzip2 one joined to it")
                                     .arg(mode == Mode::Plain ? QStringLiteral("plain") : QStringLiteral("zlib"))))
            << c;
    }

    // A plain archive cut inside a header, a bzip2 one joined to it: the
    // first header after the damage is the second one's settings.
    {
        const WriterOptions plain = optionsOf(Mode::Plain);
        const WriterOptions bzip2 = optionsOf(Mode::Bzip2);
        const QList<TestEntry> first{{QStringLiteral("p"), QStringLiteral("one.txt"), textBytes(5000, 1)},
                                     {QStringLiteral("p"), QStringLiteral("two.txt"), textBytes(7000, 2)}};
        const QList<TestEntry> second{{QStringLiteral("q"), QStringLiteral("three.txt"), textBytes(3000, 3)}};
        const QByteArray whole = buildArchive(first, plain, true, false);
        const qint64 twoHeader = whole.indexOf("two.txt");
        Case c{whole.left(int(twoHeader + 100)) + buildArchive(second, bzip2),
               {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(plain), false},
                Expected{QStringLiteral("p/one.txt"), S::Damaged, first[0].content},
                Expected{QStringLiteral("package.json"), S::Ok, metadataJson(bzip2)},
                Expected{QStringLiteral("q/three.txt"), S::Ok, second[0].content}}};
        c.checksummed = true;
        QTest::newRow("a plain archive cut in a header, a bzip2 one joined to it") << c;
    }

    // Settings destroyed in an encrypted and compressed archive, and a
    // first chunk whose IV passes for a zlib stream's header: the reading
    // that decodes wins.
    {
        const WriterOptions options = optionsOf(Mode::EncryptedZlib);
        const QByteArray content = textBytes(30000, 8);
        // 0x78 0x01 is a zlib stream header: deflate, a 32 KiB window, and a check that divides by 31.
        const QByteArray iv = QByteArray("\x78\x01", 2) + QByteArray(14, '\x33');
        const QByteArray chunk = encryptUnitWithIv(compressStream(content, 1), Password.toUtf8(), iv);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        WpressWriter writer(&buffer, options);
        const QByteArray json = metadataJson(options);
        writer.addMetadataJson(QByteArray(json.size(), '#'));
        writer.addStored(QStringLiteral("w"), QStringLiteral("page.txt"), frameChunk(chunk));
        writer.addEndMarker();
        Case c{buffer.data(),
               {Expected{QStringLiteral("package.json"), S::Damaged, QByteArray(json.size(), '#')},
                Expected{QStringLiteral("w/page.txt"), S::Ok, content}}};
        c.checksummed = true;
        QTest::newRow("settings destroyed, an IV that looks like a zlib header") << c;
    }
    // A chunk that fails its check when all of its output is out leaves
    // none of it: one that inflates past what a batch holds, and one too
    // large for one job.
    {
        const WriterOptions zlib = optionsOf(Mode::Zlib);
        const QByteArray before = textBytes(20000, 21);
        const QByteArray after = textBytes(30000, 22);
        const QByteArray inflating(5 << 20, 'z');
        const QByteArray large = randomBytes(3 << 20, 23);
        for (const auto &[label, failing] : {std::pair<const char *, QByteArray>{"inflating past a batch", inflating},
                                             {"too large for one job", large}}) {
            const QByteArray stored = frameChunk(compressStream(before, 1)) + chunkFailingItsCheck(failing)
                                      + frameChunk(compressStream(after, 1));
            Case c{storedArchive({{QStringLiteral("f.txt"), stored}}, zlib),
                   {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(zlib)},
                    Expected{QStringLiteral("s/f.txt"), S::Damaged, before + after}}};
            c.checksummed = true;
            QTest::newRow(qPrintable(QStringLiteral("a chunk failing its check, %1").arg(QLatin1String(label)))) << c;
        }
        // Bytes after a chunk's stream: whole, but no checksum covers them.
        for (const int type : {1, 2}) {
            const QByteArray plain = textBytes(40000, 24);
            const QByteArray stored = frameChunk(compressStream(plain, type) + QByteArray("left over"));
            WriterOptions options = optionsOf(type == 1 ? Mode::Zlib : Mode::Bzip2);
            Case c{storedArchive({{QStringLiteral("f.txt"), stored},
                                  {QStringLiteral("g.txt"), frameChunk(compressStream(after, type))}},
                                 options),
                   {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(options)},
                    Expected{QStringLiteral("s/f.txt"), S::Ok, plain},
                    Expected{QStringLiteral("s/g.txt"), S::Ok, after}}};
            c.entries[1].unverified = true;
            c.checksummed = true;
            c.complete = true;
            QTest::newRow(qPrintable(QStringLiteral("bytes after a chunk's stream, type %1").arg(type))) << c;
        }
    }

    // A chunk length that does not read in a large entry, where most
    // lengths are plausible: the next chunk start is the one that decodes.
    for (const Mode mode : {Mode::Zlib, Mode::EncryptedZlib}) {
        WriterOptions options = optionsOf(mode);
        options.chunkSize = 512000;
        options.level = 1;
        const QByteArray content = randomBytes(24 << 20, 41);
        QByteArray stored;
        QList<qint64> starts;
        for (int at = 0; at < content.size(); at += int(options.chunkSize)) {
            starts << stored.size();
            stored += encodeContent(content.mid(at, int(options.chunkSize)), options);
        }
        const QByteArray after = textBytes(3000, 42);
        const QByteArray archive =
            storedArchive({{QStringLiteral("dump.sql"), stored}, {QStringLiteral("after.txt"), encodeContent(after, options)}},
                          options);
        const qint64 contentOffset = 2 * WriterHeaderSize + metadataJson(options).size();
        for (const int piece : {3, 30}) {
            QByteArray damaged = archive;
            const int field = int(contentOffset + starts[piece]);
            if (piece == 3)
                damaged[field] = char(damaged[field] | 0x80);
            else
                damaged.replace(field, ChunkLengthSize, QByteArray(ChunkLengthSize, '\0'));
            Case c{damaged,
                   {Expected{QStringLiteral("package.json"), S::Ok, metadataJson(options)},
                    Expected{QStringLiteral("s/dump.sql"), S::Damaged,
                             content.left(piece * int(options.chunkSize))
                                 + content.mid((piece + 1) * int(options.chunkSize))},
                    Expected{QStringLiteral("s/after.txt"), S::Ok, after}}};
            c.checksummed = true;
            QTest::newRow(qPrintable(QStringLiteral("%1, 24 MiB entry, chunk %2 length %3")
                                         .arg(mode == Mode::Zlib ? QStringLiteral("zlib") : QStringLiteral("enc zlib"))
                                         .arg(piece)
                                         .arg(piece == 3 ? QStringLiteral("with its top bit set")
                                                         : QStringLiteral("zeroed"))))
                << c;
        }
    }

    // A settings entry beyond damage governs the entries before it too:
    // plain content is whole by them, unverified without them.
    {
        const WriterOptions plain = optionsOf(Mode::Plain);
        const QByteArray first = textBytes(5000, 51);
        const QByteArray second = textBytes(4000, 52);
        const QByteArray after = textBytes(6000, 53);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        WpressWriter writer(&buffer, plain);
        writer.addStored(QStringLiteral("s"), QStringLiteral("first.txt"), first);
        writer.addStored(QStringLiteral("s"), QStringLiteral("second.txt"), second);
        writer.addRaw(randomBytes(3000, 54));
        writer.addMetadata();
        writer.addStored(QStringLiteral("s"), QStringLiteral("after.txt"), after);
        writer.addEndMarker();
        Case c{buffer.data(),
               {Expected{QStringLiteral("s/first.txt"), S::Ok, first},
                Expected{QStringLiteral("s/second.txt"), S::Damaged, second},
                Expected{QStringLiteral("package.json"), S::Ok, metadataJson(plain)},
                Expected{QStringLiteral("s/after.txt"), S::Ok, after}}};
        QTest::newRow("settings late, beyond damage") << c;
        // A header zeroed whole reads as an end marker; the header after it
        // is no settings entry, so no other archive begins there.
        QBuffer zeroed;
        zeroed.open(QIODevice::WriteOnly);
        WpressWriter zeroedWriter(&zeroed, plain);
        zeroedWriter.addStored(QStringLiteral("s"), QStringLiteral("first.txt"), first);
        zeroedWriter.addRaw(QByteArray(HeaderSize, '\0'));
        zeroedWriter.addStored(QStringLiteral("s"), QStringLiteral("second.txt"), second);
        zeroedWriter.addMetadata();
        zeroedWriter.addStored(QStringLiteral("s"), QStringLiteral("after.txt"), after);
        zeroedWriter.addEndMarker();
        Case z{zeroed.data(),
               {Expected{QStringLiteral("s/first.txt"), S::Ok, first},
                Expected{QStringLiteral("s/second.txt"), S::Ok, second},
                Expected{QStringLiteral("package.json"), S::Ok, metadataJson(plain)},
                Expected{QStringLiteral("s/after.txt"), S::Ok, after}}};
        QTest::newRow("settings late, beyond a zeroed header") << z;
    }

    // Copies of one path: the whole one stays, whichever comes first, and
    // a lost copy removes nobody's file.
    {
        const WriterOptions zlib = optionsOf(Mode::Zlib);
        const QByteArray whole = textBytes(20000, 31);
        const QByteArray other = textBytes(9000, 32);
        const QByteArray lostChunk = chunkFailingItsCheck(textBytes(5000, 33));
        const QByteArray wholeStored = frameChunk(compressStream(whole, 1));
        const Expected settings{QStringLiteral("package.json"), S::Ok, metadataJson(zlib)};
        const Expected between{QStringLiteral("s/between.txt"), S::Ok, other};
        const QString path = QStringLiteral("s/f.txt");
        Case c{storedArchive({{QStringLiteral("f.txt"), lostChunk},
                              {QStringLiteral("between.txt"), frameChunk(compressStream(other, 1))},
                              {QStringLiteral("f.txt"), wholeStored}},
                             zlib),
               {settings, Expected{path, S::Lost, {}, false}, between, Expected{path, S::Ok, whole}}};
        c.checksummed = true;
        QTest::newRow("same path: lost, then whole") << c;
        Case d{storedArchive({{QStringLiteral("f.txt"), wholeStored},
                              {QStringLiteral("between.txt"), frameChunk(compressStream(other, 1))},
                              {QStringLiteral("f.txt"), lostChunk}},
                             zlib),
               {settings, Expected{path, S::Ok, whole}, between, Expected{path, S::Lost, {}, false}}};
        d.checksummed = true;
        QTest::newRow("same path: whole, then lost") << d;
        Case e{storedArchive({{QStringLiteral("f.txt"), lostChunk}, {QStringLiteral("f.txt"), lostChunk}}, zlib),
               {settings, Expected{path, S::Lost, {}}, Expected{path, S::Lost, {}}}};
        e.checksummed = true;
        QTest::newRow("same path: lost twice") << e;
        // A damaged copy never takes a whole one's place; between damaged
        // copies the last one wins.
        const QByteArray damagedStored = frameChunk(compressStream(other, 1)) + lostChunk;
        Case f{storedArchive({{QStringLiteral("f.txt"), wholeStored}, {QStringLiteral("f.txt"), damagedStored}}, zlib),
               {settings, Expected{path, S::Ok, whole}, Expected{path, S::Damaged, other, false}}};
        f.checksummed = true;
        QTest::newRow("same path: whole, then damaged") << f;
        Case g{storedArchive({{QStringLiteral("f.txt"), damagedStored}, {QStringLiteral("f.txt"), wholeStored}}, zlib),
               {settings, Expected{path, S::Damaged, other, false}, Expected{path, S::Ok, whole}}};
        g.checksummed = true;
        QTest::newRow("same path: damaged, then whole") << g;
        const QByteArray otherDamaged = frameChunk(compressStream(whole, 1)) + lostChunk;
        Case h{storedArchive({{QStringLiteral("f.txt"), damagedStored},
                              {QStringLiteral("f.txt"), otherDamaged},
                              {QStringLiteral("f.txt"), lostChunk}},
                             zlib),
               {settings, Expected{path, S::Damaged, other, false}, Expected{path, S::Damaged, whole},
                Expected{path, S::Lost, {}, false}}};
        h.checksummed = true;
        QTest::newRow("same path: damaged, damaged, then lost") << h;
    }
}

void TestSalvage::recovers()
{
    QFETCH(Case, c);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A sentinel beside the destination: nothing may touch or join it.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("sentinel")), "keep"));
    QString referenceJson;
    QStringList referenceTree;
    for (int threads : {1, 4}) {
        const QString root = dir.filePath(QStringLiteral("out/j%1").arg(threads));
        const Outcome out = salvage(c.archive, threads, root, c.wrongPassword ? QStringLiteral("wrong") : Password);
        const QString json = describe(out.report);
        if (threads == 1 && qEnvironmentVariableIsSet("EVIZAD_SHOW_REPORT"))
            qInfo().noquote() << json;
        QCOMPARE(QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
                 threads == 1 ? 1 : 2);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
        QFile sentinel(dir.filePath(QStringLiteral("sentinel")));
        QVERIFY(sentinel.open(QIODevice::ReadOnly));
        QCOMPARE(sentinel.readAll(), QByteArray("keep"));
        if (c.wrongPassword) {
            QCOMPARE(out.failure.kind, ExtractFailure::Kind::WrongPassword);
            // No garbage: only what is stored plain has bytes.
            for (auto it = out.files.begin(); it != out.files.end(); ++it)
                QVERIFY2(it.key() == QStringLiteral("package.json") || it.value().isEmpty(), qPrintable(it.key()));
            continue;
        }
        QVERIFY2(!out.failure.failed(), qPrintable(out.failure.message));

        const QList<SalvageReport::Entry> &entries = out.report.entries;
        QVERIFY2(entries.size() == c.entries.size(), qPrintable(json));
        for (int i = 0; i < entries.size(); ++i) {
            const Expected &expected = c.entries[i];
            const SalvageReport::Entry &entry = entries[i];
            const QString where = QStringLiteral("entry %1: %2").arg(i).arg(json);
            QVERIFY2(entry.named == !expected.path.isEmpty(), qPrintable(where));
            if (entry.named)
                QVERIFY2(entry.path == expected.path, qPrintable(where));
            QVERIFY2(entry.status == expected.status, qPrintable(where));
            QVERIFY2((entry.status == S::Ok) == entry.message.isEmpty(), qPrintable(where));
            if ((expected.status == S::Ok || expected.status == S::Damaged) && expected.checkContent)
                QVERIFY2(out.files.value(expected.path) == expected.content,
                         qPrintable(where + QStringLiteral(" size %1 want %2")
                                                .arg(out.files.value(expected.path).size())
                                                .arg(expected.content.size())));
            // Nothing of it came back: no file, not even an empty one (unless
            // another copy of its path holds one: checkContent false).
            if ((expected.status == S::Refused || expected.status == S::Lost) && expected.checkContent)
                QVERIFY2(expected.path.isEmpty() || !out.files.contains(expected.path), qPrintable(where));
            QVERIFY2(entry.verified
                         == (entry.status == S::Ok && c.checksummed && !expected.storedPlain && !expected.unverified
                             && entry.path != QStringLiteral("package.json")),
                     qPrintable(where));
        }
        // Entries in archive order.
        for (int i = 1; i < entries.size(); ++i)
            QVERIFY(entries[i].offset > entries[i - 1].offset);
        QCOMPARE(out.report.complete, c.complete);
        QVERIFY(!out.report.complete || out.report.damage.isEmpty());
        if (!c.complete)
            QVERIFY2(!out.report.damage.isEmpty() || out.report.count(S::Ok) < entries.size(), qPrintable(json));
        qint64 recovered = 0;
        for (const Expected &expected : c.entries)
            if (expected.status == S::Ok || expected.status == S::Damaged)
                recovered += expected.content.size();
        QCOMPARE(out.report.bytesRecovered, recovered);
        if (threads == 1) {
            referenceJson = json;
            referenceTree = out.tree;
        } else {
            QCOMPARE(json, referenceJson);
            QCOMPARE(out.tree, referenceTree);
        }
    }
}

void TestSalvage::undamagedIsNormalExtraction_data()
{
    QTest::addColumn<int>("mode");
    for (int mode = 0; mode <= int(Mode::Units); ++mode)
        QTest::addRow("mode %d", mode) << mode;
}

void TestSalvage::undamagedIsNormalExtraction()
{
    QFETCH(int, mode);
    const Layout layout = build(Mode(mode));
    QTemporaryDir dir;
    for (int threads : {1, 4}) {
        const Outcome normal = salvage(layout.archive, threads, dir.filePath(QStringLiteral("n%1").arg(threads)),
                                       Password, false);
        const Outcome salvaged = salvage(layout.archive, threads, dir.filePath(QStringLiteral("s%1").arg(threads)),
                                         Password);
        QVERIFY(!normal.failure.failed());
        QVERIFY(!salvaged.failure.failed());
        QVERIFY2(salvaged.report.complete, qPrintable(describe(salvaged.report)));
        QCOMPARE(salvaged.report.entries.size(), layout.entries.size());
        QCOMPARE(salvaged.report.count(S::Ok), layout.entries.size());
        QVERIFY(salvaged.report.endMarkerFound);
        QCOMPARE(salvaged.tree, normal.tree);
        QCOMPARE(salvaged.files, normal.files);
    }
}

void TestSalvage::normalModeZeroBlock_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<qint64>("offset");

    const Layout layout = build(Mode::Zlib);
    const Written &third = layout.entries[3];
    QByteArray zeroed = layout.archive;
    zeroed.replace(int(third.header), WriterHeaderSize, QByteArray(WriterHeaderSize, '\0'));
    QTest::newRow("zeroed header, entries after it") << zeroed << true << third.header;
    QByteArray tail = layout.archive.left(int(third.header)) + QByteArray(3 * WriterHeaderSize + 17, '\0');
    QTest::newRow("zeros to the end") << tail << false << qint64(-1);
}

void TestSalvage::normalModeZeroBlock()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, fails);
    QFETCH(qint64, offset);
    QTemporaryDir dir;
    for (int threads : {1, 4}) {
        const Outcome out = salvage(archive, threads, dir.filePath(QString::number(threads)), Password, false);
        QCOMPARE(out.failure.failed(), fails);
        if (fails) {
            QCOMPARE(out.failure.kind, ExtractFailure::Kind::DamagedEnd);
            QCOMPARE(out.failure.offset, offset);
            QVERIFY2(out.failure.message.contains(QString::number(offset)), qPrintable(out.failure.message));
        }
    }
}

void TestSalvage::reportJson()
{
    SalvageReport report;
    SalvageReport::Entry named;
    named.named = true;
    named.path = QStringLiteral("a/\"q\"\n\x01.txt");
    named.rawPath = named.path.toUtf8();
    named.status = S::Damaged;
    named.offset = 4377;
    named.size = 12;
    named.message = QStringLiteral("Cut by the end");
    SalvageReport::Entry unnamed;
    unnamed.status = S::Lost;
    unnamed.offset = 9000;
    report.entries << named << unnamed;
    report.damage << SalvageReport::Damage{9000, 4377, QStringLiteral("zeros")};
    const QByteArray json = salvageReportJson(report);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject root = document.object();
    QCOMPARE(root.value(QStringLiteral("complete")).toBool(true), false);
    const QJsonArray entries = root.value(QStringLiteral("entries")).toArray();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].toObject().value(QStringLiteral("path")).toString(), named.path);
    QCOMPARE(entries[0].toObject().value(QStringLiteral("status")).toString(), QStringLiteral("damaged"));
    QCOMPARE(entries[0].toObject().value(QStringLiteral("offset")).toDouble(), 4377.0);
    QCOMPARE(entries[0].toObject().value(QStringLiteral("size")).toDouble(), 12.0);
    QVERIFY(entries[1].toObject().value(QStringLiteral("path")).isNull());
    QVERIFY(entries[1].toObject().value(QStringLiteral("size")).isNull());
    QCOMPARE(entries[1].toObject().value(QStringLiteral("status")).toString(), QStringLiteral("lost"));
    const QJsonArray damage = root.value(QStringLiteral("damage")).toArray();
    QCOMPARE(damage.size(), 1);
    QCOMPARE(damage[0].toObject().value(QStringLiteral("length")).toDouble(), 4377.0);
    // Keys in the documented order.
    QVERIFY(json.indexOf("\"complete\"") < json.indexOf("\"entries\""));
    QVERIFY(json.indexOf("\"path\"") < json.indexOf("\"status\""));
}

// Names that are one text once decoded loosely stay apart: valid UTF-8
// as it is, anything else escaped as the terminal shows it, with its bytes
// (which tell it from a name that holds the escape itself).
void TestSalvage::reportNamesAsBytes()
{
    const QList<QByteArray> names{"\xff.txt", "\xfe.txt", "\xef\xbf\xbd.txt", "\\377.txt"};
    SalvageReport report;
    for (const QByteArray &name : names) {
        SalvageReport::Entry entry;
        entry.named = true;
        entry.rawPath = name;
        entry.path = QString::fromUtf8(name);
        report.entries << entry;
    }
    QJsonParseError error;
    const QJsonArray entries =
        QJsonDocument::fromJson(salvageReportJson(report), &error).object().value(QStringLiteral("entries")).toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(entries.size(), names.size());
    const QStringList paths{QStringLiteral("\\377.txt"), QStringLiteral("\\376.txt"),
                            QString::fromUtf8("\xef\xbf\xbd.txt"), QStringLiteral("\\377.txt")};
    QSet<QString> seen;
    for (int i = 0; i < names.size(); ++i) {
        const QJsonObject entry = entries[i].toObject();
        QCOMPARE(entry.value(QStringLiteral("path")).toString(), paths[i]);
        const bool utf8 = i >= 2;
        QCOMPARE(entry.contains(QStringLiteral("path_bytes")), !utf8);
        const QByteArray bytes = utf8 ? entry.value(QStringLiteral("path")).toString().toUtf8()
                                      : QByteArray::fromBase64(entry.value(QStringLiteral("path_bytes")).toString().toLatin1());
        QCOMPARE(bytes, names[i]);
        seen.insert(entry.value(QStringLiteral("path")).toString() + QLatin1Char('|')
                    + entry.value(QStringLiteral("path_bytes")).toString());
    }
    QCOMPARE(seen.size(), names.size());
}

// Under a file-size limit the entry that reaches it is reported with what
// it holds, and nothing left on disk is missing from the report.
void TestSalvage::stoppedByTheOutput()
{
    const Layout layout = build(Mode::Zlib);
    const Written &big = layout.entries[2];
    QTemporaryDir dir;
    std::signal(SIGXFSZ, SIG_IGN);
    for (int threads : {1, 4}) {
        struct rlimit old;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit limited = old;
        limited.rlim_cur = 600 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const Outcome out = salvage(layout.archive, threads, dir.filePath(QString::number(threads)), Password);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &old), 0);
        const QString json = describe(out.report);
        QCOMPARE(out.failure.kind, ExtractFailure::Kind::Write);
        QVERIFY2(!out.report.entries.isEmpty(), qPrintable(json));
        const SalvageReport::Entry &last = out.report.entries.last();
        QCOMPARE(last.path, big.path);
        QCOMPARE(last.status, S::Damaged);
        QVERIFY2(last.message.contains(QStringLiteral("File too large")), qPrintable(json));
        QVERIFY(out.files.contains(big.path));
        QCOMPARE(out.files.value(big.path), big.content.left(out.files.value(big.path).size()));
        QSet<QString> reported;
        for (const SalvageReport::Entry &entry : out.report.entries)
            reported.insert(entry.path);
        for (auto it = out.files.begin(); it != out.files.end(); ++it)
            QVERIFY2(reported.contains(it.key()), qPrintable(it.key() + QStringLiteral(": ") + json));
    }
    std::signal(SIGXFSZ, SIG_DFL);
}

// A settings entry the caller leaves out is still read, and when it does
// not read the damage is placed at its header: each entry's format is then
// inferred, and all come back.
void TestSalvage::leftOutSettingsEntry()
{
    Layout layout = build(Mode::Zlib);
    const Written &settings = layout.entries[0];
    layout.archive.replace(int(settings.contentOffset), int(settings.storedSize),
                           QByteArray(int(settings.storedSize), 'x'));
    const auto notSettings = [](const EntryHeader &header) { return !isMetadataFile(header.name); };
    QTemporaryDir dir;
    for (int threads : {1, 4}) {
        const Outcome out =
            salvage(layout.archive, threads, dir.filePath(QString::number(threads)), Password, true, notSettings);
        const QString json = describe(out.report);
        QVERIFY2(!out.failure.failed(), qPrintable(out.failure.message));
        QVERIFY2(!out.report.damage.isEmpty(), qPrintable(json));
        QCOMPARE(out.report.damage.first().offset, settings.header);
        QCOMPARE(out.report.damage.first().length, qint64(WriterHeaderSize) + settings.storedSize);
        for (int i = 1; i < layout.entries.size(); ++i)
            QCOMPARE(out.files.value(layout.entries[i].path), layout.entries[i].content);
    }
}

QTEST_GUILESS_MAIN(TestSalvage)
#include "tst_salvage.moc"
