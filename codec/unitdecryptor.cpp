/*
 * Decrypts units made of an IV followed by AES-256-CBC ciphertext, with a key taken from the
 * password's SHA-1. A unit runs through reset, feed and finish in that order; decryptInto does the
 * same in one call for a unit held in memory, writing to the caller's buffer instead of a sink.
 * The key and the cipher context last as long as the object, while reset gives each unit its own
 * IV. The free functions at the end wrap these steps for callers with a single unit, two of them
 * reducing the outcome to a bool.
 */
#include "codec/unitdecryptor.h"

#include "codec/bytesink.h"

#include "base/secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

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
    // Freed with its key schedule cleansed.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// The first 16 bytes of the password's SHA-1, then 16 zero bytes; nothing
// of it stays anywhere but in `key`. False when the library found no
// memory for the digest.
bool deriveKeyInto(const QByteArray &password, unsigned char *key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    std::memset(key, 0, UnitDecryptor::KeySize);
    // SHA-1 gives 20 bytes, of which the last 4 are dropped.
    const bool done =
        EVP_Digest(password.constData(), size_t(password.size()), digest, &digestSize, EVP_sha1(), nullptr) == 1
        && digestSize >= 16;
    if (done)
        std::memcpy(key, digest, 16);
    // A plain memset before the return could be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(digest, sizeof digest);
    return done;
}

} // namespace

UnitDecryptor::UnitDecryptor(const QByteArray &password) : m_context(std::make_unique<Context>())
{
    m_keyReady = deriveKeyInto(password, m_key);
}

UnitDecryptor::UnitDecryptor(const QString &password)
    : m_context(std::make_unique<Context>())
{
    // Held in a named variable so that the UTF-8 copy can be wiped once the key exists.
    QByteArray bytes = password.toUtf8();
    m_keyReady = deriveKeyInto(bytes, m_key);
    wipeSecret(bytes);
}

UnitDecryptor::~UnitDecryptor()
{
    OPENSSL_cleanse(m_key, sizeof m_key);
}

