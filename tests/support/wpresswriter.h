#ifndef EVIZAD_TESTS_WPRESSWRITER_H
#define EVIZAD_TESTS_WPRESSWRITER_H

#include <QByteArray>
#include <QList>
#include <QString>

class QIODevice;

// How the entries of a test archive are stored.
struct WriterOptions
{
    bool encrypted = false;
    QString password;          // used when encrypted
    int compression = 0;       // 0 none, 1 zlib/gzip, 2 bzip2
    bool gzip = false;         // with compression 1: gzip streams instead of zlib
    qint64 chunkSize = 512000; // plaintext bytes per chunk / per encrypted unit
    int level = 6;             // compression level
};

constexpr int WriterHeaderSize = 4377;

// Header block (4377 bytes): name (255) | size field (14) | mtime (12) | prefix (4096),
// NUL-filled. Fields longer than their width are cut.
QByteArray makeHeaderBlock(const QByteArray &name, const QByteArray &sizeField, const QByteArray &prefix,
                           const QByteArray &mtime = QByteArray("0"));

// Stored form of a content under the options: chunked streams, encrypted chunks,
// or raw encrypted units. An empty content is stored empty.
QByteArray encodeContent(const QByteArray &plain, const WriterOptions &options);

// The JSON of a package.json that describes the options.
QByteArray metadataJson(const WriterOptions &options);

// Building blocks, for fixtures that need one damaged or hand-made piece.
// One complete stream of the given compression (1 zlib or gzip, 2 bzip2); empty on failure.
QByteArray compressStream(const QByteArray &plain, int compression, bool gzip = false, int level = 6);
// One encrypted unit: a 16-byte IV (from the key and the content), then AES-256-CBC with PKCS#7 padding.
QByteArray encryptUnit(const QByteArray &plain, const QString &password);
// The same with the password's bytes as they are, UTF-8 or not.
QByteArray encryptUnitWithBytes(const QByteArray &plain, const QByteArray &password);
// The same with a given 16-byte IV, for archives that must come out the same from one seed.
QByteArray encryptUnitWithIv(const QByteArray &plain, const QByteArray &password, const QByteArray &iv);
// The 4-byte big-endian length followed by the payload.
QByteArray frameChunk(const QByteArray &payload);
// Decrypts one unit with OpenSSL directly; *ok is false when the padding does not check
// out. For fixtures that must know how a wrong password fares on random IVs.
QByteArray referenceDecryptUnit(const QByteArray &unit, const QString &password, bool *ok);

class WpressWriter
{
public:
    explicit WpressWriter(QIODevice *out, const WriterOptions &options = {});

    // metadataJson(options), stored plain.
    bool addMetadata(const QString &name = QStringLiteral("package.json"));
    bool addMetadataJson(const QByteArray &json, const QString &name = QStringLiteral("package.json"));
    // Content encoded by the options; `mtime` is the header's modification time.
    bool addFile(const QString &prefix, const QString &name, const QByteArray &content, qint64 mtime = 0);
    // Streams a large content chunk by chunk; memory stays bounded by the chunk size.
    bool addFileFrom(const QString &prefix, const QString &name, QIODevice *plainSource, qint64 plainSize);
    // Content given already in its stored form.
    bool addStored(const QString &prefix, const QString &name, const QByteArray &stored, qint64 mtime = 0);
    // A header alone, with any declared size.
    bool addHeader(const QString &prefix, const QString &name, qint64 declaredSize);
    bool addRaw(const QByteArray &bytes);
    bool addEndMarker();

private:
    bool encodesContent() const;
    bool streamEncoded(QIODevice *source, qint64 plainSize, QIODevice *target, qint64 *storedSize);
    bool copyPlain(QIODevice *source, qint64 size);

    QIODevice *const m_out;
    const WriterOptions m_options;
};

// A whole archive in memory.
struct TestEntry
{
    QString prefix;
    QString name;
    QByteArray content;
};

QByteArray buildArchive(const QList<TestEntry> &entries, const WriterOptions &options = {},
                        bool withMetadata = true, bool withEndMarker = true);
bool writeFile(const QString &path, const QByteArray &bytes);

#endif
