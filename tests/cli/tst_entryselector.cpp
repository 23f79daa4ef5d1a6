// Which entry paths the command line's patterns choose.

#include "cli/entryselector.h"
#include "format/entryheader.h"

#include <QtTest>

// Feeds patterns and paths to EntrySelector as raw bytes and checks which entries it picks. One
// table drives the static matcher with a single pattern and path; the other drives a selector
// object through a list of paths and then asks it which includes found nothing. That order
// matters, since the answer about unmatched patterns rests on the paths already offered. The
// remaining tests join a header's prefix and name, keep undecodable names apart and load the
// matcher with stars.
class TestEntrySelector : public QObject
{
    Q_OBJECT

private slots:
    void matches_data();
    void matches();
    void selects_data();
    void selects();
    void entryPathJoinsAsTheArchiveSays();
    void namesDifferingInBytesStayApart();
    void matchesDeepPathWithManyStars();
};

void TestEntrySelector::matches_data()
{
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("expected");

    // Each pattern and path is built from a C string, so a row cannot hold a NUL byte: the value
    // would end there.
    auto row = [](const char *name, const char *pattern, const char *path, bool expected) {
        QTest::newRow(name) << QByteArray(pattern) << QByteArray(path) << expected;
    };
    row("exact", "database.sql", "database.sql", true);
    row("exact, other name", "database.sql", "database.sql.gz", false);
    row("star crosses slashes", "*.php", "wp-content/plugins/forms/forms.php", true);
    row("star in the middle", "wp-content/*/readme.txt", "wp-content/plugins/forms/readme.txt", true);
    row("star, no match", "*.php", "wp-content/style.css", false);
    row("question mark", "page?.html", "page7.html", true);
    row("question mark needs a character", "page?.html", "page.html", false);
    // Both wildcards cross folder borders here, unlike in a shell's file name expansion. Keep this
    // row and the "star crosses slashes" row together when the matcher changes.
    row("question mark matches a slash", "a?b", "a/b", true);
    row("set", "page[0-3].html", "page2.html", true);
    row("set, outside", "page[0-3].html", "page7.html", false);
    row("negated set", "page[!0-3].html", "page7.html", true);
    row("negated set with caret", "page[^0-3].html", "page2.html", false);
    // A closing bracket straight after the opening one is a member of the set. The set here holds
    // "]" and "x", and the second "]" closes it.
    row("bracket first in set", "[]x].txt", "].txt", true);
    row("unclosed bracket is literal", "a[b", "a[b", true);
    // The C++ literal holds three bytes: a, a backslash and a star.
    row("escaped star is literal", "a\\*", "a*", true);
    row("escaped star, other name", "a\\*", "ab", false);
    row("non-ASCII", "th\xc3\xa8me/*.css", "th\xc3\xa8me/\xc3\xbc.css", true);
    // The character before ".png" takes four bytes in UTF-8. A question mark that took one byte
    // would leave three over and fail this row.
    row("question mark on one non-BMP character", "?.png", "\xf0\x9f\x98\x80.png", true);
    // A folder selects what lies below it, whatever its depth.
    row("folder", "wp-content/uploads", "wp-content/uploads/2024/05/a.jpg", true);
    row("folder with a trailing slash", "wp-content/uploads/", "wp-content/uploads/a.jpg", true);
    row("folder given as ./", "./wp-content", "wp-content/a.jpg", true);
    // The pattern is a byte prefix of the path but stops inside the component "uploads", so a
    // plain startsWith test would wrongly accept it.
    row("folder, whole components only", "wp-content/up", "wp-content/uploads/a.jpg", false);
    row("folder named by a pattern", "wp-*/uploads", "wp-content/uploads/a.jpg", true);
    // After the common "a.txt" the path goes on with a dot, not a slash, so the pattern names no
    // folder above "b".
    row("file is no folder", "a.txt", "a.txt.d/b", false);
    row("pattern longer than the path", "wp-content/uploads/a.jpg", "wp-content", false);
    // The path as it is written to disk: empty and "." parts say nothing.
    row("path with ./", "wp/f", "./wp/f", true);
    row("path with //", "wp/f", "wp//f", true);
    row("path with /./", "wp/f", "wp/./f", true);
    row("pattern with //", "wp//f", "wp/f", true);
    row("pattern with ./ inside", "wp/./f", "wp/f", true);
    // Bytes that are not UTF-8 match themselves only.
    row("Latin-1 byte", "caf\xe9.jpg", "caf\xe9.jpg", true);
    row("Latin-1 byte is not its UTF-8 form", "caf\xe9.jpg", "caf\xc3\xa9.jpg", false);
    // Decoding to QString turns an invalid byte into U+FFFD, which is EF BF BD in UTF-8. A matcher
    // comparing decoded text would take these two names for one.
    row("stray byte is not U+FFFD", "\xff.txt", "\xef\xbf\xbd.txt", false);
    row("U+FFFD is not a stray byte", "\xef\xbf\xbd.txt", "\xfe.txt", false);
    row("question mark on a stray byte", "?.txt", "\xff.txt", true);
    // C3 opens a two-byte sequence that "z" cannot complete. The star has to end before "z" and
    // not swallow it as the second half of a character.
    row("star over stray bytes", "a*z", "a\xff\xfe\xc3z", true);
}

