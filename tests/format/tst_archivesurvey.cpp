// One walk of an archive's headers answers every question a restore asks
// of them, in any order, the same from a file as from a stream, and a
// visitor that comes late still sees every header from the first.

#include "fetchingbuffer.h"
#include "format/archivesurvey.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QtTest>

#include <algorithm>
#include <cstring>

Q_DECLARE_METATYPE(HeaderTrail::Stop)

namespace {

// The bytes as a pipe gives them: a few at a time, no seeking.
class Trickle final : public QIODevice
{
public:
    explicit Trickle(const QByteArray &bytes) : m_bytes(bytes) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 take = std::min<qint64>({maxSize, 1000, m_bytes.size() - m_at});
        std::memcpy(data, m_bytes.constData() + m_at, size_t(take));
        m_at += take;
        return take;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_at = 0;
};

// The bytes as a web server's file gives them: seekable, but each read
// hands out only what has arrived, here at most a thousand bytes.
class Spotty final : public QBuffer
{
public:
    explicit Spotty(const QByteArray &bytes) : m_bytes(bytes)
    {
        setBuffer(&m_bytes);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override { return QBuffer::readData(data, std::min<qint64>(maxSize, 1000)); }

private:
    QByteArray m_bytes;
};

QByteArray entry(const QByteArray &name, const QByteArray &content, const QByteArray &prefix = QByteArray())
{
    return makeHeaderBlock(name, QByteArray::number(content.size()), prefix) + content;
}

// Settings that say the content is encrypted.
QByteArray encryptedSettings()
{
    WriterOptions options;
    options.encrypted = true;
    options.password = QStringLiteral("x");
    return metadataJson(options);
}

bool countsText(const EntryHeader &header)
{
    return header.name.endsWith(".txt");
}

} // namespace

class TestArchiveSurvey : public QObject
{
    Q_OBJECT

private slots:
    void answersFromOneWalk_data();
    void answersFromOneWalk();
    void fieldsAsWholeBlocks_data();
    void fieldsAsWholeBlocks();
};

void TestArchiveSurvey::answersFromOneWalk_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<qint64>("settingsAt"); // -1: none found
    QTest::addColumn<qint64>("firstCounted");
    QTest::addColumn<HeaderTrail::Stop>("stop");
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<bool>("endMarker");

    const QByteArray end(WriterHeaderSize, '\0');
    const QByteArray settings = entry("package.json", encryptedSettings());
    const QByteArray big = entry("big.bin", QByteArray(200000, 'b'), "wp");
    const QByteArray text = entry("a.txt", "aaa", "wp");
    const qint64 header = WriterHeaderSize;
    QTest::newRow("settings first") << settings + big + text + end << qint64(0)
                                    << qint64(settings.size() + big.size()) << HeaderTrail::Stop::EndMarker
                                    << QByteArrayList{"package.json", "big.bin", "a.txt"} << true;
    QTest::newRow("settings after the files")
        << big + text + settings + end << qint64(big.size() + text.size()) << qint64(big.size())
        << HeaderTrail::Stop::EndMarker << QByteArrayList{"big.bin", "a.txt", "package.json"} << true;
    QTest::newRow("no settings") << big + end << qint64(-1) << qint64(-1) << HeaderTrail::Stop::EndMarker
                                 << QByteArrayList{"big.bin"} << true;
    QTest::newRow("cut inside the settings")
        << big + settings.left(int(header) + 5) << qint64(big.size()) << qint64(-1)
        << HeaderTrail::Stop::InsideContent << QByteArrayList{"big.bin", "package.json"} << false;
    QTest::newRow("settings past the end marker are none")
        << big + end + settings + end << qint64(-1) << qint64(-1) << HeaderTrail::Stop::DamagedEnd
        << QByteArrayList{"big.bin"} << true;
}

