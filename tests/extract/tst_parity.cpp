// Whatever the thread count, an extraction leaves the same tree and reports
// the same failure: later entries written ahead of a failure are removed,
// folders made for them too, and a repeated path keeps the later content.

#include "extract/directorytarget.h"
#include "extract/extraction.h"
#include "archivetestutil.h"
#include "fetchingbuffer.h"
#include "filetree.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

using testutil::letterBytes;

struct Outcome
{
    ExtractFailure failure;
    QStringList tree;
    FileMap files;
};

// `progress`, when given, is told the offset reached after every piece read.
// `fromFile`: read from a file beside `root`, whose small plain entries the
// workers that write them copy from it, not from memory.
Outcome extract(const QByteArray &archive, const ArchiveSettings &settings, int threads, const QString &root,
                const std::function<void(qint64)> &progress = nullptr, bool fromFile = false)
{
    QBuffer buffer;
    QFile file(root + QStringLiteral(".wpress"));
    QIODevice &device = fromFile ? static_cast<QIODevice &>(file) : buffer;
    if (fromFile && !writeFile(file.fileName(), archive))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    buffer.setData(archive);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QDir().mkpath(root);
    DirectoryTarget target(QFile::encodeName(root));
    Extraction::Options options;
    options.threads = threads;
    options.progress = progress;
    Outcome out;
    out.failure = Extraction(device, settings, "secret", options).run(target);
    out.tree = listTree(root);
    out.files = readTree(root);
    return out;
}

// Two entries in three chosen, read as a URL's restore of chosen entries
// reads: no further than needed (`exact`), from a server's file (`server`).
Outcome extractChosen(const QByteArray &archive, const ArchiveSettings &settings, int threads, const QString &root,
                      bool exact, bool server)
{
    QBuffer buffer;
    buffer.setData(archive);
    buffer.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    FetchingBuffer fetching(archive);
    QIODevice &device = server ? static_cast<QIODevice &>(fetching) : buffer;
    QDir().mkpath(root);
    DirectoryTarget target(QFile::encodeName(root));
    Extraction::Options options;
    options.threads = threads;
    options.exactReads = exact;
    options.select = [](const EntryHeader &header) { return header.name.mid(1, header.name.indexOf('.') - 1).toInt() % 3 != 0; };
    Outcome out;
    out.failure = Extraction(device, settings, "secret", options).run(target);
    out.tree = listTree(root);
    out.files = readTree(root);
    return out;
}

// Many small entries across folders, a few large ones, one damaged entry at
// `damaged` (its stored bytes made undecodable), and more after it.
QByteArray buildArchive(const WriterOptions &options, int damaged, int count, bool repeat)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    WpressWriter writer(&out, options);
    writer.addMetadata();
    for (int i = 0; i < count; ++i) {
        const QString prefix = QStringLiteral("d%1/s%2").arg(i / 7).arg(i % 3);
        const QString name = QStringLiteral("f%1.txt").arg(i);
        const int size = i % 37 == 5 ? 600 * 1024 : 100 + (i * 977) % 20000;
        if (i == damaged) {
            QByteArray stored = encodeContent(letterBytes(size, i), options);
            if (options.compression == 0 && !options.encrypted)
                stored = QByteArray(); // a plain entry cannot be damaged: its header is cut instead
            else if (options.compression == 0)
                stored.chop(1); // units: the last one no longer decrypts
            else
                stored[stored.size() / 2] = char(stored[stored.size() / 2] ^ 0x5a), stored[4 + 20] = 0x7f, stored[4 + 21] = 0x7f;
            if (stored.isEmpty()) {
                writer.addHeader(prefix, name, 1LL << 40);
                break;
            }
            writer.addStored(prefix, name, stored);
            continue;
        }
        writer.addFile(prefix, name, letterBytes(size, i));
        if (repeat && i % 11 == 3)
            writer.addFile(QStringLiteral("d0/s0"), QStringLiteral("f0.txt"), letterBytes(50 + i, 1000 + i));
    }
    writer.addEndMarker();
    return out.data();
}

