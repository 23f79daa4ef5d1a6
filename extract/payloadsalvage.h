#ifndef EVIZAD_PAYLOADSALVAGE_H
#define EVIZAD_PAYLOADSALVAGE_H

// Salvage without settings, or with a password in doubt: whether encrypted
// bytes decrypt. Internal to extract/.

#include <QByteArray>
#include <QtGlobal>

namespace ExtractPass {

// Whether decryption alone fails on whole cipher blocks after an IV.
bool decryptionFails(const QByteArray &password, const char *data, qint64 size);

// The plaintext of one unit or encrypted payload; false when it does not decrypt.
bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain);

} // namespace ExtractPass

#endif
