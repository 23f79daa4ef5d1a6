/*
 * Turns the samples of a benchmark run into ratios, target verdicts and one Markdown report, and
 * gathers the machine details and background load printed with them. The small functions at the
 * top reduce lists of samples to one figure each, and the ratio methods divide those figures. A
 * figure of 0 stands for "not measured" from there up to the tables, which print n/a or leave the
 * part out. ResultsReport has one method per table, and markdown() places them in order between
 * passages of text. The pass or fail lines come from verdicts(), which both markdown() and
 * allTargetsMet() call, so the report and the overall result agree.
 */
#include "benchreport.h"

#include "floors.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>
#include <QTextStream>

#include <algorithm>
#include <bzlib.h>
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Archive, output and throughput figures are decimal, while memory and decoded sizes are binary.
// The two must not be mixed in one column: 524288000 bytes is 524 MB but 500 MiB.
constexpr double MB = 1e6;
constexpr double MiB = 1024.0 * 1024.0;

// Fixed notation keeps the number of decimals constant down a column and avoids exponents, so
// 0.00001 with 3 decimals prints as 0.000.
QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

// The bold marks are Markdown, so a missed target stands out in the rendered table.
QString yesNo(bool met)
{
    return met ? QStringLiteral("yes") : QStringLiteral("**no**");
}

// Serves the "key : value" files under /proc. The value is what follows the first colon, trimmed;
// a matching line without a colon comes back whole, because indexOf gives -1 and the cut then
// starts at 0. An unreadable file or an absent key gives an empty string.
QString firstLineWith(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    QString line;
    // Reads until a read yields nothing instead of testing for the end of the file, since files
    // under /proc report a size of zero and would seem to be at their end from the start.
    while (stream.readLineInto(&line)) {
        if (line.startsWith(key))
            return line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
    }
    return QString();
}

// Keeps the order of the values, so the position in the printed list is the order in which the
// runs were stored.
QString joined(const std::vector<double> &values, int decimals)
{
    QStringList parts;
    for (double value : values)
        parts << fixed(value, decimals);
    return parts.join(QLatin1Char(' '));
}

// The kernel splits CPU time into whole seconds and microseconds: 2 s and 250000 µs become 2.25.
double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

