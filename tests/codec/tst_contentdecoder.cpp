// The chunked content decoder through its whole-buffer operations: decodeContent,
// decodeEncryptedContent, isMetadataFile, metadataFileNames, and the
// ContentFormat that the streaming decoder is built from.

#include "contentcases.h"
#include "testinputs.h"

#include "codec/payloaddecoder.h"

#include <QtTest>

using namespace testinputs;

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once per
// row. The slots share no state, so any of them can be run alone. Table-driven decoding goes
// through runWithDeadline with lambdas that only store results; the checks follow on the test's
// own thread once the work has been joined.
class TestContentDecoder : public QObject
{
    Q_OBJECT

private slots:
    void metadataNames();
    void isMetadata_data();
    void isMetadata();
    void format_data();
    void format();
    void decode_data();
    void decode();
    void emptyPasswordIsDecodeContent_data();
    void emptyPasswordIsDecodeContent();
    void messageIsOptional();
    void cutBzip2NeverLoops_data();
    void cutBzip2NeverLoops();
};

void TestContentDecoder::metadataNames()
{
    // List equality includes order and length, so adding, removing or swapping a name fails here.
    QCOMPARE(metadataFileNames, QStringList({QStringLiteral("package.json"), QStringLiteral("multisite.json")}));
}

void TestContentDecoder::isMetadata_data()
{
    // A name counts when the part after its last slash equals a metadata name exactly, including
    // case and blanks.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");
    QTest::newRow("package.json") << QStringLiteral("package.json") << true;
    QTest::newRow("multisite.json") << QStringLiteral("multisite.json") << true;
    QTest::newRow("a/b/package.json") << QStringLiteral("a/b/package.json") << true;
    QTest::newRow("/package.json") << QStringLiteral("/package.json") << true;
    QTest::newRow("empty section before") << QStringLiteral("a//multisite.json") << true;
    QTest::newRow("Package.json") << QStringLiteral("Package.json") << false;
    QTest::newRow("MULTISITE.JSON") << QStringLiteral("MULTISITE.JSON") << false;
    QTest::newRow("trailing blank") << QStringLiteral("package.json ") << false;
    QTest::newRow("leading blank") << QStringLiteral(" package.json") << false;
    // Here the part after the last slash is empty, so the name in front of it does not count.
    QTest::newRow("trailing slash") << QStringLiteral("package.json/") << false;
    QTest::newRow("backslash is no separator") << QStringLiteral("a\\package.json") << false;
    QTest::newRow("suffix") << QStringLiteral("package.json.bak") << false;
    QTest::newRow("prefix") << QStringLiteral("xpackage.json") << false;
    // A folder with a metadata name does not turn the files inside it into metadata.
    QTest::newRow("folder named so") << QStringLiteral("package.json/file.txt") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("slash only") << QStringLiteral("/") << false;
    QTest::newRow("other file") << QStringLiteral("database.sql") << false;
}

void TestContentDecoder::isMetadata()
{
    QFETCH(QString, name);
    QFETCH(bool, expected);
    QCOMPARE(isMetadataFile(name), expected);
}

void TestContentDecoder::format_data()
{
    QTest::addColumn<bool>("encryptedApi");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("compressed");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("framing");
    // Framing, decrypt and type travel as int, which leaves room for -1 and needs no metatype for
    // the enums.
    QTest::addColumn<int>("decrypt"); // -1: not looked at
    QTest::addColumn<int>("formatType"); // -1: not looked at

    const QString entry = QStringLiteral("a/b.txt");
    const QString meta = QStringLiteral("x/package.json");
    const QString pw = QStringLiteral("pw");
    const int plain = ContentFormat::Plain;
    const int chunks = ContentFormat::Chunks;
    const int units = ContentFormat::Units;
    // The name outranks the other arguments: compressed with type 1 would be Chunks for an
    // ordinary entry, as in the "type 1" row below.
    QTest::newRow("content: metadata") << false << meta << true << QString() << 1 << plain << -1 << -1;
    QTest::newRow("content: not compressed") << false << entry << false << QString() << 1 << plain << -1 << -1;
    QTest::newRow("content: type 0") << false << entry << true << QString() << 0 << plain << -1 << -1;
    QTest::newRow("content: type 1") << false << entry << true << QString() << 1 << chunks << 0 << 1;
    QTest::newRow("content: type 2") << false << entry << true << QString() << 2 << chunks << 0 << 2;
    // An unknown type is not turned away when the format is chosen: it keeps chunk framing and its
    // number is carried along unchanged.
    QTest::newRow("content: unknown type") << false << entry << true << QString() << 7 << chunks << 0 << 7;
    // Metadata stays Plain even when a password is given, so it is read without decryption.
    QTest::newRow("encrypted: metadata") << true << meta << true << pw << 1 << plain << -1 << -1;
    QTest::newRow("encrypted: metadata not compressed") << true << meta << false << pw << 0 << plain << -1 << -1;
    // The compressed flag with type 0 gives Plain despite the password; Units needs the flag to be
    // off.
    QTest::newRow("encrypted: compressed type 0") << true << entry << true << pw << 0 << plain << -1 << -1;
    QTest::newRow("encrypted: type 1") << true << entry << true << pw << 1 << chunks << 1 << 1;
    QTest::newRow("encrypted: type 2") << true << entry << true << pw << 2 << chunks << 1 << 2;
    QTest::newRow("encrypted: unknown type") << true << entry << true << pw << 5 << chunks << 1 << 5;
    // Without a password the framing remains Chunks and only decryption is dropped.
    QTest::newRow("encrypted: type 1 no password") << true << entry << true << QString() << 1 << chunks << 0 << 1;
    // Units takes all three together: an ordinary name, no compression and a non-empty password.
    // The next row removes the password and falls back to Plain.
    QTest::newRow("encrypted: not compressed") << true << entry << false << pw << 0 << units << -1 << -1;
    QTest::newRow("encrypted: not compressed no password")
        << true << entry << false << QString() << 0 << plain << -1 << -1;
}

