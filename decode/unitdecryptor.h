#ifndef EVIZAD_UNITDECRYPTOR_H
#define EVIZAD_UNITDECRYPTOR_H

#include <QByteArray>
#include <QString>

#include <memory>

class ByteSink;

// Bytes of one encrypted unit: 16-byte IV, then AES-256-CBC ciphertext.
constexpr int UnitIvSize = 16;
// The largest unit of an encrypted archive that is not compressed.
constexpr qint64 EncryptedUnitSize = 512032;

// Decrypts encrypted units one after another with one password. The key is
// derived once and the cipher context reused, so a unit costs no set-up.
class UnitDecryptor
{
public:
    explicit UnitDecryptor(const QString &password);
    ~UnitDecryptor();
    UnitDecryptor(const UnitDecryptor &) = delete;
    UnitDecryptor &operator=(const UnitDecryptor &) = delete;

    // Starts a unit with its IV (UnitIvSize bytes).
    bool begin(const char *iv);
    // Ciphertext of the current unit, in pieces of any size.
    bool update(const char *data, qint64 size, ByteSink &sink);
    // Ends the unit: checks and strips the padding.
    bool finish(ByteSink &sink);
    // A whole unit (IV first, at most EncryptedUnitSize bytes), decrypted
    // where it lies: the plaintext then starts UnitIvSize bytes into `unit`.
    // Fails with the messages of the steps above.
    bool decryptInPlace(char *unit, qint64 size, qint64 *plainSize);
    QString message() const { return m_message; }

    static QByteArray deriveKey(const QString &password);
    // The failure of a unit shorter than its IV.
    static QString tooShortMessage();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    QByteArray m_key;
    QByteArray m_buffer;
    QString m_message;
};

QByteArray decryptUnit(const QByteArray &unit, const QString &password, QString *message = nullptr);

#endif
