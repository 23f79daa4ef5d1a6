// The restore's own decisions, below either face: whether a file is a
// backup at all and whether it needs a password, where a cut one ends,
// when a failure means the password is wrong, and that the folder a run
// makes, or what it makes in a folder that is there, goes exactly.

#include "archive/restorearchive.h"
#include "archive/restoredestination.h"
#include "archive/restorerun.h"
#include "archive/restoretexts.h"
#include "archivetestutil.h"
#include "extract/directorytarget.h"
#include "filetree.h"
#include "format/archivesettings.h"
#include "format/streamedarchive.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray entry(const QByteArray &prefix, const QByteArray &name, const QByteArray &stored)
{
    return makeHeaderBlock(name, QByteArray::number(stored.size()), prefix) + stored;
}

QByteArray settingsEntry(const QByteArray &json)
{
    return entry(QByteArray(), "package.json", json);
}

// A source read once, as a pipe is.
class OnceDevice final : public QIODevice
{
public:
    explicit OnceDevice(const QByteArray &bytes) : m_bytes(bytes) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 take = qMin<qint64>(maxSize, m_bytes.size() - m_at);
        memcpy(data, m_bytes.constData() + m_at, size_t(take));
        m_at += take;
        return take;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_at = 0;
};

} // namespace

class TestRestore : public QObject
{
    Q_OBJECT

private slots:
    void tellsTheArchive_data();
    void tellsTheArchive();
    void wrongPasswordIsTheFirstEncryptedEntry_data();
    void wrongPasswordIsTheFirstEncryptedEntry();
    void cutStreamFailsWithWhereItEnds();
    void newFolderGoesWhole();
    void existingFolderKeepsWhatWasThere();
    void destinationProblems();
};

void TestRestore::tellsTheArchive_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("notBackup");
    QTest::addColumn<bool>("needsPassword");
    QTest::addColumn<bool>("endsWhole");
    QTest::addColumn<QString>("whereItEnds");

    const QByteArray end = testutil::endMarker();
    const QByteArray plain = settingsEntry(metadataJson({}));
    const QByteArray locked = settingsEntry(metadataJson(testutil::encryptedOptions(0)));
    const QByteArray file = entry("wp", "a.txt", "aaaa");
    QTest::newRow("plain backup") << plain + file + end << QString() << false << true << QString();
    QTest::newRow("encrypted backup") << locked + file + end << QString() << true << true << QString();
    // Nothing could be decoded with a password: none is asked.
    QTest::newRow("encrypted, of a compression not known")
        << settingsEntry(R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"lzma"}})") + file + end
        << QString() << false << true << QString();
    QTest::newRow("cut after a file") << locked + file << QString() << true << false
                                      << QStringLiteral("It ends at byte %1, after file 'wp/a.txt'.")
                                             .arg(locked.size() + file.size());
    QTest::newRow("empty") << QByteArray() << QStringLiteral("it is empty") << false << false
                           << QStringLiteral("It ends at byte 0.");
    QTest::newRow("shorter than a header")
        << QByteArray("<html>") << QStringLiteral("it is shorter than one entry header") << false << false
        << QStringLiteral("It ends at byte 6, inside the entry header at offset 0.");
    QTest::newRow("a web page")
        << QByteArray("<!DOCTYPE html>") + QByteArray(5000, ' ')
        << QStringLiteral("it does not begin with an entry header") << false << false
        << QStringLiteral("Invalid entry header at offset 0.");
}

void TestRestore::tellsTheArchive()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, notBackup);
    QFETCH(bool, needsPassword);
    QFETCH(bool, endsWhole);
    QFETCH(QString, whereItEnds);

    QBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    RestoreArchive restore(file);
    QCOMPARE(restore.notBackupReason(), notBackup);
    QCOMPARE(restore.needsPassword(), needsPassword);
    QCOMPARE(restore.endsWhole(), endsWhole);
    QCOMPARE(restore.whereItEnds(), whereItEnds);
    // The walk left the file where it was for the run.
    QCOMPARE(file.pos(), qint64(0));

    // A stream tells whether it is a backup from its first block.
    OnceDevice pipe(archive);
    StreamedArchive stream(pipe);
    stream.readFirstBlock();
    QCOMPARE(RestoreArchive(stream).notBackupReason(), notBackup);
}