// The minimum is taken because disturbances only add time. An empty list gives 0, which the ratio
// methods and orNa() read as "not measured"; the empty test is also needed because min_element
// would return end(), which must not be dereferenced.
double fastest(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

std::vector<double> wallTimes(const std::vector<ExtractionSample> &samples)
{
    std::vector<double> values;
    for (const ExtractionSample &sample : samples)
        values.push_back(sample.wallSeconds);
    return values;
}

std::vector<double> cpuTimes(const std::vector<ExtractionSample> &samples)
{
    std::vector<double> values;
    for (const ExtractionSample &sample : samples)
        values.push_back(sample.cpuSeconds);
    return values;
}

// Wall and CPU minima are looked up separately, so the fastest wall time and the fastest CPU time
// of a list may come from different runs.
double ModeResult::fastestWall(const std::vector<ExtractionSample> &samples) const
{
    return fastest(wallTimes(samples));
}

double ModeResult::fastestCpu(const std::vector<ExtractionSample> &samples) const
{
    return fastest(cpuTimes(samples));
}

// Takes the largest value, unlike the times: the memory target is a ceiling, so one run above it
// counts. An empty list gives 0.
qint64 ModeResult::peakRss(const std::vector<ExtractionSample> &samples) const
{
    qint64 peak = 0;
    for (const ExtractionSample &sample : samples)
        peak = std::max(peak, sample.peakRssKiB);
    return peak;
}

// Covers the plain, `-m`, `-t` and `--salvage` runs of evizad. The refx samples are left out on
// purpose, since the memory target is for evizad and not for the extractor it is compared with. A
// new list of evizad samples has to be added here to count towards the verdict.
qint64 ModeResult::peakRssAll() const
{
    return std::max({peakRss(serial), peakRss(parallel), peakRss(checkSerial), peakRss(checkParallel),
                     peakRss(serialNoTimes), peakRss(parallelNoTimes), peakRss(salvage)});
}

// With a fastest serial run of 3.3 s and a fastest floor of 3.0 s this gives 1.1, that is 10 %
// above the floor. Without floor times it gives 0 and avoids the division.
double ModeResult::floorRatio() const
{
    const double floorSeconds = fastest(floor);
    return floorSeconds > 0 ? fastestWall(serial) / floorSeconds : 0;
}

// The same ratio on CPU time, which suffers less from other load than wall time does.
double ModeResult::cpuRatio() const
{
    const double floorSeconds = fastest(floorCpu);
    return floorSeconds > 0 ? fastestCpu(serial) / floorSeconds : 0;
}

// The base is the one-thread refx run whatever samples are passed, so parallel samples are also
// measured against one refx thread. The result is 0 when either side is empty: no refx stops at
// the guard, and no samples make the numerator 0.
double ModeResult::refxRatio(const std::vector<ExtractionSample> &samples) const
{
    const double base = fastestWall(refx);
    return base > 0 ? fastestWall(samples) / base : 0;
}

// Serial time over parallel time, so larger is better, the reverse of the other ratios: 6.0 s
// against 4.0 s gives 1.5.
double ModeResult::speedup() const
{
    const double wall = fastestWall(parallel);
    return wall > 0 ? fastestWall(serial) / wall : 0;
}

// The gain refx itself gets from a second thread, as a yardstick for speedup() on the same archive
// and machine.
double ModeResult::refxSpeedup() const
{
    const double wall = fastestWall(refxParallel);
    return wall > 0 ? fastestWall(refx) / wall : 0;
}

// A result of 0 would pass a "no more than" target, so the callers that judge this ratio first
// skip modes whose salvage list is empty.
double ModeResult::salvageRatio() const
{
    const double base = fastestWall(serial);
    return base > 0 && !salvage.empty() ? fastestWall(salvage) / base : 0;
}

// Uses the size of the garbage and not of the whole archive. 500000000 bytes in a fastest run of
// 0.25 s is 2000 MB/s.
double ScanResult::megabytesPerSecond() const
{
    const double wall = fastest(wallTimes(samples));
    return wall > 0 ? double(garbageBytes) / 1e6 / wall : 0;
}

// Only these three modes are held to the parallel speed-up target; the others just have to stay
// clear of the NotSlower limit. The keys must match those of the mode list exactly, because a
// renamed key would quietly fall through to the weaker target.
double ModeResult::speedupTarget() const
{
    if (mode.key == QLatin1String("zlib") || mode.key == QLatin1String("bzip2")
        || mode.key == QLatin1String("enc-zlib"))
        return Targets::ParallelSpeedup;
    return Targets::NotSlower;
}

// Returns a fraction, not a percentage: bare 2.00 s and window 2.05 s give 0.025, which the table
// prints as 2.5 %. It can be negative when the fastest window run beat the fastest bare one.
double WindowResult::overhead() const
{
    const double base = fastest(bare);
    return base > 0 ? fastest(window) / base - 1 : 0;
}

// Measured from the same bare runs as overhead(), so the two figures can be compared directly.
double WindowResult::consoleOverhead() const
{
    const double base = fastest(bare);
    return base > 0 ? fastest(console) / base - 1 : 0;
}

MachineInfo MachineInfo::collect()
{
    MachineInfo info;
    info.date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm t"));
    // /proc/cpuinfo repeats this line for each logical processor, and the first one is taken.
    info.cpu = firstLineWith(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name"));
    // Counts the processors online now, which can be fewer than the machine has configured.
    info.cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    // The value looks like "16316412 kB". The unit means 1024 bytes, so dividing the number by
    // 1024 twice gives GiB, here 15.6. If the line can't be read, the empty text converts to 0 and
    // "0.0 GiB" is shown.
    const QString memory = firstLineWith(QStringLiteral("/proc/meminfo"), QStringLiteral("MemTotal"));
    info.memory = fixed(memory.section(QLatin1Char(' '), 0, 0).toDouble() / (1024.0 * 1024.0), 1)
        + QStringLiteral(" GiB");
    info.kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QStringLiteral(", ")
        + QSysInfo::prettyProductName();
    // These calls ask the libraries loaded at run time for their versions, where the header macros
    // would give those of the build. They describe the libraries of this process, which also runs
    // the decoding floors.
    info.libraries = QStringLiteral("Qt %1, zlib %2, libbzip2 %3, %4")
                         .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(zlibVersion()),
                              QString::fromLatin1(BZ2_bzlibVersion()),
                              QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    return info;
}

// Creating the object starts the measurement: it stores the wall clock, the busy time of the
// machine and the CPU time used by the benchmark so far. otherCores() works on the differences
// from these, so the meter has to be created before the work it should cover.
LoadMeter::LoadMeter()
    : m_startWall(nowSeconds()), m_startBusy(machineBusySeconds()), m_startOwn(ownCpuSeconds()),
      m_startLoad(loadAverage())
{
}

// CPU seconds spent by all processors since boot, from the summary line of /proc/stat. Only the
// difference between two calls is of use. An unreadable file gives 0.
double LoadMeter::machineBusySeconds()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // cpu user nice system idle iowait irq softirq steal ...
    const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
    double busy = 0;
    // Field 0 is the name, so counting starts at 1. It stops at 8, steal, because the guest fields
    // that follow are already contained in user and nice and would be counted twice.
    for (int i = 1; i < fields.size() && i <= 8; ++i) {
        // Leaves out idle and iowait, in which the processor does no work. For "cpu 100 0 50 900
        // 20 0 5 5" the sum is 160 ticks.
        if (i != 4 && i != 5)
            busy += fields.at(i).toDouble();
    }
    // The fields are in clock ticks; at 100 ticks a second, 160 of them are 1.6 s.
    return busy / double(sysconf(_SC_CLK_TCK));
}

// Adds up user and system time of this process and of its children, since the extractions run as
// child processes.
double LoadMeter::ownCpuSeconds()
{
    rusage self = {};
    rusage children = {};
    getrusage(RUSAGE_SELF, &self);
    // The kernel adds a child here only once it has ended and been waited for. A child still
    // running would therefore show up as load from others, so the meter should be read between
    // runs.
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime)
        + seconds(children.ru_stime);
}

// Average number of cores kept busy by other processes since the meter was created. Example: in 10
// s of wall time the machine was busy for 14 CPU seconds and the benchmark used 9 of them, which
// leaves 5 / 10 = 0.5 cores. It can be called repeatedly, as it changes no stored value.
double LoadMeter::otherCores() const
{
    const double wall = nowSeconds() - m_startWall;
    if (wall <= 0)
        return 0;
    const double others = (machineBusySeconds() - m_startBusy) - (ownCpuSeconds() - m_startOwn);
    // The difference can fall slightly below zero, since /proc/stat counts in ticks and the clocks
    // aren't read at the same instant.
    return std::max(0.0, others / wall);
}

