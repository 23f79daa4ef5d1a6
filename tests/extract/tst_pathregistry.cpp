// The registry finds, in archive order and without the disk, an entry that
// would turn an earlier entry's file into a folder or the other way round.

#include "extract/pathregistry.h"

#include <QtTest>

using Result = PathRegistry::Result;
Q_DECLARE_METATYPE(PathRegistry::Result)

class TestPathRegistry : public QObject
{
    Q_OBJECT

private slots:
    void results_data();
    void results();
    void manyEntries();
    void placesAndMarksComeBack();
};

void TestPathRegistry::results_data()
{
    QTest::addColumn<QByteArrayList>("earlier"); // "prefix|name" of the entries before
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<Result>("expected");
    const QByteArrayList none;
    auto row = [](const char *title, const QByteArrayList &earlier, const QByteArray &prefix, const QByteArray &name,
                  Result expected) {
        QTest::newRow(title) << earlier << prefix << name << expected;
    };
    row("first entry", none, "a/b", "c", Result::New);
    row("same folder, other name", {"a/b|c"}, "a/b", "d", Result::New);
    row("same path", {"a/b|c"}, "a/b", "c", Result::Repeated);
    row("same path, spelled otherwise", {"a/b|c"}, "./a//b/", "c", Result::Repeated);
    row("root and dot prefix", {"|c"}, ".", "c", Result::Repeated);
    row("folder where a file was", {"a|b"}, "a/b", "c", Result::FileInTheWay);
    row("deep folder where a file was", {"|a"}, "a/b/c", "d", Result::FileInTheWay);
    row("file where a folder was", {"a/b|c"}, "a", "b", Result::FolderInTheWay);
    row("file where the root of a folder was", {"a/b|c"}, "", "a", Result::FolderInTheWay);
    row("empty name", none, "a", "", Result::NotAFile);
    row("dot name", none, "a", ".", Result::NotAFile);
    row("similar names do not clash", {"ab|c"}, "a", "b", Result::New);
    // Bytes that are not UTF-8 are names of their own, not U+FFFD.
    row("stray bytes apart", {"|\xff.txt"}, "", "\xfe.txt", Result::New);
    row("stray byte and U+FFFD apart", {"|\xff.txt"}, "", "\xef\xbf\xbd.txt", Result::New);
    row("same stray byte", {"d\xe9|caf\xe9"}, "./d\xe9", "caf\xe9", Result::Repeated);
    // No file system takes a part of a path over 255 bytes.
    const QByteArray longest(255, 'x');
    const QByteArray tooLong(256, 'x');
    row("folder name of 255 bytes", none, "a/" + longest, "c", Result::New);
    row("folder name of 256 bytes", none, "a/" + tooLong + "/b", "c", Result::FolderTooLong);
    row("folder of 256 bytes in the name", none, "a", tooLong + "/c", Result::FolderTooLong);
    row("file name of 256 bytes", none, "a", "b/" + tooLong, Result::NameTooLong);
    row("long folder after a known one", {"a|c"}, "a/" + tooLong, "c", Result::FolderTooLong);
    // Folders of the name count as the prefix's do.
    row("name's folder where a file was", {"|sub"}, "", "sub/f", Result::FileInTheWay);
    row("name's deep folder where a file was", {"a|b"}, "", "a/b/c/f", Result::FileInTheWay);
    row("file where a name's folder was", {"|sub/f"}, "", "sub", Result::FolderInTheWay);
    row("prefix and name spell one path", {"a/b|c"}, "", "a/b/c", Result::Repeated);
    row("name's folders, then the prefix's", {"|a/b/c"}, "a/b", "c", Result::Repeated);
    row("same name in other folders", {"a|x", "b|x"}, "c", "x", Result::New);
    row("a name and a folder of the same name elsewhere", {"a/x|y"}, "b", "x", Result::New);
}

void TestPathRegistry::results()
{
    QFETCH(QByteArrayList, earlier);
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, name);
    QFETCH(Result, expected);
    PathRegistry registry;
    for (const QByteArray &entry : earlier) {
        const QByteArrayList parts = entry.split('|');
        QCOMPARE(registry.add(parts[0], parts[1]), Result::New);
    }
    QCOMPARE(registry.add(prefix, name), expected);
}

