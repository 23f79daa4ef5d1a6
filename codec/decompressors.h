#ifndef EVIZAD_DECOMPRESSORS_H
#define EVIZAD_DECOMPRESSORS_H

#include "codec/bytesink.h"

#include <QByteArray>
#include <QString>

#include <memory>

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

#endif
