/*
 * Builds small backup archives in memory, writes them to temporary files and checks which
 * encryption flag and compression number the options probe reads from their settings entry. Most
 * rows go through one helper, which opens a file, presets both settings to wrong values, probes
 * and compares. The other tests cover what surrounds the result: position and open state of the
 * device, how many bytes are read, and a file that does not open. The last test turns to settings
 * that are present but unusable, and expects both extraction and checking to refuse them.
 */
#include "archivetestutil.h"
#include "testbackupfile.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr qint64 MiB = 1024 * 1024;

// The settings entry goes first and its JSON is stored as given, so malformed text reaches the
// probe unchanged. A further file and the end marker follow, which keeps the archive whole
// whatever the name or JSON of the row.
QByteArray withMetadata(const QByteArray &json, const QString &name = QStringLiteral("package.json"),
                        const QString &prefix = QString())
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    WpressWriter writer(&buffer);
    writer.addStored(prefix, name, json);
    writer.addFile(QString(), QStringLiteral("after.txt"), QByteArray("after"));
    writer.addEndMarker();
    return bytes;
}

// Valid metadata padded to exactly `size` bytes.
QByteArray paddedJson(qint64 size)
{
    // These settings read as encrypted with compression 2, so a row that expects false and 0 shows
    // that the entry was not used at all.
    const QByteArray head = R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"bzip2"},"pad":")";
    const QByteArray tail = "\"}";
    // The filler takes what head and tail leave: they are 71 and 2 bytes, so 16 MiB (16777216)
    // gets 16777143 filler bytes. The size must be at least 73.
    return head + QByteArray(int(size - head.size() - tail.size()), 'x') + tail;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the rows
// of its namesake. The two private helpers are not slots, so they are not run as tests.
class TestOptionsProbe : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void metadata_data();
    void metadata();
    void archiveLayout_data();
    void archiveLayout();
    void restoresDeviceState_data();
    void restoresDeviceState();
    void unopenableDevice();
    void skipsContentBySeeking();
    void unusableSettingsFailBeforeWriting_data();
    void unusableSettingsFailBeforeWriting();

private:
    QString fileWith(const QByteArray &bytes);
    void probe(const QByteArray &bytes, bool encrypted, int compression);

    // Holds the files the tests write and is deleted along with them when the test object goes.
    QTemporaryDir m_dir;
    // Numbers the files, so that no row overwrites the archive of an earlier one.
    int m_files = 0;
};

void TestOptionsProbe::initTestCase()
{
    // A failure here makes Qt Test skip the remaining tests, which could not write their archives.
    QVERIFY(m_dir.isValid());
}

QString TestOptionsProbe::fileWith(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("a%1.wpress").arg(++m_files));
    // QVERIFY returns without a value and so cannot be used in a function returning a string; a
    // failed write is reported as an empty path instead.
    return writeFile(path, bytes) ? path : QString();
}

