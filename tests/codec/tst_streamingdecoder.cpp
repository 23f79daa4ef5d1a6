// The route the extraction takes: the framer cuts the stored bytes into
// payloads and PayloadDecoder decodes each, fed in pieces or whole. It must
// give the whole-buffer operations' output and failure message for every
// piece size, hand decompressed output on in bounded pieces, and stop when
// the sink refuses.

#include "contentcases.h"
#include "testinputs.h"

#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "tests/support/payloadroute.h"

#include <QtTest>

using namespace testinputs;

// Lets a ContentFormat travel through a test data column, as sinkRefusal() needs. It must stand at
// global scope, ahead of the first use.
Q_DECLARE_METATYPE(ContentFormat)

namespace {

QString statusName(DecodeStatus s)
{
    switch (s) {
    case DecodeStatus::Ok:
        return QStringLiteral("Ok");
    case DecodeStatus::Failed:
        return QStringLiteral("Failed");
    case DecodeStatus::SinkFailed:
        return QStringLiteral("SinkFailed");
    case DecodeStatus::NoMemory:
        return QStringLiteral("NoMemory");
    }
    return QStringLiteral("unknown status %1").arg(int(s));
}

using Outcome = RouteOutcome;

// Feeds each payload in pieces of `piece` bytes (0: whole, through
// decode()). With `emptyBetween` a zero-byte piece comes before every real one.
Outcome streamDecode(const ContentFormat &format, const QString &password, const QByteArray &data, qint64 piece,
                     ByteSink &sink, bool emptyBetween = false)
{
    // A new decoder for each call, so no state passes from one piece size to the next. The
    // password goes in as UTF-8 bytes.
    PayloadDecoder decoder(format, password.toUtf8());
    return decodeByPayloads(decoder, data, sink, piece, emptyBetween);
}

// Drops the password of a case that does not use the encrypted calls, so a password set there
// cannot affect the decoding.
QString passwordOf(const ContentCase &c)
{
    return c.encryptedApi ? c.password : QString();
}

Outcome streamDecode(const ContentCase &c, qint64 piece, ByteSink &sink, bool emptyBetween = false)
{
    return streamDecode(c.format(), passwordOf(c), c.data, piece, sink, emptyBetween);
}

// Takes bytes written and, up to a fixed room, bytes decoded in place.
class RoomSink final : public ByteSink
{
public:
    // The room is allocated once and does not grow or shrink. With 0 there is no space to decode
    // into, which leaves write() as the way to deliver bytes.
    explicit RoomSink(qint64 room) : m_room(size_t(room)) {}
    bool write(const char *data, qint64 size) override
    {
        // Written and committed bytes join the same array, so it shows the output in the order of
        // delivery even when a decoder mixes both ways.
        bytes.append(data, int(size));
        return true;
    }
    // Stays the same after a commit, because commit() copies the bytes out and frees the whole
    // space for the next payload.
    qint64 room() const override { return qint64(m_room.size()); }
    char *space() override { return m_room.data(); }
    void commit(qint64 size) override
    {
        // A failed QVERIFY returns from commit() at once, so an oversized commit marks the test as
        // failed and is not read past the end of the room.
        QVERIFY(size <= room());
        bytes.append(m_room.data(), int(size));
        ++commits;
    }
    QByteArray bytes;
    // Shows whether anything was decoded in place, which the bytes alone cannot tell.
    int commits = 0;

private:
    std::vector<char> m_room;
};

// The content cut into payloads by the framer, each decoded whole with
// PayloadDecoder::decode, as extraction decodes them.
Outcome decodeWholePayloads(const ContentCase &c, ByteSink &sink)
{
    return streamDecode(c, 0, sink);
}

// Takes the type as an int because boundedOutput() carries it in an int column. Fields not set
// here keep their defaults.
ContentFormat chunksFormat(int type, bool decrypt)
{
    ContentFormat f;
    f.framing = ContentFormat::Chunks;
    f.decrypt = decrypt;
    f.type = CompressionType(type);
    return f;
}

} // namespace

