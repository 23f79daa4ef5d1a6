// inflateData and decompressBzip2, and the StreamDecompressor
// forms, which must give the same bytes and messages for any piece sizes.

#include "contentcases.h"
#include "testinputs.h"

#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"

#include <QtTest>

using namespace testinputs;

namespace {

// One row of the table that whole() and stream() both run. A failing row either fixes the exact
// message or sets anyMessage; a good row leaves both unset and fills expected, which may be empty
// too.
struct DecompressCase
{
    QByteArray tag;
    int windowBits = 0; // 0: bzip2
    QByteArray data;
    QByteArray expected;
    // Empty for a row that must succeed, and whole() compares against it then as well, so a
    // success has to clear the caller's message.
    QString message;
    // The wording is left open here, but stream() still demands the same text from the streamed
    // and the whole-buffer form.
    bool anyMessage = false;
    bool fails() const { return anyMessage || !message.isEmpty(); }
};

// Takes the array by value, so the caller's stream stays intact for the next case. A nonzero mask
// is certain to change the byte, since XOR with it cannot give the old value back.
QByteArray flipped(QByteArray data, int index, char mask = char(0xff))
{
    // Negative indexes count from the end: -1 is the last byte, and -8 in a 100-byte array becomes
    // 92. The result must lie inside the array.
    if (index < 0)
        index += data.size();
    data[index] = char(data[index] ^ mask);
    return data;
}

// The order of the rows does not matter, but their tags should stay distinct because they become
// the names of the test rows.
QVector<DecompressCase> buildCases()
{
    QVector<DecompressCase> cases;
    auto ok = [&](const QByteArray &tag, int wb, const QByteArray &data, const QByteArray &expected) {
        DecompressCase c;
        c.tag = tag;
        c.windowBits = wb;
        c.data = data;
        c.expected = expected;
        cases.append(c);
    };
    auto fail = [&](const QByteArray &tag, int wb, const QByteArray &data, const QString &message) {
        DecompressCase c;
        c.tag = tag;
        c.windowBits = wb;
        c.data = data;
        c.message = message;
        // Passing an empty message is how a caller asks for "any message"; without this flag
        // fails() would take the row for a success.
        c.anyMessage = message.isEmpty();
        cases.append(c);
    };

    const QByteArray small = sampleBytes(700, 1);
    const QByteArray big = sampleBytes(200000, 2);
    const QByteArray noise = noiseBytes(100000, 3);
    // The damaged and cut cases below start from these three streams, which also have their own
    // success rows, so a failure there comes from the change made to the bytes.
    const QByteArray z = zlibCompress(big);
    const QByteArray g = gzipCompress(big);
    const QByteArray bz = bzip2Compress(big);

    // zlib, window bits 15.
    ok("zlib/small", 15, zlibCompress(small), small);
    ok("zlib/many steps", 15, z, big);
    ok("zlib/noise", 15, zlibCompress(noise), noise);
    // 32768 is deflate's largest window, 2 to the power 15. The sizes sit one byte below it, on
    // it, one above, and at twice its length.
    for (int size : {32767, 32768, 32769, 65536})
        ok("zlib/output " + QByteArray::number(size), 15, zlibCompress(sampleBytes(size, 4)), sampleBytes(size, 4));
    ok("zlib/output nothing", 15, zlibCompress(QByteArray()), QByteArray());
    ok("zlib/level 9", 15, zlibCompress(big, 9), big);
    ok("zlib/stored blocks", 15, zlibCompress(small, 0), small);
    // The stream's own end mark decides where decoding stops, not the length of the buffer, so
    // what follows is neither an error nor output.
    ok("zlib/bytes after the stream", 15, z + "after the end", big);
    ok("zlib/second stream ignored", 15, zlibCompress(small) + z, small);
    // -5 is zlib's buffer error, its answer when it can make no progress. It stands for input that
    // ran out, while -3 means the data itself is bad.
    fail("zlib/empty input", 15, QByteArray(), msg::inflate(-5, "no message"));
    // zlib reads the first two bytes as one big-endian number that must divide by 31. A gzip
    // stream starts 1f 8b, which is 8075 and leaves 15.
    fail("zlib/gzip stream", 15, g, msg::inflate(-3, "incorrect header check"));
    fail("zlib/bzip2 stream", 15, bz, msg::inflate(-3, "incorrect header check"));
    fail("zlib/damaged check", 15, flipped(z, -1, 1), msg::inflate(-3, "incorrect data check"));
    // 78 9c is a valid header: 30876 is 31 times 996. In ff the lowest bit marks the last block
    // and the next two give type 3, which deflate reserves.
    fail("zlib/invalid block type", 15, QByteArray("\x78\x9c\xff", 3), msg::inflate(-3, "invalid block type"));
    // 1f 00 is 7936, or 31 times 256, so it passes the header check. That lets the test reach the
    // next one, where the low four bits of 1f give method 15 and not 8.
    fail("zlib/unknown method", 15, QByteArray("\x1f\x00", 2), msg::inflate(-3, "unknown compression method"));
    // 2 is zlib's request for a dictionary. It is positive, so a decoder that treats just negative
    // codes as errors would miss it.
    fail("zlib/preset dictionary", 15, deflateWith(small, 15, QByteArrayLiteral("the quick brown fox")),
         msg::inflate(2, "no message"));
    fail("zlib/cut after 1 byte", 15, z.left(1), msg::inflate(-5, "no message"));
    fail("zlib/cut after header", 15, z.left(2), msg::inflate(-5, "no message"));
    fail("zlib/cut in half", 15, z.left(z.size() / 2), msg::inflate(-5, "no message"));
    // The whole content can be decoded before the missing byte is noticed, yet whole() still wants
    // an empty result.
    fail("zlib/cut in check value", 15, z.chopped(1), msg::inflate(-5, "no message"));

    // gzip, window bits 31.
    ok("gzip/small", 31, gzipCompress(small), small);
    ok("gzip/many steps", 31, g, big);
    ok("gzip/output nothing", 31, gzipCompress(QByteArray()), QByteArray());
    ok("gzip/bytes after the stream", 31, g + "after", big);
    ok("gzip/two members, first only", 31, gzipCompress(small) + g, small);
    fail("gzip/zlib stream", 31, z, msg::inflate(-3, "incorrect header check"));
    // A gzip stream ends in eight bytes, four of CRC and then four of length. Index -8 hits the
    // first CRC byte, and -4 in the next case the first length byte.
    fail("gzip/damaged crc", 31, flipped(g, -8, 1), msg::inflate(-3, "incorrect data check"));
    fail("gzip/damaged length", 31, flipped(g, -4, 1), msg::inflate(-3, "incorrect length check"));
    // Five of the eight trailer bytes remain: the CRC is complete and the length has one byte, so
    // the failure is missing input and not a mismatch.
    fail("gzip/cut short", 31, g.chopped(3), msg::inflate(-5, "no message"));
    fail("gzip/empty input", 31, QByteArray(), msg::inflate(-5, "no message"));

    // bzip2.
    ok("bzip2/small", 0, bzip2Compress(small), small);
    ok("bzip2/many steps", 0, bz, big);
    ok("bzip2/many blocks", 0, bzip2Compress(noise, 1), noise);
    for (int size : {32767, 32768, 32769})
        ok("bzip2/output " + QByteArray::number(size), 0, bzip2Compress(sampleBytes(size, 4)), sampleBytes(size, 4));
    ok("bzip2/output nothing", 0, bzip2Compress(QByteArray()), QByteArray());
    ok("bzip2/bytes after the stream", 0, bz + "after the end", big);
    ok("bzip2/second stream ignored", 0, bzip2Compress(small) + bz, small);
    fail("bzip2/empty input", 0, QByteArray(), msg::bzip2Empty());
    // A bzip2 stream starts with "BZh". The mask turns the h, 0x68, into x, 0x78, and libbzip2
    // answers -5, its code for bad magic.
    fail("bzip2/wrong magic", 0, flipped(bz, 2, 0x10), msg::bzip2(-5));
    // The fourth byte must be a digit from 1 to 9, and a 0 there counts as bad magic. mid(4) drops
    // the original four header bytes.
    fail("bzip2/block size 0", 0, QByteArray("BZh0") + bz.mid(4), msg::bzip2(-5));
    fail("bzip2/zlib stream", 0, z, msg::bzip2(-5));
    // Bytes 4 to 9 hold the six-byte block magic and bytes 10 to 13 the block's CRC, so this case
    // and the next damage the first byte of each. Both give -4, libbzip2's data error.
    fail("bzip2/damaged block magic", 0, flipped(bz, 4), msg::bzip2(-4));
    fail("bzip2/damaged block crc", 0, flipped(bz, 10), msg::bzip2(-4));
    // The last byte can hold up to seven bits of padding after the CRC. Flipping all eight bits is
    // sure to change a CRC bit, which a mask of 1 would not be.
    fail("bzip2/damaged stream crc", 0, flipped(bz, -1), msg::bzip2(-4));
    // A stream cut short must fail, with a message of the implementer's choosing.
    fail("bzip2/cut after 1 byte", 0, bz.left(1), QString());
    fail("bzip2/cut after header", 0, bz.left(4), QString());
    // Three of the six magic bytes are left after the four-byte header.
    fail("bzip2/cut in block magic", 0, bz.left(7), QString());
    fail("bzip2/cut in half", 0, bz.left(bz.size() / 2), QString());
    fail("bzip2/cut in stream crc", 0, bz.chopped(1), QString());
    return cases;
}

// Built on the first call and kept for the run, so the indexes in the data rows and the references
// that the tests hold stay valid.
const QVector<DecompressCase> &cases()
{
    static const QVector<DecompressCase> all = buildCases();
    return all;
}

// What a step gave, an Ok told apart by whether the stream has ended.
QString statusName(DecodeStatus s, const StreamDecompressor &d)
{
    switch (s) {
    case DecodeStatus::Ok:
        return d.ended() ? QStringLiteral("End") : QStringLiteral("NeedInput");
    case DecodeStatus::Failed:
        return QStringLiteral("Failed");
    case DecodeStatus::SinkFailed:
        return QStringLiteral("SinkFailed");
    case DecodeStatus::NoMemory:
        return QStringLiteral("NoMemory");
    }
    // Reached by a status that has no case above; its number then shows up in the failed
    // comparison.
    return QStringLiteral("unknown status %1").arg(int(s));
}

// Width 0 means bzip2 and any other goes to zlib unchecked. The stream is not ready yet: reset()
// must succeed before the first feed().
std::unique_ptr<StreamDecompressor> makeFor(int windowBits)
{
    return windowBits == 0 ? makeBzip2Decompressor() : makeInflater(windowBits);
}

// The message pointer may be null; whole() uses that to check that the result does not depend on
// it.
QByteArray decodeWhole(int windowBits, const QByteArray &data, QString *message)
{
    return windowBits == 0 ? decompressBzip2(data, message) : inflateData(data, windowBits, message);
}

struct StreamOutcome
{
    QString status = QStringLiteral("NeedInput");
    QString message;
    QString protocolError; // a status that the contract does not allow here
};

// Feeds `data` in pieces of `piece` bytes (0: all at once), then finishes.
StreamOutcome runStream(StreamDecompressor &d, const QByteArray &data, qint64 piece, ByteSink &sink)
{
    StreamOutcome out;
    // Resetting here lets one decompressor serve several calls in a row, whatever state the last
    // one left, which resetStartsANewStream() relies on.
    if (d.reset() != DecodeStatus::Ok) {
        out.status = QStringLiteral("Failed");
        out.protocolError = QStringLiteral("reset() failed: ") + d.message();
        return out;
    }
    // At least 1, so that the loop's step is never zero. With empty data the loop body does not
    // run and finish() alone decides the outcome.
    if (piece <= 0)
        piece = qMax(1, data.size());
    const QString end = QStringLiteral("End");
    QString status = QStringLiteral("NeedInput");
    for (qint64 pos = 0; pos < data.size(); pos += piece) {
        const QString s = statusName(d.feed(data.constData() + pos, qMin<qint64>(piece, data.size() - pos), sink), d);
        // Feeding goes on after the end, so bytes behind the stream are offered too. Each such
        // call must report the end again.
        if (status == end && s != end) {
            out.protocolError = QStringLiteral("input after the end gave %1").arg(s);
            break;
        }
        status = s;
        if (s != end && s != QLatin1String("NeedInput"))
            break;
    }
    // A stream that failed or lost its sink is not finished; its status and message stand as the
    // last feed() left them.
    if (status == QLatin1String("NeedInput") || status == end) {
        const QString s = statusName(d.finish(sink), d);
        if (status == end && s != end)
            out.protocolError = QStringLiteral("finish() after the end gave %1").arg(s);
        // No more input can come after finish(), so a stream that still wants some has to report a
        // failure.
        if (s == QLatin1String("NeedInput"))
            out.protocolError = QStringLiteral("finish() returned NeedInput");
        status = s;
    }
    out.status = status;
    out.message = d.message();
    return out;
}

} // namespace

