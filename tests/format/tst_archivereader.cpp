// The reader on a device that hands out less than it is asked for, as a
// pipe does: it reads on into the block it has handed slices of, and every
// slice keeps the bytes it was given while later reads land beside it. The
// same on a device that reads ahead into blocks and hands them over: what
// lies across two of them comes out whole, and nothing else is copied.

#include "archivetestutil.h"
#include "fetchingbuffer.h"
#include "format/archivereader.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <numeric>
#include <thread>

namespace {

// A pipe: no seeking, and reads of whatever sizes `steps` gives in turn.
class TricklingDevice final : public QIODevice
{
public:
    TricklingDevice(const QByteArray &bytes, QList<int> steps) : m_bytes(bytes), m_steps(std::move(steps))
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 step = m_steps[m_reads++ % m_steps.size()];
        const qint64 take = std::min({maxSize, qint64(m_bytes.size()) - m_at, step});
        std::memcpy(data, m_bytes.constData() + m_at, size_t(take));
        m_at += take;
        return take;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    const QList<int> m_steps;
    qint64 m_at = 0;
    int m_reads = 0;
};

// A pipe read ahead into blocks of the reader's pool, handed over in
// pieces of the sizes `steps` gives in turn, each block filled on after
// pieces of it went out, as the pipe's reading thread does. It fails at
// `failAt` when that is within the bytes.
class PieceDevice final : public QIODevice, public BlockSource
{
public:
    PieceDevice(const QByteArray &bytes, QList<int> steps, qint64 failAt = -1)
        : m_bytes(bytes), m_steps(std::move(steps)), m_failAt(failAt)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    bool handsOutBlocks() override { return true; }
    int blocksAhead() const override { return 1; }
    int pieces = 0;

    // Hands out less than is wanted, as a device may.
    Got nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64) override
    {
        if (m_at == m_failAt) {
            setErrorString(QStringLiteral("Input/output error"));
            return Got::Failed;
        }
        if (m_at == m_bytes.size())
            return Got::End;
        if (!m_block) {
            m_block = pool->take();
            m_capacity = pool->bufferSize();
            m_filled = 0;
            if (!m_block)
                return Got::Failed;
        }
        qint64 take = std::min<qint64>({m_steps[pieces++ % m_steps.size()], m_bytes.size() - m_at, m_capacity - m_filled});
        if (m_failAt > m_at)
            take = std::min(take, m_failAt - m_at);
        std::memcpy(m_block.get() + m_filled, m_bytes.constData() + m_at, size_t(take));
        piece = Piece{m_block, m_filled, m_filled + take};
        m_filled += take;
        m_at += take;
        if (m_filled == m_capacity)
            m_block.reset();
        return Got::Piece;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_bytes;
    const QList<int> m_steps;
    const qint64 m_failAt;
    BufferPool::Buffer m_block;
    qint64 m_capacity = 0;
    qint64 m_filled = 0;
    qint64 m_at = 0;
};

std::unique_ptr<QIODevice> pipeOf(const QByteArray &bytes, const QList<int> &steps, bool pieces)
{
    if (pieces)
        return std::make_unique<PieceDevice>(bytes, steps);
    return std::make_unique<TricklingDevice>(bytes, steps);
}

QByteArray pattern(int size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char &byte : out) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return out;
}

constexpr qint64 BlockSize = 64 * 1024;

// Entries of every size against the blocks: small, about a block, several.
QList<QByteArray> contents()
{
    return {pattern(10, 1), QByteArray(), pattern(BlockSize - 100, 2), pattern(5000, 3),
            pattern(3 * BlockSize + 17, 4), pattern(BlockSize, 5), pattern(1, 6)};
}

QByteArray archive()
{
    QByteArray bytes;
    int i = 0;
    for (const QByteArray &content : contents()) {
        const QByteArray name = "e" + QByteArray::number(i++);
        bytes += makeHeaderBlock(name, QByteArray::number(content.size()), QByteArray()) + content;
    }
    return bytes + testutil::endMarker();
}

// A slice held while the reader goes on, and what it must still hold.
struct Held
{
    SharedBytes slice;
    QByteArray expected;
};

} // namespace

class TestArchiveReader : public QObject
{
    Q_OBJECT

private slots:
    void shortReads_data();
    void shortReads();
    void piecesAsFromFile_data() { shortReads_data(); }
    void piecesAsFromFile();
    void headersAlone();
    void headerLeadsReadTheSame_data();
    void headerLeadsReadTheSame();
    void fieldsAsWholeBlocks_data();
    void fieldsAsWholeBlocks();
    void closedPoolEndsTheWait();
    void straddlesComeOutWhole_data();
    void straddlesComeOutWhole();
    void pieceFailureIsTold_data();
    void pieceFailureIsTold();
};

