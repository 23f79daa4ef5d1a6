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

constexpr double MB = 1e6;
constexpr double MiB = 1024.0 * 1024.0;

QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

QString yesNo(bool met)
{
    return met ? QStringLiteral("yes") : QStringLiteral("**no**");
}

QString firstLineWith(const QString &path, const QString &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        if (line.startsWith(key))
            return line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
    }
    return QString();
}

QString joined(const std::vector<double> &values, int decimals)
{
    QStringList parts;
    for (double value : values)
        parts << fixed(value, decimals);
    return parts.join(QLatin1Char(' '));
}

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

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

double ModeResult::fastestWall(const std::vector<ExtractionSample> &samples) const
{
    return fastest(wallTimes(samples));
}

double ModeResult::fastestCpu(const std::vector<ExtractionSample> &samples) const
{
    return fastest(cpuTimes(samples));
}

qint64 ModeResult::peakRss(const std::vector<ExtractionSample> &samples) const
{
    qint64 peak = 0;
    for (const ExtractionSample &sample : samples)
        peak = std::max(peak, sample.peakRssKiB);
    return peak;
}

double ModeResult::floorRatio() const
{
    const double floorSeconds = fastest(floor);
    return floorSeconds > 0 ? fastestWall(serial) / floorSeconds : 0;
}

double ModeResult::cpuRatio() const
{
    const double floorSeconds = fastest(floorCpu);
    return floorSeconds > 0 ? fastestCpu(serial) / floorSeconds : 0;
}

double ModeResult::speedup() const
{
    const double wall = fastestWall(parallel);
    return wall > 0 ? fastestWall(serial) / wall : 0;
}

bool ModeResult::hasSpeedupTarget(double *target) const
{
    if (mode.key == QLatin1String("plain")) {
        *target = Targets::PlainSpeedup;
        return true;
    }
    if (mode.key == QLatin1String("zlib") || mode.key == QLatin1String("bzip2")
        || mode.key == QLatin1String("enc-zlib") || mode.key == QLatin1String("enc")) {
        *target = Targets::ParallelSpeedup;
        return true;
    }
    return false;
}

double WindowResult::overhead() const
{
    const double base = fastest(bare);
    return base > 0 ? fastest(window) / base - 1 : 0;
}

double WindowResult::consoleOverhead() const
{
    const double base = fastest(bare);
    return base > 0 ? fastest(console) / base - 1 : 0;
}

MachineInfo MachineInfo::collect()
{
    MachineInfo info;
    info.date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm t"));
    info.cpu = firstLineWith(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name"));
    info.cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    const QString memory = firstLineWith(QStringLiteral("/proc/meminfo"), QStringLiteral("MemTotal"));
    info.memory = fixed(memory.section(QLatin1Char(' '), 0, 0).toDouble() / (1024.0 * 1024.0), 1)
        + QStringLiteral(" GiB");
    info.kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QStringLiteral(", ")
        + QSysInfo::prettyProductName();
    info.libraries = QStringLiteral("Qt %1, zlib %2, libbzip2 %3, %4")
                         .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(zlibVersion()),
                              QString::fromLatin1(BZ2_bzlibVersion()),
                              QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    return info;
}

LoadMeter::LoadMeter()
    : m_startWall(nowSeconds()), m_startBusy(machineBusySeconds()), m_startOwn(ownCpuSeconds()),
      m_startLoad(loadAverage())
{
}

double LoadMeter::machineBusySeconds()
{
    QFile file(QStringLiteral("/proc/stat"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // cpu user nice system idle iowait irq softirq steal ...
    const QStringList fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
    double busy = 0;
    for (int i = 1; i < fields.size() && i <= 8; ++i) {
        if (i != 4 && i != 5)
            busy += fields.at(i).toDouble();
    }
    return busy / double(sysconf(_SC_CLK_TCK));
}

double LoadMeter::ownCpuSeconds()
{
    rusage self = {};
    rusage children = {};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime)
        + seconds(children.ru_stime);
}

double LoadMeter::otherCores() const
{
    const double wall = nowSeconds() - m_startWall;
    if (wall <= 0)
        return 0;
    const double others = (machineBusySeconds() - m_startBusy) - (ownCpuSeconds() - m_startOwn);
    return std::max(0.0, others / wall);
}

QString LoadMeter::loadAverage() const
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 2);
}

ResultsReport::ResultsReport(const ReportContext &context, const std::vector<ModeResult> &modes,
                             const std::vector<WindowResult> &windows)
    : m_context(context), m_modes(modes), m_windows(windows)
{
}

