#ifndef EVIZAD_CONTENTDECODER_H
#define EVIZAD_CONTENTDECODER_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class ByteSink;
class DecodePool;
struct SharedBytes;

// The archive's compression setting.
enum CompressionType : int { CompressionNone = 0, CompressionZlib = 1, CompressionBzip2 = 2 };

// Entries stored plain in every archive, whatever its settings.
extern const QStringList metadataFileNames;

bool isMetadataFile(const QString &name);

// How one entry's stored bytes are laid out, decided from the archive's
// settings and the entry's name.
struct ContentFormat
{
    enum Framing {
        Plain,  // stored bytes are the content
        Chunks, // length-prefixed chunks, each a compressed stream (encrypted if `decrypt`)
        Units   // encrypted units of EncryptedUnitSize bytes, no framing
    };
    Framing framing = Plain;
    bool decrypt = false;
    int type = CompressionNone;

    // The rules of decodeContent.
    static ContentFormat forContent(const QString &name, bool compressed, int type);
    // The rules of decodeEncryptedContent.
    static ContentFormat forEncryptedContent(const QString &name, bool compressed,
                                             const QString &password, int type);
};

// Decodes one entry while it is read: fed the stored bytes in pieces of any
// size, it hands decoded bytes to the sink as they come, and fails with the
// same message at the same point as the whole-buffer operations below.
class ContentDecoder
{
public:
    enum class Status { Ok, Failed, SinkFailed };

    // With a pool, everything goes through it: payloads are decoded on its
    // threads and written to the sink in order on its writing thread, and a
    // failure is the pool's to report (DecodePool::settle), with the same
    // result and message as without. The sink must outlive the pool's work.
    ContentDecoder(const ContentFormat &format, const QString &password, qint64 storedSize,
                   DecodePool *pool = nullptr);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;

    // At most the stored size in total. After a failure nothing more is taken.
    Status feed(const char *data, qint64 size, ByteSink &sink);
    // The same; with a pool, payloads lying whole in the piece are decoded in
    // place, kept alive by the piece's owner.
    Status feed(const SharedBytes &piece, ByteSink &sink);
    // All stored bytes given; fails when they do not make a complete content.
    Status finish(ByteSink &sink);
    QString message() const;

private:
    class Private;
    std::unique_ptr<Private> d;
};

QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, int type,
                         QString *message = nullptr);
QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, int type, QString *message = nullptr);

#endif
