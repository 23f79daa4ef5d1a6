/*
 * Turns the benchmark's command line into a BenchOptions. parse() first fills in paths compiled
 * into the program and the environment's cache folder, then lets arguments override them, and last
 * derives the defaults that depend on other options. That order lets --quick and --cache stand
 * anywhere on the line. The first bad argument ends parsing with a message in error, leaving
 * options partly filled.
 */
#include "benchoptions.h"

#include "archiveset.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString compiledPath(const char *path)
{
    return QString::fromLocal8Bit(path);
}

// A program built beside the benchmark, or nothing when it is not there.
QString builtProgram(const char *path)
{
    const QString program = compiledPath(path);
    return !program.isEmpty() && QFileInfo(program).isExecutable() ? program : QString();
}

} // namespace

// Mode names and defaults are plain text here, so a change to ArchiveMode::all() or to an option
// in parse() must be repeated by hand.
QString BenchOptions::usage()
{
    return QStringLiteral(
        "Usage: evizad-bench [--modes LIST] [--runs N] [--quick] [--parallel N] [--no-window]\n"
        "                    [--no-bombs] [--out FILE] [--cache DIR] [--evizad PATH] [--note TEXT]\n"
        "                    [--strict] [--prepare]\n"
        "\n"
        "  --modes LIST   comma-separated, of site-plain,site-zlib,plain,zlib,gzip,bzip2,enc-zlib,enc\n"
        "                 (default: all)\n"
        "  --runs N       extractions per mode and setting; the fastest is reported (default 3)\n"
        "  --quick        archives of about 100 MB instead of 1.4 GB, for a smoke test\n"
        "  --parallel N   also extract with -j N and report the speed-up (default 2; 0: skip)\n"
        "  --no-window    skip the window-path overhead measurement\n"
        "  --no-bombs     skip peak memory on decompression bombs\n"
        "  --out FILE     results table (default: bench/results.md; with --quick: in the cache)\n"
        "  --cache DIR    generated archives (default: $EVIZAD_BENCH_CACHE, else bench/cache)\n"
        "  --evizad PATH  the program to measure (default: the one built with this benchmark)\n"
        "  --note TEXT    a line for the results file, such as other load on the machine\n"
        "  --strict       exit with status 3 when a target is missed\n"
        "  --prepare      only generate the archives that are not cached yet\n");
}

// The loop starts at index 0, so the caller leaves out the program's name. When an option is
// repeated, the last value wins.
bool BenchOptions::parse(const QStringList &arguments, BenchOptions &options, QString &error)
{
    const QString sourceDirectory = compiledPath(EVIZAD_BENCH_SOURCE_DIR);
    // May be empty when the program was not built; that is an error only after the loop, since
    // --evizad can still supply it.
    options.evizad = compiledPath(EVIZAD_BENCH_EVIZAD);
    options.windowBench = compiledPath(EVIZAD_BENCH_WINDOW);
    // These two become empty when the program is missing, and parsing goes on without them.
    options.refx = builtProgram(EVIZAD_BENCH_REFX);
    options.refxThreads = builtProgram(EVIZAD_BENCH_REFX_MT);
    options.strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    options.cacheDirectory = qEnvironmentVariable("EVIZAD_BENCH_CACHE");
    if (options.cacheDirectory.isEmpty())
        options.cacheDirectory = sourceDirectory + QStringLiteral("/cache");

    for (int i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. A value may itself begin with dashes: --note --quick sets the note to --quick
        // and leaves quick mode off.
        const auto value = [&](QString &into) {
            if (i + 1 >= arguments.size()) {
                error = QStringLiteral("%1 needs a value").arg(argument);
                return false;
            }
            into = arguments.at(++i);
            return true;
        };
        // toInt() refuses trailing text and values beyond an int, so 2x fails as 0 does for
        // --runs. --parallel allows 0, which turns that measurement off.
        const auto number = [&](int &into, int lowest) {
            QString text;
            if (!value(text))
                return false;
            bool ok = false;
            into = text.toInt(&ok);
            if (!ok || into < lowest) {
                error = QStringLiteral("%1 needs a whole number of at least %2").arg(argument).arg(lowest);
                return false;
            }
            return true;
        };
        QString text;
        if (argument == QLatin1String("--modes")) {
            if (!value(text))
                return false;
            // Empty parts are dropped, so zlib,,enc names two modes. A lone comma leaves the list
            // empty, which selects all modes below. Order and duplicates are kept.
            options.modes = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
            for (const QString &key : qAsConst(options.modes)) {
                ArchiveMode mode;
                if (!ArchiveMode::find(key, mode)) {
                    error = QStringLiteral("unknown mode %1").arg(key);
                    return false;
                }
            }
        } else if (argument == QLatin1String("--runs")) {
            if (!number(options.runs, 1))
                return false;
        } else if (argument == QLatin1String("--parallel")) {
            if (!number(options.parallelThreads, 0))
                return false;
        } else if (argument == QLatin1String("--quick")) {
            options.quick = true;
        } else if (argument == QLatin1String("--no-window")) {
            options.window = false;
        } else if (argument == QLatin1String("--no-bombs")) {
            options.bombs = false;
        } else if (argument == QLatin1String("--strict")) {
            options.strict = true;
        } else if (argument == QLatin1String("--prepare")) {
            options.prepareOnly = true;
        } else if (argument == QLatin1String("--out")) {
            if (!value(options.out))
                return false;
        } else if (argument == QLatin1String("--cache")) {
            if (!value(options.cacheDirectory))
                return false;
        } else if (argument == QLatin1String("--evizad")) {
            if (!value(options.evizad))
                return false;
        } else if (argument == QLatin1String("--note")) {
            if (!value(options.note))
                return false;
        } else {
            error = QStringLiteral("unknown argument %1").arg(argument);
            return false;
        }
    }

    // Without a selection the modes run in the order of ArchiveMode::all().
    if (options.modes.isEmpty()) {
        for (const ArchiveMode &mode : ArchiveMode::all())
            options.modes << mode.key;
    }
    // Made absolute against the current folder, whichever source it came from. This comes before
    // the default for out, which may be built from it.
    options.cacheDirectory = QDir(options.cacheDirectory).absolutePath();
    if (options.out.isEmpty()) {
        // Quick results go to the cache folder, so a smoke test does not overwrite the results
        // file kept beside the sources.
        options.out = options.quick ? options.cacheDirectory + QStringLiteral("/results-quick.md")
                                    : sourceDirectory + QStringLiteral("/results.md");
    }
    if (options.evizad.isEmpty()) {
        error = QStringLiteral("evizad was not built with this benchmark; give --evizad PATH");
        return false;
    }
    return true;
}