QString ResultsReport::extractionTable() const
{
    QString text = QStringLiteral(
        "| Mode | Archive MB | Output MB | Files | Wall s | CPU s | Peak RSS MiB | Output MB/s "
        "| Read s | Decode s | Write s | Floor s | Ratio | Ratio ≤ %1 | RSS < %2 MiB | Floor CPU s | CPU ratio |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|:-:|:-:|--:|--:|\n")
                       .arg(fixed(Targets::FloorRatio, 2))
                       .arg(Targets::PeakRssKiB / 1024);
    for (const ModeResult &m : m_modes) {
        const double wall = m.fastestWall(m.serial);
        const qint64 rss = m.peakRss(m.serial);
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ")
                    .arg(m.mode.label, fixed(double(m.archiveBytes) / MB, 0), fixed(double(m.outputBytes) / MB, 0))
                    .arg(m.files)
                    .arg(fixed(wall, 2), fixed(m.fastestCpu(m.serial), 2), fixed(double(rss) / 1024.0, 1),
                         fixed(wall > 0 ? double(m.outputBytes) / MB / wall : 0, 0), fixed(fastest(m.read), 2));
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 |\n")
                    .arg(fixed(fastest(m.decode), 2), fixed(fastest(m.write), 2), fixed(fastest(m.floor), 2),
                         fixed(m.floorRatio(), 3), yesNo(m.floorRatio() <= Targets::FloorRatio),
                         yesNo(rss < Targets::PeakRssKiB), fixed(fastest(m.floorCpu), 2), fixed(m.cpuRatio(), 2));
    }
    return text;
}

QString ResultsReport::parallelTable() const
{
    const QString j = QString::number(m_context.parallelThreads);
    QString text = QStringLiteral("| Mode | -j 1 wall s | -j %1 wall s | -j %1 CPU s | Peak RSS MiB | Output MB/s "
                                  "| Speed-up | Target | Met | Other load, cores |\n"
                                  "|---|--:|--:|--:|--:|--:|--:|--:|:-:|--:|\n")
                       .arg(j);
    for (const ModeResult &m : m_modes) {
        const double wall = m.fastestWall(m.parallel);
        double target = 0;
        const bool held = m.hasSpeedupTarget(&target);
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ")
                    .arg(m.mode.label, fixed(m.fastestWall(m.serial), 2), fixed(wall, 2),
                         fixed(m.fastestCpu(m.parallel), 2), fixed(double(m.peakRss(m.parallel)) / 1024.0, 1),
                         fixed(wall > 0 ? double(m.outputBytes) / MB / wall : 0, 0), fixed(m.speedup(), 3) + QLatin1Char('x'),
                         held ? QStringLiteral("≥ %1x").arg(fixed(target, 2)) : QStringLiteral("—"),
                         held ? yesNo(m.speedup() >= target) : QStringLiteral("—"));
        text += QStringLiteral("| %1 |\n").arg(fixed(m.otherCores, 2));
    }
    return text;
}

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

