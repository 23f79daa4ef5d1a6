// Decoding on a pool must be indistinguishable from decoding inline: the same
// bytes, the same first failure in content order, nothing after it written.

#include "decode/bytesink.h"
#include "decode/contentdecoder.h"
#include "decode/decodepool.h"
#include "decode/unitdecryptor.h"
#include "poolresult.h"
#include "wpresswriter.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

const QString Password = QStringLiteral("s3cret pass");

struct Outcome
{
    ContentDecoder::Status status = ContentDecoder::Status::Ok;
    QString message;
    QByteArray output;
};

// Refuses everything past a byte budget, like a disk that fills up.
class LimitedSink final : public ByteSink
{
public:
    LimitedSink(QByteArray &target, qint64 limit) : m_target(target), m_limit(limit) {}
    bool write(const char *data, qint64 size) override
    {
        if (m_target.size() + size > m_limit)
            return false;
        m_target.append(data, int(size));
        return true;
    }

private:
    QByteArray &m_target;
    const qint64 m_limit;
};

// How pieces are handed to the decoder.
enum class Feed {
    Borrowed, // the caller's bytes: the decoder must copy what it keeps
    Owned,    // a buffer of its own per piece, which the decoder may keep alive
    Writable  // as the archive reader hands them: owned, and open to decoding in place
};

Outcome decode(const ContentFormat &format, const QByteArray &stored, DecodePool *pool,
               qint64 piece, qint64 sinkLimit, Feed feed = Feed::Borrowed)
{
    Outcome outcome;
    LimitedSink sink(outcome.output, sinkLimit);
    ContentDecoder decoder(format, Password, stored.size(), pool);
    for (qint64 at = 0; at < stored.size() && outcome.status == ContentDecoder::Status::Ok;
         at += piece) {
        const qint64 size = qMin(piece, stored.size() - at);
        if (feed != Feed::Borrowed) {
            const auto copy = std::make_shared<QByteArray>(stored.mid(int(at), int(size)));
            outcome.status = decoder.feed(
                SharedBytes{copy, copy->constData(), size, feed == Feed::Writable}, sink);
            continue;
        }
        outcome.status = decoder.feed(stored.constData() + at, size, sink);
    }
    if (outcome.status == ContentDecoder::Status::Ok)
        outcome.status = decoder.finish(sink);
    outcome.message = decoder.message();
    if (pool)
        outcome.status = settledStatus(*pool, &outcome.message);
    return outcome;
}

QByteArray textLike(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray text;
    text.reserve(size);
    while (text.size() < size)
        text += "INSERT INTO wp_posts VALUES (" + QByteArray::number(random.generate() % 100000)
                + ", 'post-" + QByteArray::number(random.generate()) + "');\n";
    text.truncate(size);
    return text;
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : bytes)
        c = char(random.generate());
    return bytes;
}

// Chunked content of `count` chunks of `chunk` bytes each.
QList<QByteArray> payloads(const QByteArray &plain, int compression, bool encrypt, int chunk)
{
    QList<QByteArray> result;
    for (int at = 0; at < plain.size(); at += chunk) {
        QByteArray payload = compressStream(plain.mid(at, chunk), compression);
        if (encrypt)
            payload = encryptUnit(payload, Password);
        result << payload;
    }
    return result;
}

QByteArray framed(const QList<QByteArray> &chunks)
{
    QByteArray stored;
    for (const QByteArray &payload : chunks)
        stored += frameChunk(payload);
    return stored;
}

ContentFormat chunks(int type, bool decrypt)
{
    ContentFormat format;
    format.framing = ContentFormat::Chunks;
    format.type = type;
    format.decrypt = decrypt;
    return format;
}

ContentFormat units()
{
    ContentFormat format;
    format.framing = ContentFormat::Units;
    format.decrypt = true;
    return format;
}

} // namespace

Q_DECLARE_METATYPE(ContentFormat)

class TestParallelDecode : public QObject
{
    Q_OBJECT

private slots:
    void sameAsInline_data();
    void sameAsInline();
    void stopsAtFullSink();
};