// Each test slot gets its rows from the slot of the same name ending in _data; failureIsFinal()
// and cutBzip2NeverLoops() have none and run once.
class TestStreamingDecoder : public QObject
{
    Q_OBJECT

private slots:
    void sameAsWhole_data();
    void sameAsWhole();
    void wholePayloads_data();
    void wholePayloads();
    void emptyFeeds_data();
    void emptyFeeds();
    void failureIsFinal();
    void boundedOutput_data();
    void boundedOutput();
    void sinkRefusal_data();
    void sinkRefusal();
    void cutBzip2NeverLoops();
};

void TestStreamingDecoder::sameAsWhole_data()
{
    QTest::addColumn<ContentCase>("c");
    QTest::addColumn<qint64>("piece");
    // Crosses each shared content case with the piece sizes; 0 takes the route through decode()
    // and the others go through feed().
    for (const ContentCase &c : contentCases()) {
        for (qint64 piece : {qint64(1), qint64(7), qint64(4093), qint64(65537), qint64(0)}) {
            // Single bytes over megabytes take long under the sanitizers and
            // cross no boundary that 7-byte pieces do not.
            if (piece == 1 && c.data.size() > 1100000)
                continue;
            const QByteArray tag = c.tag + " / " + (piece ? QByteArray::number(piece) : "whole");
            QTest::newRow(tag.constData()) << c << piece;
        }
    }
}

void TestStreamingDecoder::sameAsWhole()
{
    QFETCH(ContentCase, c);
    QFETCH(qint64, piece);

    QString wholeMessage;
    QByteArray whole;
    // The whole-buffer result is the reference. It runs separately from the streamed one so that
    // each gets its own deadline.
    runWithDeadline(c.tag.constData(), [&] { whole = decodeWhole(c, &wholeMessage); });

    RecordingSink sink;
    Outcome out;
    runWithDeadline(c.tag.constData(), [&] { out = streamDecode(c, piece, sink); });

    if (c.fails()) {
        QCOMPARE(statusName(out.status), QStringLiteral("Failed"));
        // Compared even where the case leaves the wording open: the two routes must agree on the
        // text, whatever it is.
        QCOMPARE(out.message, wholeMessage);
        if (c.anyMessage)
            QVERIFY(!out.message.isEmpty());
        else
            QCOMPARE(out.message, c.message);
    } else {
        QCOMPARE(statusName(out.status), QStringLiteral("Ok"));
        QCOMPARE(out.message, QString());
        QCOMPARE(sink.bytes.size(), c.expected.size());
        QVERIFY(sink.bytes == c.expected);
        // Checked against the fixed expectation and the whole-buffer result, so an error shared by
        // both routes is still noticed.
        QVERIFY(sink.bytes == whole);
    }
    // The limit on a single write is checked for chunk framing alone; the other framings are not
    // held to it here.
    if (c.format().framing == ContentFormat::Chunks)
        QVERIFY2(sink.largestWrite <= DecompressStep, qPrintable(QString::number(sink.largestWrite)));
}

// Payloads decoded whole, in place where the room takes them, else
// streamed: the same bytes and messages as the streaming steps, also where a
// stream outgrows the room or fails under the fast decoder.
void TestStreamingDecoder::wholePayloads_data()
{
    QTest::addColumn<ContentCase>("c");
    QTest::addColumn<qint64>("room");
    for (const ContentCase &c : contentCases()) {
        // Plain content is neither cut into chunks nor into units, so the choice between in place
        // and streamed is not tested with it.
        if (c.format().framing == ContentFormat::Plain)
            continue;
        // 0 rules out decoding in place, 100 bytes is outgrown by all but tiny payloads, and the
        // last is 4 MiB, or 4194304 bytes.
        for (qint64 room : {qint64(0), qint64(100), qint64(4) << 20})
            QTest::newRow((c.tag + " / room " + QByteArray::number(room)).constData()) << c << room;
    }
}

