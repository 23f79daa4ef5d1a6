#include "benchrunner.h"

#include "childrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// Benchmark archives are made with this password; it protects nothing.
const char BenchPassword[] = "bench-password";

void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// What evizad-bench-window printed about one run, as key=value lines.
struct WindowRun
{
    double seconds = -1;
    double blockMicros = 0;
    double repaintMicros = 0;
    qint64 emissions = 0;
    qint64 changes = 0;

    static WindowRun parse(const QByteArray &output)
    {
        WindowRun run;
        for (const QByteArray &line : output.split('\n')) {
            const int equals = line.indexOf('=');
            const QByteArray key = line.left(equals);
            const QByteArray value = line.mid(equals + 1);
            if (key == "seconds")
                run.seconds = value.toDouble();
            else if (key == "blockMicros")
                run.blockMicros = value.toDouble();
            else if (key == "repaintMicros")
                run.repaintMicros = value.toDouble();
            else if (key == "emissions")
                run.emissions = value.toLongLong();
            else if (key == "changes")
                run.changes = value.toLongLong();
        }
        return run;
    }
};

QString tail(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes.right(2000)).trimmed();
}

} // namespace

BenchRunner::BenchRunner(const BenchOptions &options, const QString &command)
    : m_options(options), m_command(command),
      m_cache(options.cacheDirectory, QString::fromLatin1(BenchPassword)),
      m_scratch(options.cacheDirectory + QStringLiteral("/scratch"))
{
}

ContentSet BenchRunner::setFor(const ArchiveMode &mode) const
{
    return mode.smallSet ? ContentSet::small(m_options.quick) : ContentSet::regular(m_options.quick);
}

void BenchRunner::discard(const QString &path) const
{
    QDir(path).removeRecursively();
    ::sync();
}

bool BenchRunner::checkOutput(const QString &directory, const ArchiveLayout &layout, QString *error) const
{
    qint64 files = 0;
    qint64 bytes = 0;
    QDirIterator it(directory, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
        bytes += it.fileInfo().size();
    }
    if (files != qint64(layout.entries.size()) || bytes != layout.decodedBytes) {
        *error = QStringLiteral("%1 holds %2 files and %3 bytes; expected %4 files and %5 bytes")
                     .arg(directory)
                     .arg(files)
                     .arg(bytes)
                     .arg(layout.entries.size())
                     .arg(layout.decodedBytes);
        return false;
    }
    return true;
}

bool BenchRunner::runEvizad(QStringList arguments, const QString &archive, const ArchiveMode &mode,
                            int threads, ExtractionSample *sample, QString *error) const
{
    arguments << QStringLiteral("-j") << QString::number(threads);
    if (mode.encrypted)
        arguments << QStringLiteral("--password-file") << m_cache.passwordFile();
    arguments << archive;
    const ChildUsage usage = ChildRun::run(m_options.evizad, arguments, {}, m_scratch);
    if (!usage.succeeded()) {
        *error = QStringLiteral("%1 %2 failed (exit %3): %4")
                     .arg(m_options.evizad, arguments.join(QLatin1Char(' ')))
                     .arg(usage.exitCode)
                     .arg(tail(usage.standardError));
        return false;
    }
    sample->wallSeconds = usage.wallSeconds;
    sample->cpuSeconds = usage.cpuSeconds();
    sample->peakRssKiB = usage.peakRssKiB;
    return true;
}

bool BenchRunner::extractOnce(const QString &archive, const ArchiveMode &mode, int threads,
                              const ArchiveLayout &layout, ExtractionSample *sample, QString *error)
{
    const QString destination = m_scratch + QStringLiteral("/out");
    discard(destination);
    const bool ran = runEvizad({QStringLiteral("-q"), QStringLiteral("-d"), destination}, archive, mode,
                               threads, sample, error);
    const bool checked = ran && checkOutput(destination, layout, error);
    discard(destination);
    return checked;
}

bool BenchRunner::checkOnce(const QString &archive, const ArchiveMode &mode, int threads,
                            ExtractionSample *sample, QString *error)
{
    return runEvizad({QStringLiteral("-q"), QStringLiteral("-t")}, archive, mode, threads, sample, error);
}