void TestParallelDecode::sameAsInline_data()
{
    QTest::addColumn<ContentFormat>("format");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("plain"); // what a sound content decodes to
    QTest::addColumn<bool>("succeeds");

    const QByteArray text = textLike(12 * 512000 + 777, 1);
    QTest::newRow("zlib, many chunks")
        << chunks(1, false) << framed(payloads(text, 1, false, 512000)) << text << true;
    QTest::newRow("bzip2")
        << chunks(2, false) << framed(payloads(text.left(6 * 512000), 2, false, 512000))
        << text.left(6 * 512000) << true;
    QTest::newRow("encrypted zlib")
        << chunks(1, true) << framed(payloads(text, 1, true, 512000)) << text << true;

    const QByteArray media = randomBytes(5 * 512000 + 5, 2);
    QByteArray unitStored;
    for (int at = 0; at < media.size(); at += 512000)
        unitStored += encryptUnit(media.mid(at, 512000), Password);
    QTest::newRow("encrypted units") << units() << unitStored << media << true;
    QTest::newRow("encrypted units, 8 stray bytes")
        << units() << unitStored + QByteArray(8, 'x') << media << false;
    // In CBC the block before last masks the padding block: flipping its last
    // byte by 0x10 turns unit 3's padding byte 0x10 into 0, never valid.
    QByteArray badUnit = unitStored;
    const int mask = int(3 * EncryptedUnitSize - 17);
    badUnit[mask] = char(badUnit.at(mask) ^ 0x10);
    QTest::newRow("encrypted units, unit 3 damaged") << units() << badUnit << media << false;
    // The first unit always goes to the writing thread: nothing is queued yet.
    QByteArray badFirst = unitStored;
    badFirst[int(EncryptedUnitSize - 17)] = char(badFirst.at(int(EncryptedUnitSize - 17)) ^ 0x10);
    QTest::newRow("encrypted units, unit 1 damaged") << units() << badFirst << media << false;

    // Chunk 4 and chunk 9 are both damaged: chunk 4's failure must win.
    QList<QByteArray> damaged = payloads(text, 1, false, 512000);
    damaged[4][damaged[4].size() / 2] = char(damaged[4][damaged[4].size() / 2] ^ 0x55);
    damaged[4][damaged[4].size() / 2 + 1] = char(damaged[4][damaged[4].size() / 2 + 1] ^ 0x55);
    damaged[9] = QByteArray("not a zlib stream at all");
    QTest::newRow("zlib, chunks 4 and 9 damaged") << chunks(1, false) << framed(damaged) << text << false;

    QList<QByteArray> badCipher = payloads(text, 1, true, 512000);
    badCipher[3].chop(16); // padding lost: a decryption failure
    badCipher[7] = encryptUnit("plain words, no zlib", Password);
    QTest::newRow("encrypted, chunk 3 undecryptable, chunk 7 not zlib")
        << chunks(1, true) << framed(badCipher) << text << false;

    QList<QByteArray> early = payloads(text, 1, false, 512000);
    early[2] = QByteArray("\x78\x9c garbage");
    QTest::newRow("damaged chunk before bad framing")
        << chunks(1, false) << framed(early) + QByteArray(4, '\0') << text << false;
    QTest::newRow("bad framing after good chunks")
        << chunks(1, false) << framed(payloads(text, 1, false, 512000)) + QByteArray(4, '\0')
        << text << false;
    QTest::newRow("stray bytes after good chunks")
        << chunks(1, false) << framed(payloads(text, 1, false, 512000)) + QByteArray(2, '\1')
        << text << false;

    // One chunk inflates past what a pool job may hold; it is decoded again in order.
    QList<QByteArray> bomb = payloads(text.left(3 * 512000), 1, false, 512000);
    const QByteArray zeros(20 * 1024 * 1024, '\0');
    bomb.insert(1, compressStream(zeros, 1));
    const QByteArray bombPlain = text.left(512000) + zeros + text.mid(512000, 2 * 512000);
    QTest::newRow("chunk larger than a job's output") << chunks(1, false) << framed(bomb)
                                                     << bombPlain << true;

    // One payload too large for a job streams through inline.
    QList<QByteArray> large = payloads(text.left(2 * 512000), 1, false, 512000);
    const QByteArray bigMedia = randomBytes(3 * 1024 * 1024, 3);
    large.insert(1, compressStream(bigMedia, 1, false, 0));
    QTest::newRow("payload larger than a job's input")
        << chunks(1, false) << framed(large)
        << text.left(512000) + bigMedia + text.mid(512000, 512000) << true;
}

void TestParallelDecode::sameAsInline()
{
    QFETCH(ContentFormat, format);
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, plain);
    QFETCH(bool, succeeds);

    const Outcome reference = decode(format, stored, nullptr, stored.size(), LLONG_MAX);
    QCOMPARE(reference.status == ContentDecoder::Status::Ok, succeeds);
    if (succeeds)
        QVERIFY(reference.output == plain);
    else
        QVERIFY(!reference.message.isEmpty());

    for (const int threads : {1, 2, 4}) {
        // Whole units to a piece, as the reader reads them, and pieces that
        // cut through chunks and units.
        const std::pair<qint64, Feed> feeds[] = {{2 * EncryptedUnitSize, Feed::Writable},
                                                 {1024 * 1024, Feed::Owned},
                                                 {65537, Feed::Borrowed}};
        for (const auto &[piece, feed] : feeds) {
            DecodePool pool(threads, Password);
            const Outcome pooled = decode(format, stored, &pool, piece, LLONG_MAX, feed);
            QCOMPARE(pooled.status, reference.status);
            QCOMPARE(pooled.message, reference.message);
            if (succeeds) {
                QVERIFY(pooled.output == plain);
            } else {
                // Only whole chunks before the failure were written.
                QVERIFY(plain.startsWith(pooled.output));
            }
        }
    }
}

void TestParallelDecode::stopsAtFullSink()
{
    const QByteArray text = textLike(10 * 512000, 4);
    const QByteArray stored = framed(payloads(text, 1, false, 512000));
    DecodePool pool(3, Password);
    const Outcome outcome = decode(chunks(1, false), stored, &pool, 1024 * 1024, 3 * 512000 + 10);
    QCOMPARE(outcome.status, ContentDecoder::Status::SinkFailed);
    QVERIFY(text.startsWith(outcome.output));
}


QTEST_GUILESS_MAIN(TestParallelDecode)
#include "tst_paralleldecode.moc"