// Bytes that do not compress: stored sizes then follow the content's.
QByteArray noiseOf(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2246822519u + 3;
    for (int i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out[i] = char(state);
    }
    return out;
}

ArchiveSettings settingsOf(const WriterOptions &options)
{
    ArchiveSettings settings;
    settings.encrypted = options.encrypted;
    settings.compression = CompressionType(options.compression);
    settings.state = ArchiveSettings::State::Read;
    return settings;
}

} // namespace

class TestParity : public QObject
{
    Q_OBJECT

private slots:
    void sameTreeAnyThreads_data();
    void sameTreeAnyThreads();
    void sizeDecidesNothing_data();
    void sizeDecidesNothing();
    void inTheWayMidRun_data();
    void inTheWayMidRun();
    void fileCutBeforeCopied_data();
    void fileCutBeforeCopied();
    void chosenReadExactly_data();
    void chosenReadExactly();
};

void TestParity::sameTreeAnyThreads_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("damaged");
    QTest::addColumn<bool>("repeat");
    for (const auto &mode : {std::make_pair(0, false), std::make_pair(1, false), std::make_pair(2, false),
                             std::make_pair(1, true), std::make_pair(0, true)}) {
        const QString label = QStringLiteral("%1%2").arg(mode.second ? QStringLiteral("encrypted ") : QString(),
                                                        mode.first == 0   ? QStringLiteral("plain")
                                                        : mode.first == 1 ? QStringLiteral("zlib")
                                                                          : QStringLiteral("bzip2"));
        QTest::newRow(qPrintable(label + QStringLiteral(", whole"))) << mode.first << mode.second << -1 << false;
        QTest::newRow(qPrintable(label + QStringLiteral(", repeated paths"))) << mode.first << mode.second << -1 << true;
        for (int damaged : {0, 5, 41, 150})
            QTest::newRow(qPrintable(label + QStringLiteral(", entry %1 damaged").arg(damaged)))
                << mode.first << mode.second << damaged << (damaged == 41);
    }
}

void TestParity::sameTreeAnyThreads()
{
    QFETCH(int, compression);
    QFETCH(bool, encrypted);
    QFETCH(int, damaged);
    QFETCH(bool, repeat);
    WriterOptions options;
    options.compression = compression;
    options.encrypted = encrypted;
    options.password = QStringLiteral("secret");
    // Units of an archive without compression have one size.
    options.chunkSize = compression == 0 && encrypted ? 512000 : 64 * 1024;
    const QByteArray archive = buildArchive(options, damaged, 200, repeat);
    QTemporaryDir dir;
    const Outcome reference = extract(archive, settingsOf(options), 1, dir.filePath(QStringLiteral("j1")));
    QVERIFY2(reference.failure.failed() == (damaged >= 0), qPrintable(reference.failure.message + entryText(reference.failure.entry.name)));
    if (damaged >= 0)
        QCOMPARE(reference.failure.entry.name, QStringLiteral("f%1.txt").arg(damaged).toUtf8());
    if (repeat && damaged < 0)
        QCOMPARE(reference.files.value(QStringLiteral("d0/s0/f0.txt")), letterBytes(50 + 190, 1000 + 190));
    // bzip2 at 16 threads: more threads asked for than bzip2 decoders may exist at once.
    const std::vector<int> threadCounts = compression == 2 ? std::vector<int>{2, 8, 16} : std::vector<int>{2, 8};
    std::vector<std::pair<int, bool>> routes;
    for (int threads : threadCounts)
        routes.emplace_back(threads, false);
    // Plain entries are copied from a file by the workers that write them.
    if (compression == 0 && !encrypted) {
        for (int threads : {1, 2, 4, 8})
            routes.emplace_back(threads, true);
    }
    for (const auto &[threads, fromFile] : routes) {
        const QString root = dir.filePath(QStringLiteral("j%1%2").arg(threads).arg(QLatin1String(fromFile ? "-file" : "")));
        const Outcome out = extract(archive, settingsOf(options), threads, root, nullptr, fromFile);
        QCOMPARE(out.failure.kind, reference.failure.kind);
        QCOMPARE(out.failure.entry.name, reference.failure.entry.name);
        QCOMPARE(out.failure.offset, reference.failure.offset);
        QCOMPARE(out.failure.message, reference.failure.message);
        QVERIFY2(out.tree == reference.tree, qPrintable(out.tree.join(QLatin1Char(' ')) + QStringLiteral(" -- ") + reference.tree.join(QLatin1Char(' '))));
        QVERIFY2(out.files == reference.files,
                 qPrintable(QStringLiteral("%1 threads%2").arg(threads).arg(QLatin1String(fromFile ? " from a file" : ""))));
    }
}