// Keeps the averages over 1, 5 and 15 minutes and drops the process counts: "0.52 0.58 0.59 1/467
// 12345" becomes "0.52 0.58 0.59".
QString LoadMeter::loadAverage() const
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 2);
}

ResultsReport::ResultsReport(const ReportContext &context, const std::vector<ModeResult> &modes,
                             const std::vector<BombResult> &bombs, const std::vector<WindowResult> &windows,
                             const std::vector<ScanResult> &scans)
    : m_context(context), m_modes(modes), m_bombs(bombs), m_windows(windows), m_scans(scans)
{
}

namespace {

// Prints the 0 of an unmeasured figure as n/a. The suffix is attached only to a real number, so
// "n/a" doesn't become "n/ax".
QString orNa(double value, int decimals, const QString &suffix = QString())
{
    return value > 0 ? fixed(value, decimals) + suffix : QStringLiteral("n/a");
}

// Needs the value as well as the outcome: an unmeasured ratio is 0, and 0 passes any "no more
// than" comparison, which would print a yes for something that was not run.
QString metOrNa(double value, bool met)
{
    return value > 0 ? yesNo(met) : QStringLiteral("n/a");
}

// allTargetsMet() searches for the word MISSED at the end of a line, so the wording here and there
// has to change together.
QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

} // namespace

// The heading and the alignment row are built side by side because the `-m` columns are optional.
// A column added to one must be added to the other and to the rows in the loop, or the Markdown
// table falls apart.
QString ResultsReport::refxTable() const
{
    const bool noTimes = m_context.noTimesOption;
    QString text = QStringLiteral("| Mode | Archive MB | Output MB | Entries | -j 1 wall s | refx wall s | -j 1 / refx "
                                  "| ≤ %1 |")
                       .arg(fixed(Targets::RefxRatio, 2));
    QString rule = QStringLiteral("|---|--:|--:|--:|--:|--:|--:|:-:|");
    if (noTimes) {
        text += QStringLiteral(" -m -j 1 wall s | -m / refx |");
        rule += QStringLiteral("--:|--:|");
    }
    text += QStringLiteral(" -j 1 CPU s | refx CPU s | CPU ratio | Peak RSS MiB | refx peak RSS MiB | Output MB/s |\n");
    rule += QStringLiteral("--:|--:|--:|--:|--:|--:|\n");
    text += rule;
    for (const ModeResult &m : m_modes) {
        const double wall = m.fastestWall(m.serial);
        const double ratio = m.refxRatio(m.serial);
        // The arg() calls are chained because the overload with several arguments takes strings
        // only, while the entry count is a number. Each call fills the lowest-numbered markers
        // still left, so the order of the calls must follow the order of the columns.
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |")
                    .arg(m.mode.label, fixed(double(m.archiveBytes) / MB, 0), fixed(double(m.outputBytes) / MB, 0))
                    .arg(m.entries())
                    .arg(fixed(wall, 3), orNa(m.fastestWall(m.refx), 3), orNa(ratio, 3),
                         metOrNa(ratio, ratio <= Targets::RefxRatio));
        // Both outcomes have to supply two cells. A dash means that this mode was not timed with
        // `-m`, as opposed to n/a, which means the refx figure to compare with is absent.
        if (noTimes) {
            text += m.serialNoTimes.empty()
                ? QStringLiteral(" — | — |")
                : QStringLiteral(" %1 | %2 |").arg(fixed(m.fastestWall(m.serialNoTimes), 3),
                                                   orNa(m.refxRatio(m.serialNoTimes), 3));
        }
        // Kept in a variable because it guards the division for the CPU ratio; without refx runs
        // the ratio is passed on as 0 and printed as n/a.
        const double refxCpu = m.fastestCpu(m.refx);
        text += QStringLiteral(" %1 | %2 | %3 | %4 | %5 | %6 |\n")
                    .arg(fixed(m.fastestCpu(m.serial), 3), orNa(refxCpu, 3),
                         orNa(refxCpu > 0 ? m.fastestCpu(m.serial) / refxCpu : 0, 2),
                         fixed(double(m.peakRss(m.serial)) / 1024.0, 1),
                         m.refx.empty() ? QStringLiteral("n/a") : fixed(double(m.peakRss(m.refx)) / 1024.0, 1),
                         fixed(wall > 0 ? double(m.outputBytes) / MB / wall : 0, 0));
    }
    return text;
}

// Each column takes its own minimum, so the read, decode and write figures of a row may come from
// different rounds and need not add up to the floor beside them.
QString ResultsReport::extractionTable() const
{
    QString text = QStringLiteral(
        "| Mode | -j 1 wall s | -j 1 CPU s | Read s | Decode s | Write s | Floor s | -j 1 / floor "
        "| Floor CPU s | CPU ratio |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const ModeResult &m : m_modes) {
        // The row is put together in two parts because arg() accepts at most nine strings at once
        // and there are ten columns.
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ")
                    .arg(m.mode.label, fixed(m.fastestWall(m.serial), 3), fixed(m.fastestCpu(m.serial), 3),
                         fixed(fastest(m.read), 2), fixed(fastest(m.decode), 2), fixed(fastest(m.write), 2),
                         fixed(fastest(m.floor), 2), fixed(m.floorRatio(), 3), fixed(fastest(m.floorCpu), 2));
        text += QStringLiteral("| %1 |\n").arg(fixed(m.cpuRatio(), 2));
    }
    return text;
}

