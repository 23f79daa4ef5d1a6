// Writes the seed corpora of the fuzz targets into the folder given as the
// only argument: one subfolder per target, filled from valid archives of
// every storage mode, made by the test-side writer.

#include "decodeinput.h"

#include "wpresswriter.h"

#include <QCoreApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QList>
#include <QTextStream>

namespace {

// Shared by the encrypted modes. main() also copies it into their decode inputs, so each of those
// carries the password its data was made with.
const QString Password = QStringLiteral("fuzz-password");

struct Mode
{
    const char *name;
    WriterOptions options;
};

// Each row passes encrypted, compression, gzip and chunk size, in that order. zlib and gzip share
// compression 1 and differ only in the gzip flag. The compressed rows use 700, well below the 2500
// bytes of notes.txt and the 5000 bytes of the decode text; the others use 512000, far above any
// sample.
QList<Mode> modes()
{
    const auto make = [](bool encrypted, int compression, bool gzip, qint64 chunkSize) {
        WriterOptions options;
        options.encrypted = encrypted;
        options.password = encrypted ? Password : QString();
        options.compression = compression;
        options.gzip = gzip;
        options.chunkSize = chunkSize;
        // bzip2's smallest block size: the decoder then sets up 400 KB per
        // stream instead of megabytes, and the fuzzer spends its time decoding.
        if (compression == 2)
            options.level = 1;
        return options;
    };
    return {
        {"plain", make(false, 0, false, 512000)},
        {"zlib", make(false, 1, false, 700)},
        {"gzip", make(false, 1, true, 700)},
        {"bzip2", make(false, 2, false, 700)},
        {"encrypted", make(true, 0, false, 512000)},
        {"encrypted-zlib", make(true, 1, false, 700)},
        {"encrypted-gzip", make(true, 1, true, 700)},
        {"encrypted-bzip2", make(true, 2, false, 700)},
    };
}

// Numbered lines whose last letter cycles through 20 values from `first`: 'A' gives A to T, then A
// again. Whole lines are added until the size is reached, then the excess is cut: for 20 bytes,
// three lines of 9 make 27 and the last 7 go. The result depends on the arguments alone, so every
// run yields the same text.
QByteArray sampleText(int size, char first)
{
    QByteArray text;
    for (int i = 0; text.size() < size; ++i)
        text += QByteArray("line ") + QByteArray::number(i) + ' ' + char(first + i % 20) + '\n';
    return text.left(size);
}

// Differing shapes of entry: no folder at all, the folder ".", a path three levels deep, names
// that start with a dot, and a file without content.
QList<TestEntry> sampleEntries()
{
    return {
        {QString(), QStringLiteral("index.php"), sampleText(300, 'a')},
        {QStringLiteral("."), QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("wp-content/uploads/2024"), QStringLiteral("notes.txt"),
         sampleText(2500, 'k')},
        {QStringLiteral(".hidden"), QStringLiteral(".htaccess"), QByteArray("Deny from all\n")},
    };
}

// The file is named by the SHA-1 of its content, so equal seeds collapse into one file. False when
// the folder cannot be made or the write fails.
bool save(const QString &folder, const QByteArray &bytes)
{
    if (!QDir().mkpath(folder))
        return false;
    const QString name =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
    return writeFile(folder + QLatin1Char('/') + name, bytes);
}

} // namespace

int main(int argc, char **argv)
{
    // Built before the arguments are counted, because Qt takes argc by reference and may remove
    // options it recognises.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: fuzz_seeds OUTPUT_FOLDER\n";
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString headers = out + QStringLiteral("/header");
    const QString probes = out + QStringLiteral("/probe");
    const QString decodes = out + QStringLiteral("/decode");
    const QString extracts = out + QStringLiteral("/extract");
    bool ok = true;

    for (const Mode &mode : modes()) {
        const QByteArray archive = buildArchive(sampleEntries(), mode.options);
        // The writer puts its output into `bytes` through the buffer, so `bytes` is declared first
        // and outlives both. The end marker comes last, after the file and the metadata entry.
        const QByteArray multisite = [&] {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            WpressWriter writer(&buffer, mode.options);
            writer.addFile(QStringLiteral("wp-content"), QStringLiteral("readme.txt"),
                           sampleText(900, 'q'));
            writer.addMetadata(QStringLiteral("multisite.json"));
            writer.addEndMarker();
            return bytes;
        }();
        // `ok` stands last so that an earlier failure doesn't keep this mode's seeds from being
        // tried; within the chain, the first failed save skips the rest. The header seed is cut by
        // length alone, not at an entry's border.
        ok = save(probes, archive) && save(probes, multisite) && save(extracts, archive)
             && save(extracts, multisite) && save(headers, archive.left(3 * WriterHeaderSize)) && ok;

        // The stored forms alone, for the decoders, fed whole and in pieces.
        const QByteArray plain = sampleText(5000, 'A');
        // The flags, the type and the password come from the same options that encode the data, so
        // the decoder is told what it really gets.
        DecodeInput input;
        input.compressed = mode.options.compression != 0;
        input.encryptedCall = mode.options.encrypted;
        input.type = mode.options.compression;
        input.password = mode.options.password.toUtf8();
        input.data = encodeContent(plain, mode.options);
        ok = save(decodes, input.serialize()) && ok;
        // The fields set above carry over: the second seed differs from the first only in its
        // pieces, and the third has both these pieces and `reused`.
        input.pieces = {1, 5, 4096, 3};
        ok = save(decodes, input.serialize()) && ok;
        input.reused = true;
        ok = save(decodes, input.serialize()) && ok;
    }

    // Header blocks with the forms a size field may take.
    const QList<QByteArray> sizes = {"0", "42", "00000000000042", "   42", "+42", "-0",
                                     "99999999999999", "-1", "4 2", "0x10"};
    for (const QByteArray &size : sizes)
        ok = save(headers, makeHeaderBlock("file.txt", size, "wp-content/themes")) && ok;
    ok = save(headers, QByteArray(WriterHeaderSize, '\0')) && ok;
    ok = save(headers, makeHeaderBlock(QByteArray(255, 'n'), "1", QByteArray(4096, 'p'))) && ok;

    // Reached after all seeds were attempted, so one failed save still leaves the others on disk.
    if (!ok) {
        QTextStream(stderr) << "fuzz_seeds: could not write below " << out << '\n';
        return 1;
    }
    return 0;
}