void TestEntrySelector::matches()
{
    QFETCH(QByteArray, pattern);
    QFETCH(QByteArray, path);
    QFETCH(bool, expected);
    QCOMPARE(EntrySelector::matches(pattern, path), expected);
}

void TestEntrySelector::selects_data()
{
    QTest::addColumn<QStringList>("includes");
    QTest::addColumn<QStringList>("excludes");
    QTest::addColumn<QStringList>("selected");
    QTest::addColumn<QStringList>("unmatched");

    QTest::newRow("everything") << QStringList() << QStringList()
                                << QStringList{QStringLiteral("package.json"), QStringLiteral("database.sql"),
                                               QStringLiteral("wp-content/uploads/a.jpg"),
                                               QStringLiteral("wp-content/uploads/b.png"),
                                               QStringLiteral("wp-content/themes/t/style.css")}
                                << QStringList();
    QTest::newRow("one file") << QStringList{QStringLiteral("database.sql")} << QStringList()
                              << QStringList{QStringLiteral("database.sql")} << QStringList();
    QTest::newRow("exclude only")
        << QStringList() << QStringList{QStringLiteral("wp-content/uploads")}
        << QStringList{QStringLiteral("package.json"), QStringLiteral("database.sql"),
                       QStringLiteral("wp-content/themes/t/style.css")}
        << QStringList();
    // The include covers three paths below wp-content, and the exclude then takes b.png away,
    // which leaves two.
    QTest::newRow("exclude wins")
        << QStringList{QStringLiteral("wp-content")} << QStringList{QStringLiteral("*.png")}
        << QStringList{QStringLiteral("wp-content/uploads/a.jpg"), QStringLiteral("wp-content/themes/t/style.css")}
        << QStringList();
    // a.jpg meets both includes and is still chosen once, while b.png meets the folder alone.
    // Neither pattern may be reported as unmatched.
    QTest::newRow("every match is credited")
        << QStringList{QStringLiteral("*.jpg"), QStringLiteral("wp-content/uploads")} << QStringList()
        << QStringList{QStringLiteral("wp-content/uploads/a.jpg"), QStringLiteral("wp-content/uploads/b.png")}
        << QStringList();
    // Unmatched patterns are expected in the order they were given, because the lists are compared
    // item by item.
    QTest::newRow("pattern matching nothing")
        << QStringList{QStringLiteral("database.sql"), QStringLiteral("*.zip"), QStringLiteral("wp-content/up")}
        << QStringList() << QStringList{QStringLiteral("database.sql")}
        << QStringList{QStringLiteral("*.zip"), QStringLiteral("wp-content/up")};
    // As in tar: a pattern whose every match is excluded found nothing.
    QTest::newRow("all matches excluded")
        << QStringList{QStringLiteral("*.png")} << QStringList{QStringLiteral("wp-content")} << QStringList()
        << QStringList{QStringLiteral("*.png")};
}

