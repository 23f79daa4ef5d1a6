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
};

void TestPathRegistry::results_data()
{
    QTest::addColumn<QStringList>("earlier"); // "prefix|name" of the entries before
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("name");
    QTest::addColumn<Result>("expected");
    const QStringList none;
    QTest::newRow("first entry") << none << QStringLiteral("a/b") << QStringLiteral("c") << Result::New;
    QTest::newRow("same folder, other name") << QStringList{QStringLiteral("a/b|c")} << QStringLiteral("a/b") << QStringLiteral("d") << Result::New;
    QTest::newRow("same path") << QStringList{QStringLiteral("a/b|c")} << QStringLiteral("a/b") << QStringLiteral("c") << Result::Repeated;
    QTest::newRow("same path, spelled otherwise") << QStringList{QStringLiteral("a/b|c")} << QStringLiteral("./a//b/") << QStringLiteral("c") << Result::Repeated;
    QTest::newRow("root and dot prefix") << QStringList{QStringLiteral("|c")} << QStringLiteral(".") << QStringLiteral("c") << Result::Repeated;
    QTest::newRow("folder where a file was") << QStringList{QStringLiteral("a|b")} << QStringLiteral("a/b") << QStringLiteral("c") << Result::FileInTheWay;
    QTest::newRow("deep folder where a file was") << QStringList{QStringLiteral("|a")} << QStringLiteral("a/b/c") << QStringLiteral("d") << Result::FileInTheWay;
    QTest::newRow("file where a folder was") << QStringList{QStringLiteral("a/b|c")} << QStringLiteral("a") << QStringLiteral("b") << Result::FolderInTheWay;
    QTest::newRow("file where the root of a folder was") << QStringList{QStringLiteral("a/b|c")} << QStringLiteral("") << QStringLiteral("a") << Result::FolderInTheWay;
    QTest::newRow("empty name") << none << QStringLiteral("a") << QStringLiteral("") << Result::NotAFile;
    QTest::newRow("dot name") << none << QStringLiteral("a") << QStringLiteral(".") << Result::NotAFile;
    QTest::newRow("similar names do not clash") << QStringList{QStringLiteral("ab|c")} << QStringLiteral("a") << QStringLiteral("b") << Result::New;
}

void TestPathRegistry::results()
{
    QFETCH(QStringList, earlier);
    QFETCH(QString, prefix);
    QFETCH(QString, name);
    QFETCH(Result, expected);
    PathRegistry registry;
    for (const QString &entry : earlier) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        QCOMPARE(registry.add(parts[0], parts[1]), Result::New);
    }
    QCOMPARE(registry.add(prefix, name), expected);
}

QTEST_GUILESS_MAIN(TestPathRegistry)
#include "tst_pathregistry.moc"
