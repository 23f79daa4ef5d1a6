// Decompression bombs: one small chunk that inflates to far more than it
// stores. Its output is handed on in bounded pieces as it comes, so memory
// does not grow with it.

#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "tests/support/payloadroute.h"
#include "testbackupfile.h"
#include "wpresswriter.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString Password = QStringLiteral("bomb-password");

// One compressed stream of `size` zero bytes, made piecewise, so that the
// input never has to exist in memory.
QByteArray zerosStream(int compression, bool gzip, qint64 size)
{
    const std::vector<char> zeros(static_cast<size_t>(MiB), 0);
    std::vector<char> out(static_cast<size_t>(MiB));
    QByteArray stream;
    if (compression == 1) {
        z_stream z{};
        if (deflateInit2(&z, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            return {};
        for (qint64 left = size;;) {
            const qint64 piece = std::min(left, MiB);
            left -= piece;
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
            z.avail_in = uInt(piece);
            const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
            int ret;
            do {
                z.next_out = reinterpret_cast<Bytef *>(out.data());
                z.avail_out = uInt(out.size());
                ret = deflate(&z, flush);
                stream.append(out.data(), int(out.size() - z.avail_out));
            } while (z.avail_out == 0);
            if (left == 0) {
                deflateEnd(&z);
                return ret == Z_STREAM_END ? stream : QByteArray();
            }
        }
    }
    bz_stream b{};
    if (BZ2_bzCompressInit(&b, 9, 0, 0) != BZ_OK)
        return {};
    for (qint64 left = size;;) {
        const qint64 piece = std::min(left, MiB);
        left -= piece;
        b.next_in = const_cast<char *>(zeros.data());
        b.avail_in = unsigned(piece);
        const int action = left == 0 ? BZ_FINISH : BZ_RUN;
        int ret;
        do {
            b.next_out = out.data();
            b.avail_out = unsigned(out.size());
            ret = BZ2_bzCompress(&b, action);
            stream.append(out.data(), int(out.size() - b.avail_out));
        } while (action == BZ_FINISH ? ret == BZ_FINISH_OK : b.avail_in > 0);
        if (left == 0) {
            BZ2_bzCompressEnd(&b);
            return ret == BZ_STREAM_END ? stream : QByteArray();
        }
    }
}

// Counts what it is given and checks that it is zeros, keeping nothing.
class ZeroCountingSink final : public ByteSink
{
public:
    bool write(const char *data, qint64 size) override
    {
        m_total += size;
        m_largestPiece = std::max(m_largestPiece, size);
        m_allZero = m_allZero && std::all_of(data, data + size, [](char c) { return c == 0; });
        return true;
    }
    qint64 total() const { return m_total; }
    qint64 largestPiece() const { return m_largestPiece; }
    bool allZero() const { return m_allZero; }

private:
    qint64 m_total = 0;
    qint64 m_largestPiece = 0;
    bool m_allZero = true;
};

} // namespace

class BombsTest : public QObject
{
    Q_OBJECT

private slots:
    void singleChunkBomb_data();
    void singleChunkBomb();
    void wholeBufferPastByteArray_data();
    void wholeBufferPastByteArray();

private:
    QTemporaryDir m_dir;
    QByteArray m_pastByteArray; // made once: a zlib stream of more zeros than a byte array holds
};

void BombsTest::singleChunkBomb_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<qint64>("size");
    QTest::newRow("zlib, 64 MiB") << 1 << false << false << 64 * MiB;
    QTest::newRow("gzip, 64 MiB") << 1 << true << false << 64 * MiB;
    QTest::newRow("bzip2, 64 MiB") << 2 << false << false << 64 * MiB;
    QTest::newRow("encrypted zlib, 64 MiB") << 1 << false << true << 64 * MiB;
    QTest::newRow("encrypted bzip2, 64 MiB") << 2 << false << true << 64 * MiB;
    QTest::newRow("zlib, 1 GiB") << 1 << false << false << 1024 * MiB;
}