class TestDecompressors : public QObject
{
    Q_OBJECT

private slots:
    void whole_data();
    void whole();
    void stream_data();
    void stream();
    void unsupportedWindowBits();
    void resetStartsANewStream();
    void boundedOutput_data();
    void boundedOutput();
    void sinkRefusal_data();
    void sinkRefusal();
    void cutBzip2EveryPoint();
};

void TestDecompressors::whole_data()
{
    // Rows carry an index into cases() and not the case itself, which spares the struct a metatype
    // declaration.
    QTest::addColumn<int>("index");
    for (int i = 0; i < cases().size(); ++i)
        QTest::newRow(cases()[i].tag.constData()) << i;
}

void TestDecompressors::whole()
{
    QFETCH(int, index);
    const DecompressCase &c = cases()[index];
    // Starts non-empty so that a success that forgets to clear the message is caught by the
    // comparison with an empty one.
    QString message = QStringLiteral("stale");
    QByteArray result;
    runWithDeadline(c.tag.constData(), [&] { result = decodeWhole(c.windowBits, c.data, &message); });
    if (c.anyMessage)
        QVERIFY2(!message.isEmpty(), "a failure must come with a message");
    else
        QCOMPARE(message, c.message);
    if (c.fails()) {
        // Holds for late failures as well: output decoded before a bad checksum must not be
        // returned.
        QVERIFY(result.isEmpty());
    } else {
        QCOMPARE(result.size(), c.expected.size());
        QVERIFY(result == c.expected);
    }
    QByteArray quiet;
    runWithDeadline(c.tag.constData(), [&] { quiet = decodeWhole(c.windowBits, c.data, nullptr); });
    QVERIFY(quiet == result);
}

