// The range device against a real nginx, and through the fault proxy.
#include "httpserver.h"
#include "net/httprangedevice.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <random>

namespace {

// Comes to 5255225 bytes: not a multiple of a mebibyte or of 64 KiB, so reads in round sizes end
// in a short one, and small enough for the casts to int made all through the tests.
constexpr qint64 FileSize = 5 * 1024 * 1024 + 12345;

// The fixed seed gives the same content on each run, so a failure can be repeated. Noise rather
// than a pattern makes bytes fetched from a wrong offset show up as a difference.
QByteArray fileBytes()
{
    QByteArray bytes(int(FileSize), Qt::Uninitialized);
    std::mt19937 random(31);
    for (char &c : bytes)
        c = char(random() >> 24);
    return bytes;
}

// Reads [offset, offset + length) through the device as a reader would: in
// reads of what the device has.
QByteArray readAt(QIODevice &device, qint64 offset, qint64 length, bool &ok)
{
    // One read may return less than was asked for, so the loop asks again for what is missing
    // until `length` is reached. A failed seek leaves the result empty and `ok` false.
    QByteArray out;
    ok = device.seek(offset);
    while (ok && out.size() < length) {
        QByteArray piece(int(length - out.size()), Qt::Uninitialized);
        const qint64 got = device.read(piece.data(), piece.size());
        if (got <= 0) {
            // Nothing read counts as success only at the end of the file: asking for 100 bytes
            // from 10 before the end gives 10 bytes and `ok` true. A zero anywhere else, or a
            // negative result, is a failure. What was read until then is still returned, which
            // faults() relies on.
            ok = got == 0 && offset + out.size() == device.size();
            break;
        }
        out.append(piece.constData(), int(got));
    }
    return out;
}

struct Span
{
    qint64 offset;
    qint64 length;
};

} // namespace

// Needed for addColumn() and QFETCH to carry the spans. The macro specialises a Qt template, so it
// has to stand at global scope, after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Span)
Q_DECLARE_METATYPE(QList<Span>)

class TestHttpRange : public QObject
{
    Q_OBJECT

private:
    // Holds what nginx serves. Declared before m_server, so the directory outlives the server that
    // reads from it.
    QTemporaryDir m_root;
    QByteArray m_bytes;
    std::unique_ptr<HttpServer> m_server;
    // Handed to the devices that are not meant to be interrupted, and never raised.
    // stopEndsAWait() raises a flag of its own, so no other test starts out stopped.
    std::atomic_bool m_stop{false};

    // Short waits keep the fault rows quick: a one second timeout, and 20 ms as the base for
    // pausing between tries. The three retries are what the recovering rows of faults() have to
    // get by with.
    HttpOptions quickOptions(int connections = 4) const
    {
        HttpOptions options;
        options.connections = connections;
        options.retries = 3;
        options.timeoutSeconds = 1;
        options.backoffMs = 20;
        return options;
    }

private slots:
    void initTestCase()
    {
        // A skip here skips the whole test class, so a machine without nginx reports no failures.
        if (!HttpServer::available())
            QSKIP("nginx is not installed (scripts/setup.sh installs it)");
        QVERIFY(m_root.isValid());
        m_bytes = fileBytes();
        QFile file(m_root.filePath(QStringLiteral("data.bin")));
        // The count is compared too, since a short write would otherwise look later like a fault
        // of the device. Closing flushes the file before a server can read it.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(m_bytes) == m_bytes.size());
        file.close();
        QFile empty(m_root.filePath(QStringLiteral("empty.bin")));
        // Opening for writing is enough to create the file with no bytes in it; answers() asks for
        // it.
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }

    // Each case its own server: the proxy counts requests per URL.
    void init()
    {
        m_server = std::make_unique<HttpServer>(m_root.path());
        // The HttpServer constructor reports no error: if the fixture doesn't start, or prints
        // fewer than four words, the ports stay 0. This check turns that into a failure here,
        // before the test function runs against port 0.
        QVERIFY(m_server->running());
    }
    // Runs after each data row, failed ones included. The devices are locals of the test
    // functions, so they are gone before their server is.
    void cleanup() { m_server.reset(); }