// The preset true and 2 differ from the false and 0 that a failed probe must give, so returning
// early without assigning would fail those rows. A failed check leaves only this helper, so
// callers make it their last step.
void TestOptionsProbe::probe(const QByteArray &bytes, bool encrypted, int compression)
{
    BackupFile file(fileWith(bytes), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Both settings are cleared first, so stale values must not survive.
    file.encrypted = true;
    file.compression = 2;
    file.probeOptions();
    QCOMPARE(file.encrypted, encrypted);
    QCOMPARE(file.compression, compression);
}

void TestOptionsProbe::metadata_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("compression");

    const QString package = QStringLiteral("package.json");
    // These rows vary the JSON alone; the entry name stays one the probe accepts.
    auto row = [&](const char *tag, const char *json, bool encrypted, int compression) {
        QTest::newRow(tag) << QByteArray(json) << package << encrypted << compression;
    };

    // Compression is 0 for none, 1 for gzip as well as zlib, and 2 for bzip2.
    row("encrypted, gzip", R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"gzip"}})", true, 1);
    row("zlib", R"({"Encrypted":false,"Compression":{"Enabled":true,"Type":"zlib"}})", false, 1);
    // The type is compared without regard to case, and an absent Encrypted key means false.
    row("bzip2 in mixed case", R"({"Compression":{"Enabled":true,"Type":"BZip2"}})", false, 2);
    row("unknown type", R"({"Compression":{"Enabled":true,"Type":"lzma"}})", false, 0);
    row("type not a string", R"({"Compression":{"Enabled":true,"Type":1}})", false, 0);
    row("enabled without type", R"({"Compression":{"Enabled":true}})", false, 0);
    row("disabled zlib", R"({"Compression":{"Enabled":false,"Type":"zlib"}})", false, 0);
    // A type alone does not switch compression on; Enabled has to say so too.
    row("no Enabled key", R"({"Compression":{"Type":"zlib"}})", false, 0);
    row("Compression as a string", R"({"Compression":"zlib"})", false, 0);
    // Enabled may be the JSON value true or one of the strings "1" and "true" in upper or lower
    // case. The number 1 does not count, and Encrypted follows the same rule in the rows below.
    row("Enabled as string 1, ZLIB", R"({"Compression":{"Enabled":"1","Type":"ZLIB"}})", false, 1);
    row("Enabled as string TRUE", R"({"Compression":{"Enabled":"TRUE","Type":"gzip"}})", false, 1);
    row("Enabled as number 1", R"({"Compression":{"Enabled":1,"Type":"zlib"}})", false, 0);
    row("Encrypted string TRUE", R"({"Encrypted":"TRUE"})", true, 0);
    row("Encrypted string 1", R"({"Encrypted":"1"})", true, 0);
    row("Encrypted number 1", R"({"Encrypted":1})", false, 0);
    row("Encrypted null", R"({"Encrypted":null})", false, 0);
    row("Encrypted yes", R"({"Encrypted":"yes"})", false, 0);
    // The string is compared as it stands, without trimming.
    row("Encrypted with leading space", R"({"Encrypted":" true"})", false, 0);
    row("keys match case exactly", R"({"encrypted":true,"compression":{"Enabled":true,"Type":"zlib"}})",
        false, 0);
    // The two settings are judged separately: an unusable Compression gives 0 but leaves Encrypted
    // true.
    row("encrypted survives a bad Compression", R"({"Encrypted":true,"Compression":[1]})", true, 0);
    row("other keys ignored",
        R"({"SiteURL":"x","Encrypted":false,"Compression":{"Enabled":true,"Type":"bzip2","Level":9}})", false,
        2);
    row("empty object", "{}", false, 0);
    row("top-level array", R"([{"Encrypted":true}])", false, 0);
    row("not JSON", "Encrypted: true", false, 0);
    // Encrypted is complete before the cut, yet nothing is taken from a document that does not
    // parse as a whole.
    row("JSON cut short", R"({"Encrypted":true,"Compression":{"Enabled":true)", false, 0);
    row("empty content", "", false, 0);

    const QByteArray secret = R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"zlib"}})";
    // One flag gives both expectations: an accepted name must yield true and 1, a name that is
    // passed over false and 0.
    auto named = [&](const char *tag, const QString &name, bool counts) {
        QTest::newRow(tag) << secret << name << counts << (counts ? 1 : 0);
    };
    named("multisite.json", QStringLiteral("multisite.json"), true);
    // A directory inside the name field does not hide the entry, while the rows below show that a
    // different case, a leading letter or a trailing slash does.
    named("a/package.json", QStringLiteral("a/package.json"), true);
    named("trailing no-break space", QStringLiteral("package.json") + QChar(0xa0), true);
    named("Package.json", QStringLiteral("Package.json"), false);
    named("package.JSON", QStringLiteral("package.JSON"), false);
    named("xpackage.json", QStringLiteral("xpackage.json"), false);
    named("package.json/", QStringLiteral("package.json/"), false);
}