void TestDecompressors::stream_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<qint64>("piece");
    for (int i = 0; i < cases().size(); ++i) {
        // Apart from 1 and 0, the sizes do not divide powers of two, so the cuts fall at shifting
        // offsets against buffers of such sizes. 65537 is one byte over 64 KiB.
        for (qint64 piece : {qint64(1), qint64(7), qint64(4093), qint64(65537), qint64(0)}) {
            const QByteArray tag = cases()[i].tag + " / " + (piece ? QByteArray::number(piece) : "whole");
            QTest::newRow(tag.constData()) << i << piece;
        }
    }
}

void TestDecompressors::stream()
{
    QFETCH(int, index);
    QFETCH(qint64, piece);
    const DecompressCase &c = cases()[index];

    QString wholeMessage;
    const QByteArray wholeResult = decodeWhole(c.windowBits, c.data, &wholeMessage);

    auto d = makeFor(c.windowBits);
    QVERIFY(d);
    RecordingSink sink;
    StreamOutcome out;
    runWithDeadline(c.tag.constData(), [&] { out = runStream(*d, c.data, piece, sink); });
    QCOMPARE(out.protocolError, QString());
    QVERIFY2(sink.largestWrite <= DecompressStep, qPrintable(QString::number(sink.largestWrite)));
    if (c.fails()) {
        QCOMPARE(out.status, QStringLiteral("Failed"));
        QCOMPARE(out.message, wholeMessage);
        if (!c.anyMessage)
            QCOMPARE(out.message, c.message);
        else
            QVERIFY(!out.message.isEmpty());
    } else {
        QCOMPARE(out.status, QStringLiteral("End"));
        QCOMPARE(out.message, QString());
        QCOMPARE(sink.bytes.size(), c.expected.size());
        QVERIFY(sink.bytes == c.expected);
        QVERIFY(sink.bytes == wholeResult);
    }
}

