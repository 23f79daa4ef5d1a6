// The progress line is drawn over itself with a carriage return, so a line
// that wraps or overstates the figures garbles the terminal.

#include "cli/progressprinter.h"

#include <QtTest>

namespace {

// The pace of `done` bytes in `elapsedMs`, as a steady run has it.
ProgressPrinter::Pace steady(qint64 done, qint64 elapsedMs)
{
    ProgressPrinter::Pace pace;
    // With no time passed there is nothing to divide by, so the rate stays at Pace's own default,
    // which the rows at the start expect to be drawn as blanks. Otherwise 50 MiB in 10000 ms gives
    // 5 MiB/s.
    if (elapsedMs > 0)
        pace.bytesPerSecond = double(done) * 1000.0 / double(elapsedMs);
    return pace;
}

// A pace for a source that has gone quiet: the rate is set to zero, not left at its default, and
// the length of the silence goes with it.
ProgressPrinter::Pace stalled(qint64 ms)
{
    ProgressPrinter::Pace pace;
    pace.bytesPerSecond = 0;
    pace.stalledMs = ms;
    return pace;
}

} // namespace

// Qt Test runs a slot named with _data first and then calls its partner once per row, so the
// column names and types there must match the QFETCH lines. The formatters take the width and the
// pace as arguments, which lets the lines be checked as plain strings without a terminal or a
// clock.
class TestProgressLine : public QObject
{
    Q_OBJECT

private slots:
    void fitsTheTerminal_data();
    void fitsTheTerminal();
    void figures_data();
    void figures();
    void barKeepsItsLength();
    void streamOfUnknownSize_data();
    void streamOfUnknownSize();
    void stalledStream_data();
    void stalledStream();
    void rateFallsWhileNothingComes();
    void bytes_data();
    void bytes();
    void fetchedFromAUrl_data();
    void fetchedFromAUrl();
};

void TestProgressLine::fitsTheTerminal_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("withBar");
    QTest::newRow("wide") << 200 << true;
    QTest::newRow("usual") << 80 << true;
    QTest::newRow("narrow") << 70 << true;
    QTest::newRow("too narrow for a bar") << 30 << false;
    QTest::newRow("tiny") << 5 << false;
}

void TestProgressLine::fitsTheTerminal()
{
    QFETCH(int, width);
    QFETCH(bool, withBar);
    // Large figures make a long line: 1 TiB of 3 TiB done in 1:02:03 leaves twice that time, so
    // hours show in the time left too.
    const qint64 total = qint64(3) << 40;
    const QString line = ProgressPrinter::formatLine(total / 3, total, steady(total / 3, 3723000), width);
    // Strictly less: the last column stays free.
    QVERIFY2(line.size() < width, qPrintable(line));
    QCOMPARE(line.startsWith(QLatin1Char('[')), withBar);
}

void TestProgressLine::figures_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("figures");

    const qint64 MiB = 1024 * 1024;
    // The 50 MiB still to come at 5 MiB/s take the 10 seconds shown.
    QTest::newRow("half way") << 50 * MiB << 100 * MiB << qint64(10000)
                              << QStringLiteral(" 50%    50.0 MiB / 100.0 MiB     5.0 MiB/s      0:10 left");
    // Rate and time left are unknown here, but their columns are still filled with spaces, so the
    // figures keep their width.
    QTest::newRow("at the start") << qint64(0) << 100 * MiB << qint64(0)
                                  << QStringLiteral("  0%         0 B / 100.0 MiB                             ");
    // The device counts its own checks too; the line never shows more than all.
    QTest::newRow("past the total") << 101 * MiB << 100 * MiB << qint64(1000)
                                    << QStringLiteral("100%   100.0 MiB / 100.0 MiB   100.0 MiB/s      0:00 left");
    // 3999 MiB at 1 MiB/s are 3999 seconds, or 1:06:39. The total is not padded, so "3.9 GiB"
    // leaves the bar two characters more than "100.0 MiB" does.
    QTest::newRow("hours left") << MiB << 4000 * MiB << qint64(1000)
                                << QStringLiteral("  0%     1.0 MiB / 3.9 GiB     1.0 MiB/s   1:06:39 left");
}

