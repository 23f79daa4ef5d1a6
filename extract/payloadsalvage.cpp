/*
 * Runs a whole encrypted buffer, IV at its front, through a UnitDecryptor in one go: reset with
 * the IV, feed the rest, finish. One entry point drops the plaintext and reports only failure, the
 * other collects it.
 */
#include "extract/payloadsalvage.h"

#include "codec/bytesink.h"
#include "codec/unitdecryptor.h"
#include "format/contentformat.h"


namespace ExtractPass {

namespace {

// A whole unit, IV first.
DecodeStatus decryptWith(UnitDecryptor &decryptor, const char *data, qint64 size, ByteSink &sink)
{
    DecodeStatus status = decryptor.reset(data);
    if (status == DecodeStatus::Ok)
        status = decryptor.feed(data + UnitIvSize, size - UnitIvSize, sink);
    return status == DecodeStatus::Ok ? decryptor.finish(sink) : status;
}

} // namespace

bool decryptionFails(const QByteArray &password, const char *data, qint64 size)
{
    // False here means no verdict, not that the bytes decrypt.
    if (size < 2 * UnitIvSize || size % UnitIvSize != 0)
        return false;
    UnitDecryptor decryptor(password);
    DiscardSink sink;
    // Memory that ran out says nothing of the key.
    return decryptWith(decryptor, data, size, sink) == DecodeStatus::Failed;
}

bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain)
{
    // Keeps the size left after the IV from going negative in decryptWith().
    if (size < UnitIvSize)
        return false;
    UnitDecryptor decryptor(password);
    ByteArraySink sink(*plain);
    return decryptWith(decryptor, data, size, sink) == DecodeStatus::Ok;
}

} // namespace ExtractPass
