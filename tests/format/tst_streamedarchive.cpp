// An archive on a device that cannot seek: the settings read ahead are the
// ones the probe finds in a file, the bytes handed out are the archive's,
// and the spool is used only for what comes before a late settings entry.

#include "archivetestutil.h"
#include "format/streamedarchive.h"

#include <QBuffer>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A pipe: no seeking, and reads that return less than asked for.
class PipeDevice final : public QIODevice
{
public:
    // Unbuffered, so QIODevice does not fetch ahead of what its caller asks for.
    explicit PipeDevice(const QByteArray &bytes) : m_bytes(bytes) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // At most 7001 bytes a call, so the large entry below, 3145745 bytes of content, takes at
        // least 450 of them and the pieces do not line up with its headers. At the end take is 0
        // and nothing is copied.
        const qint64 take = std::min<qint64>({maxSize, m_bytes.size() - m_at, 7001});
        std::memcpy(data, m_bytes.constData() + m_at, size_t(take));
        m_at += take;
        return take;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    qint64 m_at = 0;
};

struct Layout
{
    QList<QByteArray> pieces; // the archive, in order
    QByteArray bytes() const
    {
        QByteArray out;
        for (const QByteArray &piece : pieces)
            out += piece;
        return out;
    }
};

// The size field is always the length of the content given. Rows that need a cut entry shorten the
// finished bytes instead.
QByteArray entry(const QString &name, const QByteArray &stored)
{
    return makeHeaderBlock(name.toUtf8(), QByteArray::number(stored.size()), QByteArray()) + stored;
}

// Both placeholders are filled in one call, so text put in for the first is not searched for the
// second. Compression is always switched on; only its type varies.
QByteArray settingsJson(bool encrypted, const QString &type)
{
    return QStringLiteral(R"({"Encrypted":%1,"Compression":{"Enabled":true,"Type":"%2"}})")
        .arg(encrypted ? QStringLiteral("true") : QStringLiteral("false"), type)
        .toUtf8();
}

} // namespace

class TestStreamedArchive : public QObject
{
    Q_OBJECT

private slots:
    void matchesTheProbe_data();
    void matchesTheProbe();
    void spoolFailureIsReported();
};

void TestStreamedArchive::matchesTheProbe_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("spooled");     // entries came before the settings
    QTest::addColumn<qint64>("readAhead"); // what readSettings() takes from the source

    // Three mebibytes and 17 bytes, so an entry ahead of the settings is far larger than one read
    // from the pipe.
    const QByteArray a = entry(QStringLiteral("a.txt"), testutil::patternBytes(3 * 1024 * 1024 + 17, 1));
    const QByteArray b = entry(QStringLiteral("b.txt"), QByteArray("bee"));
    const QByteArray settings = entry(QStringLiteral("package.json"), settingsJson(true, QStringLiteral("bzip2")));
    const QByteArray end = testutil::endMarker();

    // Nothing stands before the settings, so no spool is asked for and just this one entry is
    // taken from the source.
    QTest::newRow("settings first") << (settings + a + b + end) << false << qint64(settings.size());
    QTest::newRow("settings after two entries")
        << (a + b + settings + end) << true << qint64(a.size() + b.size() + settings.size());
    // Reading ahead stops with the settings' last byte, so the lacking end marker makes no
    // difference here.
    QTest::newRow("settings last, no end marker") << (a + settings) << true << qint64(a.size() + settings.size());
    // Without settings the search goes on through the end marker, and everything before it has to
    // be spooled.
    QTest::newRow("no settings") << (a + b + end) << true << qint64(a.size() + b.size() + end.size());
    QTest::newRow("only the end marker") << end << false << qint64(end.size());
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    // The unreadable settings are five bytes long, and the count ends right behind them: the
    // search does not go on to multisite.json.
    QTest::newRow("settings that do not parse, a later one ignored")
        << (b + entry(QStringLiteral("package.json"), "{oops") + entry(QStringLiteral("multisite.json"), settingsJson(false, QStringLiteral("zlib"))) + end)
        << true << qint64(b.size() + HeaderSize + 5);
    QTest::newRow("settings cut by the end") << (b + settings.left(HeaderSize + 10)) << true
                                             << qint64(b.size() + HeaderSize + 10);
    // One byte over the limit. The header alone tells this, so none of the content is read ahead
    // and the count ends at the header.
    QTest::newRow("settings too large to read")
        << (b + entry(QStringLiteral("package.json"), QByteArray(int(ArchiveSettings::MaxEntrySize) + 1, ' ')) + end)
        << true << qint64(b.size() + HeaderSize);
    // This entry is read whole, since its compression is known only once the text has been parsed.
    const QByteArray lzma = entry(QStringLiteral("package.json"), settingsJson(false, QStringLiteral("lzma")));
    QTest::newRow("unknown compression") << (b + lzma + end) << true << qint64(b.size() + lzma.size());
    QTest::newRow("entry cut by the end") << a.left(100000) << true << qint64(100000);
    // The search stops at the block that is no header, so the good settings behind it stay unread.
    QTest::newRow("invalid header") << (b + QByteArray(HeaderSize, 'x') + settings + end) << true
                                    << qint64(b.size() + HeaderSize);
    // The block of zeros ends the search as an end marker would, whatever comes after it.
    QTest::newRow("zeros, then more") << (b + end + settings) << true << qint64(b.size() + end.size());
}

