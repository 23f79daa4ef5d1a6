#ifndef EVIZAD_PAYLOADSALVAGE_H
#define EVIZAD_PAYLOADSALVAGE_H

// Salvage, payload by payload: what decodes is kept, what does not is lost
// alone, and the losses tell whether the password is wrong. Internal to extract/.

#include "extract/passcontext.h"

namespace ExtractPass {

// Whether decryption alone fails on whole cipher blocks after an IV.
bool decryptionFails(const QByteArray &password, const char *data, qint64 size);

// The plaintext of one unit or encrypted payload; false when it does not decrypt.
bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain);

// An entry's stored bytes, whole in memory, decoded payload by payload in
// salvage: a payload that does not decode is lost alone, a chunk length
// that cannot be right is passed over to the next chunk boundary.
struct SalvagedContent
{
    std::vector<PayloadLoss> losses;
    int decrypted = 0;
    qint64 bytes = 0;
    DecodeStatus status = DecodeStatus::Ok; // SinkFailed when the sink refused
};

void salvageContent(PassContext &pass, const ContentFormat &format, const SharedBytes &stored,
                    qint64 declaredSize, qint64 contentOffset, ByteSink &sink, SalvagedContent &out);

int wrongKeysOf(const std::vector<PayloadLoss> &losses);

} // namespace ExtractPass

#endif
