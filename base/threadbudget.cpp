#include "base/threadbudget.h"

#include <QFile>
#include <QThread>
#include <QtGlobal>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

// Each worker's stack and buffers must fit beside what is mapped already;
// threads past that would make allocations fail anywhere. A worker costs
// its stack, a job's input and output and a bzip2 decoder's state; the
// reserve covers the read blocks and the reading thread's own decoding.
int threadsThatFit(int wanted)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 1;
    const qint64 mapped = statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
    size_t stack = 8 * 1024 * 1024;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    constexpr qint64 MiB = 1024 * 1024;
    const qint64 perWorker = qint64(stack) + 16 * MiB;
    const qint64 room = qint64(limit.rlim_cur) - mapped - 48 * MiB;
    return int(qBound<qint64>(1, room / perWorker, wanted));
}

int usableCores()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        return qMax(1, CPU_COUNT(&cores));
    return qMax(1, QThread::idealThreadCount());
}

int decodeThreads(int requested)
{
    const int cores = usableCores();
    return threadsThatFit(requested > 0 ? qMin(requested, cores) : cores);
}
