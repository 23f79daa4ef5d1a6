#include "codec/unitdecryptor.h"

#include "codec/bytesink.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
constexpr int BlockSize = 16;
// EVP counts in int; larger pieces go in slices.
constexpr qint64 MaxSlice = 1 << 24;

QString updateFailed()
{
    return QStringLiteral("Decryption update failed");
}

QString finalizationFailed()
{
    return QStringLiteral("Decryption finalization failed (wrong password?)");
}
}

QString UnitDecryptor::tooShortMessage()
{
    return QStringLiteral("Encrypted data too short (missing IV)");
}

struct UnitDecryptor::Context
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

UnitDecryptor::UnitDecryptor(const QByteArray &password)
    : m_context(std::make_unique<Context>()), m_key(deriveKey(password))
{
}

UnitDecryptor::UnitDecryptor(const QString &password) : UnitDecryptor(password.toUtf8()) {}

UnitDecryptor::~UnitDecryptor() = default;

QByteArray UnitDecryptor::deriveKey(const QByteArray &password)
{
    QByteArray key = QCryptographicHash::hash(password, QCryptographicHash::Sha1).left(16);
    key.append(16, '\0');
    return key;
}

bool UnitDecryptor::begin(const char *iv)
{
    m_message.clear();
    if (!m_context->ctx) {
        m_message = QStringLiteral("Failed to create cipher context");
        return false;
    }
    if (EVP_DecryptInit_ex(m_context->ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(m_key.constData()),
                           reinterpret_cast<const unsigned char *>(iv))
        != 1) {
        m_message = QStringLiteral("Failed to initialize decryption");
        return false;
    }
    return true;
}

bool UnitDecryptor::update(const char *data, qint64 size, ByteSink &sink)
{
    while (size > 0) {
        const int slice = int(std::min(size, MaxSlice));
        if (m_buffer.size() < slice + BlockSize)
            m_buffer.resize(slice + BlockSize);
        int written = 0;
        if (EVP_DecryptUpdate(m_context->ctx, reinterpret_cast<unsigned char *>(m_buffer.data()),
                              &written, reinterpret_cast<const unsigned char *>(data), slice)
            != 1) {
            m_message = updateFailed();
            return false;
        }
        if (written > 0 && !sink.write(m_buffer.constData(), written))
            return false;
        data += slice;
        size -= slice;
    }
    return true;
}

bool UnitDecryptor::finish(ByteSink &sink)
{
    unsigned char last[BlockSize];
    int written = 0;
    if (EVP_DecryptFinal_ex(m_context->ctx, last, &written) != 1) {
        m_message = finalizationFailed();
        return false;
    }
    return written == 0 || sink.write(reinterpret_cast<const char *>(last), written);
}

bool UnitDecryptor::decryptInPlace(char *unit, qint64 size, qint64 *plainSize)
{
    // EVP allows output and input to be the same buffer.
    return decryptInto(unit, size, unit + UnitIvSize, plainSize);
}

bool UnitDecryptor::decryptInto(const char *unit, qint64 size, char *out, qint64 *plainSize)
{
    if (size < UnitIvSize) {
        m_message = tooShortMessage();
        return false;
    }
    if (size - UnitIvSize > MaxSlice) {
        m_message = updateFailed();
        return false;
    }
    if (!begin(unit))
        return false;
    auto *text = reinterpret_cast<unsigned char *>(out);
    int written = 0;
    if (EVP_DecryptUpdate(m_context->ctx, text, &written,
                          reinterpret_cast<const unsigned char *>(unit + UnitIvSize), int(size - UnitIvSize))
        != 1) {
        m_message = updateFailed();
        return false;
    }
    unsigned char last[BlockSize];
    int tail = 0;
    if (EVP_DecryptFinal_ex(m_context->ctx, last, &tail) != 1) {
        m_message = finalizationFailed();
        return false;
    }
    std::memcpy(text + written, last, size_t(tail));
    *plainSize = written + tail;
    return true;
}

QByteArray decryptUnit(const QByteArray &unit, const QString &password, QString *message)
{
    if (message)
        message->clear();
    const auto fail = [message](const QString &text) {
        if (message)
            *message = text;
        return QByteArray();
    };
    if (unit.isEmpty())
        return fail(QStringLiteral("Empty encrypted data"));
    if (password.isEmpty())
        return fail(QStringLiteral("Empty password"));
    if (unit.size() < UnitIvSize)
        return fail(UnitDecryptor::tooShortMessage());

    UnitDecryptor decryptor(password);
    QByteArray plain;
    plain.reserve(unit.size());
    ByteArraySink sink(plain);
    if (!decryptor.begin(unit.constData())
        || !decryptor.update(unit.constData() + UnitIvSize, unit.size() - UnitIvSize, sink)
        || !decryptor.finish(sink))
        return fail(decryptor.message());
    return plain;
}
