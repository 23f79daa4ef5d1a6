// Files and folders below the destination are made through their parents'
// handles: a symbolic link planted or swapped in while an extraction runs
// is never followed, and nothing outside the destination changes.

#include "extract/directorytarget.h"
#include "extract/extraction.h"
#include "archivetestutil.h"
#include "filetree.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testutil::letterBytes;

// `count` entries in folders below "wp", of `size` bytes each; with
// `damaged`, the run fails at the entry of that index (compressed: it does
// not decode, and what later entries made is undone) or, stored plain, at
// the end, where an entry claims more than the archive holds.
QByteArray siteArchive(const WriterOptions &options, int count, int size, int damaged = -1)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    WpressWriter writer(&out, options);
    writer.addMetadata();
    for (int i = 0; i < count; ++i) {
        const QString prefix = QStringLiteral("wp/d%1/s%2").arg(i % 3).arg(i / 3);
        const QString name = QStringLiteral("f%1.txt").arg(i);
        if (i == damaged && options.compression != 0)
            writer.addStored(prefix, name, frameChunk("no zlib stream here"));
        else
            writer.addFile(prefix, name, letterBytes(size, i));
    }
    if (damaged >= 0 && options.compression == 0)
        writer.addHeader(QStringLiteral("wp/late"), QStringLiteral("cut.txt"), 1LL << 40);
    else
        writer.addEndMarker();
    return out.data();
}

ArchiveSettings settingsOf(const WriterOptions &options)
{
    ArchiveSettings settings;
    settings.compression = CompressionType(options.compression);
    settings.state = ArchiveSettings::State::Read;
    return settings;
}

// A folder outside the destination with one file in it, to see that
// nothing there changes.
struct Outside
{
    explicit Outside(const QString &root) : path(root + QStringLiteral("/outside"))
    {
        QDir().mkpath(path);
        writeFile(path + QStringLiteral("/sentinel"), "untouched");
        before = readRawTree(QFile::encodeName(path));
    }
    bool unchanged() const { return readRawTree(QFile::encodeName(path)) == before; }
    QString path;
    RawTree before;
};

} // namespace

class TestDirectoryTarget : public QObject
{
    Q_OBJECT

private slots:
    void plantedLinkIsNotFollowed_data();
    void plantedLinkIsNotFollowed();
    void swappedFolderIsNotFollowed_data();
    void swappedFolderIsNotFollowed();
    void racingSwapsChangeNothingOutside_data();
    void racingSwapsChangeNothingOutside();
    void existingFiles_data();
    void existingFiles();
    void removeCreatedKeepsWhatWasThere();
    void failedCommitPutsBackWhatItReplaced();
    void commitGoesFolderByFolder_data();
    void commitGoesFolderByFolder();
    void checkAgreesWithExtraction_data();
    void checkAgreesWithExtraction();

private:
    static void addThreadRows();
};

void TestDirectoryTarget::addThreadRows()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("compression");
    for (const int threads : {1, 2, 8}) {
        for (const int size : {100, 700 * 1024}) {
            for (const int compression : {0, 1})
                QTest::addRow("-j %d, %d bytes, compression %d", threads, size, compression)
                    << threads << size << compression;
        }
    }
}

void TestDirectoryTarget::plantedLinkIsNotFollowed_data()
{
    addThreadRows();
}

// A link where a folder will be made, planted before the run: the entry
// that needs the folder fails, named, and nothing goes through the link.
void TestDirectoryTarget::plantedLinkIsNotFollowed()
{
    QFETCH(int, threads);
    QFETCH(int, size);
    QFETCH(int, compression);
    QTemporaryDir tmp;
    const Outside outside(tmp.path());
    const QString dest = tmp.path() + QStringLiteral("/dest");
    QVERIFY(QDir().mkdir(dest));
    QVERIFY(QFile::link(outside.path, dest + QStringLiteral("/wp")));

    WriterOptions options;
    options.compression = compression;
    QBuffer device;
    device.setData(siteArchive(options, 6, size));
    device.open(QIODevice::ReadOnly);
    DirectoryTarget target(QFile::encodeName(dest));
    Extraction::Options run;
    run.threads = threads;
    const ExtractFailure failure = Extraction(device, settingsOf(options), QByteArray(), run).run(target);

    QCOMPARE(failure.kind, ExtractFailure::Kind::CreateFolder);
    QCOMPARE(failure.entry.name, QByteArray("f0.txt"));
    QVERIFY2(failure.message.contains(QLatin1String("symbolic link")), qPrintable(failure.message));
    QVERIFY(outside.unchanged());
}

