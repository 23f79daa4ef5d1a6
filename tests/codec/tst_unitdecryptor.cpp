// decryptUnit, the key derivation, and UnitDecryptor, which must
// give decryptUnit's plaintext and messages for any piece sizes.

#include "contentcases.h"
#include "testinputs.h"

#include "codec/bytesink.h"
#include "codec/unitdecryptor.h"

#include <QtTest>

using namespace testinputs;

namespace {

// Exercises unit decryption against units that the test helpers encrypt, where a unit is an IV
// followed by ciphertext. The decrypt rows fix what decryptUnit returns and says for good, cut,
// badly padded and wrongly keyed input. The streamed tests then take decryptUnit as the reference
// and send the same units through UnitDecryptor with reset, feed and finish, in that order,
// collecting the output in a sink. The remaining tests cover the key bytes, reuse of one decryptor
// after a failure, and a sink that refuses data.
const QString Password = QStringLiteral("s3cret");
// "ä" precomposed (U+00E4) and decomposed (a + U+0308): the same text to a
// reader, different UTF-8 bytes, so different keys.
const QString Composed = QString::fromUtf8("m\xc3\xa4rchen \xe2\x82\xac");
const QString Decomposed = QString::fromUtf8("ma\xcc\x88rchen \xe2\x82\xac");

// The 31 sample bytes and lastByte make 32, two whole AES blocks, so the raw encryption needs no
// padding of its own and lastByte stands where the padding length is read.
QByteArray badPaddingUnit(const QByteArray &key, int ivNumber, char lastByte)
{
    QByteArray plain = sampleBytes(31, 7);
    plain.append(lastByte);
    const QByteArray iv = ivFor(ivNumber);
    return iv + aesEncryptRaw(plain, key, iv);
}

// Feeds one unit to a UnitDecryptor in pieces; returns false on failure.
bool decryptInPieces(UnitDecryptor &d, const QByteArray &unit, qint64 piece, ByteSink &sink)
{
    // reset takes a bare pointer without a length, so the IV must be known to be complete first.
    // This exit leaves d.message() untouched; a caller that compares messages has to pass at least
    // UnitIvSize bytes.
    if (unit.size() < UnitIvSize)
        return false;
    if (d.reset(unit.constData()) != DecodeStatus::Ok)
        return false;
    const qint64 size = unit.size() - UnitIvSize;
    // Zero or less means the whole ciphertext in one feed. With an IV alone, size is 0, the loop
    // makes no call and finish decides the outcome.
    if (piece <= 0)
        piece = qMax<qint64>(1, size);
    for (qint64 pos = 0; pos < size; pos += piece) {
        // The last piece is cut to what remains: 32 bytes in pieces of 7 start at 0, 7, 14, 21 and
        // 28, and the last has 4 bytes.
        if (d.feed(unit.constData() + UnitIvSize + pos, qMin(piece, size - pos), sink) != DecodeStatus::Ok)
            return false;
    }
    return d.finish(sink) == DecodeStatus::Ok;
}

} // namespace

class TestUnitDecryptor : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each _data slot before the slot of the same name, which then runs once per row.
    void deriveKey_data();
    void deriveKey();
    void decrypt_data();
    void decrypt();
    void messageIsOptional();
    void passwordEncoding();
    void streamed_data();
    void streamed();
    void oneDecryptorManyUnits();
    void sinkRefusal();
};

void TestUnitDecryptor::deriveKey_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << Password;
    QTest::newRow("one character") << QStringLiteral("x");
    QTest::newRow("blanks kept") << QStringLiteral("  pass word  ");
    QTest::newRow("non-ascii composed") << Composed;
    QTest::newRow("non-ascii decomposed") << Decomposed;
    QTest::newRow("long") << QString(500, QLatin1Char('k'));
}

void TestUnitDecryptor::deriveKey()
{
    QFETCH(QString, password);
    const QByteArray key = UnitDecryptor::deriveKey(password);
    QCOMPARE(key.size(), 32);
    QCOMPARE(key.toHex(), keyFor(password).toHex());
    // The second half of the key is zero for one character as for 500, so the password affects
    // only the first 16 bytes.
    QCOMPARE(key.mid(16), QByteArray(16, '\0'));
}

