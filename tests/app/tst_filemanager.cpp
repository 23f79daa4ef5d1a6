/*
 * Checks which program and arguments fileManagerCommand() gives for showing a folder, without
 * starting anything. Each row names a desktop kind and a path below a scratch folder; command()
 * builds that folder afresh, fills the placeholders in the expected arguments and compares. The
 * desktop kind is passed in, so the rows for both kinds run on one machine.
 */
#include "app/filemanager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestFileManager : public QObject
{
    Q_OBJECT

private slots:
    void command_data();
    void command();
};

// Lets the type be a test data column; it has to stand before the first use in addColumn and
// QFETCH.
Q_DECLARE_METATYPE(DesktopKind)

void TestFileManager::command_data()
{
    QTest::addColumn<DesktopKind>("desktop");
    // Relative to a scratch folder that holds real/site and a link to real.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("program");
    // "@" stands for the scratch folder's canonical path.
    QTest::addColumn<QStringList>("arguments");

    const QString site = QStringLiteral("@/real/site");
    QTest::newRow("windows, folder")
        << DesktopKind::Windows << QStringLiteral("real/site") << QStringLiteral("explorer") << QStringList{site};
    QTest::newRow("windows, through a link")
        << DesktopKind::Windows << QStringLiteral("link/site") << QStringLiteral("explorer") << QStringList{site};
    // real/./.. leads back to the scratch folder, so the path comes down to real/site.
    QTest::newRow("windows, dots resolved")
        << DesktopKind::Windows << QStringLiteral("real/./../real/site") << QStringLiteral("explorer")
        << QStringList{site};
    // A missing path has no canonical form, hence the empty last argument.
    QTest::newRow("windows, nothing there")
        << DesktopKind::Windows << QStringLiteral("real/missing") << QStringLiteral("explorer")
        << QStringList{QStringLiteral("/select,"), QString()};
    QTest::newRow("windows, a file")
        << DesktopKind::Windows << QStringLiteral("real/site/file.txt") << QStringLiteral("explorer")
        << QStringList{QStringLiteral("/select,"), QStringLiteral("@/real/site/file.txt")};
    QTest::newRow("desktop opener, through a link")
        << DesktopKind::FreeDesktop << QStringLiteral("link/site") << QStringLiteral("xdg-open") << QStringList{site};
    // "#" stands for the scratch path as given, not made canonical: for a missing folder this
    // opener gets the path unresolved.
    QTest::newRow("desktop opener, nothing there")
        << DesktopKind::FreeDesktop << QStringLiteral("real/missing") << QStringLiteral("xdg-open")
        << QStringList{QStringLiteral("#/real/missing")};
}

void TestFileManager::command()
{
    QFETCH(DesktopKind, desktop);
    QFETCH(QString, folder);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("real/site")));
    QFile file(scratch.filePath(QStringLiteral("real/site/file.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link(scratch.filePath(QStringLiteral("real")), scratch.filePath(QStringLiteral("link"))));

    // The two differ when the temporary folder is itself reached through a link, which is why "@"
    // and "#" are filled separately.
    const QString canonical = QFileInfo(scratch.path()).canonicalFilePath();
    for (QString &argument : arguments) {
        argument.replace(QLatin1Char('@'), canonical).replace(QLatin1Char('#'), scratch.path());
        argument = QDir::toNativeSeparators(argument);
    }

    // Runs after the folder, file and link exist, since the result depends on what is on disk.
    const FileManagerCommand command = fileManagerCommand(scratch.filePath(folder), desktop);
    QCOMPARE(command.program, program);
    QCOMPARE(command.arguments, arguments);
}

QTEST_GUILESS_MAIN(TestFileManager)

#include "tst_filemanager.moc"
