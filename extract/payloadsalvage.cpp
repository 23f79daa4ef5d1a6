#include "extract/payloadsalvage.h"

#include "codec/bytesink.h"
#include "codec/unitdecryptor.h"
#include "format/contentformat.h"


namespace ExtractPass {

bool decryptionFails(const QByteArray &password, const char *data, qint64 size)
{
    if (size < 2 * UnitIvSize || size % UnitIvSize != 0)
        return false;
    UnitDecryptor decryptor(password);
    DiscardSink sink;
    const bool failed = !decryptor.begin(data) || !decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
                        || !decryptor.finish(sink);
    // Memory that ran out says nothing of the key.
    return failed && !decryptor.outOfMemory();
}

bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain)
{
    if (size < UnitIvSize)
        return false;
    UnitDecryptor decryptor(password);
    ByteArraySink sink(*plain);
    return decryptor.begin(data) && decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
           && decryptor.finish(sink);
}

} // namespace ExtractPass