QString ResultsReport::windowTable() const
{
    QString text = QStringLiteral(
        "| Archive | Entry MiB | Bare s | Command line s | Window s | Reads | Bar moves "
        "| µs per read (bare / command line / window) | µs per bar move | Command-line overhead "
        "| Window overhead | < %1 % |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|:-:|\n")
                       .arg(fixed(Targets::WindowOverhead * 100, 0));
    for (const WindowResult &w : m_windows) {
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

QStringList ResultsReport::verdicts() const
{
    QStringList lines;
    for (const ModeResult &m : m_modes) {
        lines << QStringLiteral("%1: -j 1 at %2x the floor (target ≤ %3): %4")
                     .arg(m.mode.label, fixed(m.floorRatio(), 3), fixed(Targets::FloorRatio, 2),
                          m.floorRatio() <= Targets::FloorRatio ? QStringLiteral("met") : QStringLiteral("MISSED"));
        const qint64 rss = std::max(m.peakRss(m.serial), m.peakRss(m.parallel));
        lines << QStringLiteral("%1: peak RSS %2 MiB (target < %3 MiB): %4")
                     .arg(m.mode.label, fixed(double(rss) / 1024.0, 1))
                     .arg(Targets::PeakRssKiB / 1024)
                     .arg(rss < Targets::PeakRssKiB ? QStringLiteral("met") : QStringLiteral("MISSED"));
        double target = 0;
        if (!m.parallel.empty() && m.hasSpeedupTarget(&target)) {
            lines << QStringLiteral("%1: -j %2 speed-up %3x (target ≥ %4x): %5")
                         .arg(m.mode.label)
                         .arg(m_context.parallelThreads)
                         .arg(fixed(m.speedup(), 3), fixed(target, 2),
                              m.speedup() >= target ? QStringLiteral("met") : QStringLiteral("MISSED"));
        }
    }
    for (const WindowResult &w : m_windows) {
        lines << QStringLiteral("window path, %1: %2 % over the bare extraction (target < %3 %): %4")
                     .arg(w.label, fixed(w.overhead() * 100, 1), fixed(Targets::WindowOverhead * 100, 0),
                          w.overhead() < Targets::WindowOverhead ? QStringLiteral("met") : QStringLiteral("MISSED"));
    }
    return lines;
}

bool ResultsReport::allTargetsMet() const
{
    for (const QString &line : verdicts()) {
        if (line.endsWith(QLatin1String("MISSED")))
            return false;
    }
    return true;
}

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

    out << "## Method\n\n"
        << "- Archives are generated once by the benchmark's own writer and cached: a site tree of small "
           "PHP/CSS/JS/text and image-like files, a 1 GiB SQL dump (`database.sql`) and incompressible media "
           "files; the bzip2 mode uses a smaller set of about 200 MB. Plaintext chunks and encrypted units "
           "hold 512000 bytes, as in real archives.\n"
        << "- Each time is the fastest of " << m_context.runs
        << " runs (peak resident size: the largest); every run is listed under Runs. Disturbances on a "
           "virtual machine only ever add time: "
           "here the hypervisor takes back memory the kernel frees and faults it in again on first use, "
           "so the same 1.5 GB write into the page cache takes from 0.3 s to over 10 s, seemingly at random. "
           "The page cache is warm throughout: every archive is read once before timing and nothing is "
           "dropped. Extracted output is deleted, followed by `sync`, after every run. Each round runs the "
           "extractions first, "
        << (m_context.parallelThreads > 0
                ? QStringLiteral("`-j 1` and `-j %1` taking turns at going first, then `evizad -t`, ")
                      .arg(m_context.parallelThreads)
                : QString())
        << "then the floors.\n"
        << "- Wall time, CPU time (user + system) and peak resident size (`ru_maxrss`) are the kernel's "
           "accounting of the `evizad -q` child process, taken with `wait4`. MB are 10^6 bytes; output MB/s "
           "is extracted bytes over wall time.\n"
        << "- Floors, measured in the benchmark process in the same rounds: **read** reads the archive in "
           "1 MiB blocks; **decode** walks the archive with the benchmark's own framing code and runs zlib, "
           "libbzip2 or OpenSSL on every chunk or unit into one reused buffer, timing only those calls; "
           "**write** creates the same folders and files and writes the same number of bytes in 1 MiB "
           "blocks on the same file system. Floor = read + decode + write, the single-core cost of the work "
           "itself; ratio = `-j 1` wall time / floor. The CPU ratio sets the extraction's CPU time against "
           "the floors' own (thread CPU time); it is less disturbed by other load and is shown for "
           "diagnosis, the target is on wall time.\n\n";

    out << "## Single-threaded extraction (`-j 1`) against the floor\n\n" << extractionTable() << "\n";
    if (m_context.parallelThreads > 0) {
        out << "## Decoding threads (`-j " << m_context.parallelThreads << "`)\n\n" << parallelTable() << "\n";
        out << "### Checking without writing (`-t`)\n\n"
            << "The same reading and decoding with nothing written (`evizad -q -t`), in the same rounds: "
               "what the decoding threads give apart from the file system's write path. Shown for "
               "diagnosis; the targets are on extraction.\n\n"
            << checkTable() << "\n";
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

    out << "## Targets\n\n";
    for (const QString &line : verdicts())
        out << "- " << line << "\n";
    out << "\n## Runs\n\nWall seconds of every run, in order.\n\n";
    for (const ModeResult &m : m_modes) {
        out << "- " << m.mode.label << ": -j 1 " << joined(wallTimes(m.serial), 2);
        if (!m.parallel.empty()) {
            out << "; -j " << m_context.parallelThreads << " " << joined(wallTimes(m.parallel), 2)
                << "; -t -j 1 " << joined(wallTimes(m.checkSerial), 2) << "; -t -j "
                << m_context.parallelThreads << " " << joined(wallTimes(m.checkParallel), 2);
        }
        out << "; floor " << joined(m.floor, 2) << "\n";
        out << "  - CPU seconds: -j 1 " << joined(cpuTimes(m.serial), 2) << "; floor "
            << joined(m.floorCpu, 2) << "\n";
    }
    for (const WindowResult &w : m_windows) {
        out << "- window path, " << w.label << ": bare " << joined(w.bare, 3) << "; command line "
            << joined(w.console, 3) << "; window " << joined(w.window, 3) << "\n";
    }
    out.flush();
    return text;
}