void TestStreamedArchive::matchesTheProbe()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, spooled);
    QFETCH(qint64, readAhead);

    QBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The rows hold no expected settings; what the probe finds in a seekable file is the measure
    // for the stream.
    const ArchiveSettings probed = ArchiveSettings::probe(file);

    PipeDevice pipe(archive);
    StreamedArchive stream(pipe);
    int spools = 0;
    ArchiveSettings settings;
    QString error;
    // The stream asks for a spool through this callback, which counts the calls. The buffer is
    // opened for reading and writing because what is stored in it is handed out again later.
    QVERIFY(stream.readSettings(
        [&spools](QString &) {
            ++spools;
            auto spool = std::make_unique<QBuffer>();
            spool->open(QIODevice::ReadWrite);
            return spool;
        },
        settings, error));
    QCOMPARE(int(settings.state), int(probed.state));
    QCOMPARE(settings.encrypted, probed.encrypted);
    QCOMPARE(settings.compression, probed.compression);
    QCOMPARE(settings.offset, probed.offset);
    QCOMPARE(settings.problem, probed.problem);
    QCOMPARE(spools, spooled ? 1 : 0);
    // This has to come before the loop below, which takes the rest of the archive from the source.
    QCOMPARE(stream.sourceBytes(), readAhead);

    // The archive from its first byte, whatever was read ahead.
    QByteArray read;
    char piece[65536];
    // The loop ends on 0 as well as on a negative result. The bytes must come in archive order:
    // what was spooled, the settings, then the rest of the pipe.
    for (qint64 got; (got = stream.read(piece, sizeof piece)) > 0;)
        read.append(piece, int(got));
    QVERIFY(read == archive);
    // The reader has already had everything, and draining must still succeed, for the cut and
    // damaged rows too.
    QVERIFY(stream.drain());
    // Worked out from the last bytes alone. The row with the invalid header therefore expects true
    // although its chain broke earlier, while zeros followed by settings expect false.
    const bool whole = archive.size() >= HeaderSize && archive.endsWith(testutil::endMarker());
    QCOMPARE(stream.endsWithEndMarker(), whole);
}

void TestStreamedArchive::spoolFailureIsReported()
{
    // The entry ahead of any settings is what makes a spool necessary; with the settings first the
    // callback would not be called and nothing could fail.
    const QByteArray archive = entry(QStringLiteral("a.txt"), QByteArray("a")) + testutil::endMarker();
    PipeDevice pipe(archive);
    StreamedArchive stream(pipe);
    ArchiveSettings settings;
    QString error;
    // A null spool means failure, and the reason travels in the callback's argument.
    // readSettings() must return false and hand that text on unchanged.
    QVERIFY(!stream.readSettings(
        [](QString &why) {
            why = QStringLiteral("No space left on device");
            return std::unique_ptr<QIODevice>();
        },
        settings, error));
    QCOMPARE(error, QStringLiteral("No space left on device"));
}

QTEST_GUILESS_MAIN(TestStreamedArchive)
#include "tst_streamedarchive.moc"