void TestRestore::wrongPasswordIsTheFirstEncryptedEntry_data()
{
    QTest::addColumn<int>("failing"); // the entry whose decoding fails
    QTest::addColumn<bool>("wrongPassword");
    QTest::newRow("the first encrypted file") << 1 << true;
    QTest::newRow("a later one: it decrypted before") << 2 << false;
}

// One decoding failure reads as a wrong password only where nothing
// encrypted decrypted before it; settings and empty files have no content
// that tells.
void TestRestore::wrongPasswordIsTheFirstEncryptedEntry()
{
    QFETCH(int, failing);
    QFETCH(bool, wrongPassword);
    const WriterOptions options = testutil::encryptedOptions(1);
    const QList<QByteArray> entries{settingsEntry(metadataJson(options)), entry("", "empty", ""),
                                    entry("wp", "a.txt", encodeContent("a", options)),
                                    entry("wp", "b.txt", encodeContent("b", options))};
    QByteArray archive = entries.join() + testutil::endMarker();
    QList<qint64> offsets;
    qint64 at = 0;
    for (const QByteArray &bytes : entries) {
        offsets << at;
        at += bytes.size();
    }
    QBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    RestoreArchive restore(file);

    ExtractFailure failure;
    failure.kind = ExtractFailure::Kind::Decode;
    failure.hasEntry = true;
    failure.entry.prefix = "wp";
    failure.entry.name = failing == 1 ? "a.txt" : "b.txt";
    failure.offset = offsets.at(failing + 1);
    failure.message = QStringLiteral("the content does not decode");
    QCOMPARE(restore.showsWrongPassword(failure, true), wrongPassword);
    const QString cause = QStringLiteral("Error processing file 'wp/%1': the content does not decode")
                              .arg(failing == 1 ? QStringLiteral("a.txt") : QStringLiteral("b.txt"));
    QCOMPARE(restore.causeOf(failure, true),
             wrongPassword ? cause + QLatin1Char('\n') + RestoreTexts::wrongPassword() : cause);
    // Content that is not encrypted proves nothing of a password.
    QVERIFY(!restore.showsWrongPassword(failure, false));
}

// A stream's end is known only once it is read: a run that fails on a cut
// stream says where it stops, as a file's check would have before the run.
void TestRestore::cutStreamFailsWithWhereItEnds()
{
    const QByteArray settings = settingsEntry(metadataJson({}));
    const QByteArray file = entry("wp", "a.txt", "aaaa");
    const QByteArray big = entry("wp", "big.bin", QByteArray(9000, 'b'));
    const QByteArray cut = settings + file + big.left(WriterHeaderSize + 100);
    OnceDevice pipe(cut);
    StreamedArchive stream(pipe);
    stream.readFirstBlock();
    ArchiveSettings found;
    QString error;
    QVERIFY(stream.readSettings([](QString &) { return std::make_unique<QBuffer>(); }, found, error));
    RestoreArchive restore(stream);
    CheckTarget check;
    const RestoreOutcome outcome = runRestore(restore, stream, found, QByteArray(), Extraction::Options(), check);
    QVERIFY(outcome.failed());
    QVERIFY(outcome.cut);
    QVERIFY(!outcome.wrongPassword);
    QCOMPARE(outcome.whereItEnds, QStringLiteral("It ends at byte %1, inside file 'wp/big.bin' (its header is at offset %2).")
                                      .arg(cut.size())
                                      .arg(settings.size() + file.size()));
}

// The folder a run made goes whole, and nothing beside it.
void TestRestore::newFolderGoesWhole()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    QVERIFY(writeFile(parent.path() + QStringLiteral("/sentinel"), "stays"));
    const QByteArray path = QFile::encodeName(parent.path() + QStringLiteral("/site"));
    RestoreDestination folder(path, false);
    QVERIFY(folder.isFree());
    QVERIFY(folder.open(false, false));
    QVERIFY(QDir().mkpath(parent.path() + QStringLiteral("/site/wp")));
    QVERIFY(writeFile(parent.path() + QStringLiteral("/site/wp/a.txt"), "a"));
    QVERIFY(folder.remove());
    QCOMPARE(listTree(parent.path()), QStringList{QStringLiteral("sentinel")});
    // Removed once: a second call finds nothing of its own to take.
    QVERIFY(folder.remove());

    // A folder made and left empty, as when nothing was chosen, goes too.
    RestoreDestination empty(path, false);
    QVERIFY(empty.make());
    empty.dropIfEmpty();
    QCOMPARE(listTree(parent.path()), QStringList{QStringLiteral("sentinel")});
}