QByteArray UnitDecryptor::deriveKey(const QByteArray &password)
{
    unsigned char key[KeySize];
    deriveKeyInto(password, key);
    const QByteArray out(reinterpret_cast<const char *>(key), KeySize);
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

// Failed blames the data or the password, NoMemory only the machine; decryptionFails relies on the
// two staying apart.
DecodeStatus UnitDecryptor::fail(const QString &message)
{
    m_message = message;
    return DecodeStatus::Failed;
}

DecodeStatus UnitDecryptor::failOnMemory(const QString &message)
{
    m_message = message;
    return DecodeStatus::NoMemory;
}

DecodeStatus UnitDecryptor::reset(const char *iv)
{
    m_message.clear();
    // With a fixed cipher and key length only resources can make these fail.
    if (!m_keyReady)
        return failOnMemory(QStringLiteral("Failed to derive the key"));
    // The constructor cannot report a failed allocation, so it surfaces here, at the first unit.
    if (!m_context->ctx)
        return failOnMemory(QStringLiteral("Failed to create cipher context"));
    // Giving cipher, key and IV together restarts the context, whatever state an unfinished or
    // failed unit left it in.
    if (EVP_DecryptInit_ex(m_context->ctx, EVP_aes_256_cbc(), nullptr, m_key,
                           reinterpret_cast<const unsigned char *>(iv))
        != 1)
        return failOnMemory(QStringLiteral("Failed to initialize decryption"));
    return DecodeStatus::Ok;
}

DecodeStatus UnitDecryptor::feed(const char *data, qint64 size, ByteSink &sink)
{
    // 40 MiB, for example, goes through as slices of 16, 16 and 8 MiB. The cipher context carries
    // the chaining from one slice to the next.
    while (size > 0) {
        const int slice = int(std::min(size, MaxSlice));
        // One block more than the slice, because a block held back by the previous update may come
        // out with this one. The buffer only grows and is kept for later units.
        if (m_bufferSize < slice + BlockSize) {
            m_buffer.reset(new (std::nothrow) char[size_t(slice + BlockSize)]);
            // A size of 0 after a failed allocation makes the next feed try again instead of using
            // a null buffer.
            m_bufferSize = m_buffer ? slice + BlockSize : 0;
            if (!m_buffer)
                return failOnMemory(QStringLiteral("No memory for the decrypted bytes"));
        }
        int written = 0;
        if (EVP_DecryptUpdate(m_context->ctx, reinterpret_cast<unsigned char *>(m_buffer.get()),
                              &written, reinterpret_cast<const unsigned char *>(data), slice)
            != 1)
            return fail(updateFailed());
        // The last full block is held back because it may be padding: a first feed of 16 bytes
        // writes 0, a second one of 16 writes 16.
        if (written > 0 && !sink.write(m_buffer.get(), written))
            return DecodeStatus::SinkFailed;
        data += slice;
        size -= slice;
    }
    return DecodeStatus::Ok;
}

DecodeStatus UnitDecryptor::finish(ByteSink &sink)
{
    unsigned char last[BlockSize];
    int written = 0;
    // Fails on bad padding and also when the ciphertext is empty or not a multiple of 16 bytes.
    // Success means the padding was well formed, not that the password was right.
    if (EVP_DecryptFinal_ex(m_context->ctx, last, &written) != 1)
        return fail(finalizationFailed());
    if (written > 0 && !sink.write(reinterpret_cast<const char *>(last), written))
        return DecodeStatus::SinkFailed;
    return DecodeStatus::Ok;
}

DecodeStatus UnitDecryptor::decryptInto(const char *unit, qint64 size, char *out, qint64 *plainSize)
{
    if (size < UnitIvSize)
        return fail(tooShortMessage());
    // The limit also keeps the cast to int below in range.
    if (size - UnitIvSize > MaxWholeUnit)
        return fail(updateFailed());
    const DecodeStatus started = reset(unit);
    if (started != DecodeStatus::Ok)
        return started;
    auto *text = reinterpret_cast<unsigned char *>(out);
    int written = 0;
    if (EVP_DecryptUpdate(m_context->ctx, text, &written,
                          reinterpret_cast<const unsigned char *>(unit + UnitIvSize), int(size - UnitIvSize))
        != 1)
        return fail(updateFailed());
    // The final block goes through a local buffer, and only the bytes left after the padding are
    // copied. With 32 bytes of ciphertext the update writes 16 and this step adds 0 to 15.
    unsigned char last[BlockSize];
    int tail = 0;
    if (EVP_DecryptFinal_ex(m_context->ctx, last, &tail) != 1)
        return fail(finalizationFailed());
    std::memcpy(text + written, last, size_t(tail));
    *plainSize = written + tail;
    return DecodeStatus::Ok;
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
    // The plaintext is shorter than the unit, so the array need not grow while it is filled.
    plain.reserve(unit.size());
    ByteArraySink sink(plain);
    DecodeStatus status = decryptor.reset(unit.constData());
    if (status == DecodeStatus::Ok)
        status = decryptor.feed(unit.constData() + UnitIvSize, unit.size() - UnitIvSize, sink);
    if (status == DecodeStatus::Ok)
        status = decryptor.finish(sink);
    // A sink that refuses bytes leaves the decryptor without a message, so the sink's own is used.
    if (status != DecodeStatus::Ok)
        return fail(sink.isFull() ? ByteArraySink::fullMessage() : decryptor.message());
    // May be empty on success too, when the unit held nothing but padding; only the message tells
    // this from a failure.
    return plain;
}

namespace {

// A whole unit, IV first.
DecodeStatus decryptWith(UnitDecryptor &decryptor, const char *data, qint64 size, ByteSink &sink)
{
    // Reads the IV unconditionally, so callers must check that size is at least UnitIvSize.
    DecodeStatus status = decryptor.reset(data);
    if (status == DecodeStatus::Ok)
        status = decryptor.feed(data + UnitIvSize, size - UnitIvSize, sink);
    return status == DecodeStatus::Ok ? decryptor.finish(sink) : status;
}

} // namespace

bool decryptionFails(const QByteArray &password, const char *data, qint64 size)
{
    // Needs the IV and at least one whole block. Data cut inside a block would fail with the right
    // password too, so false here means undecided.
    if (size < 2 * UnitIvSize || size % UnitIvSize != 0)
        return false;
    UnitDecryptor decryptor(password);
    DiscardSink sink;
    // Memory that ran out says nothing of the key.
    return decryptWith(decryptor, data, size, sink) == DecodeStatus::Failed;
}

bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain)
{
    if (size < UnitIvSize)
        return false;
    UnitDecryptor decryptor(password);
    // Bytes reach the sink before the padding is checked, so *plain may hold some even when the
    // result is false.
    ByteArraySink sink(*plain);
    return decryptWith(decryptor, data, size, sink) == DecodeStatus::Ok;
}