void TestParity::sizeDecidesNothing_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("blocked");
    const int mib = 1024 * 1024;
    // Around what a batch holds (32 entries, 1 MiB stored), what a job takes
    // whole (1 MiB, also the read block) and a typical chunk.
    const QList<int> sizes{0, 1, 512000, 512001, mib - 1, mib, mib + 1, 2 * mib - 1, 2 * mib, 2 * mib + 1, 5 * mib + 7};
    for (const auto &mode : {std::make_pair(0, false), std::make_pair(1, false), std::make_pair(2, false),
                             std::make_pair(1, true), std::make_pair(0, true)}) {
        const QString label = QStringLiteral("%1%2").arg(mode.second ? QStringLiteral("encrypted ") : QString(),
                                                        mode.first == 0   ? QStringLiteral("plain")
                                                        : mode.first == 1 ? QStringLiteral("zlib")
                                                                          : QStringLiteral("bzip2"));
        for (int size : sizes) {
            if (mode.first == 2 && size > 2 * mib + 1)
                continue; // bzip2 is slow and takes no other route
            for (bool blocked : {false, true})
                QTest::newRow(qPrintable(QStringLiteral("%1, %2 bytes%3")
                                             .arg(label)
                                             .arg(size)
                                             .arg(blocked ? QStringLiteral(", its file blocked") : QString())))
                    << mode.first << mode.second << size << blocked;
        }
    }
}