void TestDirectoryTarget::swappedFolderIsNotFollowed_data()
{
    addThreadRows();
}

// The folder made for the first entries is moved away and a link to
// outside put in its place while the run goes on, once the first entry is
// written so that the swap comes at a known point, whichever thread made
// the folder; a failing entry at the end then makes the run undo what it
// made.
void TestDirectoryTarget::swappedFolderIsNotFollowed()
{
    QFETCH(int, threads);
    QFETCH(int, size);
    QFETCH(int, compression);
    QTemporaryDir tmp;
    const Outside outside(tmp.path());
    const QString dest = tmp.path() + QStringLiteral("/dest");
    QVERIFY(QDir().mkdir(dest));
    const QByteArray wp = QFile::encodeName(dest + QStringLiteral("/wp"));
    const QByteArray moved = QFile::encodeName(dest + QStringLiteral("/moved"));

    WriterOptions options;
    options.compression = compression;
    QBuffer device;
    device.setData(siteArchive(options, 12, size, 6));
    device.open(QIODevice::ReadOnly);
    DirectoryTarget target(QFile::encodeName(dest));
    Extraction::Options run;
    run.threads = threads;
    bool swapped = false;
    run.entryDone = [&](const EntryHeader &) {
        if (swapped || ::access(wp.constData(), F_OK) != 0)
            return;
        swapped = ::rename(wp.constData(), moved.constData()) == 0
                  && ::symlink(QFile::encodeName(outside.path).constData(), wp.constData()) == 0;
    };
    const ExtractFailure failure = Extraction(device, settingsOf(options), QByteArray(), run).run(target);

    QVERIFY(swapped);
    QVERIFY(failure.failed());
    QVERIFY2(outside.unchanged(), readRawTree(QFile::encodeName(outside.path)).keys().join(' ').constData());
    // The command line's clean-up, through the link as well.
    QVERIFY(removeFolderTree(QFile::encodeName(dest)));
    QVERIFY(outside.unchanged());
}

void TestDirectoryTarget::racingSwapsChangeNothingOutside_data()
{
    addThreadRows();
}

// A thread swaps the folders in and out for links to outside as fast as it
// can while the run makes and fills them.
void TestDirectoryTarget::racingSwapsChangeNothingOutside()
{
    QFETCH(int, threads);
    QFETCH(int, size);
    QFETCH(int, compression);
    QTemporaryDir tmp;
    const Outside outside(tmp.path());
    const QString dest = tmp.path() + QStringLiteral("/dest");
    QVERIFY(QDir().mkdir(dest));
    const QByteArray target = QFile::encodeName(outside.path);
    std::vector<QByteArray> folders;
    for (const char *folder : {"/wp", "/wp/d0", "/wp/d1", "/wp/d2", "/wp/d0/s1", "/wp/d1/s2"})
        folders.push_back(QFile::encodeName(dest) + folder);

    WriterOptions options;
    options.compression = compression;
    QBuffer device;
    device.setData(siteArchive(options, size > 1000 ? 12 : 60, size));
    device.open(QIODevice::ReadOnly);
    DirectoryTarget output(QFile::encodeName(dest));
    Extraction::Options run;
    run.threads = threads;

    std::atomic_bool done{false};
    std::thread swapper([&] {
        int round = 0;
        while (!done.load()) {
            const QByteArray &folder = folders[size_t(round++) % folders.size()];
            const QByteArray aside = folder + ".aside";
            // A folder the run made is put aside for the link; before the
            // run makes it, the link waits there.
            const bool made = ::rename(folder.constData(), aside.constData()) == 0;
            if (::symlink(target.constData(), folder.constData()) == 0) {
                std::this_thread::yield();
                ::unlink(folder.constData());
            }
            if (made)
                ::rename(aside.constData(), folder.constData());
        }
    });
    const ExtractFailure failure = Extraction(device, settingsOf(options), QByteArray(), run).run(output);
    done = true;
    swapper.join();

    if (failure.failed())
        QVERIFY2(failure.kind == ExtractFailure::Kind::CreateFolder || failure.kind == ExtractFailure::Kind::CreateFile,
                 qPrintable(failure.message));
    QVERIFY(outside.unchanged());
    QVERIFY(removeFolderTree(QFile::encodeName(dest)));
    QVERIFY(outside.unchanged());
}

