#ifndef EVIZAD_TESTS_SUPPORT_PAYLOADROUTE_H
#define EVIZAD_TESTS_SUPPORT_PAYLOADROUTE_H

// An entry's stored bytes decoded the way the extraction takes them: the
// framer reads each payload's size, and the payload decoder gets the
// payload's bytes in the pieces a caller chooses (as a large payload comes
// in parts, one read after another), or whole through decode() (as a job
// decodes a payload that fits).

#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "format/contentformat.h"

#include <QByteArray>
#include <QString>

#include <algorithm>

struct RouteOutcome
{
    DecodeStatus status = DecodeStatus::Ok;
    QString message;
    int feeds = 0;
};

// `piece(left)`: the size of the next feed, at most `left` (0 is an empty
// feed), or -1 to decode the payload whole. Plain content goes to the sink
// in the same pieces.
template <typename NextPiece>
RouteOutcome decodeByPayloads(PayloadDecoder &decoder, const QByteArray &data, ByteSink &sink, NextPiece piece)
{
    RouteOutcome out;
    const ContentFormat &format = decoder.format();
    const char *const bytes = data.constData();
    if (format.framing == ContentFormat::Plain) {
        for (qint64 at = 0; at < data.size();) {
            qint64 size = piece(data.size() - at);
            if (size < 0)
                size = data.size() - at;
            if (size == 0)
                continue;
            if (!sink.write(bytes + at, size)) {
                out.status = DecodeStatus::SinkFailed;
                return out;
            }
            at += size;
            ++out.feeds;
        }
        return out;
    }
    PayloadFramer framer(format.framing, data.size());
    for (qint64 at = 0; at < data.size();) {
        const qint64 fieldLength = framer.sizeFieldLength();
        qint64 size = 0;
        if (!framer.takePayloadSize(bytes + at, fieldLength, size)) {
            out.status = DecodeStatus::Failed;
            out.message = framer.message();
            return out;
        }
        at += fieldLength;
        const qint64 first = piece(size);
        if (first < 0) {
            out.status = decoder.decode(bytes + at, size, sink);
            ++out.feeds;
        } else {
            out.status = decoder.reset(size, sink);
            for (qint64 done = 0, next = first; done < size && out.status == DecodeStatus::Ok;
                 next = piece(size - done)) {
                out.status = decoder.feed(bytes + at + done, next);
                done += next;
                ++out.feeds;
            }
            if (out.status == DecodeStatus::Ok)
                out.status = decoder.finish();
        }
        out.message = decoder.message();
        if (out.status != DecodeStatus::Ok)
            return out;
        framer.payloadTaken(size);
        at += size;
    }
    return out;
}

// Pieces of `piece` bytes (0: the payload whole through decode()); with
// `emptyBetween` an empty feed before every piece.
inline RouteOutcome decodeByPayloads(PayloadDecoder &decoder, const QByteArray &data, ByteSink &sink, qint64 piece,
                                     bool emptyBetween = false)
{
    bool empty = false;
    return decodeByPayloads(decoder, data, sink, [&](qint64 left) -> qint64 {
        if (piece <= 0)
            return -1;
        empty = emptyBetween && !empty;
        return empty ? 0 : std::min(piece, left);
    });
}

#endif
