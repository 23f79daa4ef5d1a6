#ifndef EVIZAD_BENCH_BENCHOPTIONS_H
#define EVIZAD_BENCH_BENCHOPTIONS_H

#include <QString>
#include <QStringList>

struct BenchOptions
{
    QStringList modes;        // keys of ArchiveMode; all when none are given
    int runs = 3;
    bool quick = false;       // archives of about 100 MB, for a smoke test
    int parallelThreads = 2;  // the -j column; 0 leaves it out
    bool window = true;       // the window-path overhead
    bool bombs = true;        // peak memory on decompression bombs at many -j
    bool strict = false;      // exit status 3 when a target is missed
    bool prepareOnly = false; // generate the archives, measure nothing
    QString out;              // results file
    QString cacheDirectory;
    QString evizad;           // the program under test
    QString windowBench;      // evizad-bench-window
    QString refx;             // the floor extractor, one thread; empty when not built
    QString refxThreads;      // the same built with two decoding threads
    QString strace;           // for system calls per entry; empty when not installed
    QString note;             // added to the results file

    // On failure returns false with `error` set. Defaults come from the build
    // and from EVIZAD_BENCH_CACHE.
    static bool parse(const QStringList &arguments, BenchOptions &options, QString &error);
    static QString usage();
};

#endif