void TestDirectoryTarget::existingFiles_data()
{
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("planted"); // what stands at a.txt before the run
    QTest::addColumn<int>("errorNumber"); // 0: the run succeeds
    QTest::newRow("file, kept") << false << QStringLiteral("file") << int(EEXIST);
    QTest::newRow("file, replaced") << true << QStringLiteral("file") << 0;
    QTest::newRow("link, kept") << false << QStringLiteral("link") << int(ELOOP);
    QTest::newRow("link, never replaced") << true << QStringLiteral("link") << int(ELOOP);
    QTest::newRow("folder") << true << QStringLiteral("folder") << int(EISDIR);
    QTest::newRow("fifo, never opened") << true << QStringLiteral("fifo") << int(EEXIST);
}

// What stands where an entry's file goes, as the first pass sees it and as
// the extraction meets it.
void TestDirectoryTarget::existingFiles()
{
    QFETCH(bool, replace);
    QFETCH(QString, planted);
    QFETCH(int, errorNumber);
    QTemporaryDir tmp;
    const Outside outside(tmp.path());
    const QString dest = tmp.path() + QStringLiteral("/dest");
    QVERIFY(QDir().mkdir(dest));
    const QByteArray at = QFile::encodeName(dest + QStringLiteral("/a.txt"));
    if (planted == QLatin1String("file"))
        QVERIFY(writeFile(QFile::decodeName(at), "old content, longer than the new"));
    else if (planted == QLatin1String("link"))
        QVERIFY(::symlink(QFile::encodeName(outside.path + QStringLiteral("/sentinel")).constData(), at.constData()) == 0);
    else if (planted == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(QFile::decodeName(at)));
    else
        QVERIFY(::mkfifo(at.constData(), 0644) == 0);

    EntryHeader header;
    header.name = "a.txt";
    DirectoryTarget target(QFile::encodeName(dest));
    target.setIntoExisting(replace);
    const ExtractFailure check = target.checkExisting(header, 0);
    QCOMPARE(check.errorNumber, errorNumber);

    QByteArray archive;
    {
        QBuffer out(&archive);
        out.open(QIODevice::WriteOnly);
        WpressWriter writer(&out);
        writer.addFile(QString(), QStringLiteral("a.txt"), "new");
        writer.addEndMarker();
    }
    QBuffer device;
    device.setData(archive);
    device.open(QIODevice::ReadOnly);
    const ExtractFailure failure = Extraction(device, ArchiveSettings(), QByteArray()).run(target);
    QCOMPARE(failure.errorNumber, errorNumber);
    if (errorNumber == 0) {
        // Written aside: the old file changes only when the run commits.
        QCOMPARE(readRawTree(QFile::encodeName(dest)).value("a.txt"), QByteArray("old content, longer than the new"));
        QVERIFY(!target.commit().failed());
        QCOMPARE(readRawTree(QFile::encodeName(dest)), (RawTree{{"a.txt", "new"}}));
    } else
        QCOMPARE(failure.kind, ExtractFailure::Kind::CreateFile);
    QVERIFY(outside.unchanged());
}