void TestArchiveReader::shortReads_data()
{
    QTest::addColumn<QList<int>>("steps");
    QTest::addColumn<bool>("pieces");
    for (const bool pieces : {false, true}) {
        const char *const way = pieces ? "blocks handed over" : "read";
        QTest::addRow("%s, whole blocks", way) << QList<int>{int(BlockSize)} << pieces;
        QTest::addRow("%s, a byte at a time, now and then", way) << QList<int>{1, 7001, 1, 65536, 300} << pieces;
        QTest::addRow("%s, less than a header", way) << QList<int>{4000} << pieces;
        QTest::addRow("%s, just over half a block", way) << QList<int>{int(BlockSize / 2 + 1)} << pieces;
    }
    // Every way a header or a chunk can be cut by a block's end.
    QTest::addRow("blocks handed over, primes") << QList<int>{4093, 1, 12289, 2, 30011, 3} << true;
}

// Content is taken both ways the extraction takes it: as much as the block
// holds (plain content) and in one piece of a given size (a chunk).
void TestArchiveReader::shortReads()
{
    QFETCH(QList<int>, steps);
    QFETCH(bool, pieces);
    const QByteArray bytes = archive();
    const std::unique_ptr<QIODevice> device = pipeOf(bytes, steps, pieces);
    // Room for the slices held and the reader's own blocks.
    ArchiveReader reader(*device, BufferPool::create(BlockSize, 10 + ArchiveReader::blocksAheadOf(*device)));
    std::deque<Held> held;
    const auto check = [&held](size_t keep) {
        while (held.size() > keep) {
            const Held &oldest = held.front();
            QCOMPARE(QByteArray(oldest.slice.data, int(oldest.slice.size)), oldest.expected);
            held.pop_front();
        }
    };
    const QList<QByteArray> expected = contents();
    for (int i = 0; i < expected.size(); ++i) {
        EntryHeader header;
        QCOMPARE(int(reader.next(header)), int(ArchiveReader::Step::Entry));
        QCOMPARE(header.name, "e" + QByteArray::number(i));
        QCOMPARE(header.size, qint64(expected[i].size()));
        qint64 at = 0;
        for (int piece = 0; at < header.size; ++piece) {
            SharedBytes slice;
            const qint64 size = std::min<qint64>(header.size - at, piece % 2 ? 700 + 999 * piece : BlockSize);
            if (piece % 2) {
                QVERIFY(reader.contiguous(size, slice));
                QCOMPARE(slice.size, size);
            } else {
                QVERIFY(reader.content(size, slice));
                QVERIFY(slice.size > 0 && slice.size <= size);
            }
            held.push_back(Held{slice, expected[i].mid(int(at), int(slice.size))});
            at += slice.size;
            // Slices held: the reader works on in other blocks meanwhile,
            // and past what lies across two blocks in the same one.
            check(6);
        }
    }
    check(0);
    EntryHeader end;
    QCOMPARE(int(reader.next(end)), int(ArchiveReader::Step::End));
    QCOMPARE(reader.position(), qint64(bytes.size()));
}

namespace {

// The sizes of the pieces plain content comes in, entry after entry.
QList<qint64> plainPieces(QIODevice &device)
{
    ArchiveReader reader(device, BufferPool::create(BlockSize, 4 + ArchiveReader::blocksAheadOf(device)));
    QList<qint64> sizes;
    EntryHeader header;
    while (reader.next(header) == ArchiveReader::Step::Entry) {
        while (reader.contentLeft() > 0) {
            SharedBytes slice;
            if (!reader.content(BlockSize, slice))
                return sizes << -1;
            sizes << slice.size;
        }
    }
    return sizes;
}

} // namespace

