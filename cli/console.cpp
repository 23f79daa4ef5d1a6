#include "cli/console.h"

#include <cstdio>

namespace Console {

void out(const QString &line)
{
    outRaw(line.toLocal8Bit() + '\n');
}

void outRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void err(const QString &text)
{
    // Whatever went to standard output so far comes first when both end up
    // in the same place.
    std::fflush(stdout);
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace Console
