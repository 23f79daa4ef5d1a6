/*
 * Checks for help before parsing, so it works beside invalid arguments; arguments that do not
 * parse exit with 2, and otherwise BenchRunner's result is the exit code.
 */
#include "benchoptions.h"
#include "benchrunner.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        std::printf("%s", qPrintable(BenchOptions::usage()));
        return 0;
    }
    BenchOptions options;
    QString error;
    if (!BenchOptions::parse(arguments, options, error)) {
        std::fprintf(stderr, "evizad-bench: %s\n%s", qPrintable(error), qPrintable(BenchOptions::usage()));
        return 2;
    }
    // A non-empty environment variable replaces the command line otherwise rebuilt from the
    // arguments.
    QString command = qEnvironmentVariable("EVIZAD_BENCH_COMMAND");
    if (command.isEmpty())
        command = (QStringList{QStringLiteral("evizad-bench")} + arguments).join(QLatin1Char(' '));
    return BenchRunner(options, command).run();
}