// A pipe that gives a little at a time still hands content on in the
// pieces a file gives: as many writes and jobs, not one per read.
void TestArchiveReader::piecesAsFromFile()
{
    QFETCH(QList<int>, steps);
    QFETCH(bool, pieces);
    QByteArray bytes = archive();
    QBuffer file(&bytes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::unique_ptr<QIODevice> pipe = pipeOf(bytes, steps, pieces);
    const QList<qint64> fromFile = plainPieces(file);
    QVERIFY(!fromFile.contains(-1));
    // Handed-over blocks lie where the pipe's bytes fell, not where a
    // file's reader would start them: the same bytes, in at most one more
    // piece for each block's end.
    const QList<qint64> fromPipe = plainPieces(*pipe);
    if (pieces) {
        const auto sum = [](const QList<qint64> &sizes) {
            return std::accumulate(sizes.begin(), sizes.end(), qint64(0));
        };
        QVERIFY(!fromPipe.contains(-1) && !fromPipe.contains(0));
        QCOMPARE(sum(fromPipe), sum(fromFile));
        QVERIFY2(fromPipe.size() <= fromFile.size() + bytes.size() / BlockSize + 1,
                 qPrintable(QString::number(fromPipe.size())));
        return;
    }
    QCOMPARE(fromPipe, fromFile);
}

// Without read ahead, content passed over is never read (others copy it
// from the file): what is read is the headers and the content taken.
void TestArchiveReader::headersAlone()
{
    QByteArray bytes = archive();
    CountingBuffer file(&bytes);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    ArchiveReader reader(file, BufferPool::create(BlockSize, 4));
    reader.setReadsAhead(false);
    const QList<QByteArray> expected = contents();
    qint64 taken = 0;
    EntryHeader header;
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(int(reader.next(header)), int(ArchiveReader::Step::Entry));
        if (i % 2 == 0) {
            QVERIFY(reader.skip(reader.contentLeft()));
            continue;
        }
        QByteArray content;
        while (reader.contentLeft() > 0) {
            SharedBytes slice;
            QVERIFY(reader.content(BlockSize, slice));
            content += QByteArray(slice.data, int(slice.size));
        }
        QCOMPARE(content, expected[i]);
        taken += content.size();
    }
    QCOMPARE(int(reader.next(header)), int(ArchiveReader::Step::End));
    QCOMPARE(file.bytesRead, (expected.size() + 1) * qint64(HeaderSize) + taken);
}

namespace {

// Everything the reader tells of a walk that passes over every other
// entry's content and reads the rest.
QStringList walkOf(QIODevice &file, bool leads)
{
    ArchiveReader reader(file, BufferPool::create(BlockSize, 4));
    reader.setReadsAhead(false);
    reader.setReadsHeaderLeads(leads);
    QStringList told;
    EntryHeader header;
    for (int i = 0;; ++i) {
        const ArchiveReader::Step step = reader.next(header);
        told << QStringLiteral("%1 %2 %3 %4 %5 at %6 fits %7: %8")
                    .arg(int(step))
                    .arg(QString::fromLatin1(header.prefix.toHex()), QString::fromLatin1(header.name.toHex()))
                    .arg(header.size)
                    .arg(header.mtime)
                    .arg(reader.position())
                    .arg(reader.contentFits())
                    .arg(reader.errorMessage());
        if (step != ArchiveReader::Step::Entry || !reader.contentFits())
            return told;
        if (i % 2 == 0) {
            told << QString::number(reader.skip(reader.contentLeft()));
            continue;
        }
        QByteArray content;
        while (reader.contentLeft() > 0) {
            SharedBytes slice;
            if (!reader.content(BlockSize, slice))
                return told << QStringLiteral("cut: ") + reader.errorMessage();
            content += QByteArray(slice.data, int(slice.size));
        }
        told << QString::fromLatin1(content.toHex());
    }
}

} // namespace

void TestArchiveReader::headerLeadsReadTheSame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // What may be read at most with leads, if known.
    QTest::addColumn<qint64>("leadBytes");
    const auto entry = [](const QByteArray &prefix, const QByteArray &content) {
        return makeHeaderBlock("f", QByteArray::number(content.size()), prefix) + content;
    };
    const QByteArray small = pattern(300, 7);
    const QByteArray plain = archive();
    const qint64 lead = 512;
    // Its headers read in their first bytes, the end marker whole, and one
    // more whole where a header would not fit the rest of its block.
    qint64 taken = 0;
    for (int i = 1; i < contents().size(); i += 2)
        taken += contents()[i].size();
    QTest::newRow("plain") << plain << contents().size() * lead + 2 * HeaderSize - lead + taken;
    QTest::newRow("prefix past the first bytes")
        << entry(QByteArray(400, 'p'), small) + entry("q", small) + entry(QByteArray(4096, 'r'), small)
               + testutil::endMarker()
        << qint64(-1);
    QTest::newRow("empty entries in a row")
        << entry("a", QByteArray()) + entry("a", QByteArray()) + entry("a", pattern(2 * BlockSize + 3, 8))
               + entry("a", QByteArray()) + entry("a", pattern(BlockSize + 1, 9)) + entry("a", QByteArray())
               + testutil::endMarker()
        << qint64(-1);
    QTest::newRow("size past the end") << entry("a", small) + entry("a", small) + makeHeaderBlock("f", "999999", "a")
                                              + small
                                       << qint64(-1);
    QTest::newRow("size not a number") << entry("a", small) + makeHeaderBlock("f", "12x", "a") + small
                                              + testutil::endMarker()
                                       << qint64(-1);
    QTest::newRow("cut inside a header") << entry("a", small) + entry("a", small).left(HeaderSize - 100)
                                         << qint64(-1);
    QTest::newRow("cut inside the first bytes") << entry("a", small) + entry("a", small).left(200) << qint64(-1);
    QTest::newRow("no end marker") << entry("a", small) + entry("a", small) << qint64(-1);
    QTest::newRow("zeros then data") << entry("a", small) + testutil::endMarker() + entry("a", small)
                                     << qint64(-1);
    QByteArray zeroName = makeHeaderBlock(QByteArray(), "3", "a") + "abc";
    QTest::newRow("empty name") << entry("a", small) + zeroName + testutil::endMarker() << qint64(-1);
}