void TestStreamingDecoder::wholePayloads()
{
    QFETCH(ContentCase, c);
    QFETCH(qint64, room);
    RoomSink sink(room);
    Outcome out;
    runWithDeadline(c.tag.constData(), [&] { out = decodeWholePayloads(c, sink); });
    if (c.fails()) {
        QCOMPARE(statusName(out.status), QStringLiteral("Failed"));
        if (c.anyMessage)
            QVERIFY(!out.message.isEmpty());
        else
            QCOMPARE(out.message, c.message);
        // What the sink holds is not checked after a failure, since payloads ahead of the bad one
        // may already have been delivered.
        return;
    }
    QCOMPARE(statusName(out.status), QStringLiteral("Ok"));
    QCOMPARE(out.message, QString());
    QCOMPARE(sink.bytes.size(), c.expected.size());
    QVERIFY(sink.bytes == c.expected);
    // zlib, gzip and bzip2 chunks and encrypted units decode in place when
    // the room takes them; a gzip header's own checksum is left to inflate.
    const bool inPlace = c.format().type == CompressionZlib || c.format().type == CompressionBzip2
                         || (c.format().decrypt && c.format().framing == ContentFormat::Units);
    // Compares the room with the stored size, so the small rooms drop out for longer data. Empty
    // content is left out because it gives nothing to commit.
    if (room > c.data.size() && inPlace && !c.expected.isEmpty() && !c.tag.contains("header checksum"))
        QVERIFY(sink.commits > 0);
}

void TestStreamingDecoder::emptyFeeds_data()
{
    QTest::addColumn<ContentCase>("c");
    // These must match tags in contentCases() letter for letter. They cover several payloads in a
    // row, a failure in the middle and framing that ends unevenly.
    const char *const tags[] = {"zlib/three chunks", "gzip/between zlib chunks", "bzip2/three chunks",
                                "zlib/second of three damaged", "enc zlib/three chunks",
                                "enc zlib/second of three wrong password", "units/two and a bit",
                                "units/full unit + 8 bytes", "framing/chunk + 3 stray"};
    for (const char *tag : tags) {
        bool found = false;
        for (const ContentCase &c : contentCases()) {
            if (c.tag == tag) {
                QTest::newRow(tag) << c;
                found = true;
            }
        }
        // Stops the run when a tag is no longer found; otherwise a renamed case would quietly drop
        // out of this test.
        if (!found)
            qFatal("no content case %s", tag);
    }
}

void TestStreamingDecoder::emptyFeeds()
{
    // Zero-byte pieces between the real ones change nothing.
    QFETCH(ContentCase, c);
    for (qint64 piece : {qint64(1), qint64(1000)}) {
        // Feeding single bytes, each with an empty piece before it, is kept to data of at most
        // 100000 bytes; larger cases run with pieces of 1000.
        if (piece == 1 && c.data.size() > 100000)
            continue;
        RecordingSink sink;
        Outcome out;
        runWithDeadline(c.tag.constData(), [&] { out = streamDecode(c, piece, sink, true); });
        if (c.fails()) {
            QCOMPARE(statusName(out.status), QStringLiteral("Failed"));
            // Compares the exact text, so a case that leaves its message open cannot be added to
            // the tags above.
            QCOMPARE(out.message, c.message);
        } else {
            QCOMPARE(statusName(out.status), QStringLiteral("Ok"));
            QVERIFY(sink.bytes == c.expected);
        }
    }
}

void TestStreamingDecoder::failureIsFinal()
{
    // After a failure nothing more is taken: later pieces and finish() keep
    // the failure and its message and write nothing.
    const QByteArray p = sampleBytes(5000, 2);
    // A broken three-byte stream followed by a good one. Should the decoder start afresh after the
    // failure, the good stream would produce writes and give it away.
    const QByteArray payload = QByteArray("\x78\x9c\xff", 3) + zlibCompress(p);
    const ContentFormat f = ContentFormat::forContent(QStringLiteral("a"), true, CompressionZlib);
    PayloadDecoder decoder(f, QByteArray());
    RecordingSink sink;
    QCOMPARE(statusName(decoder.reset(payload.size(), sink)), QStringLiteral("Ok"));
    qint64 pos = 0;
    DecodeStatus status = DecodeStatus::Ok;
    // The step runs after the failing feed too, so pos already points at the next piece and the
    // second loop goes on without repeating any.
    for (; pos < payload.size() && status == DecodeStatus::Ok; pos += 10)
        status = decoder.feed(payload.constData() + pos, qMin<qint64>(10, payload.size() - pos));
    QCOMPARE(statusName(status), QStringLiteral("Failed"));
    const QString expected = msg::inflate(-3, "invalid block type");
    QCOMPARE(decoder.message(), expected);
    // Taken after the failure, so output that came before it is allowed and anything added later
    // is not.
    const int writes = sink.writes;
    // Each further piece must be answered with Failed again, not just the first one after the
    // error.
    for (; pos < payload.size(); pos += 10) {
        QCOMPARE(statusName(decoder.feed(payload.constData() + pos, qMin<qint64>(10, payload.size() - pos))),
                 QStringLiteral("Failed"));
    }
    QCOMPARE(statusName(decoder.finish()), QStringLiteral("Failed"));
    QCOMPARE(decoder.message(), expected);
    QCOMPARE(sink.writes, writes);
}