// Used by markdown() only when parallelThreads is above 0. The refx ratio here divides by the
// one-thread refx time, so it includes the gain from the threads, while the speed-up column
// compares evizad with itself.
QString ResultsReport::parallelTable() const
{
    const QString j = QString::number(m_context.parallelThreads);
    // arg() replaces each occurrence of the marker it fills, so one argument sets the thread count
    // in all the headings that mention it.
    QString text = QStringLiteral("| Mode | -j 1 wall s | -j %1 wall s | Speed-up | Target | Met "
                                  "| refx -j 2 wall s | refx speed-up | -j %1 / refx (one thread) "
                                  "| -j %1 CPU s | Peak RSS MiB | Output MB/s | Other load, cores |\n"
                                  "|---|--:|--:|--:|--:|:-:|--:|--:|--:|--:|--:|--:|--:|\n")
                       .arg(j);
    for (const ModeResult &m : m_modes) {
        const double wall = m.fastestWall(m.parallel);
        const double target = m.speedupTarget();
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ")
                    .arg(m.mode.label, fixed(m.fastestWall(m.serial), 3), fixed(wall, 3),
                         fixed(m.speedup(), 3) + QLatin1Char('x'), QStringLiteral("≥ %1x").arg(fixed(target, 2)),
                         yesNo(m.speedup() >= target), orNa(m.fastestWall(m.refxParallel), 3),
                         orNa(m.refxSpeedup(), 3, QStringLiteral("x")), orNa(m.refxRatio(m.parallel), 3));
        text += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                    .arg(fixed(m.fastestCpu(m.parallel), 3), fixed(double(m.peakRss(m.parallel)) / 1024.0, 1),
                         fixed(wall > 0 ? double(m.outputBytes) / MB / wall : 0, 0), fixed(m.otherCores, 2));
    }
    return text;
}

QString ResultsReport::syscallTable() const
{
    const QString j = QString::number(m_context.parallelThreads);
    const bool noTimes = m_context.noTimesOption;
    QString text = QStringLiteral("| Mode | Entries | -j 1 | -j %1 |").arg(j);
    QString rule = QStringLiteral("|---|--:|--:|--:|");
    if (noTimes) {
        text += QStringLiteral(" -m -j 1 |");
        rule += QStringLiteral("--:|");
    }
    text += QStringLiteral(" refx | refx -j 2 | -j 1 total calls | refx total calls |\n");
    rule += QStringLiteral("--:|--:|--:|--:|\n");
    text += rule;
    // Looks at the measured flag instead of testing for 0, so a count that was not taken can't be
    // confused with a small one.
    const auto per = [](const ModeResult &m, const SyscallCount &count) {
        return count.measured ? fixed(count.perEntry(m.entries()), 2) : QStringLiteral("n/a");
    };
    for (const ModeResult &m : m_modes) {
        text += QStringLiteral("| %1 | %2 | %3 | %4 |")
                    .arg(m.mode.label)
                    .arg(m.entries())
                    .arg(per(m, m.callsSerial), per(m, m.callsParallel));
        if (noTimes)
            text += QStringLiteral(" %1 |").arg(per(m, m.callsSerialNoTimes));
        text += QStringLiteral(" %1 | %2 | %3 | %4 |\n")
                    .arg(per(m, m.callsRefx), per(m, m.callsRefxParallel),
                         m.callsSerial.measured ? QString::number(m.callsSerial.total) : QStringLiteral("n/a"),
                         m.callsRefx.measured ? QString::number(m.callsRefx.total) : QStringLiteral("n/a"));
    }
    return text;
}

// One small table for each site tree mode, showing which system calls make up the totals of
// syscallTable(). Modes without a measured `-j 1` count are skipped, and the result is an empty
// string if no mode qualifies.
QString ResultsReport::syscallBreakdown() const
{
    QString text;
    const QString j = QString::number(m_context.parallelThreads);
    for (const ModeResult &m : m_modes) {
        if (!m.mode.isSiteTree() || !m.callsSerial.measured)
            continue;
        // The calls that make up most of either count, in the order of evizad's.
        QStringList names;
        // Gathers the row names from three counts, each name once and in the order first met, so
        // the calls of `-j 1` lead and those found only in later counts follow. The `refx -j 2`
        // count fills a column but adds no rows.
        for (const SyscallCount *count : {&m.callsSerial, &m.callsParallel, &m.callsRefx}) {
            for (const auto &[name, calls] : count->byCall) {
                // Drops calls that would print as next to nothing, such as those made only at
                // process start. With 10000 entries a call needs at least 100 uses to be listed.
                // The cast is needed, since dividing whole numbers would lose the fraction.
                if (double(calls) / m.entries() >= 0.01 && !names.contains(name))
                    names << name;
            }
        }
        text += QStringLiteral("%1, calls per entry:\n\n| Call | -j 1 | -j %2 | refx | refx -j 2 |\n"
                               "|---|--:|--:|--:|--:|\n")
                    .arg(m.mode.label, j);
        const auto per = [&](const SyscallCount &count, const QString &name) {
            return count.measured ? fixed(double(count.calls(name)) / m.entries(), 2) : QStringLiteral("n/a");
        };
        // qAsConst keeps the range loop from calling the non-const begin(), which could detach the
        // Qt list and copy it.
        for (const QString &name : qAsConst(names)) {
            text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                        .arg(name, per(m.callsSerial, name), per(m.callsParallel, name), per(m.callsRefx, name),
                             per(m.callsRefxParallel, name));
        }
        // The blank line ends this Markdown table; without it the text of the next mode would be
        // read as another row.
        text += QLatin1Char('\n');
    }
    return text;
}