static QByteArrayList bytesOf(const QStringList &texts)
{
    QByteArrayList out;
    for (const QString &text : texts)
        out.append(text.toUtf8());
    return out;
}

void TestEntrySelector::selects()
{
    QFETCH(QStringList, includes);
    QFETCH(QStringList, excludes);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, unmatched);

    // Rows must list their selected paths in this order, since the chosen ones are collected while
    // walking this list.
    const QStringList paths{QStringLiteral("package.json"), QStringLiteral("database.sql"),
                            QStringLiteral("wp-content/uploads/a.jpg"), QStringLiteral("wp-content/uploads/b.png"),
                            QStringLiteral("wp-content/themes/t/style.css")};
    EntrySelector selector(bytesOf(includes), bytesOf(excludes));
    QStringList chosen;
    for (const QString &path : paths) {
        if (selector.selects(path.toUtf8()))
            chosen.append(path);
    }
    QCOMPARE(chosen, selected);
    QCOMPARE(selector.unmatchedPatterns(), bytesOf(unmatched));
}

void TestEntrySelector::entryPathJoinsAsTheArchiveSays()
{
    auto path = [](const char *prefix, const char *name) {
        EntryHeader header;
        header.prefix = prefix;
        header.name = name;
        return entryPath(header);
    };
    QCOMPARE(path("", "a.txt"), QByteArray("a.txt"));
    QCOMPARE(path(".", "a.txt"), QByteArray("a.txt"));
    QCOMPARE(path("wp", "a.txt"), QByteArray("wp/a.txt"));
    QCOMPARE(path("./wp", "a.txt"), QByteArray("./wp/a.txt"));

    // A header's fields select as their joined path does.
    EntrySelector selector({QByteArrayLiteral("wp/a.txt")}, {});
    EntryHeader header;
    // The prefix brings both a leading "./" and a trailing slash. However the join treats that
    // slash, the parts that count are "wp" and "a.txt", so the pattern matches.
    header.prefix = "./wp/";
    header.name = "a.txt";
    QVERIFY(selector.selects(header));
}

void TestEntrySelector::namesDifferingInBytesStayApart()
{
    const QByteArrayList names{"\xff.txt", "\xfe.txt", "\xef\xbf\xbd.txt"};
    for (const QByteArray &pattern : names) {
        // A new selector for each pattern keeps the three cases apart. With all three patterns in
        // one selector, a mix-up between names would not show.
        EntrySelector selector({pattern}, {});
        QByteArrayList chosen;
        for (const QByteArray &name : names) {
            if (selector.selects(name))
                chosen.append(name);
        }
        QCOMPARE(chosen, QByteArrayList{pattern});
    }
}

void TestEntrySelector::matchesDeepPathWithManyStars()
{
    // Stars that must try every position on a deep path, which a
    // backtracking matcher would take exponential time over.
    QByteArray path;
    // Gives 2000 folders named "a", 4000 bytes, before the final "b".
    for (int i = 0; i < 2000; ++i)
        path += "a/";
    path += "b";
    // The path holds no "c", so the matcher may give up only after ruling out the placements of
    // the six starred letters. No clock is read here: a slow matcher shows as a test that does not
    // end.
    EntrySelector selector({QByteArrayLiteral("*a*a*a*a*a*a*c")}, {});
    QVERIFY(!selector.selects(path));
    QVERIFY(EntrySelector::matches("*a*a*a*a*a*a*b", path));
}

// No application object is created, so tests added here cannot rely on an event loop.
QTEST_APPLESS_MAIN(TestEntrySelector)
#include "tst_entryselector.moc"
