// Every input that once made a fuzz target fail, replayed through the same
// checks: inputs/TARGET/NAME, one row each.

#include "fuzzchecks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Walks the input folder two levels deep and turns each file into a row holding its target
// folder's name and its full path. Qt Test runs replay_data() first, then replay() once per row,
// where the folder name selects the check function. A check reports through a string: empty means
// the input passed, and anything else becomes the failure message.
class FuzzInputsTest : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();

private:
    QTemporaryDir m_dir;
};

void FuzzInputsTest::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");
    const QDir inputs(QStringLiteral(EVIZAD_FUZZ_INPUTS));
    const QStringList targets = inputs.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    int rows = 0;
    for (const QString &target : targets) {
        const QDir folder(inputs.filePath(target));
        // Hidden files count too, because a leading dot in an input's name would otherwise drop it
        // without notice.
        const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QString &name : names) {
            QTest::newRow(qPrintable(target + QLatin1Char('/') + name))
                << target << folder.filePath(name);
            ++rows;
        }
    }
    if (rows == 0)
        QSKIP("no inputs kept yet");
}

void FuzzInputsTest::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();

    QString failure;
    if (target == QLatin1String("header")) {
        failure = checkHeaderInput(bytes);
    } else if (target == QLatin1String("probe")) {
        failure = checkProbeInput(bytes);
    } else if (target == QLatin1String("decode")) {
        failure = checkDecodeInput(bytes);
    } else if (target == QLatin1String("extract")) {
        ExtractWorkspace workspace(m_dir.filePath(QStringLiteral("extract")));
        QVERIFY(workspace.isReady());
        failure = checkExtractInput(bytes, workspace);
    } else {
        // A new folder under the inputs needs a branch above, or each of its rows fails here
        // instead of passing unchecked.
        QFAIL("no fuzz target of that name");
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(FuzzInputsTest)
#include "tst_fuzzinputs.moc"