void TestOptionsProbe::metadata()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, name);
    QFETCH(bool, encrypted);
    QFETCH(int, compression);
    probe(withMetadata(json, name), encrypted, compression);
}

void TestOptionsProbe::archiveLayout_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("compression");

    const QByteArray zlibJson = R"({"Encrypted":false,"Compression":{"Enabled":true,"Type":"zlib"}})";
    const QByteArray bzipJson = R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"bzip2"}})";
    const QByteArray marker = testutil::endMarker();
    // The size field is taken from the content, so the two agree. Rows that need a header at odds
    // with its content call makeHeaderBlock themselves.
    auto entry = [](const QString &prefix, const QString &name, const QByteArray &stored) {
        return makeHeaderBlock(name.toUtf8(), QByteArray::number(stored.size()), prefix.toUtf8()) + stored;
    };
    const QByteArray big = testutil::patternBytes(MiB, 1);

    QTest::newRow("no metadata entry")
        << entry({}, QStringLiteral("a"), "1") + entry({}, QStringLiteral("b"), "2") + marker << false << 0;
    // The walk has to get past 1 MiB of content and an entry with no content before it reaches the
    // settings.
    QTest::newRow("metadata after other entries") << entry(QStringLiteral("d"), QStringLiteral("a"), big)
            + entry({}, QStringLiteral("empty"), {}) + entry({}, QStringLiteral("package.json"), bzipJson)
            + marker << true << 2;
    QTest::newRow("metadata with a prefix")
        << entry(QStringLiteral("some/dir"), QStringLiteral("package.json"), zlibJson) + marker << false << 1;
    QTest::newRow("first metadata decides") << entry({}, QStringLiteral("package.json"), zlibJson)
            + entry({}, QStringLiteral("multisite.json"), bzipJson)
            + marker << false << 1;
    // The first settings entry decides even when it is broken; falling back to the second would
    // give true and 2.
    QTest::newRow("later metadata ignored when the first does not parse")
        << entry({}, QStringLiteral("package.json"), "{broken")
            + entry({}, QStringLiteral("multisite.json"), bzipJson) + marker
        << false << 0;
    // The JSON present is complete, but the header promises 10 bytes more than the file has, so
    // the entry counts as unread.
    QTest::newRow("metadata cut short by the end of the file")
        << makeHeaderBlock("package.json", QByteArray::number(zlibJson.size() + 10), "") + zlibJson << false
        << 0;
    // The size "x1" is not a number, so there is no telling where the next header starts and the
    // walk ends there.
    QTest::newRow("invalid header before metadata")
        << makeHeaderBlock("a", "x1", "") + entry({}, QStringLiteral("package.json"), zlibJson) + marker
        << false << 0;
    // An end marker ends the walk, even with a readable settings entry behind it.
    QTest::newRow("end marker before metadata")
        << marker + entry({}, QStringLiteral("package.json"), zlibJson) + marker << false << 0;
    QTest::newRow("entry larger than the file before metadata") << makeHeaderBlock("a", "99999999999999", "")
            + entry({}, QStringLiteral("package.json"), zlibJson)
            + marker << false << 0;
    QTest::newRow("archive ends after an entry") << entry({}, QStringLiteral("a"), "1") << false << 0;
    QTest::newRow("empty file") << QByteArray() << false << 0;

    // The whole metadata entry is held in memory, up to 16 MiB; a larger one
    // counts as a short read.
    QTest::newRow("metadata of 16 MiB")
        << entry({}, QStringLiteral("package.json"), paddedJson(16 * MiB)) + marker << true << 2;
    // At 16777217 bytes the same valid JSON is no longer used, which fixes the limit as inclusive.
    QTest::newRow("metadata one byte over 16 MiB")
        << entry({}, QStringLiteral("package.json"), paddedJson(16 * MiB + 1)) + marker << false << 0;
}

