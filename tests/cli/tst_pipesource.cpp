// The device a pipe is read through reads ahead on a thread of its own,
// into blocks: what goes in must come out whole and in order however the
// writes and the reads fall across the blocks' ends, read or handed over
// as pieces of the blocks (after some reads, as a stream's first header
// and settings are read), a stalled pipe must still give up when told to,
// and the device must go without waiting for a writer that says nothing.

#include "cli/pipesource.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// Bytes no ring position repeats: a plain counter would hide a piece
// taken twice or passed over at a multiple of 256.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(int(size), Qt::Uninitialized);
    quint32 state = 2463534242u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return bytes;
}

// The two ends of a pipe, closed when done with.
struct Pipe {
    Pipe() { QVERIFY(::pipe2(fd, O_CLOEXEC) == 0); }
    ~Pipe()
    {
        closeWriter();
        if (fd[0] >= 0)
            ::close(fd[0]);
    }
    void closeWriter()
    {
        if (fd[1] >= 0)
            ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

// Stops for longer than a read waits in one step after every `pauseEvery` bytes (0: never).
bool writeAll(int fd, const char *data, qint64 size, qint64 step, qint64 pauseEvery = 0)
{
    qint64 paused = 0;
    for (qint64 at = 0; at < size;) {
        const ssize_t put = ::write(fd, data + at, size_t(std::min(step, size - at)));
        if (put <= 0)
            return false;
        at += put;
        if (pauseEvery > 0 && at / pauseEvery > paused) {
            paused = at / pauseEvery;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    return true;
}

constexpr qint64 PoolBlock = 1024 * 1024;

// Reads `source` to its end: `readFirst` bytes by read() in steps of
// `readStep`, the rest (all of it when negative: none) as pieces, the last
// few held while later ones come, as the reader's jobs hold them.
bool drainSource(PipeSource &source, qint64 readFirst, qint64 readStep, QByteArray &received)
{
    QByteArray piece(int(readStep), Qt::Uninitialized);
    qint64 got = 0;
    while ((readFirst < 0 || received.size() < readFirst)
           && (got = source.read(piece.data(), readFirst < 0 ? readStep
                                                             : std::min(readStep, readFirst - received.size())))
               > 0)
        received.append(piece.constData(), int(got));
    if (readFirst < 0)
        return got == 0 && source.read(piece.data(), readStep) == 0; // the end stays the end
    if (got < 0)
        return false;
    const std::shared_ptr<BufferPool> pool = BufferPool::create(PoolBlock, 3 + source.blocksAhead());
    std::deque<std::pair<BlockSource::Piece, QByteArray>> held;
    bool ok = true;
    const auto check = [&](size_t keep) {
        while (held.size() > keep) {
            const BlockSource::Piece &oldest = held.front().first;
            ok = ok && QByteArray(oldest.block.get() + oldest.begin, int(oldest.end - oldest.begin)) == held.front().second;
            held.pop_front();
        }
    };
    for (;;) {
        BlockSource::Piece next;
        const BlockSource::Got result = source.nextPiece(pool, next);
        if (result != BlockSource::Got::Piece) {
            check(0);
            BlockSource::Piece after;
            return ok && result == BlockSource::Got::End && source.nextPiece(pool, after) == BlockSource::Got::End;
        }
        if (next.end <= next.begin)
            return false;
        const QByteArray bytes(next.block.get() + next.begin, int(next.end - next.begin));
        received += bytes;
        held.emplace_back(next, bytes);
        check(2);
    }
}

} // namespace

class TestPipeSource : public QObject
{
    Q_OBJECT

private slots:
    void comesThroughWhole_data();
    void comesThroughWhole();
    void givesWhatCameWithoutWaitingForMore();
    void stopEndsAStalledRead_data();
    void stopEndsAStalledRead();
    void failureIsTold_data();
    void failureIsTold();
    void goesWhileTheWriterIsSilent();
    void readsAheadIntoTheReadersBlocks();
};

void TestPipeSource::comesThroughWhole_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("writeStep");
    QTest::addColumn<qint64>("readStep");
    QTest::addColumn<qint64>("readFirst"); // then pieces; -1: only reads
    QTest::addColumn<qint64>("pauseEvery");
    const qint64 MiB = 1024 * 1024;
    // Beyond what is read ahead (2 MiB) four times over, so that the blocks'
    // ends are crossed with reads and writes that do not divide them.
    QTest::newRow("small writes, large reads") << 9 * MiB + 123 << qint64(4093) << 5 * MiB << qint64(-1) << qint64(0);
    QTest::newRow("large writes, small reads") << 9 * MiB + 123 << MiB + 7 << qint64(4099) << qint64(-1) << qint64(0);
    QTest::newRow("a byte at a time") << qint64(70000) << qint64(1) << qint64(1) << qint64(-1) << qint64(0);
    QTest::newRow("block-sized both") << 12 * MiB << MiB << MiB << qint64(-1) << qint64(0);
    QTest::newRow("empty") << qint64(0) << qint64(1) << MiB << qint64(-1) << qint64(0);
    QTest::newRow("pieces only") << 9 * MiB + 123 << qint64(4093) << MiB << qint64(0) << qint64(0);
    QTest::newRow("a header read, then pieces") << 9 * MiB + 123 << MiB + 7 << qint64(4377) << qint64(4377)
                                                << qint64(0);
    QTest::newRow("reads past two blocks, then pieces") << 9 * MiB << qint64(65536) << qint64(300000)
                                                        << 3 * MiB + 5 << qint64(0);
    QTest::newRow("pieces, a byte at a time with pauses") << qint64(70000) << qint64(1) << qint64(1) << qint64(100)
                                                          << qint64(30000);
    QTest::newRow("pieces, pauses") << 3 * MiB << qint64(100003) << MiB << qint64(0) << MiB;
    QTest::newRow("pieces of nothing") << qint64(0) << qint64(1) << MiB << qint64(0) << qint64(0);
}

void TestPipeSource::comesThroughWhole()
{
    QFETCH(qint64, size);
    QFETCH(qint64, writeStep);
    QFETCH(qint64, readStep);
    QFETCH(qint64, readFirst);
    QFETCH(qint64, pauseEvery);
    const QByteArray sent = pattern(size);
    Pipe pipe;
    std::atomic_bool wrote{false};
    std::thread writer([&] {
        wrote = writeAll(pipe.fd[1], sent.constData(), sent.size(), writeStep, pauseEvery);
        pipe.closeWriter();
    });
    QByteArray received;
    {
        PipeSource source(pipe.fd[0], nullptr);
        QVERIFY(drainSource(source, readFirst, readStep, received));
        QCOMPARE(source.received(), size);
    }
    writer.join();
    QVERIFY(wrote);
    QCOMPARE(received.size(), sent.size());
    QVERIFY(received == sent);
}

// A download comes in bits: each is decoded as it comes, not held back
// until a block's worth is there.
void TestPipeSource::givesWhatCameWithoutWaitingForMore()
{
    Pipe pipe;
    PipeSource source(pipe.fd[0], nullptr);
    QVERIFY(writeAll(pipe.fd[1], "header", 6, 6));
    char data[1024];
    QCOMPARE(source.read(data, sizeof data), qint64(6));
    QCOMPARE(QByteArray(data, 6), QByteArray("header"));
    QVERIFY(writeAll(pipe.fd[1], "more", 4, 4));
    pipe.closeWriter();
    QCOMPARE(source.read(data, sizeof data), qint64(4));
    QCOMPARE(source.read(data, sizeof data), qint64(0));
}

void TestPipeSource::stopEndsAStalledRead_data()
{
    QTest::addColumn<bool>("pieces");
    QTest::newRow("read") << false;
    QTest::newRow("pieces") << true;
}

// The writer stays open and silent: the read waits, says it waits, and
// ends when the flag is raised, the pipe still open.
void TestPipeSource::stopEndsAStalledRead()
{
    QFETCH(bool, pieces);
    Pipe pipe;
    std::atomic_bool stop{false};
    PipeSource source(pipe.fd[0], &stop);
    qint64 got = 0;
    char data[64];
    const std::shared_ptr<BufferPool> pool = BufferPool::create(PoolBlock, 4);
    std::thread reader([&] {
        BlockSource::Piece piece;
        got = !pieces ? source.read(data, sizeof data) : source.nextPiece(pool, piece) == BlockSource::Got::Failed ? -1 : 1;
    });
    QTRY_VERIFY_WITH_TIMEOUT(source.waitingMs() >= 300, 10000);
    stop = true;
    reader.join();
    QCOMPARE(got, qint64(-1));
    QCOMPARE(source.errorString(), QStringLiteral("Interrupted"));
    QCOMPARE(source.waitingMs(), qint64(0));
}

void TestPipeSource::failureIsTold_data()
{
    stopEndsAStalledRead_data();
}

// What cannot be read is told by the system's words, after what came
// before it (a folder reads as nothing but a failure).
void TestPipeSource::failureIsTold()
{
    QFETCH(bool, pieces);
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    {
        PipeSource source(folder, nullptr);
        char data[64];
        BlockSource::Piece piece;
        if (pieces)
            QCOMPARE(int(source.nextPiece(BufferPool::create(PoolBlock, 4), piece)), int(BlockSource::Got::Failed));
        else
            QCOMPARE(source.read(data, sizeof data), qint64(-1));
        QCOMPARE(source.errorString(), QString::fromLocal8Bit(std::strerror(EISDIR)));
    }
    ::close(folder);
}

// The reading ahead must not keep the device from going while the writer
// holds the pipe open and writes nothing more, as after a backup's end.
void TestPipeSource::goesWhileTheWriterIsSilent()
{
    Pipe pipe;
    QElapsedTimer took;
    {
        PipeSource source(pipe.fd[0], nullptr);
        QVERIFY(writeAll(pipe.fd[1], "end", 3, 3));
        char data[8];
        QCOMPARE(source.read(data, sizeof data), qint64(3));
        took.start();
    }
    // A liveness bound, far above any wait the thread makes in one step.
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString::number(took.elapsed())));
}

