#ifndef EVIZAD_SECRET_H
#define EVIZAD_SECRET_H

#include <QByteArray>
#include <QString>

#include <cstddef>

// A password held in memory: kept out of core dumps, and overwritten
// where it lies once no one needs it.

// From now on the process is not dumpable and makes no core file (soft
// limit 0): a crash or a debugger's gcore cannot write the password to
// disk. Set before the password is read; it stays so to the end.
void keepSecretsFromDumps();

// Overwrites `size` bytes at `data` in a way the compiler may not drop.
void wipeBytes(void *data, size_t size);

// Overwrites the bytes of `secret` where they lie, its spare capacity
// included, then empties it. Copies of a QByteArray or a QString share
// those bytes until one of them is changed, so every such copy is wiped
// with it: call this only once the last user is done.
void wipeSecret(QByteArray &secret);
void wipeSecret(QString &secret);

// Wipes its secret when it goes out of scope, however the scope is left.
template <typename Secret>
class SecretWipe
{
public:
    explicit SecretWipe(Secret &secret) : m_secret(secret) {}
    ~SecretWipe() { wipeSecret(m_secret); }
    SecretWipe(const SecretWipe &) = delete;
    SecretWipe &operator=(const SecretWipe &) = delete;

private:
    Secret &m_secret;
};

#endif
