#ifndef EVIZAD_BENCH_BENCHRUNNER_H
#define EVIZAD_BENCH_BENCHRUNNER_H

#include "archivecache.h"
#include "benchoptions.h"
#include "benchreport.h"
#include "floors.h"

#include <QString>

struct ExtractionSample;

// Runs the whole benchmark: archives, floors, extractions, the window-path
// comparison, and the results file.
class BenchRunner
{
public:
    BenchRunner(const BenchOptions &options, const QString &command);
    // The process exit status: 0, 1 on a failure to measure, 3 when --strict
    // and a target was missed.
    int run();

private:
    bool measureMode(const ArchiveMode &mode, ModeResult *result, QString *error);
    // One untimed run of each extractor under strace.
    bool countCalls(const QString &archive, const ArchiveMode &mode, const ArchiveLayout &layout,
                    ModeResult *result, QString *error);
    bool measureBombs(int compression, BombResult *result, QString *error);
    bool measureScan(ScanResult *result, QString *error);
    // `evizad -q -j 1 --salvage -d SCRATCH ARCHIVE`, its output checked and removed.
    bool salvageOnce(const QString &archive, const ArchiveMode &mode, const ArchiveLayout &layout,
                     ExtractionSample *sample, QString *error);
    // `evizad -q [-m] -j THREADS -d SCRATCH ARCHIVE`, its output checked and removed.
    bool extractOnce(const QString &archive, const ArchiveMode &mode, int threads, bool keepTimes,
                     const ArchiveLayout &layout, ExtractionSample *sample, QString *error);
    // The floor extractor on the same archive: `PROGRAM ARCHIVE SCRATCH [PASSWORD]`.
    bool refxOnce(const QString &program, const QString &archive, const ArchiveMode &mode,
                  const ArchiveLayout &layout, ExtractionSample *sample, QString *error);
    QStringList evizadArguments(const QStringList &options, const QString &archive, const ArchiveMode &mode,
                                int threads) const;
    QStringList refxArguments(const QString &archive, const QString &destination, const ArchiveMode &mode) const;
    // Whether `evizad --help` lists -m (leave modification times alone).
    bool evizadHasNoTimesOption() const;
    bool evizadHasSalvage() const;
    // Runs `evizad ARGUMENTS -j THREADS [--password-file F] ARCHIVE` and times it.
    bool runEvizad(QStringList arguments, const QString &archive, const ArchiveMode &mode, int threads,
                   ExtractionSample *sample, QString *error) const;
    // `evizad -t`: the same reading and decoding, nothing written.
    bool checkOnce(const QString &archive, const ArchiveMode &mode, int threads, ExtractionSample *sample,
                   QString *error);
    bool measureWindow(const ArchiveMode &mode, WindowResult *result, QString *error);
    ContentSet setFor(const ArchiveMode &mode) const;
    bool m_noTimesOption = false;
    bool m_salvage = false;
    bool checkOutput(const QString &directory, const ArchiveLayout &layout, QString *error) const;
    // Removes a scratch tree and lets the kernel settle its writes.
    void discard(const QString &path) const;

    const BenchOptions m_options;
    const QString m_command;
    const ArchiveCache m_cache;
    const QString m_scratch;
};

#endif
