#ifndef EVIZAD_FUZZSUPPORT_H
#define EVIZAD_FUZZSUPPORT_H

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline QByteArray fuzzInput(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

// A broken expectation is a finding: abort, so that libFuzzer keeps the input.
inline void abortOnFailure(const QString &failure)
{
    if (failure.isEmpty())
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", qPrintable(failure));
    std::abort();
}

#endif