// Nothing is written in these runs, so the speed-up shows what the decoding threads gain without
// the file system's part. No target applies, hence no Met column.
QString ResultsReport::checkTable() const
{
    const QString j = QString::number(m_context.parallelThreads);
    QString text = QStringLiteral("| Mode | -t -j 1 wall s | -t -j %1 wall s | -t -j 1 CPU s | -t -j %1 CPU s "
                                  "| Speed-up |\n"
                                  "|---|--:|--:|--:|--:|--:|\n")
                       .arg(j);
    for (const ModeResult &m : m_modes) {
        const double serial = m.fastestWall(m.checkSerial);
        const double parallel = m.fastestWall(m.checkParallel);
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                    .arg(m.mode.label, fixed(serial, 2), fixed(parallel, 2), fixed(m.fastestCpu(m.checkSerial), 2),
                         fixed(m.fastestCpu(m.checkParallel), 2),
                         fixed(parallel > 0 ? serial / parallel : 0, 3) + QLatin1Char('x'));
    }
    return text;
}

// Prints one row per sample, not one per archive, so that growth of memory with the number of
// threads can be seen.
QString ResultsReport::bombTable() const
{
    QString text = QStringLiteral("| Archive | Stored MB | Decoded MiB | -j | Wall s | CPU s | Peak RSS MiB | < %1 MiB |\n"
                                  "|---|--:|--:|--:|--:|--:|--:|:-:|\n")
                       .arg(Targets::PeakRssKiB / 1024);
    for (const BombResult &b : m_bombs) {
        // samples and threads run in parallel: entry i of threads is the -j value that sample i
        // was run with, so both have to be filled together.
        for (size_t i = 0; i < b.samples.size(); ++i) {
            const ExtractionSample &sample = b.samples[i];
            text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |\n")
                        .arg(b.label, fixed(double(b.archiveBytes) / MB, 2), fixed(double(b.decodedBytes) / MiB, 0))
                        .arg(b.threads[i])
                        .arg(fixed(sample.wallSeconds, 2), fixed(sample.cpuSeconds, 2),
                             fixed(double(sample.peakRssKiB) / 1024.0, 1),
                             yesNo(sample.peakRssKiB < Targets::PeakRssKiB));
        }
    }
    return text;
}

// The target is stored as a fraction and is multiplied by 100 for the heading and the cells, while
// the comparison itself uses the fractions.
QString ResultsReport::windowTable() const
{
    QString text = QStringLiteral(
        "| Archive | Entry MiB | Bare s | Command line s | Window s | Reads | Bar moves "
        "| µs per read (bare / command line / window) | µs per bar move | Command-line overhead "
        "| Window overhead | < %1 % |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|:-:|\n")
                       .arg(fixed(Targets::WindowOverhead * 100, 0));
    for (const WindowResult &w : m_windows) {
        // Nine cells go here and three in the next call, again because of the limit of arg(). The
        // three costs per read share one cell and are formatted by an inner arg() first.
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ")
                    .arg(w.label, fixed(double(w.entryBytes) / MiB, 0), fixed(fastest(w.bare), 3),
                         fixed(fastest(w.console), 3), fixed(fastest(w.window), 3), QString::number(w.emissions),
                         QString::number(w.changes),
                         QStringLiteral("%1 / %2 / %3")
                             .arg(fixed(fastest(w.bareBlockMicros), 2), fixed(fastest(w.consoleBlockMicros), 2),
                                  fixed(fastest(w.windowBlockMicros), 2)),
                         fixed(fastest(w.windowRepaintMicros), 0));
        text += QStringLiteral("| %1 % | %2 % | %3 |\n")
                    .arg(fixed(w.consoleOverhead() * 100, 1), fixed(w.overhead() * 100, 1),
                         yesNo(w.overhead() < Targets::WindowOverhead));
    }
    return text;
}

QString ResultsReport::salvageTable() const
{
    QString text = QStringLiteral("| Mode | -j 1 wall s | --salvage -j 1 wall s | Ratio | ≤ %1 | -j 1 CPU s "
                                  "| --salvage CPU s | CPU ratio | --salvage peak RSS MiB |\n"
                                  "|---|--:|--:|--:|:-:|--:|--:|--:|--:|\n")
                       .arg(fixed(Targets::SalvageRatio, 2));
    for (const ModeResult &m : m_modes) {
        // Not all modes need salvage runs. Skipping the others keeps a ratio of 0 from appearing
        // as a target met.
        if (m.salvage.empty())
            continue;
        const double ratio = m.salvageRatio();
        const double cpu = m.fastestCpu(m.serial);
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |\n")
                    .arg(m.mode.label, fixed(m.fastestWall(m.serial), 3), fixed(m.fastestWall(m.salvage), 3),
                         fixed(ratio, 3), yesNo(ratio <= Targets::SalvageRatio), fixed(cpu, 3),
                         fixed(m.fastestCpu(m.salvage), 3), orNa(cpu > 0 ? m.fastestCpu(m.salvage) / cpu : 0, 3),
                         fixed(double(m.peakRss(m.salvage)) / 1024.0, 1));
    }
    return text;
}

QString ResultsReport::scanTable() const
{
    QString text = QStringLiteral("| Archive | Garbage MB | Wall s | CPU s | Peak RSS MiB | MB/s | ≥ %1 |\n"
                                  "|---|--:|--:|--:|--:|--:|:-:|\n")
                       .arg(fixed(Targets::ScanMBps, 0));
    for (const ScanResult &s : m_scans) {
        // The peak is worked out here because peakRss() belongs to ModeResult, and a scan has its
        // own result type.
        qint64 peak = 0;
        for (const ExtractionSample &sample : s.samples)
            peak = std::max(peak, sample.peakRssKiB);
        const double rate = s.megabytesPerSecond();
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |\n")
                    .arg(s.label, fixed(double(s.garbageBytes) / MB, 0), fixed(fastest(wallTimes(s.samples)), 3),
                         fixed(fastest(cpuTimes(s.samples)), 3), fixed(double(peak) / 1024.0, 1), fixed(rate, 0),
                         yesNo(rate >= Targets::ScanMBps));
    }
    return text;
}