void TestProgressLine::figures()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, figures);
    // The pace is taken from the clipped count as well, hence 100.0 and not 101.0 MiB/s in the row
    // past the total.
    const QString line = ProgressPrinter::formatLine(done, total, steady(qMin(done, total), elapsedMs), 80);
    QCOMPARE(line.size(), 79);
    QVERIFY2(line.endsWith(QStringLiteral("]  ") + figures), qPrintable(line));
    const QString bar = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
    // Multiplied before it is divided, as the share alone would come to 0 in whole numbers. Half
    // way, the bar is 18 characters long and 9 are filled; a part of a character is dropped, so
    // the bar is full only at the end.
    QCOMPARE(bar.count(QLatin1Char('#')), int(bar.size() * qMin<qint64>(done, total) / total));
}

void TestProgressLine::streamOfUnknownSize_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("entries");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("line");

    const qint64 MiB = 1024 * 1024;
    QTest::newRow("under way") << 300 * MiB << qint64(1234) << qint64(10000) << 80
                               << QStringLiteral(" 300.0 MiB read    30.0 MiB/s  1234 entries");
    QTest::newRow("at the start") << qint64(0) << qint64(0) << qint64(0) << 80
                                  << QStringLiteral("       0 B read                0 entries");
    QTest::newRow("one entry") << qint64(5000) << qint64(1) << qint64(1000) << 80
                               << QStringLiteral("   4.9 KiB read     4.9 KiB/s  1 entry");
    // Cut to 19 characters, one less than the width, even though that falls within the padding of
    // the rate.
    QTest::newRow("narrow terminal") << 300 * MiB << qint64(1234) << qint64(10000) << 20
                                     << QStringLiteral(" 300.0 MiB read    ");
}

// No size to go by: no bar, no percentage, no time left.
void TestProgressLine::streamOfUnknownSize()
{
    QFETCH(qint64, done);
    QFETCH(qint64, entries);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, width);
    QFETCH(QString, line);
    QCOMPARE(ProgressPrinter::formatStreamLine(done, entries, steady(done, elapsedMs), width), line);
}

void TestProgressLine::stalledStream_data()
{
    QTest::addColumn<qint64>("total"); // -1: a stream
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("line");
    const qint64 MiB = 1024 * 1024;
    // The stall takes the place of the rate, and 5400 ms are told as whole seconds.
    QTest::newRow("stream") << qint64(-1) << QString()
                            << QStringLiteral("  40.0 MiB read   stalled 5 s  12 entries");
    // While a stream whose settings come last is kept on disk.
    QTest::newRow("kept") << qint64(-1) << QStringLiteral("kept on disk until its settings come")
                          << QStringLiteral("  40.0 MiB read   stalled 5 s  kept on disk until its settings come");
    // No time left can be told of a stall.
    QTest::newRow("file") << 100 * MiB << QString()
                          << QStringLiteral(" 40%    40.0 MiB / 100.0 MiB   stalled 5 s               ");
}

// A download that gives nothing says so instead of showing its last rate.
void TestProgressLine::stalledStream()
{
    QFETCH(qint64, total);
    QFETCH(QString, note);
    QFETCH(QString, line);
    const qint64 done = 40 * 1024 * 1024;
    const ProgressPrinter::Pace pace = stalled(5400);
    if (total < 0) {
        // The same 12 entries are passed in both stream rows; a note, when there is one, is shown
        // instead of their count.
        QCOMPARE(ProgressPrinter::formatStreamLine(done, 12, pace, 120, note), line);
    } else {
        // Only the end is compared, since the bar before it depends on the width.
        QVERIFY2(ProgressPrinter::formatLine(done, total, pace, 120).endsWith(QStringLiteral("]  ") + line),
                 qPrintable(ProgressPrinter::formatLine(done, total, pace, 120)));
    }
}

