// The device a pipe is read through reads ahead on a thread of its own,
// into a ring: what goes in must come out whole and in order however the
// writes and the reads fall across the ring's end, a stalled pipe must
// still give up when told to, and the device must go without waiting for
// a writer that says nothing.

#include "cli/pipesource.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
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

bool writeAll(int fd, const char *data, qint64 size, qint64 step)
{
    for (qint64 at = 0; at < size;) {
        const ssize_t put = ::write(fd, data + at, size_t(std::min(step, size - at)));
        if (put <= 0)
            return false;
        at += put;
    }
    return true;
}

} // namespace

class TestPipeSource : public QObject
{
    Q_OBJECT

private slots:
    void comesThroughWhole_data();
    void comesThroughWhole();
    void givesWhatCameWithoutWaitingForMore();
    void stopEndsAStalledRead();
    void failureIsTold();
    void goesWhileTheWriterIsSilent();
};

void TestPipeSource::comesThroughWhole_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("writeStep");
    QTest::addColumn<qint64>("readStep");
    const qint64 MiB = 1024 * 1024;
    // Beyond the ring (2 MiB) four times over, so that its end is crossed with
    // reads and writes that do not divide it.
    QTest::newRow("small writes, large reads") << 9 * MiB + 123 << qint64(4093) << 5 * MiB;
    QTest::newRow("large writes, small reads") << 9 * MiB + 123 << MiB + 7 << qint64(4099);
    QTest::newRow("a byte at a time") << qint64(70000) << qint64(1) << qint64(1);
    QTest::newRow("block-sized both") << 12 * MiB << MiB << MiB;
    QTest::newRow("empty") << qint64(0) << qint64(1) << MiB;
}

void TestPipeSource::comesThroughWhole()
{
    QFETCH(qint64, size);
    QFETCH(qint64, writeStep);
    QFETCH(qint64, readStep);
    const QByteArray sent = pattern(size);
    Pipe pipe;
    std::atomic_bool wrote{false};
    std::thread writer([&] {
        wrote = writeAll(pipe.fd[1], sent.constData(), sent.size(), writeStep);
        pipe.closeWriter();
    });
    QByteArray received;
    {
        PipeSource source(pipe.fd[0], nullptr);
        QByteArray piece(int(readStep), Qt::Uninitialized);
        qint64 got = 0;
        while ((got = source.read(piece.data(), readStep)) > 0)
            received.append(piece.constData(), int(got));
        QCOMPARE(got, qint64(0));
        QCOMPARE(source.read(piece.data(), readStep), qint64(0)); // the end stays the end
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

// The writer stays open and silent: the read waits, says it waits, and
// ends when the flag is raised, the pipe still open.
void TestPipeSource::stopEndsAStalledRead()
{
    Pipe pipe;
    std::atomic_bool stop{false};
    PipeSource source(pipe.fd[0], &stop);
    qint64 got = 0;
    char data[64];
    std::thread reader([&] { got = source.read(data, sizeof data); });
    QTRY_VERIFY_WITH_TIMEOUT(source.waitingMs() >= 300, 10000);
    stop = true;
    reader.join();
    QCOMPARE(got, qint64(-1));
    QCOMPARE(source.errorString(), QStringLiteral("Interrupted"));
    QCOMPARE(source.waitingMs(), qint64(0));
}

// What cannot be read is told by the system's words, after what came
// before it (a folder reads as nothing but a failure).
void TestPipeSource::failureIsTold()
{
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    {
        PipeSource source(folder, nullptr);
        char data[64];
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

QTEST_GUILESS_MAIN(TestPipeSource)
#include "tst_pipesource.moc"