void TestContentDecoder::format()
{
    QFETCH(bool, encryptedApi);
    QFETCH(QString, name);
    QFETCH(bool, compressed);
    QFETCH(QString, password);
    QFETCH(int, type);
    QFETCH(int, framing);
    QFETCH(int, decrypt);
    QFETCH(int, formatType);

    // forContent takes no password, which is why the "content" rows leave that column empty.
    const ContentFormat f = encryptedApi
                                ? ContentFormat::forEncryptedContent(name, compressed, password, CompressionType(type))
                                : ContentFormat::forContent(name, compressed, CompressionType(type));
    QCOMPARE(int(f.framing), framing);
    // The Plain and Units rows hold -1 in both columns, so decrypt and type are compared for
    // Chunks alone.
    if (decrypt >= 0)
        QCOMPARE(f.decrypt, decrypt == 1);
    if (formatType >= 0)
        QCOMPARE(f.type, formatType);
}

void TestContentDecoder::decode_data()
{
    // A ContentCase can be a column because contentcases.h declares it as a metatype.
    QTest::addColumn<ContentCase>("c");
    for (const ContentCase &c : contentCases())
        QTest::newRow(c.tag.constData()) << c;
}

void TestContentDecoder::decode()
{
    QFETCH(ContentCase, c);

    QByteArray result;
    // Success cases expect an empty message, so this text makes a decoder fail the test if it
    // leaves the caller's string untouched.
    QString message = QStringLiteral("stale text from an earlier call");
    runWithDeadline(c.tag.constData(), [&] { result = decodeWhole(c, &message); });

    if (c.anyMessage) {
        QVERIFY2(!message.isEmpty(), "a failure must come with a message");
    } else {
        QCOMPARE(message, c.message);
    }
    // A failing case must return nothing at all, even when earlier chunks had already been
    // decoded.
    if (c.fails()) {
        QVERIFY(result.isEmpty());
    } else {
        // Sizes go first because QCOMPARE prints both numbers on a mismatch, while the byte
        // comparison below only says true or false.
        QCOMPARE(result.size(), c.expected.size());
        QVERIFY(result == c.expected);
    }

    // Without a message pointer the result is the same.
    QByteArray quiet;
    runWithDeadline(c.tag.constData(), [&] { quiet = decodeWhole(c, nullptr); });
    QCOMPARE(quiet.size(), result.size());
    QVERIFY(quiet == result);
}

void TestContentDecoder::emptyPasswordIsDecodeContent_data()
{
    QTest::addColumn<ContentCase>("c");
    for (const ContentCase &c : contentCases()) {
        // Cases for the encrypted call are left out, since their expectations may depend on a
        // password that this test replaces with an empty one.
        if (!c.encryptedApi)
            QTest::newRow(c.tag.constData()) << c;
    }
    // Encrypted-looking data too: with no password nothing is decrypted.
    ContentCase units;
    // 600 bytes are padded to 608, and with the IV in front this makes a single unit of 624 bytes.
    units.data = encryptUnits(sampleBytes(600, 9), QStringLiteral("pw"));
    units.name = QStringLiteral("a.txt");
    // Six rows cover both flag values with each type. No expected result is set, because the test
    // only compares the two calls with each other.
    for (bool compressed : {false, true}) {
        for (int type : {0, 1, 2}) {
            units.compressed = compressed;
            units.type = CompressionType(type);
            const QByteArray tag = QByteArray("units data, compressed ") + (compressed ? "yes" : "no") + ", type "
                + QByteArray::number(type);
            QTest::newRow(tag.constData()) << units;
        }
    }
}