// Into a folder that holds a site already: what the run made goes, what was
// there stays.
void TestDirectoryTarget::removeCreatedKeepsWhatWasThere()
{
    QTemporaryDir tmp;
    const QByteArray dest = QFile::encodeName(tmp.path());
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/wp/old")));
    QVERIFY(writeFile(tmp.path() + QStringLiteral("/wp/old/keep.txt"), "kept"));
    const RawTree before = readRawTree(dest);

    QByteArray archive;
    {
        QBuffer out(&archive);
        out.open(QIODevice::WriteOnly);
        WpressWriter writer(&out);
        writer.addFile(QStringLiteral("wp/old"), QStringLiteral("new.txt"), "new");
        writer.addFile(QStringLiteral("wp/new/deeper"), QStringLiteral("n.txt"), "new");
        writer.addFile(QStringLiteral("wp"), QStringLiteral("top.txt"), "new");
        writer.addEndMarker();
    }
    QBuffer device;
    device.setData(archive);
    device.open(QIODevice::ReadOnly);
    DirectoryTarget target(dest);
    target.setIntoExisting(false);
    QVERIFY(!Extraction(device, ArchiveSettings(), QByteArray()).run(target).failed());
    QCOMPARE(readRawTree(dest).size(), before.size() + 5);
    QVERIFY(target.removeCreated());
    QCOMPARE(readRawTree(dest), before);
}

// The second of three replacements cannot take its place (its folder went
// meanwhile): the first is put back, the same file as before, and once the
// run's own files are removed the folder is as it was.
void TestDirectoryTarget::failedCommitPutsBackWhatItReplaced()
{
    QTemporaryDir tmp;
    const QByteArray dest = QFile::encodeName(tmp.path());
    struct stat old;
    for (const char *folder : {"a", "b", "c"}) {
        QVERIFY(QDir().mkpath(tmp.path() + QLatin1Char('/') + QLatin1String(folder)));
        QVERIFY(writeFile(tmp.path() + QStringLiteral("/%1/f.txt").arg(QLatin1String(folder)), "old"));
    }
    QCOMPARE(::stat(dest + "/a/f.txt", &old), 0);
    const RawTree before = readRawTree(dest);

    QByteArray archive;
    {
        QBuffer out(&archive);
        out.open(QIODevice::WriteOnly);
        WpressWriter writer(&out);
        for (const char *folder : {"a", "b", "c"})
            writer.addFile(QLatin1String(folder), QStringLiteral("f.txt"), "new");
        writer.addFile(QStringLiteral("a"), QStringLiteral("added.txt"), "new");
        writer.addEndMarker();
    }
    QBuffer device;
    device.setData(archive);
    device.open(QIODevice::ReadOnly);
    DirectoryTarget target(dest);
    target.setIntoExisting(true);
    QVERIFY(!Extraction(device, ArchiveSettings(), QByteArray()).run(target).failed());

    QVERIFY(::rename(dest + "/b", dest + "/b.gone") == 0);
    const ExtractFailure failure = target.commit();
    QCOMPARE(failure.kind, ExtractFailure::Kind::Replace);
    QCOMPARE(failure.entry.prefix, QByteArray("b"));
    QCOMPARE(failure.errorNumber, ENOENT);
    struct stat now;
    QCOMPARE(::stat(dest + "/a/f.txt", &now), 0);
    QCOMPARE(now.st_ino, old.st_ino);
    QVERIFY(::rename(dest + "/b.gone", dest + "/b") == 0);
    QVERIFY(target.removeCreated());
    QCOMPARE(readRawTree(dest), before);
}

void TestDirectoryTarget::commitGoesFolderByFolder_data()
{
    QTest::addColumn<QByteArrayList>("entries"); // "folder|name" of each, in order
    QTest::addColumn<QByteArray>("gone");        // a folder moved away before the commit
    QTest::addColumn<QByteArray>("failsIn");     // the folder of the file that fails, or empty
    const QByteArrayList interleaved{"a|f.txt", "b|f.txt", "a|g.txt", "c|f.txt", "b|g.txt"};
    QTest::newRow("interleaved folders") << interleaved << QByteArray() << QByteArray();
    QTest::newRow("interleaved folders, one gone") << interleaved << QByteArray("b") << QByteArray("b");
    QTest::newRow("interleaved folders, the last gone") << interleaved << QByteArray("c") << QByteArray("c");
    QTest::newRow("a path twice") << QByteArrayList{"c|g.txt", "a|f.txt", "a|f.txt"} << QByteArray() << QByteArray();
    QTest::newRow("a path twice, then a folder gone")
        << QByteArrayList{"a|f.txt", "b|g.txt", "a|f.txt", "c|g.txt"} << QByteArray("c") << QByteArray("c");
    QTest::newRow("new folders among replaced files")
        << QByteArrayList{"a/n/m|x.txt", "b|f.txt", "a|f.txt", "a/n|y.txt", "c|f.txt"} << QByteArray("c")
        << QByteArray("c");
}

