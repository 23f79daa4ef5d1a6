#ifndef EVIZAD_BENCH_CHILDRUN_H
#define EVIZAD_BENCH_CHILDRUN_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the operating system accounted to one finished child process.
struct ChildUsage
{
    bool started = false;
    bool exitedNormally = false;
    int exitCode = -1;
    double wallSeconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    qint64 peakRssKiB = 0; // ru_maxrss
    QByteArray standardOutput;
    QByteArray standardError;

    bool succeeded() const { return started && exitedNormally && exitCode == 0; }
    double cpuSeconds() const { return userSeconds + systemSeconds; }
};

// Runs a program with fork/exec and measures it with wait4, so that its
// peak resident size is the kernel's figure for that one process.
class ChildRun
{
public:
    // `environment` entries (NAME=value) are added to this process's own.
    // Output goes to files in `scratchDirectory` and is read back afterwards.
    static ChildUsage run(const QString &program, const QStringList &arguments,
                          const QStringList &environment, const QString &scratchDirectory);
};

#endif