// Writes one line per target, and each line that judges something ends in verdict(). Lines for
// something not measured end differently, so allTargetsMet() doesn't count them as missed. Text
// added after a verdict would hide a miss from that check.
QStringList ResultsReport::verdicts() const
{
    QStringList lines;
    const QString j = QString::number(m_context.parallelThreads);
    const auto rss = [](qint64 kib) { return fixed(double(kib) / 1024.0, 1) + QStringLiteral(" MiB"); };
    for (const ModeResult &m : m_modes) {
        const double ratio = m.refxRatio(m.serial);
        // A ratio of 0 means there are no refx runs or no serial runs to compare, and must not
        // reach the comparison, which it would pass.
        if (ratio > 0) {
            lines << QStringLiteral("%1: -j 1 at %2x refx's wall time (target ≤ %3): %4")
                         .arg(m.mode.label, fixed(ratio, 3), fixed(Targets::RefxRatio, 2),
                              verdict(ratio <= Targets::RefxRatio));
        } else {
            lines << QStringLiteral("%1: -j 1 against refx: not measured (no floor extractor)").arg(m.mode.label);
        }
        if (!m.parallel.empty()) {
            lines << QStringLiteral("%1: -j %2 speed-up %3x (target ≥ %4x): %5")
                         .arg(m.mode.label, j, fixed(m.speedup(), 3), fixed(m.speedupTarget(), 2),
                              verdict(m.speedup() >= m.speedupTarget()));
        }
        // Only this mode has targets for system calls and for the parallel run against refx.
        if (m.mode.key == QLatin1String("site-plain")) {
            if (m.callsSerial.measured) {
                const double calls = m.callsSerial.perEntry(m.entries());
                lines << QStringLiteral("%1: -j 1 makes %2 system calls per entry (target ≤ %3): %4")
                             .arg(m.mode.label, fixed(calls, 2), fixed(Targets::SyscallsPerEntry, 1),
                                  verdict(calls <= Targets::SyscallsPerEntry));
            } else {
                lines << QStringLiteral("%1: system calls per entry: not measured (no strace)").arg(m.mode.label);
            }
            // Compares evizad with several threads to refx with one. It is 0, and the line is left
            // out, when either was not run.
            const double parallelRatio = m.refxRatio(m.parallel);
            if (parallelRatio > 0) {
                lines << QStringLiteral("%1: -j %2 at %3x refx's one-thread wall time (target ≤ %4): %5")
                             .arg(m.mode.label, j, fixed(parallelRatio, 3), fixed(Targets::SiteParallelVsRefx, 2),
                                  verdict(parallelRatio <= Targets::SiteParallelVsRefx));
            }
        }
        // Judges the highest peak of all the evizad runs of the mode, with a strict "less than": a
        // peak exactly at the limit is a miss.
        lines << QStringLiteral("%1: peak RSS %2 (target < %3 MiB): %4")
                     .arg(m.mode.label, rss(m.peakRssAll()))
                     .arg(Targets::PeakRssKiB / 1024)
                     .arg(verdict(m.peakRssAll() < Targets::PeakRssKiB));
    }
    // Gives one verdict per archive on the worst thread count, and lists the peak of each so that
    // the culprit can be seen, for example "up to 41.0 MiB (-j 1 30.2, -j 8 41.0 MiB)".
    for (const BombResult &b : m_bombs) {
        qint64 peak = 0;
        QStringList each;
        for (size_t i = 0; i < b.samples.size(); ++i) {
            peak = std::max(peak, b.samples[i].peakRssKiB);
            each << QStringLiteral("-j %1 %2").arg(b.threads[i]).arg(fixed(double(b.samples[i].peakRssKiB) / 1024.0, 1));
        }
        lines << QStringLiteral("%1, evizad -t: peak RSS up to %2 (%3 MiB) (target < %4 MiB): %5")
                     .arg(b.label, rss(peak), each.join(QStringLiteral(", ")))
                     .arg(Targets::PeakRssKiB / 1024)
                     .arg(verdict(peak < Targets::PeakRssKiB));
    }
    for (const ModeResult &m : m_modes) {
        if (m.salvage.empty())
            continue;
        lines << QStringLiteral("%1: --salvage -j 1 at %2x the normal -j 1 wall time (target ≤ %3): %4")
                     .arg(m.mode.label, fixed(m.salvageRatio(), 3), fixed(Targets::SalvageRatio, 2),
                          verdict(m.salvageRatio() <= Targets::SalvageRatio));
    }
    for (const ScanResult &s : m_scans) {
        lines << QStringLiteral("%1, evizad -t --salvage -j 1: %2 MB/s through garbage (target ≥ %3 MB/s): %4")
                     .arg(s.label, fixed(s.megabytesPerSecond(), 0), fixed(Targets::ScanMBps, 0),
                          verdict(s.megabytesPerSecond() >= Targets::ScanMBps));
    }
    for (const WindowResult &w : m_windows) {
        lines << QStringLiteral("window path, %1: %2 % over the bare extraction (target < %3 %): %4")
                     .arg(w.label, fixed(w.overhead() * 100, 1), fixed(Targets::WindowOverhead * 100, 0),
                          verdict(w.overhead() < Targets::WindowOverhead));
    }
    return lines;
}