// Enough entries for the table to grow many times: every path stays known,
// files and folders apart.
void TestPathRegistry::manyEntries()
{
    PathRegistry registry;
    const auto folder = [](int i) { return QByteArray("d/") + QByteArray::number(i % 300); };
    const auto name = [](int i) { return QByteArray("f") + QByteArray::number(i); };
    constexpr int Entries = 60000;
    for (int i = 0; i < Entries; ++i)
        QCOMPARE(registry.add(folder(i), name(i)), Result::New);
    for (int i = 0; i < Entries; i += 7)
        QCOMPARE(registry.add(folder(i), name(i)), Result::Repeated);
    for (int i = 0; i < 300; ++i) {
        QCOMPARE(registry.add("d", QByteArray::number(i)), Result::FolderInTheWay);
        QCOMPARE(registry.add(folder(i) + "/f" + QByteArray::number(i), "x"), Result::FileInTheWay);
    }
    // The same names in one more folder are new there.
    for (int i = 0; i < Entries; i += 11)
        QCOMPARE(registry.add("e", name(i)), Result::New);
}

// What a run marks at the paths it took is read back from their numbers:
// each file's place, its folders' paths, in the order taken (and newest
// first), with the mark given, while the table grows and blocks fill.
void TestPathRegistry::placesAndMarksComeBack()
{
    PathRegistry registry;
    struct Taken
    {
        SplitPath place;
        NameSet::Id file;
    };
    std::vector<Taken> taken;
    const QByteArray longName(200, 'n');
    for (int i = 0; i < 20000; ++i) {
        // Prefixes, names holding folders and long names, one folder after another.
        const QByteArray prefix = i % 5 == 0 ? QByteArray() : "wp/" + QByteArray::number(i / 100);
        const QByteArray name = (i % 3 == 0 ? "sub" + QByteArray::number(i % 7) + "/" : QByteArray())
                                + (i % 11 == 0 ? longName : QByteArray()) + QByteArray::number(i);
        Taken entry;
        QCOMPARE(registry.add(prefix, name, &entry.place), Result::New);
        entry.file = registry.lastFile();
        for (size_t depth = 0; depth < entry.place.folders.size(); ++depth) {
            std::vector<QByteArray> chain;
            registry.chainOf(registry.lastFolder(depth), chain);
            QCOMPARE(chain, std::vector<QByteArray>(entry.place.folders.begin(),
                                                    entry.place.folders.begin() + long(depth) + 1));
        }
        registry.files().setMark(entry.file, quint8(i % 251 + 1));
        taken.push_back(entry);
    }
    QCOMPARE(registry.add("wp/0", "1"), Result::Repeated);
    QCOMPARE(registry.lastFile(), taken[1].file);

    std::vector<NameSet::Id> order;
    registry.files().forEach([&](NameSet::Id id) { order.push_back(id); });
    QCOMPARE(order.size(), taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        const Taken &entry = taken[i];
        QCOMPARE(order[i], entry.file);
        QCOMPARE(registry.fileAt(entry.place), entry.file);
        QCOMPARE(registry.files().mark(entry.file), quint8(i % 251 + 1));
        const NameSet::Key key = registry.files().keyOf(entry.file);
        QCOMPARE(QByteArray(key.name, key.size), entry.place.leaf);
        std::vector<QByteArray> chain;
        registry.chainOf(key.folder, chain);
        QCOMPARE(chain, entry.place.folders);
    }
    std::vector<NameSet::Id> newestFirst;
    registry.files().forEachNewestFirst([&](NameSet::Id id) { newestFirst.push_back(id); });
    QVERIFY(std::equal(order.rbegin(), order.rend(), newestFirst.begin(), newestFirst.end()));
    // A folder is taken before those below it: newest first, they come first.
    std::vector<NameSet::Id> folders;
    registry.folders().forEachNewestFirst([&](NameSet::Id id) { folders.push_back(id); });
    for (size_t i = 0; i < folders.size(); ++i) {
        const NameSet::Id parent = registry.folders().keyOf(folders[i]).folder;
        QVERIFY(parent == PathRegistry::Root
                || std::find(folders.begin() + long(i), folders.end(), parent) != folders.end());
    }
    SplitPath missing;
    QVERIFY(SplitPath::of("wp/0", "nothing", missing));
    QCOMPARE(registry.fileAt(missing), NameSet::None);
}

QTEST_GUILESS_MAIN(TestPathRegistry)
#include "tst_pathregistry.moc"
