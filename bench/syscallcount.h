#ifndef EVIZAD_BENCH_SYSCALLCOUNT_H
#define EVIZAD_BENCH_SYSCALLCOUNT_H

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

// System calls of one run, every thread included, as `strace -f -c` counts
// them: what each entry costs the kernel, apart from any timing.
struct SyscallCount
{
    bool measured = false;
    qint64 total = 0;
    std::vector<std::pair<QString, qint64>> byCall; // most frequent first

    double perEntry(int entries) const { return measured && entries > 0 ? double(total) / entries : 0; }
    qint64 calls(const QString &name) const;

    // Runs `strace -f -c -o FILE PROGRAM ARGUMENTS`; the count file and the
    // program's output go to `scratchDirectory`. On failure `error` is set.
    static SyscallCount run(const QString &strace, const QString &program, const QStringList &arguments,
                            const QString &scratchDirectory, QString *error);
    // The summary table strace writes with -c.
    static SyscallCount parse(const QString &text);
};

#endif