void TestDecompressors::unsupportedWindowBits()
{
    const QByteArray z = zlibCompress(sampleBytes(100, 1));
    QString message;
    // zlib accepts window sizes from 8 bits up, so 7 is refused before any data is read, even
    // though the stream itself is valid.
    QVERIFY(inflateData(z, 7, &message).isEmpty());
    QCOMPARE(message, QStringLiteral("zlib inflateInit2 failed: -2 (stream error)"));

    // The factory still returns an object; the bad width comes out at reset(), with the same
    // message as the whole-buffer form.
    auto d = makeInflater(7);
    QVERIFY(d);
    QCOMPARE(int(d->reset()), int(DecodeStatus::Failed));
    QCOMPARE(d->message(), QStringLiteral("zlib inflateInit2 failed: -2 (stream error)"));
}

// Takes a single object per format through a complete, an abandoned and a failed stream, with a
// good one after each of the last two to show that nothing carries over.
void TestDecompressors::resetStartsANewStream()
{
    const QByteArray a = sampleBytes(50000, 1);
    const QByteArray b = sampleBytes(3000, 2);
    for (int wb : {15, 31, 0}) {
        auto compress = [wb](const QByteArray &x) {
            return wb == 0 ? bzip2Compress(x) : wb == 15 ? zlibCompress(x) : gzipCompress(x);
        };
        auto d = makeFor(wb);
        RecordingSink first;
        QCOMPARE(runStream(*d, compress(a), 1000, first).status, QStringLiteral("End"));
        QVERIFY(first.bytes == a);

        // A stream left in the middle, then a new one.
        RecordingSink half;
        QCOMPARE(int(d->reset()), int(DecodeStatus::Ok));
        const QByteArray ca = compress(a);
        QCOMPARE(statusName(d->feed(ca.constData(), ca.size() / 2, half), *d), QStringLiteral("NeedInput"));
        RecordingSink second;
        QCOMPARE(runStream(*d, compress(b), 0, second).status, QStringLiteral("End"));
        QVERIFY(second.bytes == b);

        // A failed stream, then a new one.
        RecordingSink broken;
        // The text fails in all three formats at its first bytes: it has neither "BZ" nor 1f 8b,
        // and "ga" is 0x6761 or 26465, which leaves 22 when divided by 31.
        QCOMPARE(runStream(*d, QByteArray("garbage, not a compressed stream"), 0, broken).status,
                 QStringLiteral("Failed"));
        QVERIFY(!d->message().isEmpty());
        RecordingSink third;
        const StreamOutcome out = runStream(*d, compress(b), 7, third);
        QCOMPARE(out.status, QStringLiteral("End"));
        QCOMPARE(out.message, QString());
        QVERIFY(third.bytes == b);
    }
}

