// The trail of an archive's headers says where its chain stops the same
// way however its bytes come: fed in pieces of any size, as a stream is
// read, or walked in a file with its content passed over.

#include "format/headertrail.h"
#include "wpresswriter.h"

#include <QBuffer>
#include <QtTest>

// These let the two enums be test columns and be fetched with QFETCH. They stand outside the
// unnamed namespace because the macro specialises a template of Qt's own.
Q_DECLARE_METATYPE(HeaderTrail::Start)
Q_DECLARE_METATYPE(HeaderTrail::Stop)

namespace {

// What a trail says once it has stopped, copied out so that trails built in different ways can be
// compared after they are gone.
struct Shape
{
    HeaderTrail::Start start;
    HeaderTrail::Stop stop;
    qint64 stopOffset;
    QByteArray last; // the last entry's name
    qint64 firstCounted;
    qint64 size;
};

// The last entry is asked for only when there is one; otherwise its name stays empty, which is
// what the rows without an entry expect.
Shape shapeOf(const HeaderTrail &trail)
{
    return {trail.start(),
            trail.stop(),
            trail.stopOffset(),
            trail.hasLastEntry() ? trail.lastEntry().name : QByteArray(),
            trail.firstCountedOffset(),
            trail.size()};
}

// Entries named *.txt count.
bool countsText(const EntryHeader &header)
{
    // Of the two entries used below, b.txt counts and a.bin does not. The first counted offset is
    // therefore either where b.txt starts or -1.
    return header.name.endsWith(".txt");
}

} // namespace

class TestHeaderTrail : public QObject
{
    Q_OBJECT

private slots:
    void followsTheChain_data();
    void followsTheChain();
};

void TestHeaderTrail::followsTheChain_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<HeaderTrail::Start>("start");
    QTest::addColumn<HeaderTrail::Stop>("stop");
    QTest::addColumn<qint64>("stopOffset");
    QTest::addColumn<QByteArray>("last");
    QTest::addColumn<qint64>("firstCounted");
    using Start = HeaderTrail::Start;
    using Stop = HeaderTrail::Stop;

    // One header and 5000 bytes of content, so the second entry starts at WriterHeaderSize + 5000.
    const QByteArray first = makeHeaderBlock("a.bin", "5000", "wp") + QByteArray(5000, 'a');
    const QByteArray second = makeHeaderBlock("b.txt", "3", "") + "bbb";
    const qint64 secondAt = first.size();
    const QByteArray end(WriterHeaderSize, '\0');
    const QByteArray whole = first + second + end;
    // The chain stops where the end marker begins, not where it ends.
    QTest::newRow("whole") << whole << Start::Header << Stop::EndMarker << qint64(first.size() + second.size())
                           << QByteArray("b.txt") << secondAt;
    // The bytes end just where a next header could start. No block stopped the chain, so there is
    // no stop offset and -1 stands for it.
    QTest::newRow("no end marker") << first + second << Start::Header << Stop::AtBoundary << qint64(-1)
                                   << QByteArray("b.txt") << secondAt;
    // The stop offset is that of the entry whose content is cut, here 0. Its header was read
    // whole, so a.bin is still the last entry.
    QTest::newRow("cut inside content") << whole.left(WriterHeaderSize + 3000) << Start::Header << Stop::InsideContent << qint64(0)
                                        << QByteArray("a.bin") << qint64(-1);
    // Only 100 bytes of the second header are there, so b.txt is neither the last entry nor
    // counted.
    QTest::newRow("cut inside a header") << whole.left(int(secondAt) + 100) << Start::Header << Stop::InsideHeader
                                         << secondAt << QByteArray("a.bin") << qint64(-1);
    QTest::newRow("size that does not read")
        << first + makeHeaderBlock("b.txt", "3x", "") + "bbb" + end << Start::Header << Stop::InvalidHeader
        << secondAt << QByteArray("a.bin") << qint64(-1);
    // The stop is the start of the zeros. The entry behind them is sound, but the chain does not
    // go on to it, so b.txt is not counted.
    QTest::newRow("zeros, then more") << first + end + second + end << Start::Header << Stop::DamagedEnd << secondAt
                                      << QByteArray("a.bin") << qint64(-1);
    QTest::newRow("only the end marker") << end << Start::Header << Stop::EndMarker << qint64(0) << QByteArray()
                                         << qint64(-1);
    // An empty archive stops at a boundary just as one without an end marker does; only the start
    // tells them apart.
    QTest::newRow("empty") << QByteArray() << Start::Empty << Stop::AtBoundary << qint64(-1) << QByteArray()
                           << qint64(-1);
    QTest::newRow("shorter than a header") << QByteArray("<html>") << Start::Short << Stop::InsideHeader << qint64(0)
                                           << QByteArray() << qint64(-1);
    // The spaces give it bytes enough for a whole header, so the start is NotHeader and not Short
    // as in the row above.
    QTest::newRow("an HTML page") << QByteArray("<html>") + QByteArray(6000, ' ') << Start::NotHeader
                                  << Stop::InvalidHeader << qint64(0) << QByteArray() << qint64(-1);
}