bool BenchRunner::measureMode(const ArchiveMode &mode, ModeResult *result, QString *error)
{
    const ContentSet set = setFor(mode);
    QString archive;
    if (!m_cache.ensure(set, mode, &archive, error))
        return false;

    const LoadMeter load;
    result->mode = mode;
    DecodeFloor decoder(mode, m_cache.password());
    ArchiveLayout layout;
    // Untimed first pass: warms the page cache and learns the entries.
    if (ReadFloor::run(archive, error).failed() || decoder.run(archive, &layout, error).failed())
        return false;
    result->archiveBytes = layout.archiveBytes;
    result->outputBytes = layout.decodedBytes;
    result->files = int(layout.entries.size());

    const QString floorDirectory = m_scratch + QStringLiteral("/floor");
    for (int run = 1; run <= m_options.runs; ++run) {
        // Extractions first: the floors' long pauses between writes are what
        // this machine's memory handling punishes most. The thread counts
        // take turns at going first, so that neither always follows the floors.
        ExtractionSample serial;
        ExtractionSample parallel;
        std::vector<std::pair<int, ExtractionSample *>> order{{1, &serial}};
        if (m_options.parallelThreads > 0)
            order.insert(run % 2 == 0 ? order.begin() : order.end(), {m_options.parallelThreads, &parallel});
        for (const auto &[threads, sample] : order) {
            if (!extractOnce(archive, mode, threads, layout, sample, error))
                return false;
        }
        result->serial.push_back(serial);
        QString parallelLine;
        if (m_options.parallelThreads > 0) {
            result->parallel.push_back(parallel);
            ExtractionSample checkSerial;
            ExtractionSample checkParallel;
            if (!checkOnce(archive, mode, 1, &checkSerial, error)
                || !checkOnce(archive, mode, m_options.parallelThreads, &checkParallel, error))
                return false;
            result->checkSerial.push_back(checkSerial);
            result->checkParallel.push_back(checkParallel);
            parallelLine = QStringLiteral("; -j %1 %2 s, %3 MiB; -t -j 1 %4 s, -t -j %1 %5 s")
                               .arg(m_options.parallelThreads)
                               .arg(parallel.wallSeconds, 0, 'f', 2)
                               .arg(double(parallel.peakRssKiB) / 1024.0, 0, 'f', 1)
                               .arg(checkSerial.wallSeconds, 0, 'f', 2)
                               .arg(checkParallel.wallSeconds, 0, 'f', 2);
        }

        ArchiveLayout again;
        discard(floorDirectory);
        const FloorTime read = ReadFloor::run(archive, error);
        const FloorTime decode = read.failed() ? FloorTime() : decoder.run(archive, &again, error);
        const FloorTime write = decode.failed() ? FloorTime() : WriteFloor::run(floorDirectory, layout, error);
        discard(floorDirectory);
        if (write.failed())
            return false;
        result->read.push_back(read.wall);
        result->decode.push_back(decode.wall);
        result->write.push_back(write.wall);
        result->floor.push_back(read.wall + decode.wall + write.wall);
        result->floorCpu.push_back(read.cpu + decode.cpu + write.cpu);

        say(QStringLiteral("[%1] run %2/%3: floor %4 s (read %5, decode %6, write %7); -j 1 %8 s, %9 MiB")
                .arg(mode.key)
                .arg(run)
                .arg(m_options.runs)
                .arg(result->floor.back(), 0, 'f', 2)
                .arg(read.wall, 0, 'f', 2)
                .arg(decode.wall, 0, 'f', 2)
                .arg(write.wall, 0, 'f', 2)
                .arg(serial.wallSeconds, 0, 'f', 2)
                .arg(double(serial.peakRssKiB) / 1024.0, 0, 'f', 1)
            + parallelLine);
    }
    result->otherCores = load.otherCores();
    return true;
}