void TestContentDecoder::emptyPasswordIsDecodeContent()
{
    QFETCH(ContentCase, c);
    QString plainMessage;
    QString encMessage;
    QByteArray plain;
    QByteArray enc;
    runWithDeadline(c.tag.constData(), [&] {
        plain = decodeContent(c.data, c.compressed, c.name, c.type, &plainMessage);
        enc = decodeEncryptedContent(c.data, c.compressed, c.name, QString(), c.type, &encMessage);
    });
    // Messages have to match as well, so both calls must also fail in the same way.
    QCOMPARE(encMessage, plainMessage);
    QCOMPARE(enc.size(), plain.size());
    QVERIFY(enc == plain);
}

void TestContentDecoder::messageIsOptional()
{
    // A failure is seen inside even when the caller passes no message: the
    // result is empty, not the bytes decoded before the failure.
    const QByteArray first = sampleBytes(1000, 1);
    // The first chunk decodes to 1000 bytes before the second one fails: 78 9c is a valid zlib
    // header, but the low bits of ff select a reserved deflate block type.
    const QByteArray data = chunk(zlibCompress(first)) + chunk(QByteArray("\x78\x9c\xff", 3));
    QVERIFY(decodeContent(data, true, QStringLiteral("f"), CompressionZlib, nullptr).isEmpty());
    // The chunk holds an IV and no ciphertext. PKCS#7 always produces at least one block, so this
    // cannot be a valid encrypted payload. The call after it sends the same 16 bytes without chunk
    // framing.
    QVERIFY(decodeEncryptedContent(chunk(ivFor(1)), true, QStringLiteral("f"), QStringLiteral("pw"), CompressionZlib,
                                   nullptr)
                .isEmpty());
    QVERIFY(decodeEncryptedContent(ivFor(1), false, QStringLiteral("f"), QStringLiteral("pw"), CompressionNone,
                                   nullptr)
                .isEmpty());

    // Success clears a message left from before.
    QString message = QStringLiteral("old");
    // Reuses the good first chunk alone, so the failure above is down to the second chunk.
    QCOMPARE(decodeContent(chunk(zlibCompress(first)), true, QStringLiteral("f"), CompressionZlib, &message), first);
    QVERIFY(message.isEmpty());
}

void TestContentDecoder::cutBzip2NeverLoops_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("cut");
    const QByteArray stream = bzip2Compress(sampleBytes(3000, 4));
    // Tries each cut from 1 to 24, where the stream and block headers lie, then moves on in steps
    // of 37 (61, 98 and so on) to keep the table short.
    for (int cut = 1; cut < stream.size(); cut += (cut < 24 ? 1 : 37))
        QTest::addRow("cut at %d", cut) << stream << cut;
    // The steps of 37 can pass over the cut that lacks just the final byte, so it is added by
    // hand.
    QTest::addRow("cut at %d", int(stream.size() - 1)) << stream << int(stream.size() - 1);
}

void TestContentDecoder::cutBzip2NeverLoops()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, cut);
    QByteArray plainResult;
    QByteArray encResult;
    QString plainMessage;
    QString encMessage;
    const QString pw = QStringLiteral("pw");
    // When its input runs out, libbz2 reports BZ_OK rather than an error, so a loop that waits
    // only for the stream end would spin for ever. The deadline turns that into a failure.
    runWithDeadline("decodeContent on a cut bzip2 stream", [&] {
        plainResult =
            decodeContent(chunk(stream.left(cut)), true, QStringLiteral("f"), CompressionBzip2, &plainMessage);
        // The stream is cut before it is encrypted, so decryption succeeds and the decompressor
        // sees the same bytes as in the first call.
        encResult = decodeEncryptedContent(chunk(encryptUnit(stream.left(cut), pw)), true, QStringLiteral("f"), pw,
                                           CompressionBzip2, &encMessage);
    });
    QVERIFY(plainResult.isEmpty());
    QVERIFY(!plainMessage.isEmpty());
    QVERIFY(encResult.isEmpty());
    // Since the fault lies in the compressed data, the text must be the same and not be reported
    // as a decryption failure.
    QCOMPARE(encMessage, plainMessage);
}

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestContentDecoder)
#include "tst_contentdecoder.moc"