void TestOptionsProbe::archiveLayout()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, encrypted);
    QFETCH(int, compression);
    probe(bytes, encrypted, compression);
}

void TestOptionsProbe::restoresDeviceState_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<qint64>("position");

    const qint64 metadataEnd = HeaderSize + metadataJson(WriterOptions{}).size();
    QTest::newRow("closed") << false << qint64(0);
    QTest::newRow("open at 0") << true << qint64(0);
    QTest::newRow("open inside a header") << true << qint64(1000);
    QTest::newRow("open where the metadata content ends") << true << metadataEnd;
    // The archive size is not known while the rows are made, so -1 stands for the end and the test
    // replaces it.
    QTest::newRow("open at the end") << true << qint64(-1);
}

// The probe may be called on a closed device or on one open at any position, and must leave it as
// it found it.
void TestOptionsProbe::restoresDeviceState()
{
    QFETCH(bool, open);
    QFETCH(qint64, position);

    WriterOptions options;
    options.compression = 2;
    const QByteArray archive
        = buildArchive({{QString(), QStringLiteral("a.txt"), QByteArray("abc")}}, options);
    BackupFile file(fileWith(archive), QString());
    if (open) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (position < 0)
            position = archive.size();
        QVERIFY(file.seek(position));
    }

    file.probeOptions();
    // Finding the setting from every start position, the end included, shows that the probe goes
    // back to the start of the file by itself.
    QCOMPARE(file.compression, 2);
    QCOMPARE(file.isOpen(), open);
    if (!open)
        return;
    QCOMPARE(file.pos(), position);
    // The mode must be exactly what the caller opened with, with no flag added by the probe.
    QCOMPARE(file.openMode(), QIODevice::OpenMode(QIODevice::ReadOnly));
    // Reading on from there gives the bytes of the file, not a stale buffer.
    QCOMPARE(file.read(64), archive.mid(int(position), 64));
}

// Where the file cannot be opened, both settings still fall back to false and 0 instead of keeping
// the values set here.
void TestOptionsProbe::unopenableDevice()
{
    BackupFile file(m_dir.filePath(QStringLiteral("missing.wpress")), QString());
    file.encrypted = true;
    file.compression = 1;
    file.probeOptions();
    QVERIFY(!file.encrypted);
    QCOMPARE(file.compression, 0);
    QVERIFY(!file.isOpen());
}

// Content before the metadata entry is passed over by seeking, never read.
void TestOptionsProbe::skipsContentBySeeking()
{
    const QByteArray json = R"({"Encrypted":false,"Compression":{"Enabled":true,"Type":"gzip"}})";
    QByteArray archive
        = makeHeaderBlock("big.bin", QByteArray::number(4 * MiB), "d") + testutil::patternBytes(4 * MiB, 7);
    archive += makeHeaderBlock("package.json", QByteArray::number(json.size()), "") + json;
    archive += testutil::endMarker();

    TestBackupFile file(fileWith(archive), QString());
    // Without Unbuffered, QFile reads ahead in blocks and the count below would include bytes the
    // probe did not ask for.
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    file.probeOptions();
    QCOMPARE(file.compression, 1);
    // Two headers and 64 bytes of JSON are all that may be read; the 4194304 content bytes and the
    // end marker stay out of the count.
    QCOMPARE(file.totalBytesRead(), qint64(2 * HeaderSize + json.size()));
}