// Into a folder that is there, a run that fails takes away what it made
// (files, folders) and leaves every file that was there as it was.
void TestRestore::existingFolderKeepsWhatWasThere()
{
    QTemporaryDir site;
    QVERIFY(site.isValid());
    QVERIFY(QDir(site.path()).mkpath(QStringLiteral("wp")));
    QVERIFY(writeFile(site.path() + QStringLiteral("/wp/old.txt"), "old"));
    const FileMap before = readTree(site.path());

    // New files in a folder that is there and in one the run makes, then
    // a file that does not decode.
    const QByteArray archive = settingsEntry(metadataJson(testutil::compressedOptions(1)))
        + entry("wp", "new.txt", encodeContent("new", testutil::compressedOptions(1)))
        + entry("wp/made", "deep.txt", encodeContent("deep", testutil::compressedOptions(1)))
        + entry("wp", "broken.txt", frameChunk("not deflate")) + testutil::endMarker();
    QByteArray bytes = archive;
    QBuffer file(&bytes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    RestoreArchive restore(file);
    RestoreDestination folder(QFile::encodeName(site.path()), true);
    QVERIFY(folder.isFree());
    QVERIFY(folder.open(false, false));
    QVERIFY(!folder.firstClash(*restore.survey(), {}).failed());
    const RestoreOutcome outcome =
        runRestore(restore, file, restore.settings(), QByteArray(), Extraction::Options(), folder.target());
    QCOMPARE(outcome.failure.kind, ExtractFailure::Kind::Decode);
    QVERIFY(QFileInfo::exists(site.path() + QStringLiteral("/wp/made/deep.txt")));
    QVERIFY(folder.remove());
    QCOMPARE(readTree(site.path()), before);
    QCOMPARE(listTree(site.path()), (QStringList{QStringLiteral("wp/"), QStringLiteral("wp/old.txt")}));

    // A file that is there and may not be replaced is met before anything is written.
    const QByteArray clashing = settingsEntry(metadataJson({})) + entry("wp", "old.txt", "new") + testutil::endMarker();
    QByteArray clashBytes = clashing;
    QBuffer clashFile(&clashBytes);
    QVERIFY(clashFile.open(QIODevice::ReadOnly));
    RestoreArchive clashArchive(clashFile);
    RestoreDestination again(QFile::encodeName(site.path()), true);
    QVERIFY(again.open(false, false));
    const ExtractFailure clash = again.firstClash(*clashArchive.survey(), {});
    QCOMPARE(clash.kind, ExtractFailure::Kind::CreateFile);
    QCOMPARE(clash.errorNumber, EEXIST);
    QCOMPARE(clash.offset, qint64(settingsEntry(metadataJson({})).size()));
}

void TestRestore::destinationProblems()
{
    QTemporaryDir parent;
    QVERIFY(parent.isValid());
    const QString there = parent.path() + QStringLiteral("/there");
    QVERIFY(QDir().mkdir(there));
    // A dangling link is there too: nothing is ever written through it.
    QVERIFY(QFile::link(parent.path() + QStringLiteral("/nowhere"), parent.path() + QStringLiteral("/link")));
    for (const QString &name : {QStringLiteral("/there"), QStringLiteral("/link")}) {
        RestoreDestination taken(QFile::encodeName(parent.path() + name), false);
        QVERIFY(!taken.isFree());
        QCOMPARE(taken.problem(), RestoreDestination::Problem::Exists);
        QVERIFY(!taken.make());
        QCOMPARE(taken.problem(), RestoreDestination::Problem::Exists);
        // Not made by the run: not removed by it.
        QVERIFY(taken.remove());
    }
    QVERIFY(QFileInfo(there).isDir());
    QVERIFY(QFileInfo(parent.path() + QStringLiteral("/link")).isSymLink());

    RestoreDestination orphan(QFile::encodeName(parent.path() + QStringLiteral("/no/parent")), false);
    QVERIFY(!orphan.make());
    QCOMPARE(orphan.problem(), RestoreDestination::Problem::Create);
    QCOMPARE(orphan.error(), ENOENT);

    RestoreDestination missing(QFile::encodeName(parent.path() + QStringLiteral("/missing")), true);
    QVERIFY(!missing.open(false, false));
    QCOMPARE(missing.problem(), RestoreDestination::Problem::Open);
    QCOMPARE(missing.error(), ENOENT);
}

QTEST_GUILESS_MAIN(TestRestore)
#include "tst_restore.moc"