// One entry of any size among many small ones, an empty one and another of
// its size after it, then folders made; blocked, a folder stands where its
// file goes. The outcome is the same at every thread count, from memory and
// from a file, and a blocked entry fails the same way whatever its size.
void TestParity::sizeDecidesNothing()
{
    QFETCH(int, compression);
    QFETCH(bool, encrypted);
    QFETCH(int, size);
    QFETCH(bool, blocked);
    WriterOptions options;
    options.compression = compression;
    options.encrypted = encrypted;
    options.password = QStringLiteral("secret");
    // Chunks larger than a job takes whole, so that a payload comes in parts.
    options.chunkSize = compression == 0 && encrypted ? 512000 : 3 * 1024 * 1024;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    FileMap expected;
    expected.insert(QStringLiteral("package.json"), metadataJson(options));
    // 30 small entries before it fill a batch but one.
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("a%1.txt").arg(i);
        writer.addFile(QString(), name, letterBytes(1 + i * 37, i));
        expected.insert(name, letterBytes(1 + i * 37, i));
    }
    const QByteArray content = noiseOf(size, size);
    writer.addFile(QString(), QStringLiteral("clash"), content);
    expected.insert(QStringLiteral("clash"), content);
    // Right after it, what is read from the archive's blocks too: no content,
    // then as much again.
    writer.addFile(QString(), QStringLiteral("empty"), QByteArray());
    expected.insert(QStringLiteral("empty"), QByteArray());
    const QByteArray echo = noiseOf(size, size + 1);
    writer.addFile(QString(), QStringLiteral("echo"), echo);
    expected.insert(QStringLiteral("echo"), echo);
    for (int i = 0; i < 40; ++i) {
        const QString prefix = QStringLiteral("later/f%1").arg(i % 5);
        const QString name = QStringLiteral("b%1.txt").arg(i);
        writer.addFile(prefix, name, letterBytes(1 + i * 53, 100 + i));
        expected.insert(prefix + QLatin1Char('/') + name, letterBytes(1 + i * 53, 100 + i));
    }
    writer.addEndMarker();
    const QByteArray archive = buffer.data();

    QTemporaryDir dir;
    QList<Outcome> outcomes;
    std::vector<std::pair<int, bool>> routes{{1, false}, {2, false}, {8, false}};
    // From a file the reading thread reads headers alone and large plain
    // content in blocks, beside workers that copy the small entries.
    if (compression == 0 && !encrypted)
        routes.insert(routes.end(), {{4, true}, {8, true}});
    for (const auto &[threads, fromFile] : routes) {
        const QString root = dir.filePath(QStringLiteral("j%1%2").arg(threads).arg(QLatin1String(fromFile ? "-file" : "")));
        if (blocked)
            QDir().mkpath(root + QStringLiteral("/clash"));
        outcomes << extract(archive, settingsOf(options), threads, root, nullptr, fromFile);
    }
    const Outcome &reference = outcomes.first();
    if (blocked) {
        QCOMPARE(reference.failure.kind, ExtractFailure::Kind::CreateFile);
        QCOMPARE(reference.failure.entry.name, QByteArray("clash"));
        QCOMPARE(reference.failure.message, QStringLiteral("Is a directory"));
        // What came before stays; nothing after it is left.
        FileMap before;
        before.insert(QStringLiteral("package.json"), metadataJson(options));
        for (int i = 0; i < 30; ++i)
            before.insert(QStringLiteral("a%1.txt").arg(i), expected.value(QStringLiteral("a%1.txt").arg(i)));
        QCOMPARE(reference.files, before);
    } else {
        QVERIFY2(!reference.failure.failed(), qPrintable(reference.failure.message));
        QVERIFY(reference.files == expected);
    }
    for (const Outcome &out : outcomes) {
        QCOMPARE(out.failure.kind, reference.failure.kind);
        QCOMPARE(out.failure.entry.name, reference.failure.entry.name);
        QCOMPARE(out.failure.message, reference.failure.message);
        QCOMPARE(out.tree, reference.tree);
        QVERIFY(out.files == reference.files);
    }
}

void TestParity::inTheWayMidRun_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<int>("failing");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    // In the middle of a batch, in a folder no entry has made yet.
    const QString file = QStringLiteral("d7/f77.txt");
    const int createFile = int(ExtractFailure::Kind::CreateFile);
    QTest::newRow("a file") << file << QStringLiteral("file") << 77 << createFile << QStringLiteral("File exists");
    QTest::newRow("a folder") << file << QStringLiteral("folder") << 77 << createFile
                              << QStringLiteral("Is a directory");
    QTest::newRow("a link") << file << QStringLiteral("link") << 77 << createFile
                            << QStringLiteral("a symbolic link stands in its way and is not followed");
    // Where the folder of a batch's entries goes: the thread that first
    // needs the folder meets it, for the first entry in it.
    const QString folder = QStringLiteral("d7");
    const int createFolder = int(ExtractFailure::Kind::CreateFolder);
    QTest::newRow("a file for a folder") << folder << QStringLiteral("file") << 70 << createFolder
                                         << QStringLiteral("Not a directory");
    QTest::newRow("a link for a folder") << folder << QStringLiteral("link") << 70 << createFolder
                                         << QStringLiteral("a symbolic link stands in its way and is not followed");
}