// Handed over, the blocks read into are the reader's pool's, so that its
// bound on memory holds: with every piece kept, reading ahead stops once
// the pool is spent, and goes on as pieces are let go.
void TestPipeSource::readsAheadIntoTheReadersBlocks()
{
    const qint64 size = 12 * PoolBlock;
    const QByteArray sent = pattern(size);
    Pipe pipe;
    std::atomic_bool wrote{false};
    std::thread writer([&] {
        wrote = writeAll(pipe.fd[1], sent.constData(), sent.size(), 65536);
        pipe.closeWriter();
    });
    QByteArray received;
    {
        PipeSource source(pipe.fd[0], nullptr);
        const int blocks = 3;
        const std::shared_ptr<BufferPool> pool = BufferPool::create(PoolBlock, blocks);
        std::vector<BlockSource::Piece> kept;
        const auto take = [&] {
            BlockSource::Piece piece;
            if (source.nextPiece(pool, piece) != BlockSource::Got::Piece)
                return false;
            received.append(piece.block.get() + piece.begin, int(piece.end - piece.begin));
            kept.push_back(piece);
            return true;
        };
        QVERIFY(take());
        qint64 before = -1;
        while (source.received() != before) {
            before = source.received();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            while (received.size() < source.received() - 2 * PoolBlock)
                QVERIFY(take());
        }
        // The pool's blocks, and the two the device read ahead into before
        // it was given the pool; a pipe's buffer more is still in the pipe.
        QVERIFY2(source.received() <= (blocks + 2) * PoolBlock, qPrintable(QString::number(source.received())));
        QVERIFY(!wrote);
        kept.clear();
        while (take())
            kept.clear();
    }
    writer.join();
    QVERIFY(wrote);
    QVERIFY(received == sent);
}

QTEST_GUILESS_MAIN(TestPipeSource)
#include "tst_pipesource.moc"