void TestUnitDecryptor::decrypt_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("message");

    const QByteArray key = keyFor(Password);
    // Input checks, in their order.
    QTest::newRow("empty unit, empty password") << QByteArray() << QString() << QByteArray() << QStringLiteral("Empty encrypted data");
    QTest::newRow("empty unit") << QByteArray() << Password << QByteArray() << QStringLiteral("Empty encrypted data");
    QTest::newRow("empty password") << encryptUnit("abc", Password) << QString() << QByteArray() << QStringLiteral("Empty password");
    // Two faults at once: the password is checked before the length.
    QTest::newRow("empty password, short unit") << QByteArray("abc") << QString() << QByteArray() << QStringLiteral("Empty password");
    QTest::newRow("1 byte") << QByteArray("x") << Password << QByteArray() << msg::tooShort();
    QTest::newRow("15 bytes") << QByteArray(15, 'x') << Password << QByteArray() << msg::tooShort();
    // 16 bytes pass the checks; no ciphertext fails at the final step.
    QTest::newRow("IV only") << ivFor(1) << Password << QByteArray() << msg::finalization();
    // 40 bytes are padded to 48; after the cut, 36 - 16 leaves 20 bytes of ciphertext, one block
    // and 4 bytes over.
    QTest::newRow("36 bytes") << encryptUnit(sampleBytes(40, 1), Password).left(36) << Password << QByteArray()
                              << msg::finalization();
    // An empty plaintext still encrypts to one padding block. The cut leaves a single byte of it.
    QTest::newRow("17 bytes") << encryptUnit(QByteArray(), Password).left(17) << Password << QByteArray()
                              << msg::finalization();
    // Padding lengths run from 1 to 16, so 0 and 17 are the nearest values outside the range.
    QTest::newRow("padding byte 0") << badPaddingUnit(key, 1, 0) << Password << QByteArray() << msg::finalization();
    QTest::newRow("padding byte 17") << badPaddingUnit(key, 2, 17) << Password << QByteArray() << msg::finalization();
    {
        // Claims two bytes of padding, but they differ.
        QByteArray plain = sampleBytes(30, 7);
        plain.append(char(1));
        plain.append(char(2));
        QTest::newRow("inconsistent padding") << ivFor(3) + aesEncryptRaw(plain, key, ivFor(3)) << Password
                                              << QByteArray() << msg::finalization();
    }
    // A wrong key leaves a last block that looks random, and about one in 256 of those ends in
    // valid padding by chance. Other IVs are tried until the padding is invalid, so that the
    // expected message is certain.
    for (int n = 0; n < 20; ++n) {
        const QByteArray unit = encryptUnit(sampleBytes(1000, 2), Password, n);
        if (!paddingValidUnder(unit, keyFor(QStringLiteral("S3cret")))) {
            QTest::newRow("wrong password") << unit << QStringLiteral("S3cret") << QByteArray() << msg::finalization();
            break;
        }
    }

    // Successes.
    QTest::newRow("empty plaintext") << encryptUnit(QByteArray(), Password) << Password << QByteArray() << QString();
    // The sizes sit around the block boundary: 15 bytes pad to one block, while 16 need a second
    // block that is all padding.
    for (int size : {1, 15, 16, 17, 1000, 512000}) {
        const QByteArray plain = sampleBytes(size, quint32(size));
        QTest::addRow("%d bytes of plaintext", size) << encryptUnit(plain, Password, size) << Password << plain << QString();
    }
    QTest::newRow("non-ascii password") << encryptUnit(sampleBytes(100, 3), Composed) << Composed
                                        << sampleBytes(100, 3) << QString();
    QTest::newRow("blanks are part of the password")
        << encryptUnit(sampleBytes(100, 4), QStringLiteral(" pw ")) << QStringLiteral(" pw ") << sampleBytes(100, 4)
        << QString();
    // Valid padding with the right key and a plaintext of one padding block.
    QTest::newRow("full padding block only")
        << ivFor(4) + aesEncryptRaw(QByteArray(16, char(16)), key, ivFor(4)) << Password << QByteArray() << QString();
}

void TestUnitDecryptor::decrypt()
{
    QFETCH(QByteArray, unit);
    QFETCH(QString, password);
    QFETCH(QByteArray, expected);
    QFETCH(QString, message);

    // The text set beforehand shows that a success clears the message and does not merely leave it
    // alone.
    QString actualMessage = QStringLiteral("stale");
    const QByteArray result = decryptUnit(unit, password, &actualMessage);
    QCOMPARE(actualMessage, message);
    // Sizes are compared first, so a mismatch in a large row reports two numbers.
    QCOMPARE(result.size(), expected.size());
    QVERIFY(result == expected);
    QVERIFY(decryptUnit(unit, password) == result);
}

void TestUnitDecryptor::messageIsOptional()
{
    QVERIFY(decryptUnit(QByteArray(), Password).isEmpty());
    // The line above fails at the input checks, this one at the final step; both must manage
    // without a message pointer.
    QVERIFY(decryptUnit(ivFor(1), Password).isEmpty());
    QString message = QStringLiteral("old");
    QCOMPARE(decryptUnit(encryptUnit("hello", Password), Password, &message), QByteArray("hello"));
    QVERIFY(message.isEmpty());
}

void TestUnitDecryptor::passwordEncoding()
{
    const QByteArray plain = sampleBytes(200, 9);
    const QByteArray unit = encryptUnit(plain, Composed, 5);
    QCOMPARE(decryptUnit(unit, Composed), plain);
    // Another normalisation is another password.
    QString message;
    const QByteArray other = decryptUnit(unit, Decomposed, &message);
    // Only the plaintext is compared, since a wrong key can pass the padding check by chance and
    // then give no message.
    QVERIFY(other != plain);
    // The key comes from UTF-8, not from Latin-1 or the local 8-bit encoding.
    const QByteArray latin1Unit = ivFor(6) + aesEncrypt(plain, keyForBytes(Composed.toLatin1()), ivFor(6));
    QVERIFY(decryptUnit(latin1Unit, Composed) != plain);
}