void TestDecompressors::boundedOutput_data()
{
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("size");
    // Small inputs that expand a thousandfold and more: the output must reach
    // the sink in steps of at most DecompressStep, never all at once.
    const qint64 zlibSize = qint64(64) << 20;
    const qint64 bzip2Size = qint64(16) << 20;
    QTest::newRow("zlib 64 MiB of zeros") << 15 << deflateOfZeros(zlibSize, 15) << zlibSize;
    QTest::newRow("gzip 64 MiB of zeros") << 31 << deflateOfZeros(zlibSize, 31) << zlibSize;
    QTest::newRow("bzip2 16 MiB of zeros") << 0 << bzip2OfZeros(bzip2Size) << bzip2Size;
}

void TestDecompressors::boundedOutput()
{
    QFETCH(int, windowBits);
    QFETCH(QByteArray, data);
    QFETCH(qint64, size);
    // Makes sure that the input really is tiny: 64 MiB must come from fewer than 134217 bytes and
    // 16 MiB from fewer than 33554.
    QVERIFY(data.size() < size / 500);
    // With 0 a single feed() receives the whole input, so it has to split its output into many
    // writes by itself.
    for (qint64 piece : {qint64(0), qint64(4093)}) {
        auto d = makeFor(windowBits);
        RecordingSink sink;
        sink.keep = false;
        const StreamOutcome out = runStream(*d, data, piece, sink);
        QCOMPARE(out.status, QStringLiteral("End"));
        QCOMPARE(sink.total, size);
        QVERIFY2(sink.largestWrite <= DecompressStep,
                 qPrintable(QStringLiteral("largest write %1 bytes").arg(sink.largestWrite)));
    }
}

