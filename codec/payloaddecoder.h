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
// format, streaming: begin, feed the payload's stored bytes, end. Reusable
// for payload after payload, keeping the library state it set up.
class PayloadDecoder
{
public:
    using Status = DecodeStatus;

    PayloadDecoder(const ContentFormat &format, const QByteArray &password);
    ~PayloadDecoder();
    PayloadDecoder(const PayloadDecoder &) = delete;
    PayloadDecoder &operator=(const PayloadDecoder &) = delete;

    const ContentFormat &format() const { return m_format; }

    // A whole payload in one call, with the result and message of begin,
    // feed and end. Where the sink has room, the payload decodes straight
    // into it, a zlib or gzip chunk at once.
    Status decode(const char *data, qint64 size, ByteSink &sink);

    // False when a payload of this size cannot even start.
    bool begin(qint64 size, ByteSink &sink);
    bool feed(const char *data, qint64 size);
    Status end();

    Status status() const { return m_status; }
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
    bool takeIv(const char *&data, qint64 &size);
    bool failDecryption();
    bool fail(const QString &message);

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
    Status m_status = Status::Ok;
    QString m_message;
};

#endif