// Headers read in their first bytes alone read as the whole ones do, on
// every path a header can take; only fewer bytes are read.
void TestArchiveReader::headerLeadsReadTheSame()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, leadBytes);
    CountingBuffer whole(&bytes);
    QVERIFY(whole.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    const QStringList expected = walkOf(whole, false);
    CountingBuffer leads(&bytes);
    QVERIFY(leads.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(walkOf(leads, true), expected);
    QVERIFY(leads.bytesRead <= whole.bytesRead);
    if (leadBytes >= 0)
        QVERIFY2(leads.bytesRead <= leadBytes, qPrintable(QString::number(leads.bytesRead)));
}

namespace {

// Every header, the content of every other entry, and the failure, as a
// walk that reads no more than it needs meets them.
QStringList fetchedWalkOf(QIODevice &device)
{
    ArchiveReader reader(device, BufferPool::create(BlockSize, 4));
    reader.setReadsAhead(false);
    QStringList seen;
    EntryHeader header;
    for (int i = 0;; ++i) {
        const ArchiveReader::Step step = reader.next(header);
        if (step == ArchiveReader::Step::End) {
            seen << QStringLiteral("end");
            break;
        }
        if (step == ArchiveReader::Step::Failed) {
            seen << QStringLiteral("failed: ") + reader.errorMessage()
                        + QStringLiteral(" named %1").arg(reader.damagedHeaderNamed());
            break;
        }
        seen << QStringLiteral("%1 %2/%3 %4 %5")
                    .arg(reader.headerOffset())
                    .arg(QString::fromLatin1(header.prefix.toHex()), QString::fromLatin1(header.name.toHex()))
                    .arg(header.size)
                    .arg(header.mtime);
        if (!reader.contentFits()) {
            seen << QStringLiteral("does not fit: ") + reader.errorMessage()
                        + QStringLiteral(" named %1").arg(reader.damagedHeaderNamed());
            break;
        }
        if (i % 2 == 0) {
            if (!reader.skip(reader.contentLeft()))
                return seen << reader.errorMessage();
            continue;
        }
        QByteArray content;
        while (reader.contentLeft() > 0) {
            SharedBytes slice;
            if (!reader.content(BlockSize, slice))
                return seen << reader.errorMessage();
            content += QByteArray(slice.data, int(slice.size));
        }
        seen << QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
    }
    return seen;
}

} // namespace

void TestArchiveReader::fieldsAsWholeBlocks_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("fieldsDecide");
    for (const HeaderFieldCase &one : headerFieldCases())
        QTest::newRow(one.name.constData()) << one.archive << one.fieldsDecide;
}

// From a server, a header after large content passed over is read only as
// far as its fields: the walk meets what it meets in a file, damage and
// cuts alike, and the server hears where a large entry's content ends.
void TestArchiveReader::fieldsAsWholeBlocks()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, fieldsDecide);
    CountingBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    FetchingBuffer server(archive);
    const QStringList fromFile = fetchedWalkOf(file);
    QCOMPARE(fetchedWalkOf(server), fromFile);
    if (fieldsDecide)
        QVERIFY2(server.bytesRead < file.bytesRead, qPrintable(QString::number(server.bytesRead)));
    else
        QVERIFY(server.bytesRead <= file.bytesRead);
    const int huge = archive.indexOf("huge.bin");
    const std::vector<qint64> bounds
        = huge < 0 ? std::vector<qint64>() : std::vector<qint64>{huge + HeaderSize + (2 << 20)};
    QCOMPARE(server.bounds, bounds);
}