// Something another program puts where a later entry's file or folder
// goes, while the run is under way: the thread that makes it meets it, the
// entry fails in archive order, and the files of the entries after it that
// other threads made already are gone, as at one thread.
void TestParity::inTheWayMidRun()
{
    QFETCH(QString, blocked);
    QFETCH(QString, obstacle);
    QFETCH(int, failing);
    QFETCH(int, kind);
    QFETCH(QString, message);
    WriterOptions options;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    const auto pathOf = [](int i) { return QStringLiteral("d%1/f%2.txt").arg(i / 10).arg(i); };
    for (int i = 0; i < 120; ++i)
        writer.addFile(QStringLiteral("d%1").arg(i / 10), QStringLiteral("f%1.txt").arg(i), letterBytes(100 + i * 41, i));
    writer.addEndMarker();
    const QByteArray archive = buffer.data();

    QTemporaryDir dir;
    // Where a link leads: nothing may appear there.
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkdir(elsewhere));
    QList<Outcome> outcomes;
    // From a file too, where the workers make the files they copy.
    for (const auto &[threads, fromFile] : std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {8, false},
                                                                            {4, true}, {8, true}}) {
        const QString root = dir.filePath(QStringLiteral("j%1%2").arg(threads).arg(QLatin1String(fromFile ? "-file" : "")));
        bool placed = false;
        const auto place = [&](qint64 offset) {
            if (placed || offset < archive.size() / 4)
                return;
            placed = true;
            const QString at = root + QLatin1Char('/') + blocked;
            QDir().mkpath(QFileInfo(at).path());
            if (obstacle == QLatin1String("file"))
                QVERIFY(writeFile(at, "theirs"));
            else if (obstacle == QLatin1String("folder"))
                QVERIFY(QDir().mkdir(at));
            else
                QVERIFY(QFile::link(elsewhere, at));
        };
        outcomes << extract(archive, settingsOf(options), threads, root, place, fromFile);
        QVERIFY(placed);
    }
    const Outcome &reference = outcomes.first();
    QCOMPARE(int(reference.failure.kind), kind);
    QCOMPARE(reference.failure.entry.name, QFileInfo(pathOf(failing)).fileName().toUtf8());
    QCOMPARE(reference.failure.message, message);
    QVERIFY(reference.files.contains(pathOf(failing - 1)));
    // Theirs stays as they made it.
    if (obstacle == QLatin1String("file"))
        QCOMPARE(reference.files.value(blocked), QByteArray("theirs"));
    else
        QVERIFY(!reference.files.contains(pathOf(failing)));
    QVERIFY(!reference.files.contains(pathOf(failing + 1)));
    QVERIFY(!reference.tree.contains(QStringLiteral("d8/")));
    QVERIFY(listTree(elsewhere).isEmpty());
    for (const Outcome &out : outcomes) {
        QCOMPARE(out.failure.kind, reference.failure.kind);
        QCOMPARE(out.failure.entry.name, reference.failure.entry.name);
        QCOMPARE(out.failure.message, reference.failure.message);
        QCOMPARE(out.tree, reference.tree);
        QVERIFY(out.files == reference.files);
    }
}

void TestParity::chosenReadExactly_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("server");
    for (const bool server : {false, true}) {
        const char *from = server ? "from a server" : "from memory";
        QTest::addRow("plain, %s", from) << 0 << false << server;
        QTest::addRow("zlib, %s", from) << 1 << false << server;
        QTest::addRow("bzip2, %s", from) << 2 << false << server;
        QTest::addRow("encrypted zlib, %s", from) << 1 << true << server;
    }
}