void TestProgressLine::rateFallsWhileNothingComes()
{
    RecentRate rate;
    // Before any sample the rate is -1, not 0: unknown is told apart from stalled, and
    // formatFetched leaves a negative rate out.
    QCOMPARE(rate.perSecond(0), -1.0);
    const qint64 MiB = 1024 * 1024;
    // 10 MiB/s for ten seconds, fed every 50 ms.
    for (qint64 ms = 0; ms <= 10000; ms += 50)
        rate.add(ms, ms * 10 * MiB / 1000);
    QVERIFY(qAbs(rate.perSecond(10000) - 10.0 * MiB) < 0.1 * MiB);
    // Then nothing: it falls, and is nothing once the window has passed.
    const double after2s = rate.perSecond(12000);
    // The time asked about counts, not just the samples: two silent seconds must already lower the
    // 10 MiB/s, yet not to nothing.
    QVERIFY2(after2s < 7.0 * MiB && after2s > 5.0 * MiB, qPrintable(QString::number(after2s / MiB)));
    // One millisecond past the window after the last sample, the result is exactly 0 and does not
    // go back to -1.
    QCOMPARE(rate.perSecond(10000 + RecentRate::WindowMs + 1), 0.0);
    // It picks up again from where it stood.
    rate.add(20000, 100 * MiB + MiB);
    // The samples are running totals, not increments: this one adds 1 MiB in a second.
    rate.add(21000, 100 * MiB + 2 * MiB);
    QVERIFY(rate.perSecond(21000) > 0.0);
    // The 100 MiB from before the pause must not count towards the new rate.
    QVERIFY(rate.perSecond(21000) < 2.0 * MiB);
}

void TestProgressLine::barKeepsItsLength()
{
    // Redraws with changing figures must not make the bar jump about.
    const qint64 total = qint64(800) << 20;
    // The place of the bracket is taken with nothing done and no rate known, so blank columns must
    // be as wide as filled ones.
    const int expected = ProgressPrinter::formatLine(0, total, steady(0, 0), 100).indexOf(QLatin1Char(']'));
    // These run from KiB to MiB and from 0% to 100%, changing the length of the numbers.
    for (qint64 done : {qint64(16384), total / 50, total / 3, total - 1, total}) {
        const QString line = ProgressPrinter::formatLine(done, total, steady(done, 1500), 100);
        QCOMPARE(line.indexOf(QLatin1Char(']')), expected);
    }
}

void TestProgressLine::bytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << QStringLiteral("0 B");
    // The last value given in whole bytes; from 1024 on there is one decimal.
    QTest::newRow("below a KiB") << qint64(1023) << QStringLiteral("1023 B");
    QTest::newRow("one KiB") << qint64(1024) << QStringLiteral("1.0 KiB");
    QTest::newRow("MiB") << qint64(1536 * 1024) << QStringLiteral("1.5 MiB");
    QTest::newRow("GiB") << (qint64(5) << 30) << QStringLiteral("5.0 GiB");
}

void TestProgressLine::bytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(ProgressPrinter::formatBytes(bytes), text);
}

void TestProgressLine::fetchedFromAUrl_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("rate");
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("text");
    QTest::newRow("rate not known yet") << qint64(65536) << -1.0 << 0 << QStringLiteral("  fetched 64.0 KiB");
    QTest::newRow("steady") << qint64(3 << 20) << 1048576.0 << 0 << QStringLiteral("  fetched 3.0 MiB at 1.0 MiB/s");
    // A rate of 0 is known and therefore shown, unlike -1; retries appear only once there are
    // some.
    QTest::newRow("one retry") << qint64(3 << 20) << 0.0 << 1 << QStringLiteral("  fetched 3.0 MiB at 0 B/s, 1 retry");
    QTest::newRow("retries") << qint64(1) << 512.0 << 7 << QStringLiteral("  fetched 1 B at 512 B/s, 7 retries");
}

// The line still fits its terminal with what was fetched after it.
void TestProgressLine::fetchedFromAUrl()
{
    QFETCH(qint64, bytes);
    QFETCH(double, rate);
    QFETCH(int, retries);
    QFETCH(QString, text);
    const QString suffix = ProgressPrinter::formatFetched({bytes, retries}, rate);
    QCOMPARE(suffix, text);
    for (const int width : {60, 80, 120, 200}) {
        const QString line = ProgressPrinter::formatLine(1000, 4000, steady(1000, 2000), width, suffix);
        QVERIFY2(line.size() < width, qPrintable(line));
        // Narrower lines may lose part of the suffix to fit; from 100 columns on it must be there
        // whole.
        QVERIFY2(width < 100 || line.endsWith(text), qPrintable(line));
    }
}

// No display is needed. The moc output is included below because the Q_OBJECT class is declared in
// this source and not in a header.
QTEST_GUILESS_MAIN(TestProgressLine)
#include "tst_progressline.moc"
