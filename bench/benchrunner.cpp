/*
 * Runs the evizad benchmark from start to finish and writes its markdown report. run() prepares
 * the archives first, then measures the modes, the bombs, the garbage scan and the window variants
 * in that order, and hands the results to ResultsReport. The measuring is done on child processes
 * and on this process's own read, decode and write floors. Output goes to one scratch directory
 * that is cleared around each extraction, so two benchmarks must not share a cache directory at
 * the same time. Helpers report failure by returning false with a message in *error, which run()
 * prints before it returns 1.
 */
#include "benchrunner.h"

#include "childrun.h"
#include "syscallcount.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <QRegularExpression>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

// Benchmark archives are made with this password; it protects nothing.
const char BenchPassword[] = "bench-password";

// Progress and errors go to stderr because run() prints the report on stdout; redirecting stdout
// therefore captures the markdown alone.
void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// What evizad-bench-window printed about one run, as key=value lines.
struct WindowRun
{
    // Stays negative when the output has no "seconds" line, which is how measureWindow() tells a
    // run without a result from a very short one. The other fields start at 0, so a missing line
    // for them goes unnoticed.
    double seconds = -1;
    double blockMicros = 0;
    double repaintMicros = 0;
    qint64 emissions = 0;
    qint64 changes = 0;