void TestOptionsProbe::unusableSettingsFailBeforeWriting_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("problem");

    // The content is really encrypted and compressed, so that taking it as
    // plain would write ciphertext under the file's name.
    WriterOptions stored;
    stored.encrypted = true;
    stored.password = QStringLiteral("secret");
    stored.compression = 1;
    const QByteArray content = encodeContent(testutil::patternBytes(3000, 5, true), stored);
    // Whatever the settings entry looks like, an encrypted file and a proper end marker follow it,
    // so only the settings can be the reason to fail.
    auto archive = [&](const QByteArray &settingsEntry) {
        return settingsEntry + makeHeaderBlock("a.txt", QByteArray::number(content.size()), "d") + content
            + testutil::endMarker();
    };
    auto settings = [&](const QByteArray &json) {
        return archive(makeHeaderBlock("package.json", QByteArray::number(json.size()), "") + json);
    };
    // The states are carried as int, which a test column takes without registering the enum with
    // the meta-type system.
    const int unreadable = int(ArchiveSettings::State::Unreadable);
    const int unknown = int(ArchiveSettings::State::UnknownCompression);
    const QByteArray good = R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"zlib"}})";

    // The header claims 100000 bytes, more than the rest of the file holds, so the entry itself is
    // incomplete.
    QTest::newRow("cut short") << archive(makeHeaderBlock("package.json", "100000", "") + good.left(40)) << unreadable
                               << QStringLiteral("at offset 0 is cut short");
    // Here the size is right and all 40 bytes are read, but the text stops inside the key Enabled,
    // hence another message than for a cut entry.
    QTest::newRow("JSON cut short") << settings(good.left(40)) << unreadable
                                    << QStringLiteral("at offset 0 is not a JSON object");
    QTest::newRow("top-level array") << settings("[1]") << unreadable << QStringLiteral("is not a JSON object");
    QTest::newRow("empty") << settings("") << unreadable << QStringLiteral("is not a JSON object");
    QTest::newRow("lzma") << settings(R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"lzma"}})")
                          << unknown << QStringLiteral("names a compression this program does not know: lzma");
    QTest::newRow("enabled without type") << settings(R"({"Encrypted":true,"Compression":{"Enabled":true}})")
                                          << unknown << QStringLiteral("without naming a type");
    // Enabled as "1" counts as on, so the type is looked at; a number there is reported like a
    // missing type, not as an unknown name.
    QTest::newRow("type not a string")
        << settings(R"({"Encrypted":true,"Compression":{"Enabled":"1","Type":2}})") << unknown
        << QStringLiteral("without naming a type");
}

// Settings that are there but cannot be followed fail the extraction and
// the check before anything is written; the probe's own values stay.
void TestOptionsProbe::unusableSettingsFailBeforeWriting()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, state);
    QFETCH(QString, problem);

    const QString path = fileWith(bytes);
    {
        // The device is handed over unopened; the probe opens it as needed.
        QFile device(path);
        const ArchiveSettings settings = ArchiveSettings::probe(device);
        QCOMPARE(int(settings.state), state);
        QVERIFY(settings.unusable());
        QVERIFY(!settings.found());
        QVERIFY2(settings.problemText().contains(problem), qPrintable(settings.problemText()));
    }

    // Checking and extracting must refuse alike, each with a new file object and an empty folder,
    // so neither sees what the other left.
    for (const bool verify : {false, true}) {
        QTemporaryDir destination;
        QVERIFY(destination.isValid());
        // The password is the one the content was encrypted with, so a wrong password cannot be
        // behind the failure.
        TestBackupFile file(path, QStringLiteral("secret"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The end marker is intact and this check passes; the unusable settings are known from
        // here on, before extraction starts.
        QVERIFY(file.checkEndMarker());
        QVERIFY(file.settingsUnusable());
        QStringList errors;
        connect(&file, &BackupFile::error, this, [&errors](const QString &message) { errors << message; });
        QVERIFY(!(verify ? file.verifyAll() : file.extractAll(QDir(destination.path()))));
        QCOMPARE(file.lastFailure().kind, ExtractFailure::Kind::Settings);
        // The failure is announced once, not again for each entry that follows.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(problem), qPrintable(errors.first()));
        QCOMPARE(testutil::listTree(destination.path()), QStringList());
    }
}

// Runs on QCoreApplication, so no display is needed. The moc output has to be included below
// because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestOptionsProbe)
#include "tst_optionsprobe.moc"