void TestStreamingDecoder::boundedOutput_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<int>("type");
    QTest::addColumn<qint64>("size");
    // A few kilobytes of stored bytes that decode to tens of megabytes: the
    // decompression-bomb guard. Output reaches the sink in steps of at most
    // DecompressStep, never as one piece the size of the chunk's content.
    const qint64 zlibSize = qint64(64) << 20;
    const qint64 bzip2Size = qint64(16) << 20;
    const QByteArray z = deflateOfZeros(zlibSize, 15);
    const QByteArray g = deflateOfZeros(zlibSize, 31);
    const QByteArray b = bzip2OfZeros(bzip2Size);
    const QString pw = QStringLiteral("pw");
    QTest::newRow("zlib chunk of 64 MiB") << chunk(z) << false << 1 << zlibSize;
    // gzip has no type of its own here: the row carries the same type 1 as zlib.
    QTest::newRow("gzip chunk of 64 MiB") << chunk(g) << false << 1 << zlibSize;
    QTest::newRow("bzip2 chunk of 16 MiB") << chunk(b) << false << 2 << bzip2Size;
    // The stream is compressed first and then encrypted as one unit, so the size limit has to hold
    // behind the decryption step as well.
    QTest::newRow("encrypted zlib chunk of 64 MiB") << chunk(encryptUnit(z, pw)) << true << 1 << zlibSize;
    QTest::newRow("encrypted bzip2 chunk of 16 MiB") << chunk(encryptUnit(b, pw)) << true << 2 << bzip2Size;
}

void TestStreamingDecoder::boundedOutput()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, decrypt);
    QFETCH(int, type);
    QFETCH(qint64, size);
    // The whole chunk at once and small pieces must both keep to the limit, as decode() and feed()
    // are separate ways in.
    for (qint64 piece : {qint64(0), qint64(4093)}) {
        RecordingSink sink;
        sink.keep = false;
        // The password is passed for the unencrypted rows too, where decrypt is false.
        const Outcome out = streamDecode(chunksFormat(type, decrypt), QStringLiteral("pw"), data, piece, sink);
        // Checked ahead of the status so that a failing run prints the decoder's reason and not
        // just "Failed".
        QCOMPARE(out.message, QString());
        QCOMPARE(statusName(out.status), QStringLiteral("Ok"));
        QCOMPARE(sink.total, size);
        QVERIFY2(sink.largestWrite <= DecompressStep,
                 qPrintable(QStringLiteral("largest write %1 bytes").arg(sink.largestWrite)));
    }
}