void BombsTest::singleChunkBomb()
{
    QFETCH(int, compression);
    QFETCH(bool, gzip);
    QFETCH(bool, encrypted);
    QFETCH(qint64, size);
    const bool large = size > 64 * MiB;
    if (large && qEnvironmentVariableIntValue("EVIZAD_SLOW_TESTS") != 1)
        QSKIP("takes long; set EVIZAD_SLOW_TESTS=1 to run it");

    WriterOptions options;
    options.compression = compression;
    options.gzip = gzip;
    options.encrypted = encrypted;
    options.password = encrypted ? Password : QString();
    const QByteArray stream = zerosStream(compression, gzip, size);
    QVERIFY(!stream.isEmpty());
    QVERIFY(stream.size() < size / 100);
    const QByteArray stored = frameChunk(encrypted ? encryptUnit(stream, Password) : stream);
    const QString archive = m_dir.filePath(QStringLiteral("bomb.wpress"));
    {
        QFile out(archive);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        WpressWriter writer(&out, options);
        QVERIFY(writer.addMetadata());
        QVERIFY(writer.addStored(QStringLiteral("wp-content"), QStringLiteral("zeros.bin"), stored));
        QVERIFY(writer.addEndMarker());
    }

    // The decoder hands the output on as it comes, in bounded pieces.
    const ContentFormat format =
        encrypted ? ContentFormat::forEncryptedContent(QStringLiteral("zeros.bin"), true, Password,
                                                       CompressionType(compression))
                  : ContentFormat::forContent(QStringLiteral("zeros.bin"), true, CompressionType(compression));
    PayloadDecoder decoder(format, Password.toUtf8());
    ZeroCountingSink counter;
    QVERIFY(decodeByPayloads(decoder, stored, counter, MiB).status == DecodeStatus::Ok);
    QCOMPARE(counter.total(), size);
    QVERIFY(counter.allZero());
    QVERIFY(counter.largestPiece() <= DecompressStep);

    // A whole extraction: on workers the chunk first goes to a job, which
    // must give up on it at its output bound and leave it to be decoded again
    // straight to the file. One thread or four, the outcome is the same.
    for (int threads : {1, 4}) {
        const QByteArray context = "threads: " + QByteArray::number(threads);
        TestBackupFile file(archive, Password);
        file.setDecodeThreads(threads);
        QVERIFY2(file.open(QIODevice::ReadOnly), context.constData());
        QVERIFY2(file.checkEndMarker(), context.constData());
        QCOMPARE(file.compression, compression);
        QSignalSpy errors(&file, &BackupFile::error);
        QVERIFY2(file.verifyAll(), context.constData());
        QCOMPARE(file.lastFailure().kind, ExtractFailure::Kind::None);
        QCOMPARE(errors.count(), 0);

        if (large)
            continue; // a gigabyte on disk proves nothing more
        // The whole road to disk: the file grows as the chunk inflates.
        const QString destination = m_dir.filePath(QStringLiteral("out"));
        QDir(destination).removeRecursively();
        QVERIFY(QDir().mkpath(destination));
        QVERIFY(file.seek(0));
        QVERIFY2(file.extractAll(QDir(destination)), context.constData());
        QCOMPARE(file.lastFailure().kind, ExtractFailure::Kind::None);
        QCOMPARE(errors.count(), 0);
        QFile zeros(destination + QStringLiteral("/wp-content/zeros.bin"));
        QCOMPARE(zeros.size(), size);
        QVERIFY(zeros.open(QIODevice::ReadOnly));
        bool allZero = true;
        for (QByteArray block = zeros.read(MiB); !block.isEmpty(); block = zeros.read(MiB))
            allZero = allZero && std::all_of(block.cbegin(), block.cend(), [](char c) { return c == 0; });
        QVERIFY2(allZero, context.constData());
        zeros.close();
        QVERIFY(QDir(destination).removeRecursively());
    }
}

void BombsTest::wholeBufferPastByteArray_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("inflateData") << QStringLiteral("inflateData");
    QTest::newRow("decodeContent") << QStringLiteral("decodeContent");
}

// The whole-buffer operations cannot return more than one byte array holds;
// past it they fail with a message instead of ending the program.
void BombsTest::wholeBufferPastByteArray()
{
    QFETCH(QString, operation);
    if (qEnvironmentVariableIntValue("EVIZAD_SLOW_TESTS") != 1)
        QSKIP("takes long and needs 2 GiB of memory; set EVIZAD_SLOW_TESTS=1 to run it");
    if (m_pastByteArray.isEmpty())
        m_pastByteArray = zerosStream(1, false, 2112 * MiB);
    QVERIFY(!m_pastByteArray.isEmpty());

    QString message;
    const QByteArray result =
        operation == QLatin1String("inflateData")
            ? inflateData(m_pastByteArray, 15, &message)
            : decodeContent(frameChunk(m_pastByteArray), true, QStringLiteral("zeros.bin"), CompressionZlib,
                            &message);
    QVERIFY(result.isEmpty());
    QVERIFY(!message.isEmpty());
}

QTEST_GUILESS_MAIN(BombsTest)
#include "tst_bombs.moc"
