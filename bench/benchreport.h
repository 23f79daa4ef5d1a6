#ifndef EVIZAD_BENCH_BENCHREPORT_H
#define EVIZAD_BENCH_BENCHREPORT_H

#include "archiveset.h"
#include "syscallcount.h"

#include <QString>
#include <QStringList>

#include <vector>

// The limits the benchmark holds the extraction to.
struct Targets
{
    static constexpr double RefxRatio = 1.03;          // -j 1 wall / the floor extractor's, every mode
    static constexpr double SyscallsPerEntry = 4.5;    // plain site tree, -j 1
    static constexpr double SiteParallelVsRefx = 0.75; // plain site tree, -j 2 wall / the floor's (one thread)
    static constexpr qint64 PeakRssKiB = 64 * 1024;    // every run, bombs at any -j included
    static constexpr double ParallelSpeedup = 1.7;     // zlib, bzip2, encrypted + zlib
    static constexpr double NotSlower = 1.0;           // every other mode
    static constexpr double WindowOverhead = 0.05;     // on the 1 GiB entry
    static constexpr double SalvageRatio = 1.02;       // --salvage / normal -j 1 wall, undamaged archives
    static constexpr double ScanMBps = 200;            // --salvage -t through garbage, one core
};

// The run least disturbed by the rest of the machine.
double fastest(const std::vector<double> &values);

struct ExtractionSample
{
    double wallSeconds = 0;
    double cpuSeconds = 0;
    qint64 peakRssKiB = 0;
};

// The wall or CPU seconds of each sample, in order.
std::vector<double> wallTimes(const std::vector<ExtractionSample> &samples);
std::vector<double> cpuTimes(const std::vector<ExtractionSample> &samples);

struct ModeResult
{
    ArchiveMode mode;
    qint64 archiveBytes = 0;
    qint64 outputBytes = 0;
    int files = 0;
    std::vector<double> read;
    std::vector<double> decode;
    std::vector<double> write;
    std::vector<double> floor; // read + decode + write of the same round
    std::vector<double> floorCpu; // CPU time of the same
    std::vector<ExtractionSample> serial;
    std::vector<ExtractionSample> parallel;
    // `evizad -t` with one and with the parallel threads: nothing written.
    std::vector<ExtractionSample> checkSerial;
    std::vector<ExtractionSample> checkParallel;
    // evizad -m (file times not restored), when it has the option.
    std::vector<ExtractionSample> serialNoTimes;
    std::vector<ExtractionSample> parallelNoTimes;
    // The floor extractor, with one thread and with two decoding threads.
    std::vector<ExtractionSample> refx;
    std::vector<ExtractionSample> refxParallel;
    // `evizad --salvage -j 1` in the same rounds, on the modes it is held to.
    std::vector<ExtractionSample> salvage;
    SyscallCount callsSerial;
    SyscallCount callsParallel;
    SyscallCount callsSerialNoTimes;
    SyscallCount callsRefx;
    SyscallCount callsRefxParallel;
    double otherCores = 0; // busy cores of other processes while this mode ran

    // Entries in the archive, the settings file included: what each
    // extractor writes.
    int entries() const { return files; }
    double fastestWall(const std::vector<ExtractionSample> &samples) const;
    double fastestCpu(const std::vector<ExtractionSample> &samples) const;
    qint64 peakRss(const std::vector<ExtractionSample> &samples) const; // the largest of all runs
    // Of every evizad run of this mode.
    qint64 peakRssAll() const;
    double floorRatio() const;
    // CPU time of -j 1 over the own floors' CPU time: the same comparison,
    // less disturbed by other load on the machine.
    double cpuRatio() const;
    // Wall time over the floor extractor's with one thread; 0 when either is missing.
    double refxRatio(const std::vector<ExtractionSample> &samples) const;
    double speedup() const;
    double refxSpeedup() const;
    // --salvage wall time over the normal -j 1's; 0 when not measured.
    double salvageRatio() const;
    // What the mode's -j 2 speed-up is held to.
    double speedupTarget() const;
};

// Peak memory of `evizad -t` on decompression bombs, at several -j.
struct BombResult
{
    QString label;
    qint64 archiveBytes = 0;
    qint64 decodedBytes = 0;
    std::vector<int> threads;
    std::vector<ExtractionSample> samples; // one per entry of `threads`
};

// `evizad -q -t --salvage -j 1` on random bytes before one valid entry.
struct ScanResult
{
    QString label;
    qint64 garbageBytes = 0;
    std::vector<ExtractionSample> samples;
    double megabytesPerSecond() const; // garbage over the fastest wall time
};

struct WindowResult
{
    QString label;
    qint64 entryBytes = 0;
    std::vector<double> bare;    // no application object, nothing connected
    std::vector<double> console; // QCoreApplication, nothing connected (as the command line)
    std::vector<double> window;  // QApplication, main window's progress slot connected
    qint64 emissions = 0; // reads of the device, each emitting progress
    qint64 changes = 0;   // emissions that moved the bar
    std::vector<double> bareBlockMicros;
    std::vector<double> consoleBlockMicros;
    std::vector<double> windowBlockMicros;
    std::vector<double> windowRepaintMicros;

    double overhead() const; // window over bare
    double consoleOverhead() const;
};

struct MachineInfo
{
    QString date;
    QString cpu;
    int cores = 0;
    QString memory;
    QString kernel;
    QString libraries;

    static MachineInfo collect();
};

// Busy time of the whole machine that was not this benchmark's, from
// /proc/stat and this process's own accounting.
class LoadMeter
{
public:
    LoadMeter();
    // Average number of busy cores used by others since construction.
    double otherCores() const;
    QString loadAverage() const;
    QString startLoadAverage() const { return m_startLoad; }

private:
    static double machineBusySeconds();
    static double ownCpuSeconds();

    double m_startWall;
    double m_startBusy;
    double m_startOwn;
    QString m_startLoad;
};

struct ReportContext
{
    MachineInfo machine;
    QString command;
    int runs = 0;
    int parallelThreads = 0;
    bool quick = false;
    bool refx = false;     // the floor extractor was built
    bool noTimesOption = false; // evizad has -m
    bool strace = false;
    QString note;
    double otherCores = 0;
    QString loadBefore;
    QString loadAfter;
};

class ResultsReport
{
public:
    ResultsReport(const ReportContext &context, const std::vector<ModeResult> &modes,
                  const std::vector<BombResult> &bombs, const std::vector<WindowResult> &windows,
                  const std::vector<ScanResult> &scans);
    QString markdown() const;
    // One line per target: what was measured and whether it was met.
    QStringList verdicts() const;
    bool allTargetsMet() const;

private:
    QString refxTable() const;
    QString extractionTable() const;
    QString parallelTable() const;
    QString syscallTable() const;
    QString syscallBreakdown() const;
    QString checkTable() const;
    QString bombTable() const;
    QString windowTable() const;
    QString salvageTable() const;
    QString scanTable() const;

    const ReportContext m_context;
    const std::vector<ModeResult> m_modes;
    const std::vector<BombResult> m_bombs;
    const std::vector<WindowResult> m_windows;
    const std::vector<ScanResult> m_scans;
};

#endif
