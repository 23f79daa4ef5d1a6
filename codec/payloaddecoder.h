#ifndef EVIZAD_PAYLOADDECODER_H
#define EVIZAD_PAYLOADDECODER_H

#include "codec/bytesink.h"
#include "format/contentformat.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The decompressors a chunk payload goes through, then the payload decoder
// that drives them (and the unit decryptor) for one entry's format.

// Output step of both decompressors: the most they hand to a sink at once.
constexpr int DecompressStep = 32768;

// Incremental decompression of one compressed stream. Input may arrive in
// pieces of any size; the result and the failure message are those of the
// same bytes given in one piece.
class StreamDecompressor
{
public:
    virtual ~StreamDecompressor() = default;
    // Starts a new stream; fails (with message()) when the library refuses.
    virtual DecodeStatus reset() = 0;
    // Ok once all input is taken, whether the stream goes on or ended();
    // input after the end is left over, unread.
    virtual DecodeStatus feed(const char *data, qint64 size, ByteSink &sink) = 0;
    // No more input: Ok when the stream ended, Failed when it is incomplete.
    virtual DecodeStatus finish(ByteSink &sink) = 0;
    bool ended() const { return m_ended; }
    QString message() const { return m_message; }
    // Input given after the end of the stream, left unread.
    qint64 leftOver() const { return m_leftOver; }

protected:
    QString m_message;
    qint64 m_leftOver = 0;
    bool m_ended = false;
};

// zlib (windowBits 15) or gzip (windowBits 31) streams.
std::unique_ptr<StreamDecompressor> makeInflater(int windowBits);
std::unique_ptr<StreamDecompressor> makeBzip2Decompressor();

// Decodes a whole zlib or gzip stream (told apart by the gzip magic) into
// memory with room for all of it, several times faster than inflate, its
// checksum checked. Says nothing of why a stream fails: inflate, fed the
// same bytes, gives the failure its message (and takes a stream larger
// than the room). What follows the end of the stream is ignored, as
// inflate ignores it.
class WholeInflater
{
public:
    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater &) = delete;
    WholeInflater &operator=(const WholeInflater &) = delete;

    // The decoded size, or -1 when the stream is not decoded; `leftOver`,
    // when given, receives how many bytes follow the end of the stream.
    qint64 inflate(const char *data, qint64 size, char *out, qint64 room, qint64 *leftOver = nullptr);

private:
    struct libdeflate_decompressor *m_decompressor;
};

// Whole-buffer forms. On failure: empty result and *message set.
QByteArray inflateData(const QByteArray &data, int windowBits, QString *message = nullptr);
QByteArray decompressBzip2(const QByteArray &data, QString *message = nullptr);

class ChunkDecompression;
class PlainRoom;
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
    std::unique_ptr<PlainRoom> m_plain;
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