    void readsAsTheFile_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addColumn<QList<Span>>("spans");
        const QList<Span> whole{{0, FileSize}};
        // A walk of headers: small reads, seeks forward over content, then
        // the tail and back to the start, as the end-marker check does.
        QList<Span> walk;
        // Steps of 304377 bytes: 18 reads, the last at 5174409. The tail read added below starts
        // at 5250848 and ends exactly at the end of the file.
        for (qint64 at = 0; at + 4377 < FileSize; at += 4377 + 300000)
            walk.append({at, 4377});
        walk.append({FileSize - 4377, 4377});
        walk.append({0, 70000});
        QList<Span> scattered;
        std::mt19937 random(7);
        for (int i = 0; i < 40; ++i) {
            const qint64 offset = qint64(random() % quint32(FileSize));
            // Cut at the end of the file, so that no span asks for more than m_bytes.mid() can
            // give: from offset 5000000 at most 255225 bytes are left.
            scattered.append({offset, std::min<qint64>(qint64(random() % 3000000), FileSize - offset)});
        }
        QTest::newRow("whole, one connection") << 1 << whole;
        QTest::newRow("whole, four connections") << 4 << whole;
        QTest::newRow("whole, sixteen connections") << 16 << whole;
        QTest::newRow("header walk") << 4 << walk;
        QTest::newRow("scattered, two connections") << 2 << scattered;
        QTest::newRow("scattered, eight connections") << 8 << scattered;
    }
    void readsAsTheFile()
    {
        QFETCH(int, connections);
        QFETCH(QList<Span>, spans);
        // One device serves all the spans of a row, so each seek meets whatever the reads before
        // it left fetched or under way.
        HttpRangeDevice device(m_server->url("data.bin"), quickOptions(connections), &m_stop);
        QString reason;
        QCOMPARE(device.start(reason), HttpRangeDevice::Start::Ranges);
        QCOMPARE(device.size(), FileSize);
        for (const Span &span : spans) {
            bool ok = false;
            const QByteArray got = readAt(device, span.offset, span.length, ok);
            QVERIFY2(ok, qPrintable(device.errorString()));
            QVERIFY2(got == m_bytes.mid(int(span.offset), int(span.length)),
                     qPrintable(QStringLiteral("bytes differ at %1+%2").arg(span.offset).arg(span.length)));
        }
        // Nothing is spoilt on this path, so even right bytes fail the test if they took a second
        // try.
        QCOMPARE(device.retries(), 0);
    }

    // What a walk costs: landing far ahead is one small request, not the
    // read-ahead a long read built up; a walk that passes over less than it
    // reads (a tree of small entries) is read through in few requests, one
    // that passes over more fetches what it reads; a reader that reads on
    // gets large pieces.
    void requestsFollowTheWalk_data()
    {
        QTest::addColumn<qint64>("skip");       // passed over after each read
        QTest::addColumn<qint64>("read");       // asked for and read each time
        QTest::addColumn<qint64>("maxRequests"); // the first reply's included
        QTest::addColumn<qint64>("maxFetched");
        // A step is 1052953 bytes, so the reads start at 0, 1052953 and so on up to 4211812: five
        // headers. That allows six requests, and five times 4377 bytes on top of the first piece.
        const qint64 headers = FileSize / (1024 * 1024 + 4377) + 1;
        QTest::newRow("large entries passed over") << qint64(1024 * 1024) << qint64(4377) << headers + 1
                                                   << HttpRangeDevice::FirstPiece + headers * 4377;
        // Content a little larger than a header: passing over it outweighs
        // the reads, so reading through would cost more than the headers.
        const qint64 sparse = FileSize / (6000 + 4377) + 1;
        QTest::newRow("entries larger than a header passed over") << qint64(6000) << qint64(4377) << sparse + 1
                                                                  << HttpRangeDevice::FirstPiece + sparse * 4377;
        // 5255225 / 4677 gives 1123, so at most 140 requests may serve some 1120 reads: one
        // request has to cover eight reads or more on average.
        const qint64 small = FileSize / (300 + 4377);
        QTest::newRow("small entries passed over") << qint64(300) << qint64(4377) << small / 8 << FileSize;
        // As a walk reads a header again from its start where it straddled what it read.
        QTest::newRow("steps back a little") << qint64(-1000) << qint64(4377)
                                             << FileSize / (4377 - 1000) / 8 << FileSize;
        // Allows a third of the requests that pieces of FirstPiece bytes would take, so the pieces
        // have to grow as the reader goes on.
        QTest::newRow("read on") << qint64(0) << qint64(256 * 1024) << FileSize / HttpRangeDevice::FirstPiece / 3
                                 << FileSize;
    }
    void requestsFollowTheWalk()
    {
        QFETCH(qint64, skip);
        QFETCH(qint64, read);
        QFETCH(qint64, maxRequests);
        QFETCH(qint64, maxFetched);
        HttpRangeDevice device(m_server->url("data.bin"), quickOptions(), &m_stop);
        QString reason;
        QCOMPARE(device.start(reason), HttpRangeDevice::Start::Ranges);
        // With a negative skip the reads overlap: 4377 read and 1000 back moves on by 3377. The
        // sum of the two has to stay above zero or the loop would not end.
        for (qint64 at = 0; at < FileSize; at += read + skip) {
            bool ok = false;
            // The last read is cut to what is left: stepping by 3377, it starts at 5254612 and
            // takes 613 bytes.
            const qint64 length = std::min(read, FileSize - at);
            // The comparison stands left of && so that readAt() has set `ok` before it is looked
            // at.
            QVERIFY(readAt(device, at, length, ok) == m_bytes.mid(int(at), int(length)) && ok);
        }
        QVERIFY2(device.requests() <= maxRequests, qPrintable(QStringLiteral("%1 requests").arg(device.requests())));
        QVERIFY2(device.fetched() <= maxFetched, qPrintable(QStringLiteral("%1 bytes fetched").arg(device.fetched())));
    }

    // A reader that reads on keeps no more fetched ahead than it allowed
    // (a piece a connection past it at most), and still reads the file.
    void readAheadKeepsToItsLimit_data()
    {
        QTest::addColumn<qint64>("limit"); // 0: none asked for
        QTest::addColumn<qint64>("maxAhead");
        QTest::newRow("as it is") << qint64(0) << HttpRangeDevice::ReadAhead + HttpRangeDevice::MaxPiece;
        QTest::newRow("a mebibyte") << qint64(1024 * 1024) << qint64(1024 * 1024 + 256 * 1024);
        QTest::newRow("less than a small piece a connection")
            << qint64(1000) << 5 * HttpRangeDevice::FirstPiece;
    }
    void readAheadKeepsToItsLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(qint64, maxAhead);
        HttpRangeDevice device(m_server->url("data.bin"), quickOptions(4), &m_stop);
        QString reason;
        QCOMPARE(device.start(reason), HttpRangeDevice::Start::Ranges);
        // Taken before any limit is set, to compare with afterwards: a limit has to lower what the
        // device may hold, not just be accepted.
        const qint64 held = device.heldAtMost();
        if (limit > 0)
            device.limitReadAhead(limit);
        QVERIFY(limit == 0 ? device.heldAtMost() == held : device.heldAtMost() < held);
        qint64 mostAhead = 0;
        // 81 reads: 80 of 64 KiB and a last one of 12345 bytes.
        for (qint64 at = 0; at < FileSize; at += 64 * 1024) {
            bool ok = false;
            const qint64 length = std::min<qint64>(64 * 1024, FileSize - at);
            QVERIFY(readAt(device, at, length, ok) == m_bytes.mid(int(at), int(length)) && ok);
            // Measured after each read from where the reader now stands, keeping the peak, since
            // what lies ahead shrinks again towards the end of the file.
            mostAhead = std::max(mostAhead, device.aheadOf(at + length));
        }
        QVERIFY2(mostAhead <= maxAhead, qPrintable(QStringLiteral("%1 bytes ahead").arg(mostAhead)));
        // A device that never fetched ahead would pass the upper bound without showing anything.
        QVERIFY(mostAhead > 0);
    }

    void faults_data()
    {
        // `fault` and `argument` become part of the path, as in /drop/3000001/data.bin. `changed`
        // and `said` are looked at only in rows that don't recover.
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<qint64>("argument");
        QTest::addColumn<bool>("recovers");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("said");
        QTest::newRow("dropped at a byte") << QByteArray("drop") << qint64(3000001) << true << false << QString();
        QTest::newRow("dropped in the first reply") << QByteArray("drop") << qint64(1000) << true << false << QString();
        QTest::newRow("stalled") << QByteArray("stall") << qint64(2500000) << true << false << QString();
        QTest::newRow("one server error") << QByteArray("error") << qint64(3) << true << false << QString();
        QTest::newRow("server error at first") << QByteArray("error") << qint64(1) << true << false << QString();
        QTest::newRow("one wrong Content-Range") << QByteArray("lie") << qint64(2) << true << false << QString();
        QTest::newRow("server errors only") << QByteArray("errors") << qint64(0) << false << false
                                            << QStringLiteral("500 Internal Server Error");
        QTest::newRow("wrong Content-Range always") << QByteArray("lies") << qint64(0) << false << false
                                                    << QStringLiteral("another range");
        QTest::newRow("changed ETag") << QByteArray("change") << qint64(2) << false << true
                                      << QStringLiteral("changed on the server");
        QTest::newRow("changed size") << QByteArray("grow") << qint64(3) << false << true
                                      << QStringLiteral("its size was");
    }
    void faults()
    {
        QFETCH(QByteArray, fault);
        QFETCH(qint64, argument);
        QFETCH(bool, recovers);
        QFETCH(bool, changed);
        QFETCH(QString, said);
        QStringList notices;
        // Guards `notices` in the callback and in the check below, as a notice may come from a
        // thread other than the test's. Both are declared before the device, so they outlive it
        // and its callback.
        std::mutex noticesLock;
        HttpRangeDevice device(m_server->faultUrl(fault, argument, "data.bin"), quickOptions(), &m_stop,
                               [&](const QString &line) {
                                   const std::lock_guard<std::mutex> lock(noticesLock);
                                   notices << line;
                               });
        QString reason;
        const HttpRangeDevice::Start started = device.start(reason);
        // Stays false when start() doesn't answer Ranges. Then nothing is read, and a row that
        // should recover fails with the reason start() gave.
        bool ok = false;
        QByteArray got;
        if (started == HttpRangeDevice::Start::Ranges)
            got = readAt(device, 0, FileSize, ok);
        if (recovers) {
            QVERIFY2(ok, qPrintable(reason + device.errorString()));
            QVERIFY(got == m_bytes);
            // Shows that the fault was really met; without it a row whose fault never struck would
            // pass as recovered.
            QVERIFY(device.retries() >= 1);
            const std::lock_guard<std::mutex> lock(noticesLock);
            QVERIFY2(!notices.isEmpty(), "a retry is said");
        } else {
            QVERIFY(!ok);
            // The fault may strike in start() or in a later read, and the explanation is found in
            // a different place for each.
            const QString why = started == HttpRangeDevice::Start::Ranges ? device.errorString() : reason;
            QVERIFY2(why.contains(said), qPrintable(why));
            QCOMPARE(device.changed(), changed);
            // What came before the fault is the file's, never another version's.
            QVERIFY(m_bytes.startsWith(got));
        }
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("url");
        // The enum travels as an int, which needs no metatype declaration of its own. A size of -1
        // in a row means that size and reading are not checked.
        QTest::addColumn<int>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("said");
        QTest::newRow("no ranges") << QByteArray("noranges/0/data.bin") << int(HttpRangeDevice::Start::NoRanges)
                                   << qint64(-1) << QString();
        QTest::newRow("not found") << QByteArray("pass/0/missing.bin") << int(HttpRangeDevice::Start::Failed)
                                   << qint64(-1) << QStringLiteral("404 Not Found");
        QTest::newRow("empty") << QByteArray("pass/0/empty.bin") << int(HttpRangeDevice::Start::Ranges) << qint64(0)
                               << QString();
    }
    void answers()
    {
        QFETCH(QByteArray, url);
        QFETCH(int, start);
        QFETCH(qint64, size);
        QFETCH(QString, said);
        // Fault, argument and name, in the order faultUrl() takes them. Only three parts are used,
        // so a name can't contain a slash.
        const QList<QByteArray> parts = url.split('/');
        HttpRangeDevice device(m_server->faultUrl(parts.at(0), parts.at(1).toLongLong(), parts.at(2)), quickOptions(),
                               &m_stop);
        QString reason;
        QCOMPARE(int(device.start(reason)), start);
        QVERIFY2(reason.contains(said), qPrintable(reason));
        if (size >= 0) {
            QCOMPARE(device.size(), size);
            char byte = 0;
            // At the end of an empty file a read has to give 0, not the -1 of an error.
            QCOMPARE(device.read(&byte, 1), qint64(0));
        }
    }

    // A raised stop flag ends a read that waits on a stalled server.
    void stopEndsAWait()
    {
        std::atomic_bool stop{false};
        HttpOptions options = quickOptions();
        // Far longer than the 300 ms until the flag goes up, so that it is the flag and not the
        // timeout that ends the read.
        options.timeoutSeconds = 30;
        HttpRangeDevice device(m_server->faultUrl("stall", 70000, "data.bin"), options, &stop);
        QString reason;
        QCOMPARE(device.start(reason), HttpRangeDevice::Start::Ranges);
        std::thread raiser([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.store(true);
        });
        bool ok = true;
        readAt(device, 0, FileSize, ok);
        // Joined before the checks: a failing QVERIFY returns from the function, and destroying a
        // thread that is still joinable ends the process. For the same reason start() is checked
        // before the thread is made.
        raiser.join();
        QVERIFY(!ok);
        QCOMPARE(device.errorString(), QStringLiteral("Interrupted"));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHttpRange)
#include "tst_httprange.moc"