// The reader waits for a block while others hold them all; once the pool
// is closed (those others stopped) it waits no more, and fails.
void TestArchiveReader::closedPoolEndsTheWait()
{
    QByteArray bytes = archive();
    QBuffer file(&bytes);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const std::shared_ptr<BufferPool> pool = BufferPool::create(BlockSize, 1);
    ArchiveReader reader(file, pool);
    EntryHeader header;
    // The entry of several blocks: the first is held, the next one waited for.
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(int(reader.next(header)), int(ArchiveReader::Step::Entry));
        if (i < 4)
            QVERIFY(reader.skip(reader.contentLeft()));
    }
    std::vector<SharedBytes> held;
    bool ok = true;
    std::thread closer([&pool] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pool->close();
    });
    while (ok && reader.contentLeft() > 0) {
        SharedBytes slice;
        ok = reader.content(BlockSize, slice);
        held.push_back(slice);
    }
    closer.join();
    QVERIFY(!ok);
    QCOMPARE(int(reader.error()), int(ArchiveReader::Error::Unreadable));
}

void TestArchiveReader::straddlesComeOutWhole_data()
{
    QTest::addColumn<QList<int>>("steps");
    QTest::newRow("whole blocks") << QList<int>{int(BlockSize)};
    QTest::newRow("odd pieces") << QList<int>{4093, 1, 12289, 2, 30011, 3};
}

// Handed-over blocks: headers and chunks that lie across a block's end,
// many to a block of the pool's, each comes out whole and stays so while
// later ones are put together after it.
void TestArchiveReader::straddlesComeOutWhole()
{
    QFETCH(QList<int>, steps);
    QList<QByteArray> expected;
    QByteArray bytes;
    for (int i = 0; i < 60; ++i) {
        expected << pattern((i * 7919) % 30000, 100 + i);
        bytes += makeHeaderBlock("s" + QByteArray::number(i), QByteArray::number(expected.last().size()), QByteArray())
            + expected.last();
    }
    bytes += testutil::endMarker();
    PieceDevice device(bytes, steps);
    ArchiveReader reader(device, BufferPool::create(BlockSize, 10 + ArchiveReader::blocksAheadOf(device)));
    std::deque<Held> held;
    int chunks = 0;
    for (int i = 0; i < expected.size(); ++i) {
        EntryHeader header;
        QCOMPARE(int(reader.next(header)), int(ArchiveReader::Step::Entry));
        QCOMPARE(header.size, qint64(expected[i].size()));
        for (qint64 at = 0; at < header.size;) {
            SharedBytes slice;
            const qint64 size = std::min<qint64>(header.size - at, 3000 + (chunks++ * 4099) % 20000);
            QVERIFY(reader.contiguous(size, slice));
            held.push_back(Held{slice, expected[i].mid(int(at), int(size))});
            at += size;
            while (held.size() > 6) {
                QCOMPARE(QByteArray(held.front().slice.data, int(held.front().slice.size)), held.front().expected);
                held.pop_front();
            }
        }
    }
    for (const Held &slice : held)
        QCOMPARE(QByteArray(slice.slice.data, int(slice.slice.size)), slice.expected);
    EntryHeader end;
    QCOMPARE(int(reader.next(end)), int(ArchiveReader::Step::End));
    QCOMPARE(reader.position(), qint64(bytes.size()));
}

void TestArchiveReader::pieceFailureIsTold_data()
{
    QTest::addColumn<qint64>("failAt");
    QTest::newRow("in a header") << qint64(HeaderSize + 10 + 100);
    QTest::newRow("in content across blocks") << qint64(3 * BlockSize + 5);
    QTest::newRow("at a block's end") << BlockSize;
}

// A pipe that fails is told where it failed and why, as a read's failure is.
void TestArchiveReader::pieceFailureIsTold()
{
    QFETCH(qint64, failAt);
    const QByteArray bytes = archive();
    PieceDevice device(bytes, {5000}, failAt);
    ArchiveReader reader(device, BufferPool::create(BlockSize, 5));
    EntryHeader header;
    bool ok = true;
    while (ok) {
        const ArchiveReader::Step step = reader.next(header);
        if (step != ArchiveReader::Step::Entry)
            break;
        while (ok && reader.contentLeft() > 0) {
            SharedBytes slice;
            ok = reader.contiguous(std::min<qint64>(reader.contentLeft(), 3000), slice);
        }
    }
    QCOMPARE(int(reader.error()), int(ArchiveReader::Error::Unreadable));
    QCOMPARE(reader.errorOffset(), failAt);
    QVERIFY2(reader.errorMessage().endsWith(QStringLiteral(": Input/output error")), qPrintable(reader.errorMessage()));
}

QTEST_GUILESS_MAIN(TestArchiveReader)
#include "tst_archivereader.moc"