void TestDecompressors::sinkRefusal_data()
{
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("accept");
    const QByteArray big = sampleBytes(300000, 5);
    // The number of writes taken before the refusal. Accepting 3 needs a fourth write, which
    // 300000 bytes guarantee as long as DecompressStep is below 100000.
    for (int accept : {0, 1, 3}) {
        QTest::addRow("zlib, refuses write %d", accept + 1) << 15 << zlibCompress(big) << accept;
        QTest::addRow("gzip, refuses write %d", accept + 1) << 31 << gzipCompress(big) << accept;
        QTest::addRow("bzip2, refuses write %d", accept + 1) << 0 << bzip2Compress(big) << accept;
    }
}

void TestDecompressors::sinkRefusal()
{
    QFETCH(int, windowBits);
    QFETCH(QByteArray, data);
    QFETCH(int, accept);
    for (qint64 piece : {qint64(0), qint64(4093)}) {
        auto d = makeFor(windowBits);
        RefusingSink sink(accept);
        const StreamOutcome out = runStream(*d, data, piece, sink);
        QCOMPARE(out.status, QStringLiteral("SinkFailed"));
        QVERIFY(sink.refused);
        // The refused write counts as well, hence the one extra.
        QCOMPARE(sink.writes, accept + 1);
        // runStream() makes no call after SinkFailed, so a later write could come just from inside
        // the call that was refused.
        QCOMPARE(sink.writesAfterRefusal, 0);
    }
}

void TestDecompressors::cutBzip2EveryPoint()
{
    // libbzip2 answers BZ_OK, ready for more, to a stream that just stops: a
    // loop that only watches for BZ_OK would never end. Every cut fails.
    const QByteArray stream = bzip2Compress(sampleBytes(2000, 6));
    // Tries each cut near the start and the end, where headers and checksums lie, and steps by 7
    // between. 7 is odd, so the parity that picks the piece size below keeps alternating: 64, 71,
    // 78.
    for (int cut = 1; cut < stream.size(); cut += (cut < 64 || cut > stream.size() - 16 ? 1 : 7)) {
        const QByteArray part = stream.left(cut);
        QString message;
        QByteArray result;
        StreamOutcome out;
        RecordingSink sink;
        auto d = makeBzip2Decompressor();
        runWithDeadline("decompressBzip2 on a cut stream", [&] {
            result = decompressBzip2(part, &message);
            out = runStream(*d, part, cut % 2 ? 1 : 0, sink);
        });
        QVERIFY2(!message.isEmpty(), qPrintable(QStringLiteral("cut at %1").arg(cut)));
        QVERIFY(result.isEmpty());
        QCOMPARE(out.status, QStringLiteral("Failed"));
        QCOMPARE(out.message, message);
    }
}

// Needs no GUI. The .moc include below has to stay, because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestDecompressors)
#include "tst_decompressors.moc"
