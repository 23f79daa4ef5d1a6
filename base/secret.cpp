#include "base/secret.h"

#include <algorithm>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

void keepSecretsFromDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit core = {};
    if (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
        // The hard limit is left as it is: programs started later (a file
        // manager) may raise theirs again.
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
}

void wipeBytes(void *data, size_t size)
{
    if (data && size > 0)
        ::explicit_bzero(data, size);
}

void wipeSecret(QByteArray &secret)
{
    // Bytes past the size (a line break chopped off, a shorter earlier
    // value) lie in the same block. constData() never detaches, where
    // data() would make a copy of shared bytes and wipe only that. No
    // capacity: bytes it does not own (a literal), never written to.
    if (secret.capacity() > 0)
        wipeBytes(const_cast<char *>(secret.constData()), size_t(std::max(secret.size(), secret.capacity())));
    secret.clear();
}

void wipeSecret(QString &secret)
{
    if (secret.capacity() > 0)
        wipeBytes(const_cast<QChar *>(secret.constData()),
                  size_t(std::max(secret.size(), secret.capacity())) * sizeof(QChar));
    secret.clear();
}
