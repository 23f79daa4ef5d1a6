#ifndef EVIZAD_UNITDECRYPTOR_H
#define EVIZAD_UNITDECRYPTOR_H

#include "codec/bytesink.h"
#include "format/contentformat.h"

#include <QByteArray>
#include <QString>

#include <memory>

// Decrypts encrypted units one after another with one password. The key is
// derived once and the cipher context reused, so a unit costs no set-up.
// The key lives in the object alone and is wiped when it goes; no copy of
// the password is kept.
class UnitDecryptor
{
public:
    // The password's bytes as they are: a terminal or a file may give bytes
    // that are not UTF-8.
    explicit UnitDecryptor(const QByteArray &password);
    explicit UnitDecryptor(const QString &password);
    ~UnitDecryptor();
    UnitDecryptor(const UnitDecryptor &) = delete;
    UnitDecryptor &operator=(const UnitDecryptor &) = delete;

    // Starts a unit with its IV (UnitIvSize bytes). NoMemory: no cipher
    // context or key, which says nothing of the data.
    DecodeStatus reset(const char *iv);
    // Ciphertext of the current unit, in pieces of any size.
    DecodeStatus feed(const char *data, qint64 size, ByteSink &sink);
    // Ends the unit: checks and strips the padding.
    DecodeStatus finish(ByteSink &sink);
    // A whole unit (IV first, at most EncryptedUnitSize bytes) decrypted
    // into `out`, with room for `size` bytes, with the messages of the
    // steps above.
    DecodeStatus decryptInto(const char *unit, qint64 size, char *out, qint64 *plainSize);
    QString message() const { return m_message; }

    static QByteArray deriveKey(const QByteArray &password);
    static QByteArray deriveKey(const QString &password) { return deriveKey(password.toUtf8()); }
    // The failure of a unit shorter than its IV.
    static QString tooShortMessage();

    static constexpr int KeySize = 32;
    // The largest ciphertext decryptInto() takes.
    static constexpr qint64 MaxWholeUnit = qint64(1) << 24;

private:
    DecodeStatus fail(const QString &message);
    DecodeStatus failOnMemory(const QString &message);

    struct Context;
    std::unique_ptr<Context> m_context;
    unsigned char m_key[KeySize] = {};
    bool m_keyReady = false;
    std::unique_ptr<char[]> m_buffer;
    qint64 m_bufferSize = 0;
    QString m_message;
};

QByteArray decryptUnit(const QByteArray &unit, const QString &password, QString *message = nullptr);

// For salvage without settings, or with a password in doubt: whether
// decryption alone fails on whole cipher blocks after an IV.
bool decryptionFails(const QByteArray &password, const char *data, qint64 size);

// The plaintext of one unit or encrypted payload; false when it does not decrypt.
bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain);

#endif
