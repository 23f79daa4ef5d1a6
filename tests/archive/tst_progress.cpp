#include "archivetestutil.h"
#include "testbackupfile.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct Report
{
    float percent;
    qint64 total;
};

} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void percentFollowsRunningTotal();
    void totalBytesRead_data();
    void totalBytesRead();
    void oneReportPerRead();
    void readsLetEventsThrough();
    void emptyFileReportsZero();
    void signalsStayOnReadingThread_data();
    void signalsStayOnReadingThread();

private:
    QString archiveFile(const QByteArray &bytes);

    QTemporaryDir m_dir;
    int m_count = 0;
};

void TestProgress::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TestProgress::archiveFile(const QByteArray &bytes)
{
    const QString path = m_dir.filePath(QStringLiteral("archive%1.wpress").arg(++m_count));
    return writeFile(path, bytes) ? path : QString();
}

// Through a whole run, as the window drives it: every report carries the
// running total over the file size, never goes back, and a large entry moves
// it several times.
void TestProgress::percentFollowsRunningTotal()
{
    const QByteArray archive = buildArchive(
        {{QString(), QStringLiteral("small.txt"), QByteArray("small")},
         {QStringLiteral("d"), QStringLiteral("large.bin"), testutil::patternBytes(6 * MiB, 5)}});
    const float size = float(archive.size());
    TestBackupFile file(archiveFile(archive), QString());
    QList<Report> reports;
    connect(&file, &BackupFile::progress, &file, [&](float percent) {
        reports.append({percent, file.totalBytesRead()});
    });
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    const int beforeExtraction = reports.size();
    QTemporaryDir out;
    QVERIFY(file.extractAll(QDir(out.path())));

    QVERIFY(reports.size() - beforeExtraction >= 4);
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports.at(i).percent, float(reports.at(i).total) / size * 100.0f);
        if (i > 0)
            QVERIFY(reports.at(i).percent >= reports.at(i - 1).percent);
    }
    // The probe and the end-marker check count too, so a run ends above 100.
    QCOMPARE(reports.last().total, file.totalBytesRead());
    QVERIFY(reports.last().percent > 100.0f);
}

void TestProgress::totalBytesRead_data()
{
    QTest::addColumn<WriterOptions>("options");
    QTest::addColumn<int>("probes");

    // The extraction takes the settings the check found, plain ones too:
    // it does not probe them again.
    QTest::newRow("plain archive") << WriterOptions{} << 1;
    QTest::newRow("compressed archive") << testutil::compressedOptions(1) << 1;
    QTest::newRow("encrypted archive") << testutil::encryptedOptions(0) << 1;
}

// Unbuffered, every byte is read once per pass, so the count is exact:
// each probe reads the first header and the metadata, the end-marker check
// the last block, the extraction the whole file.
void TestProgress::totalBytesRead()
{
    QFETCH(WriterOptions, options);
    QFETCH(int, probes);

    const QByteArray archive
        = buildArchive({{QString(), QStringLiteral("a.bin"), testutil::patternBytes(3 * MiB, 6)},
                        {QStringLiteral("d"), QStringLiteral("b.txt"), QByteArray("b")}},
                       options);
    TestBackupFile file(archiveFile(archive), options.password);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QVERIFY(file.checkEndMarker());
    const qint64 probe = HeaderSize + metadataJson(options).size();
    QCOMPARE(file.totalBytesRead(), probe + HeaderSize);

    QTemporaryDir out;
    QVERIFY(file.extractAll(QDir(out.path())));
    QCOMPARE(file.totalBytesRead(), probes * probe + HeaderSize + archive.size());
}

void TestProgress::oneReportPerRead()
{
    const QByteArray bytes = testutil::patternBytes(1000, 8);
    TestBackupFile file(archiveFile(bytes), QString());
    QList<float> reports;
    connect(&file, &BackupFile::progress, &file, [&reports](float percent) { reports.append(percent); });
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(file.read(100), bytes.left(100));
    QCOMPARE(file.read(150), bytes.mid(100, 150));
    QCOMPARE(file.read(2000), bytes.mid(250));
    QCOMPARE(reports, QList<float>({10.0f, 25.0f, 100.0f}));
    QCOMPARE(file.totalBytesRead(), qint64(1000));
}

// The window stays live: events posted before a read are handled inside it.
void TestProgress::readsLetEventsThrough()
{
    BackupFile file(archiveFile(testutil::endMarker()), QString());
    QVERIFY(file.open(QIODevice::ReadOnly));
    bool handled = false;
    QMetaObject::invokeMethod(
        &file, [&handled] { handled = true; }, Qt::QueuedConnection);
    EntryHeader header;
    QVERIFY(file.readHeader(header));
    QVERIFY(handled);
}

void TestProgress::emptyFileReportsZero()
{
    BackupFile file(archiveFile(QByteArray()), QString());
    QList<float> reports;
    connect(&file, &BackupFile::progress, &file, [&reports](float percent) { reports.append(percent); });
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.checkEndMarker());
    EntryHeader header;
    QVERIFY(!file.readHeader(header));
    QTemporaryDir out;
    QVERIFY(!file.extractAll(QDir(out.path())));
    for (const float percent : qAsConst(reports))
        QCOMPARE(percent, 0.0f);
}

void TestProgress::signalsStayOnReadingThread_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("inline") << 1;
    QTest::newRow("4 threads") << 4;
}

// The window's slots run on its own thread: with workers decoding, progress
// and the failure still come from the thread that called extractAll.
void TestProgress::signalsStayOnReadingThread()
{
    QFETCH(int, threads);

    const WriterOptions options = testutil::compressedOptions(1);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    WpressWriter writer(&buffer, options);
    QVERIFY(writer.addMetadata());
    for (int i = 0; i < 6; ++i)
        QVERIFY(writer.addFile(QStringLiteral("d"), QStringLiteral("part%1.bin").arg(i),
                               testutil::patternBytes(2 * MiB, 60 + i)));
    QVERIFY(writer.addStored(QString(), QStringLiteral("bad.bin"), frameChunk("not a zlib stream")));
    QVERIFY(writer.addEndMarker());

    TestBackupFile file(archiveFile(bytes), QString());
    file.setDecodeThreads(threads);
    QThread *const reading = QThread::currentThread();
    int progress = 0;
    int errors = 0;
    int elsewhere = 0;
    connect(&file, &BackupFile::progress, &file, [&] {
        ++progress;
        elsewhere += QThread::currentThread() != reading;
    }, Qt::DirectConnection);
    connect(&file, &BackupFile::error, &file, [&] {
        ++errors;
        elsewhere += QThread::currentThread() != reading;
    }, Qt::DirectConnection);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.checkEndMarker());
    QTemporaryDir out;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^\"Error processing file 'bad.bin': ")));
    QVERIFY(!file.extractAll(QDir(out.path())));
    QVERIFY(progress > 6);
    QCOMPARE(errors, 1);
    QCOMPARE(elsewhere, 0);
}

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