// Works on the finished text of verdicts() so that the conditions exist in one place only. A
// target that was not measured does not make the result false, and neither does an empty list of
// lines.
bool ResultsReport::allTargetsMet() const
{
    for (const QString &line : verdicts()) {
        if (line.endsWith(QLatin1String("MISSED")))
            return false;
    }
    return true;
}

// Builds the whole report as a string and leaves writing it to the caller. Much of the text states
// facts as fixed words, such as file counts, chunk sizes and numbers of emissions; nothing here
// computes them, so a change to how archives are generated or runs are made has to be repeated in
// these passages.
QString ResultsReport::markdown() const
{
    const MachineInfo &machine = m_context.machine;
    QString text;
    QTextStream out(&text);
    out << "# Extraction benchmark\n\n";
    out << "Measured " << machine.date << " on " << machine.cores << " cores of " << machine.cpu << ", "
        << machine.memory << " RAM; " << machine.kernel << ".\n";
    out << "Libraries: " << machine.libraries << ". Release build.\n\n";
    out << "Command: `" << m_context.command << "`";
    if (m_context.quick)
        out << " (quick archives of about 100 MB: a smoke test, not a measurement)";
    out << ".\n\n";
    out << "Load: other processes kept " << fixed(m_context.otherCores, 2) << " of " << machine.cores
        << " cores busy on average during the run (load average " << m_context.loadBefore << " before, "
        << m_context.loadAfter << " after).";
    if (!m_context.note.isEmpty())
        out << " " << m_context.note;
    out << "\n\n";

    const QString j = QString::number(m_context.parallelThreads);
    // The conditional parts are in parentheses because << binds more tightly than ?:. They follow
    // what was in fact used: quick archives, presence of refx and support for `-m`.
    out << "## Method\n\n"
        << "- Archives are generated once by the benchmark's own writer and cached. **Site tree**: Debian's "
           "`wordpress` package (fetched with `apt-get download`, unpacked with `dpkg-deb -x`; its 2521 regular "
           "files, real PHP, JavaScript, CSS and images no one here wrote) copied "
        << (m_context.quick ? "once" : "five times")
        << " with its files' own times, plus generated uploads. The other modes hold a generated site tree of "
           "small PHP/CSS/JS/text and image-like files, a 1 GiB SQL dump (`database.sql`) and incompressible "
           "media files; the bzip2 mode uses a smaller set of about 200 MB. Plaintext chunks and encrypted "
           "units hold 512000 bytes, as in real archives.\n"
        << "- **refx** is the floor extractor (`../shared/floor/refx.c`, a minimal streaming extractor in C, "
           "built beside this benchmark with `cc -O2 -march=native`; **refx -j 2** is the same with two "
           "decoding threads). "
        << (m_context.refx ? "" : "Its source was not found, so its columns say n/a. ")
        << "It does not restore file times"
        << (m_context.noTimesOption ? "; `evizad -m` (times not restored) is the like-for-like comparison, "
                                      "timed on the site tree modes"
                                    : "; `evizad` here has no `-m` yet, so it is timed restoring them")
        << ".\n"
        << "- Each round runs every extraction of the mode once (`evizad -j 1` and `-j " << j
        << "`, refx and refx -j 2" << (m_context.noTimesOption ? ", `evizad -m`" : "")
        << "), the first of the round taking turns, then `evizad -t`, then the benchmark's own floors. Each "
           "time is the fastest of "
        << m_context.runs
        << " rounds (peak resident size: the largest); every run is listed under Runs. Disturbances on a "
           "virtual machine only ever add time: here the hypervisor takes back memory the kernel frees and "
           "faults it in again on first use, so the same 1.5 GB write into the page cache takes from 0.3 s "
           "to over 10 s, seemingly at random. The page cache is warm throughout: every archive is read once "
           "before timing and nothing is dropped. Extracted output is checked (files and bytes), deleted, "
           "and followed by `sync` after every run.\n"
        << "- Wall time, CPU time (user + system) and peak resident size (`ru_maxrss`) are the kernel's "
           "accounting of the child process, taken with `wait4`. MB are 10^6 bytes; output MB/s is extracted "
           "bytes over wall time. The CPU ratio (`-j 1` CPU time over refx's) is less disturbed by other "
           "load and is shown for diagnosis; the targets are on wall time.\n"
        << "- System calls: one untimed run of each under `strace -f -c` (every thread), total calls over "
           "the archive's entries; process start-up is included.\n"
        << "- Own floors, measured in the benchmark process in the same rounds: **read** reads the archive "
           "in 1 MiB blocks; **decode** runs zlib, libbzip2 or OpenSSL on every chunk or unit into one reused "
           "buffer, timing only those calls; **write** creates the same folders and files and writes the "
           "same number of bytes in 1 MiB blocks. Floor = read + decode + write, the single-core cost of the "
           "work taken apart; shown for diagnosis, the targets are against refx.\n\n";

    // A table method ends with a newline after its last row, and the extra one here makes the
    // blank line that Markdown needs before the next heading.
    out << "## Against the floor extractor (`-j 1`)\n\n" << refxTable() << "\n";
    if (m_context.parallelThreads > 0)
        out << "## Decoding threads (`-j " << j << "`)\n\n" << parallelTable() << "\n";
    out << "## System calls per entry\n\n";
    // The section stays in the report without strace and says why it has no numbers, so its
    // absence isn't taken for an oversight.
    if (m_context.strace) {
        out << syscallTable() << "\n" << syscallBreakdown();
    } else {
        out << "Not measured: `strace` is not installed (`scripts/setup.sh` installs it).\n\n";
    }
    out << "## Own floors (`-j 1`)\n\n" << extractionTable() << "\n";
    // The `-t` comparison is about the threads, so it disappears along with the parallel column
    // when that is turned off.
    if (m_context.parallelThreads > 0) {
        out << "### Checking without writing (`-t`)\n\n"
            << "The same reading and decoding with nothing written (`evizad -q -t`), in the same rounds: "
               "what the decoding threads give apart from the file system's write path. Shown for "
               "diagnosis; the targets are on extraction.\n\n"
            << checkTable() << "\n";
    }
    if (!m_bombs.empty()) {
        out << "## Decompression bombs\n\n"
            << "Two small archives (zlib and bzip2) of 320 chunks in two entries, each chunk inflating to "
            << (m_context.quick ? "1" : "4")
            << " MiB of zeros: more chunks than any -j, so every decoding thread can hold one at once. "
               "Checked with `evizad -q -t -j N`, once each; the memory budget must not grow with N.\n\n"
            << bombTable() << "\n";
    }
    if (!m_windows.empty()) {
        out << "## Window path overhead\n\n"
            << "`BackupFile::extractAll` on an archive holding only the SQL dump, timed inside the process "
               "(`evizad-bench-window`): **bare** with no application object and nothing connected; "
               "**command line** with a `QCoreApplication` and nothing connected, as `evizad` runs it; "
               "**window** with a `QApplication` on the offscreen platform and the main window shown, its "
               "progress bar visible and `MainWindow::extractProgress` connected to `progress`. Every read "
               "of the device emits `progress` and processes pending events; the window repaints its bar "
               "when the whole percentage changes. Both costs are also measured on their own after the "
               "extraction: per read, 20000 emissions with the bar's value unchanged; per bar move, 500 "
               "emissions that each change it.\n\n"
            << windowTable() << "\n";
    }

    // Salvage extraction and the garbage scan share one heading, so it has to be known beforehand
    // whether either has results. Each half is then printed only if it has some.
    bool salvaged = false;
    for (const ModeResult &m : m_modes)
        salvaged = salvaged || !m.salvage.empty();
    if (salvaged || !m_scans.empty()) {
        out << "## Salvage\n\n";
        if (salvaged) {
            out << "`evizad -q -j 1 --salvage -d DIR` on undamaged archives, as one more extraction of each "
                   "round of its mode (output checked the same way), against `evizad -q -j 1 -d DIR` of the "
                   "same rounds; both restore file times.\n\n"
                << salvageTable() << "\n";
        }
        if (!m_scans.empty()) {
            out << "Scanning garbage for the next header: random bytes written by the benchmark's writer, then "
                   "one small plain entry and the end marker. Timed with `evizad -q -t --salvage -j 1` (exit "
                   "status 1, damage met, is expected) once per round; MB/s is garbage bytes over the fastest "
                   "wall time.\n\n"
                << scanTable() << "\n";
        }
    }

    // Recomputed from the same samples that the tables used, so these lines can't disagree with
    // the figures above.
    out << "## Targets\n\n";
    for (const QString &line : verdicts())
        out << "- " << line << "\n";
    // Lists the single runs behind the minima so that a reader can judge how much they scatter.
    // Optional kinds of run are named only when they were made.
    out << "\n## Runs\n\nWall seconds of every run, in order.\n\n";
    for (const ModeResult &m : m_modes) {
        out << "- " << m.mode.label << ": -j 1 " << joined(wallTimes(m.serial), 3);
        if (!m.parallel.empty())
            out << "; -j " << j << " " << joined(wallTimes(m.parallel), 3);
        if (!m.refx.empty())
            out << "; refx " << joined(wallTimes(m.refx), 3);
        if (!m.refxParallel.empty())
            out << "; refx -j 2 " << joined(wallTimes(m.refxParallel), 3);
        if (!m.serialNoTimes.empty())
            out << "; -m -j 1 " << joined(wallTimes(m.serialNoTimes), 3);
        if (!m.parallelNoTimes.empty())
            out << "; -m -j " << j << " " << joined(wallTimes(m.parallelNoTimes), 3);
        if (!m.salvage.empty())
            out << "; --salvage -j 1 " << joined(wallTimes(m.salvage), 3);
        // checkSerial decides for both `-t` lists, which are printed as a pair.
        if (!m.checkSerial.empty()) {
            out << "; -t -j 1 " << joined(wallTimes(m.checkSerial), 2) << "; -t -j " << j << " "
                << joined(wallTimes(m.checkParallel), 2);
        }
        out << "; own floor " << joined(m.floor, 2) << "\n";
        // The two leading spaces nest this line under the bullet of its mode.
        out << "  - CPU seconds: -j 1 " << joined(cpuTimes(m.serial), 3);
        if (!m.refx.empty())
            out << "; refx " << joined(cpuTimes(m.refx), 3);
        out << "; own floor " << joined(m.floorCpu, 2) << "\n";
    }
    for (const ScanResult &s : m_scans)
        out << "- scan, " << s.label << ": " << joined(wallTimes(s.samples), 3) << "\n";
    for (const WindowResult &w : m_windows) {
        out << "- window path, " << w.label << ": bare " << joined(w.bare, 3) << "; command line "
            << joined(w.console, 3) << "; window " << joined(w.window, 3) << "\n";
    }
    // The return value is formed before the stream is destroyed, so anything still buffered has to
    // reach the string here.
    out.flush();
    return text;
}
