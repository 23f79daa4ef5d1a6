#ifndef EVIZAD_TESTS_DECODE_CONTENTCASES_H
#define EVIZAD_TESTS_DECODE_CONTENTCASES_H

// One table of entry contents with their expected decoding, shared by the
// whole-buffer tests (decodeContent / decodeEncryptedContent) and the
// tests of the extraction's route (payloads through PayloadDecoder), so both
// are held to the same answers.

#include "codec/payloaddecoder.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

struct ContentCase
{
    QByteArray tag;
    QByteArray data;
    bool encryptedApi = false; // decodeEncryptedContent (else decodeContent)
    bool compressed = false;
    QString name;
    QString password;          // used only with encryptedApi
    CompressionType type = CompressionNone;
    QByteArray expected;       // on success
    QString message;           // exact expected failure message, empty on success
    bool anyMessage = false;   // failure whose text is the implementer's choice

    bool fails() const { return anyMessage || !message.isEmpty(); }
    ContentFormat format() const;
};
Q_DECLARE_METATYPE(ContentCase)

// Built once, then shared (implicitly shared byte arrays, so cheap to copy).
const QVector<ContentCase> &contentCases();

// The whole-buffer call that the case describes.
QByteArray decodeWhole(const ContentCase &c, QString *message);

// Messages the content decoders report.
namespace msg {
inline QString incompleteHeader() { return QStringLiteral("Incomplete chunk header"); }
inline QString invalidSize() { return QStringLiteral("Invalid chunk size"); }
inline QString unknownType() { return QStringLiteral("Unknown compression type"); }
inline QString zlibEmpty() { return QStringLiteral("zlib: empty input"); }
inline QString bzip2Empty() { return QStringLiteral("bzip2: empty input"); }
inline QString finalization() { return QStringLiteral("Decryption finalization failed (wrong password?)"); }
inline QString tooShort() { return QStringLiteral("Encrypted data too short (missing IV)"); }
inline QString chunkDecryption(const QString &inner) { return QStringLiteral("Chunk decryption failed: ") + inner; }
inline QString inflate(int code, const char *text)
{
    return QStringLiteral("zlib inflate failed: %1 (%2)").arg(code).arg(QLatin1String(text));
}
// The library's code, then the reason it stands for.
inline QString bzip2(int code)
{
    const char *reason = code == -4 ? "data integrity error" : code == -5 ? "not bzip2 data" : "?";
    return QStringLiteral("bzip2 decompression failed: %1 (%2)").arg(code).arg(QLatin1String(reason));
}
} // namespace msg

#endif