void TestArchiveSurvey::answersFromOneWalk()
{
    QFETCH(QByteArray, archive);
    QFETCH(qint64, settingsAt);
    QFETCH(qint64, firstCounted);
    QFETCH(HeaderTrail::Stop, stop);
    QFETCH(QByteArrayList, names);
    QFETCH(bool, endMarker);

    QBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.seek(7));
    Trickle stream(archive);
    for (QIODevice *device : {static_cast<QIODevice *>(&file), static_cast<QIODevice *>(&stream)}) {
        const QByteArray way = device == &file ? "file" : "stream";
        ArchiveSurvey survey(*device, countsText);
        QCOMPARE(survey.start(), HeaderTrail::Start::Header);
        const ArchiveSettings &settings = survey.settings();
        QVERIFY2(settings.offset == settingsAt, way.constData());
        if (settingsAt >= 0 && stop != HeaderTrail::Stop::InsideContent)
            QVERIFY2(settings.found() && settings.encrypted, way.constData());
        if (stop == HeaderTrail::Stop::InsideContent)
            QVERIFY2(settings.unusable(), way.constData());
        QVERIFY2(survey.firstCountedOffset() == firstCounted, way.constData());
        QVERIFY2(survey.whole().stop() == stop, way.constData());

    }

    // A file's visitor may come after the walk went by: it still sees every
    // header, and what the walk learned stays as it was. A stream's comes first.
    ArchiveSurvey survey(file);
    QCOMPARE(survey.settings().offset, settingsAt);
    Trickle stream2(archive);
    for (QIODevice *device : {static_cast<QIODevice *>(&file), static_cast<QIODevice *>(&stream2)}) {
        ArchiveSurvey streamSurvey(stream2);
        ArchiveSurvey &walked = device == &file ? survey : streamSurvey;
        QByteArrayList seen;
        qint64 firstOffset = -1;
        const bool whole = walked.visitAll([&](const EntryHeader &header, qint64 offset) {
            if (seen.isEmpty())
                firstOffset = offset;
            seen << header.name;
            return true;
        });
        QCOMPARE(seen, names);
        QCOMPARE(firstOffset, qint64(0));
        QCOMPARE(whole, stop == HeaderTrail::Stop::EndMarker);
        QCOMPARE(walked.settings().offset, settingsAt);
        QCOMPARE(walked.trail().stop(), stop);
    }
    // Each call put the file back where it found it.
    QCOMPARE(file.pos(), qint64(7));
    QCOMPARE(ArchiveSurvey::hasEndMarker(file), endMarker);
    QCOMPARE(file.pos(), qint64(7));

    // Short reads are no end: such a device gets the file's answers.
    Spotty spotty(archive);
    QCOMPARE(ArchiveSurvey::hasEndMarker(spotty), endMarker);
    const ArchiveSettings probed = ArchiveSettings::probe(file);
    const ArchiveSettings fromSpotty = ArchiveSettings::probe(spotty);
    QCOMPARE(fromSpotty.offset, probed.offset);
    QCOMPARE(fromSpotty.encrypted, probed.encrypted);
    QCOMPARE(fromSpotty.unusable(), probed.unusable());

    // A visitor that says no stops the walk there.
    QByteArrayList seen;
    QVERIFY(!ArchiveSurvey(file).visitAll([&seen](const EntryHeader &header, qint64) {
        seen << header.name;
        return false;
    }));
    QCOMPARE(seen, names.mid(0, 1));
}

namespace {

// Everything a walk tells, header by header and where it stops.
QStringList walkOf(QIODevice &device)
{
    ArchiveSurvey survey(device);
    QStringList seen;
    const bool whole = survey.visitAll([&](const EntryHeader &header, qint64 offset) {
        seen << QStringLiteral("%1 %2/%3 %4 %5")
                    .arg(offset)
                    .arg(QString::fromLatin1(header.prefix.toHex()), QString::fromLatin1(header.name.toHex()))
                    .arg(header.size)
                    .arg(header.mtime);
        return true;
    });
    const HeaderTrail &trail = survey.trail();
    seen << QStringLiteral("whole %1 start %2 stop %3 at %4 size %5 settings %6")
                .arg(whole)
                .arg(int(trail.start()))
                .arg(int(trail.stop()))
                .arg(trail.stopOffset())
                .arg(trail.size())
                .arg(survey.settings().offset);
    return seen;
}

} // namespace

void TestArchiveSurvey::fieldsAsWholeBlocks_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("fieldsDecide");
    for (const HeaderFieldCase &one : headerFieldCases())
        QTest::newRow(one.name.constData()) << one.archive << one.fieldsDecide;
}

// From a server only the filled fields of a header after large content are
// read; the walk tells all it tells from a file, damage and cuts alike.
void TestArchiveSurvey::fieldsAsWholeBlocks()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, fieldsDecide);
    CountingBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    FetchingBuffer server(archive);
    const QStringList fromFile = walkOf(file);
    QCOMPARE(walkOf(server), fromFile);
    if (fieldsDecide)
        QVERIFY2(server.bytesRead < file.bytesRead, qPrintable(QString::number(server.bytesRead)));
    else
        QVERIFY(server.bytesRead <= file.bytesRead);
}

QTEST_GUILESS_MAIN(TestArchiveSurvey)
#include "tst_archivesurvey.moc"
