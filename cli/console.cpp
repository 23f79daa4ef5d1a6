/*
 * Keeps one errno for standard output, shared by its writers and checks. Once it is set, outRaw()
 * drops what follows and flushOut() reports failure without flushing again, so the first reason
 * survives until outError() reads it. Diagnostics get their prefix in err() and are written by
 * errPlain().
 */
#include "cli/console.h"

#include "cli/clitexts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

int outErrno = 0;

void noteOutFailure()
{
    // 0 means no failure yet, so EIO stands in when errno was left at 0.
    if (outErrno == 0)
        outErrno = errno != 0 ? errno : EIO;
}

} // namespace

namespace Console {

void out(const QString &line)
{
    outRaw(line.toLocal8Bit() + '\n');
}

void outRaw(const QByteArray &bytes)
{
    if (outErrno != 0)
        return;
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        noteOutFailure();
}

bool flushOut()
{
    if (outErrno == 0) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            noteOutFailure();
    }
    return outErrno == 0;
}

bool outFailed()
{
    return outErrno != 0;
}

QString outError()
{
    return QString::fromLocal8Bit(std::strerror(outErrno));
}

void err(const QString &text)
{
    QString lines;
    for (const QString &line : text.split(QLatin1Char('\n')))
        lines += CliTexts::program() + line + QLatin1Char('\n');
    // errPlain() adds the last newline itself.
    lines.chop(1);
    errPlain(lines);
}

void errPlain(const QString &line)
{
    // Whatever went to standard output so far comes first when both end up
    // in the same place.
    flushOut();
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // A write can be partial: if 4 of 10 bytes go, the loop carries on from the fifth with 6
        // left.
        p += n;
        left -= n;
    }
}

} // namespace Console