// Chosen entries read no further than needed leave the tree that reading
// in blocks leaves, at any thread count. Each small entry read among ones
// passed over then holds a block of its own: the batch that holds them is
// handed over when the reader needs another, where the run once waited
// for ever.
void TestParity::chosenReadExactly()
{
    QFETCH(int, compression);
    QFETCH(bool, encrypted);
    QFETCH(bool, server);
    WriterOptions options;
    options.compression = compression;
    options.encrypted = encrypted;
    options.password = QStringLiteral("secret");
    const QByteArray archive = buildArchive(options, -1, 200, false);
    QTemporaryDir dir;
    const Outcome reference
        = extractChosen(archive, settingsOf(options), 1, dir.filePath(QStringLiteral("blocks")), false, false);
    QVERIFY2(!reference.failure.failed(), qPrintable(reference.failure.message));
    QVERIFY(reference.files.size() > 100);
    for (const int threads : {1, 2, 8}) {
        const QString root = dir.filePath(QStringLiteral("exact%1").arg(threads));
        const Outcome out = extractChosen(archive, settingsOf(options), threads, root, true, server);
        QVERIFY2(!out.failure.failed(), qPrintable(out.failure.message));
        QCOMPARE(out.tree, reference.tree);
        QVERIFY2(out.files == reference.files, qPrintable(QStringLiteral("%1 threads").arg(threads)));
    }
}

QTEST_GUILESS_MAIN(TestParity)
void TestParity::fileCutBeforeCopied_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<bool>("toNothing");
    QTest::addColumn<QString>("failing");
    // A few threads read the bytes on the reading thread.
    for (int threads : {4, 8}) {
        QTest::newRow(qPrintable(QStringLiteral("-j %1, cut in its bytes").arg(threads)))
            << threads << false << QStringLiteral("a/first.txt");
        // The settings entry's bytes are copied as well.
        QTest::newRow(qPrintable(QStringLiteral("-j %1, emptied").arg(threads)))
            << threads << true << QStringLiteral("package.json");
    }
}

// Small files of a plain archive are copied from it by the workers that
// write them, after the reading thread passed over their bytes: an archive
// cut before then fails at the first entry whose bytes are gone, as where
// the reading thread meets the end, and leaves that entry's file empty.
void TestParity::fileCutBeforeCopied()
{
    QFETCH(int, threads);
    QFETCH(bool, toNothing);
    QFETCH(QString, failing);
    WriterOptions options;
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer, options);
    writer.addMetadata();
    const qint64 firstAt = buffer.pos();
    writer.addFile(QStringLiteral("a"), QStringLiteral("first.txt"), letterBytes(5000, 1));
    writer.addFile(QStringLiteral("b"), QStringLiteral("second.txt"), letterBytes(5000, 2));
    writer.addEndMarker();
    const qint64 failingAt = toNothing ? 0 : firstAt;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cut.wpress"));
    QVERIFY(writeFile(path, buffer.data()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    const QString root = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkdir(root));
    DirectoryTarget target(QFile::encodeName(root));
    Extraction::Options run;
    run.threads = threads;
    bool cut = false;
    // Told once the first entry's bytes are passed over, before they are copied.
    run.progress = [&](qint64 offset) {
        if (!cut && offset > firstAt + WriterHeaderSize)
            cut = QFile::resize(path, toNothing ? 0 : firstAt + WriterHeaderSize + 1000);
    };
    const ExtractFailure failure = Extraction(file, settingsOf(options), QByteArray(), run).run(target);

    QVERIFY(cut);
    QCOMPARE(failure.kind, ExtractFailure::Kind::Truncated);
    QCOMPARE(failure.entry.name, QFileInfo(failing).fileName().toUtf8());
    QCOMPARE(failure.offset, failingAt);
    QVERIFY2(failure.message.contains(QString::number(failingAt)), qPrintable(failure.message));
    const FileMap files = readTree(root);
    QCOMPARE(files.value(failing, "<missing>"), QByteArray());
    QCOMPARE(files.contains(QStringLiteral("a/first.txt")), !toNothing);
    QVERIFY(!files.contains(QStringLiteral("b/second.txt")));
}

#include "tst_parity.moc"