    // Lines may come in any order, and a repeated key keeps its last value. Lines with an unknown
    // key, or with no '=' at all, are passed over, so the program may print other text as well.
    static WindowRun parse(const QByteArray &output)
    {
        WindowRun run;
        for (const QByteArray &line : output.split('\n')) {
            // Splits at the first '=': in "seconds=1.25" it is at index 7, which gives the key
            // "seconds" and the value "1.25".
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

// Keeps only the end of a program's error output, so that a child that printed a great deal still
// yields a message of readable length. The cut is made in bytes, before decoding, and can fall
// inside a multi-byte character.
QString tail(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes.right(2000)).trimmed();
}

} // namespace

// The scratch directory lies inside the cache directory, and run() deletes it at the start and at
// the end, so nothing that has to last may be put there.
BenchRunner::BenchRunner(const BenchOptions &options, const QString &command)
    : m_options(options), m_command(command),
      m_cache(options.cacheDirectory, QString::fromLatin1(BenchPassword)),
      m_scratch(options.cacheDirectory + QStringLiteral("/scratch"))
{
}

// Both the preparation loop in run() and measureMode() choose the content here, so the archive
// prepared is the one measured later. The Regular case leaves the switch for the last return,
// which also gives the function a result for a value that has no case.
ContentSet BenchRunner::setFor(const ArchiveMode &mode) const
{
    switch (mode.set) {
    case ArchiveMode::Set::Small:
        return ContentSet::small(m_options.quick);
    case ArchiveMode::Set::SiteTree:
        return ContentSet::siteTree(m_options.quick);
    case ArchiveMode::Set::Regular:
        break;
    }
    return ContentSet::regular(m_options.quick);
}

void BenchRunner::discard(const QString &path) const
{
    // A missing directory is no error here, so this can be called before the first extraction. The
    // sync that follows gets pending writes out of the way now, so that they do not fall into the
    // next timed run.
    QDir(path).removeRecursively();
    ::sync();
}

// Compares only the number of files and their total size, not names or contents: entries of 10, 20
// and 30 bytes need exactly 3 files and 60 bytes. A missing directory counts as 0 files and 0
// bytes. It runs after the child has ended, so its cost is in no sample.
bool BenchRunner::checkOutput(const QString &directory, const ArchiveLayout &layout, QString *error) const
{
    qint64 files = 0;
    qint64 bytes = 0;
    // Without QDir::Hidden, files whose names begin with a dot would be left out and a complete
    // extraction would be reported as short.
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

// Puts the caller's options first and the archive last. For example, the options -q -t with 2
// threads on an unencrypted mode give "-q -t -j 2 archive". The password is passed as a file,
// which BenchRunner::run() has the cache create before anything else.
QStringList BenchRunner::evizadArguments(const QStringList &options, const QString &archive,
                                         const ArchiveMode &mode, int threads) const
{
    QStringList arguments = options;
    arguments << QStringLiteral("-j") << QString::number(threads);
    if (mode.encrypted)
        arguments << QStringLiteral("--password-file") << m_cache.passwordFile();
    arguments << archive;
    return arguments;
}

// Arguments go by position here: archive, destination, and the password itself as a third one for
// encrypted modes only. No thread count is passed; the threaded extractor is a separate program.
QStringList BenchRunner::refxArguments(const QString &archive, const QString &destination,
                                       const ArchiveMode &mode) const
{
    QStringList arguments{archive, destination};
    if (mode.encrypted)
        arguments << m_cache.password();
    return arguments;
}

// Asks the program itself, so that builds with and without the option can both be measured. If
// --help fails, the option counts as absent and its runs are left out.
bool BenchRunner::evizadHasNoTimesOption() const
{
    const ChildUsage usage = ChildRun::run(m_options.evizad, {QStringLiteral("--help")}, {}, m_scratch);
    // Matches -m only at the start of a help line and followed by a comma or white space. A line
    // starting "  -m, " matches; a longer option that begins with the same letters, or -m
    // mentioned in the middle of a sentence, does not.
    static const QRegularExpression option(QStringLiteral("^\\s*-m[,\\s]"), QRegularExpression::MultilineOption);
    return usage.succeeded() && option.match(QString::fromLocal8Bit(usage.standardOutput)).hasMatch();
}

// A plain search of the help text is enough for so long a name. The answer decides three things:
// whether the garbage archive is made, whether measureScan() runs, and whether --salvage joins the
// rounds of measureMode().
bool BenchRunner::evizadHasSalvage() const
{
    const ChildUsage usage = ChildRun::run(m_options.evizad, {QStringLiteral("--help")}, {}, m_scratch);
    return usage.succeeded() && usage.standardOutput.contains("--salvage");
}

// Shared by all evizad runs that must succeed. The sample is written only on success, so a caller
// must not use it after false. measureScan() starts its child directly instead, because there exit
// code 1 is the expected result.
bool BenchRunner::runEvizad(QStringList arguments, const QString &archive, const ArchiveMode &mode,
                            int threads, ExtractionSample *sample, QString *error) const
{
    arguments = evizadArguments(arguments, archive, mode, threads);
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

// The output directory is emptied before the run, so that leftovers can neither satisfy nor spoil
// the check, and again afterwards, so that the next contender starts from the same state. Only the
// child process is timed; the deletions and the check are not.
bool BenchRunner::extractOnce(const QString &archive, const ArchiveMode &mode, int threads, bool keepTimes,
                              const ArchiveLayout &layout, ExtractionSample *sample, QString *error)
{
    const QString destination = m_scratch + QStringLiteral("/out");
    discard(destination);
    QStringList options{QStringLiteral("-q")};
    if (!keepTimes)
        options << QStringLiteral("-m");
    options << QStringLiteral("-d") << destination;
    const bool ran = runEvizad(options, archive, mode, threads, sample, error);
    // The check is skipped after a failed run, which keeps the message from runEvizad() instead of
    // replacing it with one about missing files.
    const bool checked = ran && checkOutput(destination, layout, error);
    discard(destination);
    return checked;
}

// Uses one thread, as the normal run it is compared with does, and is held to the same file count
// and total size: on an undamaged archive, salvage has to recover everything.
bool BenchRunner::salvageOnce(const QString &archive, const ArchiveMode &mode, const ArchiveLayout &layout,
                              ExtractionSample *sample, QString *error)
{
    const QString destination = m_scratch + QStringLiteral("/out");
    discard(destination);
    const QStringList options{QStringLiteral("-q"), QStringLiteral("--salvage"), QStringLiteral("-d"), destination};
    const bool ran = runEvizad(options, archive, mode, 1, sample, error);
    const bool checked = ran && checkOutput(destination, layout, error);
    discard(destination);
    return checked;
}

// Serves both floor extractors, with and without threads; `program` says which. The error message
// names the program and the archive only, not the full argument list, which can contain the
// password.
bool BenchRunner::refxOnce(const QString &program, const QString &archive, const ArchiveMode &mode,
                           const ArchiveLayout &layout, ExtractionSample *sample, QString *error)
{
    const QString destination = m_scratch + QStringLiteral("/out");
    discard(destination);
    const ChildUsage usage = ChildRun::run(program, refxArguments(archive, destination, mode), {}, m_scratch);
    const bool checked = usage.succeeded() && checkOutput(destination, layout, error);
    discard(destination);
    if (!usage.succeeded()) {
        *error = QStringLiteral("%1 %2 failed (exit %3): %4")
                     .arg(program, archive)
                     .arg(usage.exitCode)
                     .arg(tail(usage.standardError));
        return false;
    }
    sample->wallSeconds = usage.wallSeconds;
    sample->cpuSeconds = usage.cpuSeconds();
    sample->peakRssKiB = usage.peakRssKiB;
    return checked;
}

// Needs no output directory and no layout, since nothing is extracted; the program's own success
// is the whole check. measureBombs() relies on this too, so the bombs' decoded data never has to
// fit on the disk.
bool BenchRunner::checkOnce(const QString &archive, const ArchiveMode &mode, int threads,
                            ExtractionSample *sample, QString *error)
{
    return runEvizad({QStringLiteral("-q"), QStringLiteral("-t")}, archive, mode, threads, sample, error);
}

// Counting is done in runs of its own, after the timed rounds, because tracing slows a program
// down and would distort its wall time. One run per program is made. Programs and options that are
// not available are skipped, and their counts keep their initial values.
bool BenchRunner::countCalls(const QString &archive, const ArchiveMode &mode, const ArchiveLayout &layout,
                             ModeResult *result, QString *error)
{
    const QString destination = m_scratch + QStringLiteral("/out");
    // The directory is cleared for each program, so that all of them create the same files from
    // nothing and their counts can be compared. The output is checked as in a timed run, so a
    // count from an incomplete extraction is refused.
    const auto count = [&](const QString &program, const QStringList &arguments, SyscallCount *into) {
        discard(destination);
        *into = SyscallCount::run(m_options.strace, program, arguments, m_scratch, error);
        const bool checked = into->measured && checkOutput(destination, layout, error);
        discard(destination);
        return checked;
    };
    const QStringList extract{QStringLiteral("-q"), QStringLiteral("-d"), destination};
    if (!count(m_options.evizad, evizadArguments(extract, archive, mode, 1), &result->callsSerial))
        return false;
    if (m_options.parallelThreads > 0
        && !count(m_options.evizad, evizadArguments(extract, archive, mode, m_options.parallelThreads),
                  &result->callsParallel))
        return false;
    if (m_noTimesOption
        && !count(m_options.evizad, evizadArguments(QStringList{QStringLiteral("-m")} + extract, archive, mode, 1),
                  &result->callsSerialNoTimes))
        return false;
    if (!m_options.refx.isEmpty()
        && !count(m_options.refx, refxArguments(archive, destination, mode), &result->callsRefx))
        return false;
    if (!m_options.refxThreads.isEmpty()
        && !count(m_options.refxThreads, refxArguments(archive, destination, mode), &result->callsRefxParallel))
        return false;
    return true;
}

// Each round appends one value to every list it measures, so equal indexes in these lists belong
// to the same round. On failure the result is left partly filled, and run() drops it.
bool BenchRunner::measureMode(const ArchiveMode &mode, ModeResult *result, QString *error)
{
    const ContentSet set = setFor(mode);
    QString archive;
    if (!m_cache.ensure(set, mode, &archive, error))
        return false;

    // Started only after the archive exists, so that its possible generation is not part of the
    // load reported for this mode.
    const LoadMeter load;
    result->mode = mode;
    DecodeFloor decoder(mode, m_cache.password());
    // Filled once by the untimed pass below and then used as the expected result of every
    // extraction, and as the list of files for WriteFloor. The figures come from the benchmark's
    // own decoder, not from the programs being measured.
    ArchiveLayout layout;
    // Untimed first pass: warms the page cache and learns the entries.
    if (ReadFloor::run(archive, error).failed() || decoder.run(archive, &layout, error).failed())
        return false;
    result->archiveBytes = layout.archiveBytes;
    result->outputBytes = layout.decodedBytes;
    result->files = int(layout.entries.size());

    // Every extraction of a round, in the order of the first round; later
    // rounds start one further on, so that none always follows another.
    struct Contender
    {
        QString label;
        std::function<bool(ExtractionSample *)> run;
        // Points into *result, and the `run` functions capture locals of measureMode() by
        // reference, so contenders must not outlive this call.
        std::vector<ExtractionSample> *samples;
    };
    const int parallel = m_options.parallelThreads;
    std::vector<Contender> contenders;
    contenders.push_back({QStringLiteral("-j 1"),
                          [&](ExtractionSample *s) { return extractOnce(archive, mode, 1, true, layout, s, error); },
                          &result->serial});
    if (parallel > 0) {
        contenders.push_back(
            {QStringLiteral("-j %1").arg(parallel),
             [&](ExtractionSample *s) { return extractOnce(archive, mode, parallel, true, layout, s, error); },
             &result->parallel});
    }
    if (!m_options.refx.isEmpty()) {
        contenders.push_back(
            {QStringLiteral("refx"),
             [&](ExtractionSample *s) { return refxOnce(m_options.refx, archive, mode, layout, s, error); },
             &result->refx});
    }
    // The threaded floor extractor is timed only when evizad has a parallel run to set against it.
    if (!m_options.refxThreads.isEmpty() && parallel > 0) {
        contenders.push_back(
            {QStringLiteral("refx -j 2"),
             [&](ExtractionSample *s) { return refxOnce(m_options.refxThreads, archive, mode, layout, s, error); },
             &result->refxParallel});
    }
    // File times cost a call per file: it shows where files are many.
    if (m_noTimesOption && mode.isSiteTree()) {
        contenders.push_back(
            {QStringLiteral("-m -j 1"),
             [&](ExtractionSample *s) { return extractOnce(archive, mode, 1, false, layout, s, error); },
             &result->serialNoTimes});
        if (parallel > 0) {
            contenders.push_back(
                {QStringLiteral("-m -j %1").arg(parallel),
                 [&](ExtractionSample *s) { return extractOnce(archive, mode, parallel, false, layout, s, error); },
                 &result->parallelNoTimes});
        }
    }
    // Salvage is held to the normal extraction on one compressed mode of each content.
    if (m_salvage && (mode.key == QLatin1String("site-zlib") || mode.key == QLatin1String("zlib"))) {
        contenders.push_back(
            {QStringLiteral("--salvage -j 1"),
             [&](ExtractionSample *s) { return salvageOnce(archive, mode, layout, s, error); }, &result->salvage});
    }

    const QString floorDirectory = m_scratch + QStringLiteral("/floor");
    for (int run = 1; run <= m_options.runs; ++run) {
        // Extractions first: the own floors' long pauses between writes are
        // what this machine's memory handling punishes most.
        QStringList line;
        for (size_t i = 0; i < contenders.size(); ++i) {
            // With 4 contenders, round 1 runs 0 1 2 3, round 2 runs 1 2 3 0, and round 5 starts at
            // 0 again. The list is never empty, because "-j 1" is always added, so the remainder
            // is defined. Each label comes from the contender itself and stays right as the order
            // turns.
            const Contender &contender = contenders[(i + size_t(run - 1)) % contenders.size()];
            ExtractionSample sample;
            if (!contender.run(&sample))
                return false;
            contender.samples->push_back(sample);
            line << QStringLiteral("%1 %2 s").arg(contender.label).arg(sample.wallSeconds, 0, 'f', 3);
        }
        // The -t runs stay outside the rotation. Both are taken only when there is a parallel
        // thread count, and both must succeed before either is stored, so the two lists keep the
        // same length.
        if (parallel > 0) {
            ExtractionSample checkSerial;
            ExtractionSample checkParallel;
            if (!checkOnce(archive, mode, 1, &checkSerial, error)
                || !checkOnce(archive, mode, parallel, &checkParallel, error))
                return false;
            result->checkSerial.push_back(checkSerial);
            result->checkParallel.push_back(checkParallel);
        }

        // The timed decode fills a layout of its own, which is then dropped, so the one that
        // extractions are checked against does not change between rounds.
        ArchiveLayout again;
        discard(floorDirectory);
        const FloorTime read = ReadFloor::run(archive, error);
        // A failed step hands an empty FloorTime to the next one. The single test of `write` below
        // covers all three steps only as long as a default FloorTime reports failed().
        const FloorTime decode = read.failed() ? FloorTime() : decoder.run(archive, &again, error);
        const FloorTime write = decode.failed() ? FloorTime() : WriteFloor::run(floorDirectory, layout, error);
        discard(floorDirectory);
        if (write.failed())
            return false;
        result->read.push_back(read.wall);
        result->decode.push_back(decode.wall);
        result->write.push_back(write.wall);
        // The three steps run one after another, so their times add up: 0.1 s read, 0.5 s decode
        // and 0.2 s write make a floor of 0.8 s.
        result->floor.push_back(read.wall + decode.wall + write.wall);
        result->floorCpu.push_back(read.cpu + decode.cpu + write.cpu);
        say(QStringLiteral("[%1] run %2/%3: %4; own floor %5 s")
                .arg(mode.key)
                .arg(run)
                .arg(m_options.runs)
                .arg(line.join(QStringLiteral(", ")))
                .arg(result->floor.back(), 0, 'f', 2));
    }
    // Read before the calls are counted, so the load figure covers the timed rounds and not the
    // traced runs.
    result->otherCores = load.otherCores();
    if (!m_options.strace.isEmpty()) {
        if (!countCalls(archive, mode, layout, result, error))
            return false;
        say(QStringLiteral("[%1] system calls per entry: -j 1 %2, refx %3")
                .arg(mode.key)
                .arg(result->callsSerial.perEntry(result->entries()), 0, 'f', 2)
                .arg(result->callsRefx.perEntry(result->entries()), 0, 'f', 2));
    }
    return true;
}

// `compression` is 1 for zlib; any other value selects bzip2, and run() passes 1 and 2. The own
// decoder goes through the archive once to learn the decoded size, then evizad tests it at several
// thread counts.
bool BenchRunner::measureBombs(int compression, BombResult *result, QString *error)
{
    QString archive;
    if (!m_cache.ensureBombs(compression, m_options.quick, &archive, error))
        return false;
    ArchiveMode mode;
    ArchiveMode::find(compression == 1 ? QStringLiteral("zlib") : QStringLiteral("bzip2"), mode);
    DecodeFloor decoder(mode, QString());
    ArchiveLayout layout;
    if (decoder.run(archive, &layout, error).failed())
        return false;
    result->label = QFileInfo(archive).fileName();
    result->archiveBytes = layout.archiveBytes;
    result->decodedBytes = layout.decodedBytes;
    // These counts do not depend on the parallelThreads option: the point is whether peak memory
    // grows with the number of threads. One run for each is made, and `threads` and `samples` grow
    // together, so equal indexes belong together.
    for (int threads : {1, 2, 16, 64, 256}) {
        ExtractionSample sample;
        if (!checkOnce(archive, mode, threads, &sample, error))
            return false;
        result->threads.push_back(threads);
        result->samples.push_back(sample);
        say(QStringLiteral("[bombs %1] -t -j %2: %3 s, %4 MiB")
                .arg(mode.key)
                .arg(threads)
                .arg(sample.wallSeconds, 0, 'f', 2)
                .arg(double(sample.peakRssKiB) / 1024.0, 0, 'f', 1));
    }
    return true;
}

// ReadFloor is run only to bring the archive into the page cache; its time is not used. That way
// the first scan is not slower than the later ones merely because of the disk.
bool BenchRunner::measureScan(ScanResult *result, QString *error)
{
    QString archive;
    if (!m_cache.ensureGarbage(m_options.quick, &archive, &result->garbageBytes, error)
        || ReadFloor::run(archive, error).failed())
        return false;
    result->label = QFileInfo(archive).fileName();
    const QStringList arguments{QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("--salvage"),
                                QStringLiteral("-j"), QStringLiteral("1"), archive};
    for (int run = 1; run <= m_options.runs; ++run) {
        const ChildUsage usage = ChildRun::run(m_options.evizad, arguments, {}, m_scratch);
        // 1 says damage was met, which this archive is; 0 would mean the garbage went unnoticed.
        if (!usage.started || !usage.exitedNormally || usage.exitCode != 1) {
            *error = QStringLiteral("%1 %2: exit %3, expected 1: %4")
                         .arg(m_options.evizad, arguments.join(QLatin1Char(' ')))
                         .arg(usage.exitCode)
                         .arg(tail(usage.standardError));
            return false;
        }
        ExtractionSample sample;
        sample.wallSeconds = usage.wallSeconds;
        sample.cpuSeconds = usage.cpuSeconds();
        sample.peakRssKiB = usage.peakRssKiB;
        result->samples.push_back(sample);
        // MB means a million bytes here, unlike the MiB used for memory: 400,000,000 bytes of
        // garbage in 2 s is 200 MB/s.
        say(QStringLiteral("[scan] run %1/%2: %3 s, %4 MB/s")
                .arg(run)
                .arg(m_options.runs)
                .arg(sample.wallSeconds, 0, 'f', 3)
                .arg(double(result->garbageBytes) / 1e6 / sample.wallSeconds, 0, 'f', 0));
    }
    return true;
}

// Extracts one large entry with the window benchmark in three variants, one after another in every
// round. The times come from what that program prints, not from the wall time of the whole process
// as in the other measurements.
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
    // Qt's offscreen platform lets the window variant run without a display. All three variants
    // get the same environment, so it cannot account for a difference between them.
    const QStringList environment{QStringLiteral("QT_QPA_PLATFORM=offscreen")};
    for (int run = 1; run <= m_options.runs; ++run) {
        QString line = QStringLiteral("[window %1] run %2/%3:").arg(mode.key).arg(run).arg(m_options.runs);
        for (const QString &variant : {QStringLiteral("bare"), QStringLiteral("console"), QStringLiteral("window")}) {
            discard(destination);
            const ChildUsage usage =
                ChildRun::run(m_options.windowBench, {variant, archive, destination}, environment, m_scratch);
            const bool checked = usage.succeeded() && checkOutput(destination, layout, error);
            discard(destination);
            // Tested before `checked`, because a failed run skips the check and would otherwise
            // return without a message.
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
                // These two are overwritten in each round, so the report shows the counts of the
                // last run, while the times keep one value per run.
                result->emissions = measured.emissions;
                result->changes = measured.changes;
            }
            line += QStringLiteral(" %1 %2 s").arg(variant).arg(measured.seconds, 0, 'f', 3);
        }
        say(line);
    }
    return true;
}

// Returns 0 when done, 1 on any error, and 3 when the strict option is set and a target was
// missed. In the last case the report has already been printed and written.
int BenchRunner::run()
{
    // Covers everything from here to the report, archive generation included; measureMode() keeps
    // a meter of its own for each mode.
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
    // Clears what an interrupted earlier run may have left behind.
    discard(m_scratch);
    if (!QDir().mkpath(m_scratch)) {
        say(QStringLiteral("cannot create %1").arg(m_scratch));
        return 1;
    }
    // Both questions start a child process that is given the scratch directory, so they have to
    // come after its creation.
    m_noTimesOption = evizadHasNoTimesOption();
    m_salvage = evizadHasSalvage();
    if (m_options.refx.isEmpty())
        say(QStringLiteral("the floor extractor was not built (no ../shared/floor/refx.c): its columns say n/a"));
    if (m_options.strace.isEmpty())
        say(QStringLiteral("strace is not installed: system calls are not counted"));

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
    // Filled while the archives are prepared and used again for measuring. It stays empty when the
    // window benchmark is switched off or was not built, and the later loop then does nothing.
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

    if (m_options.bombs) {
        for (int compression : {1, 2}) {
            QString path;
            if (!m_cache.ensureBombs(compression, m_options.quick, &path, &error)) {
                say(error);
                return 1;
            }
        }
    }

    if (m_salvage) {
        QString path;
        qint64 garbage = 0;
        if (!m_cache.ensureGarbage(m_options.quick, &path, &garbage, &error)) {
            say(error);
            return 1;
        }
    }

    // Ends here with the archives in the cache: nothing is measured and no report is written.
    if (m_options.prepareOnly) {
        discard(m_scratch);
        return 0;
    }

    // From here on, the first error ends the whole benchmark without a report, even if earlier
    // modes were measured completely.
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
    std::vector<BombResult> bombs;
    for (int compression : {1, 2}) {
        if (!m_options.bombs)
            break;
        BombResult result;
        if (!measureBombs(compression, &result, &error)) {
            say(error);
            discard(m_scratch);
            return 1;
        }
        bombs.push_back(result);
    }
    std::vector<ScanResult> scans;
    if (m_salvage) {
        ScanResult result;
        if (!measureScan(&result, &error)) {
            say(error);
            discard(m_scratch);
            return 1;
        }
        scans.push_back(result);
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
    context.refx = !m_options.refx.isEmpty();
    context.noTimesOption = m_noTimesOption;
    context.strace = !m_options.strace.isEmpty();
    context.note = m_options.note;
    // Read before the report is put together, so the figure stands for the preparation and the
    // measurements.
    context.otherCores = load.otherCores();
    context.loadBefore = load.startLoadAverage();
    context.loadAfter = load.loadAverage();
    const ResultsReport report(context, modes, bombs, windows, scans);
    const QString markdown = report.markdown();
    // Printed before the file is opened, so the results of a long run are not lost when the file
    // cannot be written.
    std::printf("%s", markdown.toUtf8().constData());

    QFile out(m_options.out);
    // Compares with the size of the UTF-8 bytes, not the number of characters, so a short write is
    // reported as an error too.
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