// Files of folders that were there, replaced in whatever order the archive
// names them: a commit puts each in place, the last copy of a path given
// twice; one that fails puts back every file it had replaced, the same
// files as before, and once the run's own are removed the folder is as it
// was.
void TestDirectoryTarget::commitGoesFolderByFolder()
{
    QFETCH(QByteArrayList, entries);
    QFETCH(QByteArray, gone);
    QFETCH(QByteArray, failsIn);
    for (const int threads : {1, 8}) {
        QTemporaryDir tmp;
        const QByteArray dest = QFile::encodeName(tmp.path());
        QMap<QByteArray, ino_t> inodes;
        for (const char *folder : {"a", "b", "c"}) {
            QVERIFY(QDir().mkpath(tmp.path() + QLatin1Char('/') + QLatin1String(folder)));
            for (const char *name : {"f.txt", "g.txt"}) {
                const QByteArray path = QByteArray(folder) + '/' + name;
                QVERIFY(writeFile(QFile::decodeName(dest + '/' + path), "old " + path));
                struct stat status;
                QCOMPARE(::stat(dest + '/' + path, &status), 0);
                inodes.insert(path, status.st_ino);
            }
        }
        const RawTree before = readRawTree(dest);

        QByteArray archive;
        RawTree expected = before;
        {
            QBuffer out(&archive);
            out.open(QIODevice::WriteOnly);
            WpressWriter writer(&out);
            int i = 0;
            for (const QByteArray &entry : entries) {
                const QByteArrayList fields = entry.split('|');
                const QByteArray content = "new " + QByteArray::number(i++);
                writer.addFile(QFile::decodeName(fields[0]), QFile::decodeName(fields[1]), content);
                QByteArray folder;
                for (const QByteArray &part : fields[0].split('/')) {
                    folder += (folder.isEmpty() ? "" : "/") + part;
                    expected.insert(folder, "/");
                }
                expected.insert(fields[0] + '/' + fields[1], content);
            }
            writer.addEndMarker();
        }
        QBuffer device;
        device.setData(archive);
        device.open(QIODevice::ReadOnly);
        DirectoryTarget target(dest);
        target.setIntoExisting(true);
        Extraction::Options run;
        run.threads = threads;
        QVERIFY(!Extraction(device, ArchiveSettings(), QByteArray(), run).run(target).failed());

        if (!gone.isEmpty())
            QVERIFY(::rename(dest + '/' + gone, dest + "/gone") == 0);
        const ExtractFailure failure = target.commit();
        if (failsIn.isEmpty()) {
            QVERIFY2(!failure.failed(), qPrintable(failure.message));
            QCOMPARE(readRawTree(dest), expected);
            continue;
        }
        QCOMPARE(failure.kind, ExtractFailure::Kind::Replace);
        QCOMPARE(failure.entry.prefix, failsIn);
        QCOMPARE(failure.errorNumber, ENOENT);
        QVERIFY2(!failure.message.contains(QLatin1String("put back")), qPrintable(failure.message));
        for (auto it = inodes.cbegin(); it != inodes.cend(); ++it) {
            struct stat now;
            if (!it.key().startsWith(gone + '/')) {
                QCOMPARE(::stat(dest + '/' + it.key(), &now), 0);
                QCOMPARE(now.st_ino, it.value());
            }
        }
        QVERIFY(::rename(dest + "/gone", dest + '/' + gone) == 0);
        QVERIFY(target.removeCreated());
        QCOMPARE(readRawTree(dest), before);
    }
}