void TestUnitDecryptor::streamed_data()
{
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<qint64>("piece");
    struct Row
    {
        const char *tag;
        QByteArray unit;
    };
    const QByteArray key = keyFor(Password);
    const Row rows[] = {
        {"empty plaintext", encryptUnit(QByteArray(), Password)},
        {"15 bytes of plaintext", encryptUnit(sampleBytes(15, 1), Password)},
        {"16 bytes of plaintext", encryptUnit(sampleBytes(16, 1), Password)},
        {"5000 bytes of plaintext", encryptUnit(sampleBytes(5000, 1), Password)},
        {"full unit", encryptUnit(sampleBytes(512000, 1), Password)},
        {"IV only", ivFor(1)},
        {"36 bytes", encryptUnit(sampleBytes(40, 1), Password).left(36)},
        {"bad padding", badPaddingUnit(key, 1, 0)},
        {"wrong key", ivFor(2) + aesEncrypt(sampleBytes(333, 1), keyFor(QStringLiteral("other")), ivFor(2))},
    };
    for (const Row &row : rows) {
        // 1, 7 and 4093 do not line up with the 16-byte blocks except by accumulation, 16 matches
        // them exactly, and 0 stands for the whole unit.
        for (qint64 piece : {qint64(1), qint64(7), qint64(16), qint64(4093), qint64(0)}) {
            QTest::addRow("%s / %s", row.tag, piece ? QByteArray::number(piece).constData() : "whole")
                << row.unit << piece;
        }
    }
}

void TestUnitDecryptor::streamed()
{
    QFETCH(QByteArray, unit);
    QFETCH(qint64, piece);
    QString wholeMessage;
    // The reference result also settles which branch applies, so the "wrong key" row holds whether
    // or not its padding happens to look valid.
    const QByteArray whole = decryptUnit(unit, Password, &wholeMessage);

    UnitDecryptor d(Password);
    RecordingSink sink;
    const bool ok = decryptInPieces(d, unit, piece, sink);
    if (wholeMessage.isEmpty()) {
        QVERIFY2(ok, qPrintable(d.message()));
        QCOMPARE(d.message(), QString());
        QCOMPARE(sink.bytes.size(), whole.size());
        QVERIFY(sink.bytes == whole);
    } else {
        QVERIFY(!ok);
        // The sink is not compared here: padding is judged at the end, when earlier plaintext may
        // already have been written.
        QCOMPARE(d.message(), wholeMessage);
    }
}

void TestUnitDecryptor::oneDecryptorManyUnits()
{
    // One decryptor, one key, a new IV per unit; a failed unit does not
    // spoil the next.
    UnitDecryptor d(Password);
    QByteArray expected;
    RecordingSink sink;
    // The lengths run 1000, 1333, 1666, 1999 and 2332, and one sink takes them all, so bytes lost
    // or carried over between units would show in the joined result.
    for (int n = 0; n < 5; ++n) {
        const QByteArray plain = sampleBytes(1000 + n * 333, quint32(n));
        QVERIFY2(decryptInPieces(d, encryptUnit(plain, Password, n), 100, sink), qPrintable(d.message()));
        expected += plain;
    }
    QVERIFY(sink.bytes == expected);

    RecordingSink ignored;
    // The failure comes from finish, after ciphertext has been fed, so the next reset has to clear
    // a decryptor that was stopped late.
    QVERIFY(!decryptInPieces(d, badPaddingUnit(keyFor(Password), 9, 0), 0, ignored));
    QCOMPARE(d.message(), msg::finalization());

    RecordingSink after;
    const QByteArray plain = sampleBytes(777, 3);
    QVERIFY2(decryptInPieces(d, encryptUnit(plain, Password, 11), 0, after), qPrintable(d.message()));
    QVERIFY(after.bytes == plain);
}

void TestUnitDecryptor::sinkRefusal()
{
    const QByteArray unit = encryptUnit(sampleBytes(100000, 1), Password);
    // With 0 the whole ciphertext goes into one feed, which must itself stop writing once refused.
    // With 4093 the refusal has to come back as a status, because decryptInPieces stops at the
    // first one that is not Ok.
    for (qint64 piece : {qint64(0), qint64(4093)}) {
        UnitDecryptor d(Password);
        RefusingSink sink(0);
        QVERIFY(!decryptInPieces(d, unit, piece, sink));
        QVERIFY(sink.refused);
        QCOMPARE(sink.writesAfterRefusal, 0);
    }
}

// The tests need no GUI, so this main sets up a core application only. The moc include after it is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestUnitDecryptor)
#include "tst_unitdecryptor.moc"