void TestStreamingDecoder::sinkRefusal_data()
{
    QTest::addColumn<ContentFormat>("format");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("accept");
    const QString pw = QStringLiteral("pw");
    const QByteArray big = sampleBytes(300000, 3);
    const QString name = QStringLiteral("f.txt");
    const ContentFormat plain = ContentFormat::forContent(name, false, CompressionNone);
    const ContentFormat zlibChunks = ContentFormat::forContent(name, true, CompressionZlib);
    const ContentFormat bzip2Chunks = ContentFormat::forContent(name, true, CompressionBzip2);
    const ContentFormat encChunks = ContentFormat::forEncryptedContent(name, true, pw, CompressionZlib);
    const ContentFormat units = ContentFormat::forEncryptedContent(name, false, pw, CompressionNone);
    // Refusing the first write works for every form; refusing a later one is
    // certain to be reached only where the output must come in several
    // writes, which the DecompressStep bound guarantees for decompression.
    QTest::newRow("plain, refuses write 1") << plain << QString() << big << 0;
    QTest::newRow("units, refuses write 1") << units << pw << encryptUnits(sampleBytes(3 * UnitPlainSize, 4), pw) << 0;
    // Refuses the first or the third write. The third is sure to come if DecompressStep is below
    // 150000, half of the 300000 bytes.
    for (int accept : {0, 2}) {
        const QByteArray n = QByteArray::number(accept + 1);
        QTest::newRow(("zlib, refuses write " + n).constData()) << zlibChunks << QString() << chunk(zlibCompress(big))
                                                                << accept;
        // The first chunk decodes to nothing, so the refused write falls in the second and the
        // status has to pass out from a later payload.
        QTest::newRow(("zlib, 2nd chunk, refuses write " + n).constData())
            << zlibChunks << QString() << chunk(zlibCompress(QByteArray())) + chunk(zlibCompress(big)) << accept;
        QTest::newRow(("bzip2, refuses write " + n).constData()) << bzip2Chunks << QString()
                                                                 << chunk(bzip2Compress(big)) << accept;
        QTest::newRow(("encrypted zlib, refuses write " + n).constData())
            << encChunks << pw << chunk(encryptUnit(zlibCompress(big), pw)) << accept;
    }
}

void TestStreamingDecoder::sinkRefusal()
{
    QFETCH(ContentFormat, format);
    QFETCH(QString, password);
    QFETCH(QByteArray, data);
    QFETCH(int, accept);
    for (qint64 piece : {qint64(0), qint64(4093)}) {
        RefusingSink sink(accept);
        const Outcome out = streamDecode(format, password, data, piece, sink);
        // Must differ from Failed: the stored data is good and it was the receiver that stopped.
        QCOMPARE(statusName(out.status), QStringLiteral("SinkFailed"));
        QVERIFY(sink.refused);
        // The accepted writes plus the refused one; for the zero-accept rows that makes exactly
        // one.
        QCOMPARE(sink.writes, accept + 1);
        QCOMPARE(sink.writesAfterRefusal, 0);
    }
}

void TestStreamingDecoder::cutBzip2NeverLoops()
{
    const QString pw = QStringLiteral("pw");
    const QByteArray stream = bzip2Compress(sampleBytes(3000, 5));
    // Tries each length up to 24, where the headers lie, and then every 29th: 24, 53, 82.
    for (int cut = 1; cut < stream.size(); cut += (cut < 24 ? 1 : 29)) {
        const QByteArray part = stream.left(cut);
        for (bool encrypted : {false, true}) {
            // The chunk is built around the shortened stream, so the framing is complete and the
            // failure has to come from the bzip2 data inside.
            const QByteArray data = chunk(encrypted ? encryptUnit(part, pw) : part);
            const ContentFormat f =
                encrypted ? ContentFormat::forEncryptedContent(QStringLiteral("f"), true, pw, CompressionBzip2)
                          : ContentFormat::forContent(QStringLiteral("f"), true, CompressionBzip2);
            QString wholeMessage;
            // The decoded bytes are ignored; the message is what the payload route below has to
            // match.
            runWithDeadline("whole-buffer decoding of a cut bzip2 stream", [&] {
                if (encrypted)
                    decodeEncryptedContent(data, true, QStringLiteral("f"), pw, CompressionBzip2, &wholeMessage);
                else
                    decodeContent(data, true, QStringLiteral("f"), CompressionBzip2, &wholeMessage);
            });
            // Single bytes and the whole payload are the two extremes, and both must end with a
            // failure and not wait for more input.
            for (qint64 piece : {qint64(1), qint64(0)}) {
                RecordingSink sink;
                Outcome out;
                runWithDeadline("payloads of a cut bzip2 stream",
                                [&] { out = streamDecode(f, pw, data, piece, sink); });
                QCOMPARE(statusName(out.status), QStringLiteral("Failed"));
                QVERIFY2(!out.message.isEmpty(), qPrintable(QStringLiteral("cut at %1").arg(cut)));
                QCOMPARE(out.message, wholeMessage);
            }
        }
    }
}

// As the class with Q_OBJECT is defined in this source file, its generated .moc has to be included
// below.
QTEST_GUILESS_MAIN(TestStreamingDecoder)
#include "tst_streamingdecoder.moc"