void TestHeaderTrail::followsTheChain()
{
    QFETCH(QByteArray, archive);
    QFETCH(HeaderTrail::Start, start);
    QFETCH(HeaderTrail::Stop, stop);
    QFETCH(qint64, stopOffset);
    QFETCH(QByteArray, last);
    QFETCH(qint64, firstCounted);

    QList<Shape> shapes;
    // Pieces of one byte, of sizes that straddle every boundary, and whole.
    for (const int piece : {1, 7, 4376, 4377, 4378, 65536}) {
        // Each piece size gets a fresh trail, since a trail carries its place in the archive from
        // one feed to the next. For the empty archive feed() is never called and finish() alone
        // must give the answer.
        HeaderTrail trail(countsText);
        for (int at = 0; at < archive.size(); at += piece)
            trail.feed(archive.constData() + at, std::min(piece, archive.size() - at));
        // Until this call a trail cannot know whether a half-read header or content is cut or just
        // has more to come.
        trail.finish();
        shapes << shapeOf(trail);
    }
    QBuffer file(&archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const HeaderTrail walked = HeaderTrail::ofFile(file, HeaderTrail::Depth::Whole, countsText);
    shapes << shapeOf(walked);
    // The walk started at 0 and must leave the file there.
    QCOMPARE(file.pos(), qint64(0));

    for (int i = 0; i < shapes.size(); ++i) {
        const Shape &shape = shapes.at(i);
        // The walked shape was added last; those before it are the fed ones in the order of the
        // piece sizes, so way 1 means pieces of seven bytes.
        const QByteArray way = i + 1 < shapes.size() ? "fed, way " + QByteArray::number(i) : "walked";
        QVERIFY2(shape.start == start, way.constData());
        QVERIFY2(shape.stop == stop, way.constData());
        QVERIFY2(shape.stopOffset == stopOffset, way + ": " + QByteArray::number(shape.stopOffset));
        QVERIFY2(shape.last == last, way + ": " + shape.last);
        QVERIFY2(shape.firstCounted == firstCounted, way.constData());
    }
    // A walk passes over content; only what it read counts towards the size
    // when it stops early, but a whole walk ends where the bytes end.
    if (stop != HeaderTrail::Stop::InvalidHeader && stop != HeaderTrail::Stop::DamagedEnd)
        QCOMPARE(walked.size(), qint64(archive.size()));
    // A fed trail counts every byte it is given, even after its chain has stopped: the HTML page
    // stops at 0 and still has size 6006.
    QCOMPARE(shapes.first().size, qint64(archive.size()));
}

QTEST_GUILESS_MAIN(TestHeaderTrail)
#include "tst_headertrail.moc"
