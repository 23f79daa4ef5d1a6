#ifndef EVIZAD_PAYLOADDECODER_H
#define EVIZAD_PAYLOADDECODER_H

#include "codec/bytesink.h"
#include "format/contentformat.h"

#include <QByteArray>
#include <QString>

#include <memory>

class ChunkDecompression;
class UnitDecryptor;
class WholeInflater;

// Decodes one chunk payload, or one encrypted unit, of a content in the given
// format, streaming: reset, feed the payload's stored bytes, finish. Reusable
// for payload after payload, keeping the library state it set up.
class PayloadDecoder
{
public:
    PayloadDecoder(const ContentFormat &format, const QByteArray &password);
    ~PayloadDecoder();
    PayloadDecoder(const PayloadDecoder &) = delete;
    PayloadDecoder &operator=(const PayloadDecoder &) = delete;

    const ContentFormat &format() const { return m_format; }

    // A whole payload in one call, with the result and message of reset,
    // feed and finish. Where the sink has room, the payload decodes straight
    // into it, a zlib or gzip chunk at once.
    DecodeStatus decode(const char *data, qint64 size, ByteSink &sink);

    // Starts a payload of `size` stored bytes; fails when it cannot even start.
    DecodeStatus reset(qint64 size, ByteSink &sink);
    DecodeStatus feed(const char *data, qint64 size);
    DecodeStatus finish();

    DecodeStatus status() const { return m_status; }
    QString message() const { return m_message; }
    // Whether what was fed so far fails to decode, a decryption that may
    // still fail at the end aside.
    bool failing() const;
    // The last payload held bytes after its compressed stream: it decoded,
    // but no checksum covers them.
    bool leftOver() const;

private:
    bool decodeInPlace(const char *data, qint64 size, ByteSink &sink);
    bool inflateInPlace(const char *data, qint64 size, ByteSink &sink);
    DecodeStatus takeIv(const char *&data, qint64 &size);
    bool decrypted(DecodeStatus status);
    DecodeStatus settle(DecodeStatus status);
    ByteSink &plainSink();
    DecodeStatus fail(const QString &message);

    const ContentFormat m_format;
    std::unique_ptr<UnitDecryptor> m_decryptor;
    std::unique_ptr<ChunkDecompression> m_decompression;
    std::unique_ptr<WholeInflater> m_wholeInflater;
    // Bytes after the stream of the last payload it decoded.
    qint64 m_wholeLeftOver = 0;
    // The plaintext of an encrypted chunk, decoded whole.
    std::unique_ptr<char[]> m_plain;
    qint64 m_plainRoom = 0;
    ByteSink *m_sink = nullptr;
    char m_iv[16] = {};
    int m_ivSize = 0;
    DecodeStatus m_status = DecodeStatus::Ok;
    QString m_message;
};

// A whole entry's stored bytes decoded in memory, through the framing and
// the payload decoder of the extraction. On failure: empty result and
// *message set.
QByteArray decodeContent(const QByteArray &data, bool compressed, const QString &name, CompressionType type,
                         QString *message = nullptr);
QByteArray decodeEncryptedContent(const QByteArray &data, bool compressed, const QString &name,
                                  const QString &password, CompressionType type, QString *message = nullptr);

#endif