bool BenchRunner::measureWindow(const ArchiveMode &mode, WindowResult *result, QString *error)
{
    const ContentSet set = ContentSet::dumpOnly(m_options.quick);
    QString archive;
    if (!m_cache.ensure(set, mode, &archive, error))
        return false;
    DecodeFloor decoder(mode, m_cache.password());
    ArchiveLayout layout;
    if (ReadFloor::run(archive, error).failed() || decoder.run(archive, &layout, error).failed())
        return false;
    result->label = QStringLiteral("%1, %2").arg(QFileInfo(archive).fileName(), mode.label);
    result->entryBytes = set.sqlBytes;

    const QString destination = m_scratch + QStringLiteral("/window-out");
    const QStringList environment{QStringLiteral("QT_QPA_PLATFORM=offscreen")};
    for (int run = 1; run <= m_options.runs; ++run) {
        QString line = QStringLiteral("[window %1] run %2/%3:").arg(mode.key).arg(run).arg(m_options.runs);
        for (const QString &variant : {QStringLiteral("bare"), QStringLiteral("console"), QStringLiteral("window")}) {
            discard(destination);
            const ChildUsage usage =
                ChildRun::run(m_options.windowBench, {variant, archive, destination}, environment, m_scratch);
            const bool checked = usage.succeeded() && checkOutput(destination, layout, error);
            discard(destination);
            if (!usage.succeeded()) {
                *error = QStringLiteral("evizad-bench-window %1 failed: %2").arg(variant, tail(usage.standardError));
                return false;
            }
            if (!checked)
                return false;
            const WindowRun measured = WindowRun::parse(usage.standardOutput);
            if (measured.seconds < 0) {
                *error = QStringLiteral("evizad-bench-window %1 printed no time").arg(variant);
                return false;
            }
            if (variant == QLatin1String("bare")) {
                result->bare.push_back(measured.seconds);
                result->bareBlockMicros.push_back(measured.blockMicros);
            } else if (variant == QLatin1String("console")) {
                result->console.push_back(measured.seconds);
                result->consoleBlockMicros.push_back(measured.blockMicros);
            } else {
                result->window.push_back(measured.seconds);
                result->windowBlockMicros.push_back(measured.blockMicros);
                result->windowRepaintMicros.push_back(measured.repaintMicros);
                result->emissions = measured.emissions;
                result->changes = measured.changes;
            }
            line += QStringLiteral(" %1 %2 s").arg(variant).arg(measured.seconds, 0, 'f', 3);
        }
        say(line);
    }
    return true;
}

int BenchRunner::run()
{
    LoadMeter load;
    QString error;
    if (!m_cache.ensurePasswordFile(&error)) {
        say(error);
        return 1;
    }
    if (!QFileInfo(m_options.evizad).isExecutable()) {
        say(QStringLiteral("%1 is not there; build the evizad target first").arg(m_options.evizad));
        return 1;
    }
    discard(m_scratch);
    if (!QDir().mkpath(m_scratch)) {
        say(QStringLiteral("cannot create %1").arg(m_scratch));
        return 1;
    }

    // Archives first, so generation does not run between measurements.
    for (const QString &key : m_options.modes) {
        ArchiveMode mode;
        ArchiveMode::find(key, mode);
        const ContentSet set = setFor(mode);
        QString path;
        if (!m_cache.ensure(set, mode, &path, &error)) {
            say(error);
            return 1;
        }
    }
    std::vector<ArchiveMode> windowModes;
    if (m_options.window && !m_options.windowBench.isEmpty()) {
        for (const char *key : {"plain", "zlib"}) {
            ArchiveMode mode;
            ArchiveMode::find(QString::fromLatin1(key), mode);
            windowModes.push_back(mode);
            QString path;
            if (!m_cache.ensure(ContentSet::dumpOnly(m_options.quick), mode, &path, &error)) {
                say(error);
                return 1;
            }
        }
    }

    if (m_options.prepareOnly) {
        discard(m_scratch);
        return 0;
    }

    std::vector<ModeResult> modes;
    for (const QString &key : m_options.modes) {
        ArchiveMode mode;
        ArchiveMode::find(key, mode);
        ModeResult result;
        if (!measureMode(mode, &result, &error)) {
            say(error);
            discard(m_scratch);
            return 1;
        }
        modes.push_back(result);
    }
    std::vector<WindowResult> windows;
    for (const ArchiveMode &mode : windowModes) {
        WindowResult result;
        if (!measureWindow(mode, &result, &error)) {
            say(error);
            discard(m_scratch);
            return 1;
        }
        windows.push_back(result);
    }
    discard(m_scratch);

    ReportContext context;
    context.machine = MachineInfo::collect();
    context.command = m_command;
    context.runs = m_options.runs;
    context.parallelThreads = m_options.parallelThreads;
    context.quick = m_options.quick;
    context.note = m_options.note;
    context.otherCores = load.otherCores();
    context.loadBefore = load.startLoadAverage();
    context.loadAfter = load.loadAverage();
    const ResultsReport report(context, modes, windows);
    const QString markdown = report.markdown();
    std::printf("%s", markdown.toUtf8().constData());

    QFile out(m_options.out);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)
        || out.write(markdown.toUtf8()) != markdown.toUtf8().size()) {
        say(QStringLiteral("cannot write %1").arg(m_options.out));
        return 1;
    }
    say(QStringLiteral("results written to %1").arg(m_options.out));
    if (m_options.strict && !report.allTargetsMet())
        return 3;
    return 0;
}