void TestDirectoryTarget::checkAgreesWithExtraction_data()
{
    QTest::addColumn<QByteArrayList>("entries"); // "prefix|name" of each, in order
    QTest::addColumn<int>("kind");               // the failure expected, None for success
    QTest::addColumn<int>("failing");            // which entry fails, -1 for none
    QTest::addColumn<QByteArrayList>("files");   // what a successful run leaves

    using K = ExtractFailure::Kind;
    auto row = [](const char *title, const QByteArrayList &entries, K kind, int failing, const QByteArrayList &files) {
        QTest::newRow(title) << entries << int(kind) << failing << files;
    };
    // A name holding "/" makes its folders as a prefix does.
    row("name with a slash, then its folder", {"|sub/file.txt", "sub|b.txt"}, K::None, -1,
        {"sub", "sub/b.txt", "sub/file.txt"});
    row("name with a slash below a prefix", {"a|b/c", "a/b|d"}, K::None, -1, {"a", "a/b", "a/b/c", "a/b/d"});
    row("same file through prefix and name", {"sub|x", "|sub/x"}, K::None, -1, {"sub", "sub/x"});
    row("file, then a name through it", {"|sub", "|sub/x.txt"}, K::Conflict, 1, {});
    row("name with a slash, then a file at its folder", {"|sub/x.txt", "|sub"}, K::Conflict, 1, {});
    row("file, then a prefix through it", {"|a", "a|b"}, K::Conflict, 1, {});
    row("folder, then a file there", {"a/b|c", "a|b"}, K::Conflict, 1, {});
    row("name ending in a slash", {"|ok", "|dir/"}, K::CreateFile, 1, {});
    row("name that is a dot", {"d|."}, K::CreateFile, 0, {});
    row("name climbing out", {"|ok", "|a/../../x"}, K::Refused, 1, {});
    // The longest part a file system takes, and one byte more.
    row("folder name of 255 bytes", {"|ok", QByteArray(255, 'd') + "|f.txt"}, K::None, -1,
        {QByteArray(255, 'd'), QByteArray(255, 'd') + "/f.txt", "ok"});
    row("folder name of 256 bytes", {"|ok", "wp/" + QByteArray(256, 'd') + "|f.txt"}, K::CreateFolder, 1, {});
}

// Whatever the size of the entries and the thread count, a check and an
// extraction meet the same failure at the same entry, in the same words,
// and an extraction leaves the same files.
void TestDirectoryTarget::checkAgreesWithExtraction()
{
    QFETCH(QByteArrayList, entries);
    QFETCH(int, kind);
    QFETCH(int, failing);
    QFETCH(QByteArrayList, files);

    for (const int size : {1, 700 * 1024}) {
        QByteArray archive;
        {
            QBuffer out(&archive);
            out.open(QIODevice::WriteOnly);
            WpressWriter writer(&out);
            int i = 0;
            for (const QByteArray &entry : entries) {
                const QByteArrayList fields = entry.split('|');
                writer.addRaw(makeHeaderBlock(fields[1], QByteArray::number(size), fields[0]));
                writer.addRaw(letterBytes(size, i++));
            }
            writer.addEndMarker();
        }
        QString message; // the check's
        for (const int threads : {0, 1, 2, 8}) {
            const QString where = QStringLiteral("%1 bytes, %2").arg(size).arg(threads ? QStringLiteral("-j %1").arg(threads) : QStringLiteral("check"));
            QTemporaryDir tmp;
            QBuffer device;
            device.setData(archive);
            device.open(QIODevice::ReadOnly);
            Extraction::Options run;
            run.threads = std::max(threads, 1);
            DirectoryTarget folder(QFile::encodeName(tmp.path()));
            CheckTarget check;
            OutputTarget &target = threads ? static_cast<OutputTarget &>(folder) : check;
            const ExtractFailure failure = Extraction(device, ArchiveSettings(), QByteArray(), run).run(target);
            QVERIFY2(int(failure.kind) == kind, qPrintable(where + QLatin1String(": ") + failure.message));
            if (failing >= 0)
                QCOMPARE(failure.entry.name, entries[failing].split('|')[1]);
            if (threads == 0)
                message = failure.message;
            QCOMPARE(failure.message, message);
            if (threads && kind == int(ExtractFailure::Kind::None)) {
                const RawTree tree = readRawTree(QFile::encodeName(tmp.path()));
                QCOMPARE(QByteArrayList(tree.keys()), files);
            }
        }
    }
}

QTEST_GUILESS_MAIN(TestDirectoryTarget)
#include "tst_directorytarget.moc"
