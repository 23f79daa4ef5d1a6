#include "cli/clioptions.h"

#include "cli/terminaltext.h"

#include <QCommandLineParser>

namespace {

constexpr int MaxThreads = 256;

bool parseThreads(const QString &text, int &threads)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > MaxThreads)
        return false;
    threads = value;
    return true;
}

// QCommandLineParser's texts start with a capital and end with a full stop;
// ours follow "evizad: " as the rest of a sentence.
QString asReason(QString text)
{
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// Each byte of an argument as one character: the parser sees the options'
// ASCII as it is, and every value goes back to its bytes unchanged.
QString carried(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

QByteArray bytesOf(const QString &carrier)
{
    return carrier.toLatin1();
}

QByteArrayList bytesOf(const QStringList &carriers)
{
    QByteArrayList out;
    for (const QString &carrier : carriers)
        out.append(carrier.toLatin1());
    return out;
}

bool parseArguments(const QStringList &arguments, CliOptions &options, QString &error);

} // namespace

bool CliParser::parse(const QByteArrayList &arguments, CliOptions &options, QString &error)
{
    QStringList carriers;
    for (const QByteArray &argument : arguments)
        carriers.append(carried(argument));
    const bool ok = parseArguments(carriers, options, error);
    // The texts are ASCII around the arguments they quote: back to bytes,
    // escaped, so that an argument cannot move the cursor or hide itself.
    if (!ok)
        error = QString::fromUtf8(TerminalText::escape(bytesOf(error)));
    return ok;
}

namespace {

bool parseArguments(const QStringList &arguments, CliOptions &options, QString &error)
{
    options = CliOptions();

    const QCommandLineOption directory({QStringLiteral("d"), QStringLiteral("directory")}, QString(),
                                       QStringLiteral("DIR"));
    const QCommandLineOption into({QStringLiteral("C"), QStringLiteral("into")}, QString(), QStringLiteral("DIR"));
    const QCommandLineOption overwrite(QStringLiteral("overwrite"), QString());
    const QCommandLineOption threads({QStringLiteral("j"), QStringLiteral("threads")}, QString(), QStringLiteral("N"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption passwordStdin(QStringLiteral("password-stdin"), QString());
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QString());
    const QCommandLineOption list({QStringLiteral("l"), QStringLiteral("list")}, QString());
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")}, QString());
    const QCommandLineOption exclude({QStringLiteral("x"), QStringLiteral("exclude")}, QString(),
                                     QStringLiteral("PATTERN"));
    const QCommandLineOption test({QStringLiteral("t"), QStringLiteral("test")}, QString());
    const QCommandLineOption toStdout({QStringLiteral("p"), QStringLiteral("to-stdout")}, QString());
    const QCommandLineOption noTimes({QStringLiteral("m"), QStringLiteral("no-mtime")}, QString());
    const QCommandLineOption salvage(QStringLiteral("salvage"), QString());
    const QCommandLineOption report(QStringLiteral("report"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version(QStringLiteral("version"), QString());

    QCommandLineParser parser;
    // -ql is -q -l, and -d DIR may be written -dDIR, as with getopt.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions({directory, into, overwrite, threads, passwordFile, passwordStdin, quiet, list, verbose, exclude, test,
                       toStdout, noTimes, salvage, report, help, version});

    if (!parser.parse(QStringList{QStringLiteral("evizad")} + arguments)) {
        if (parser.unknownOptionNames().contains(QLatin1String("password"))) {
            // Named on its own: a password among the arguments is visible
            // to every user of the machine.
            error = QStringLiteral("there is no --password option, as other users could read it; "
                                   "use --password-file or --password-stdin");
        } else if (!parser.unknownOptionNames().isEmpty()) {
            // Named as it was written: the parser's own text drops the dashes.
            const QString name = parser.unknownOptionNames().first();
            const QString longForm = QStringLiteral("--") + name;
            bool writtenLong = false;
            for (const QString &argument : arguments)
                writtenLong = writtenLong || argument == longForm || argument.startsWith(longForm + QLatin1Char('='));
            error = QStringLiteral("unknown option '%1'").arg(writtenLong ? longForm : QLatin1Char('-') + name);
        } else {
            error = asReason(parser.errorText());
        }
        return false;
    }

    if (parser.isSet(help)) {
        options.mode = CliOptions::Mode::Help;
        return true;
    }
    if (parser.isSet(version)) {
        options.mode = CliOptions::Mode::Version;
        return true;
    }

    if (parser.isSet(threads) && !parseThreads(parser.value(threads), options.threads)) {
        error = QStringLiteral("-j needs a number of threads from 1 to %1, not '%2'")
                    .arg(MaxThreads)
                    .arg(parser.value(threads));
        return false;
    }
    for (const QCommandLineOption *named : {&passwordFile, &report}) {
        if (parser.isSet(*named) && parser.value(*named).isEmpty()) {
            error = QStringLiteral("option --%1 needs a file name").arg(named->names().constFirst());
            return false;
        }
    }

    // Options that exclude each other, whatever the mode.
    const struct {
        const QCommandLineOption *first;
        const QCommandLineOption *second;
        const char *shownAs;
    } exclusive[] = {
        {&directory, &into, "-d and -C"},
        {&passwordFile, &passwordStdin, "--password-file and --password-stdin"},
        {&list, &test, "-l and -t"},
        {&list, &toStdout, "-l and -p"},
        {&test, &toStdout, "-t and -p"},
        {&list, &salvage, "-l and --salvage"},
        {&toStdout, &salvage, "-p and --salvage"},
    };
    for (const auto &pair : exclusive) {
        if (parser.isSet(*pair.first) && parser.isSet(*pair.second)) {
            error = QLatin1String(pair.shownAs) + QStringLiteral(" cannot be combined");
            return false;
        }
    }

    // What each option means in each mode: null where it applies, else why not.
    enum Column { Extracting, Testing, Piping, Listing, Salvaging, SalvageTesting, Columns };
    const Column column = parser.isSet(list)       ? Listing
                          : parser.isSet(salvage)  ? (parser.isSet(test) ? SalvageTesting : Salvaging)
                          : parser.isSet(test)     ? Testing
                          : parser.isSet(toStdout) ? Piping
                                                   : Extracting;
    const char *const ok = nullptr;
    const char *const listNo = "-l takes no option but -v and -x";
    const char *const dNo = "-d is for extraction only";
    const char *const cNo = "-C is for extraction only";
    const char *const mNo = "-m is for extraction only";
    const char *const vNo = "-v is for -l only";
    const char *const xNo = "--salvage takes no pattern";
    const char *const reportNo = "--report is for --salvage only";
    const struct {
        const QCommandLineOption *option;
        const char *refused[Columns];
    } rules[] = {
        //                  extract  -t      -p      -l      salvage  salvage -t
        {&directory,      {ok,       dNo,    dNo,    listNo, ok,      dNo}},
        {&into,           {ok,       cNo,    cNo,    listNo, ok,      cNo}},
        {&threads,        {ok,       ok,     ok,     listNo, ok,      ok}},
        {&passwordFile,   {ok,       ok,     ok,     listNo, ok,      ok}},
        {&passwordStdin,  {ok,       ok,     ok,     listNo, ok,      ok}},
        {&quiet,          {ok,       ok,     ok,     listNo, ok,      ok}},
        {&noTimes,        {ok,       mNo,    mNo,    listNo, ok,      mNo}},
        {&verbose,        {vNo,      vNo,    vNo,    ok,     vNo,     vNo}},
        {&report,         {reportNo, reportNo, reportNo, reportNo, ok, ok}},
        {&exclude,        {ok,       ok,     ok,     ok,     xNo,     xNo}},
    };
    for (const auto &rule : rules) {
        if (parser.isSet(*rule.option) && rule.refused[column]) {
            error = QLatin1String(rule.refused[column]);
            return false;
        }
    }

    const bool fromFile = parser.isSet(passwordFile);
    const bool fromStdin = parser.isSet(passwordStdin);
    options.quiet = parser.isSet(quiet);
    options.verbose = parser.isSet(verbose);
    options.restoreTimes = !parser.isSet(noTimes);
    options.excludes = bytesOf(parser.values(exclude));
    if (parser.isSet(directory) || parser.isSet(into)) {
        options.destination = bytesOf(parser.value(parser.isSet(into) ? into : directory));
        options.destinationGiven = true;
        options.intoExisting = parser.isSet(into);
    }
    options.overwrite = parser.isSet(overwrite);
    if (options.overwrite && !options.intoExisting) {
        error = QStringLiteral("--overwrite is for -C only");
        return false;
    }
    options.salvage = parser.isSet(salvage);
    options.reportFile = bytesOf(parser.value(report));

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        error = QStringLiteral("no backup file given");
        return false;
    }
    options.archive = bytesOf(positional.takeFirst());
    if (options.archive == "-" && fromStdin) {
        // Both would read standard input: the password line would be taken
        // as the start of the backup, or the reverse.
        error = QStringLiteral("--password-stdin cannot be used when the backup comes from standard input; "
                               "use --password-file or the terminal");
        return false;
    }
    if (positional.contains(QString()) || options.excludes.contains(QByteArray())) {
        error = QStringLiteral("an empty pattern matches no entry");
        return false;
    }
    if (options.salvage && !positional.isEmpty()) {
        error = QStringLiteral("--salvage takes no pattern");
        return false;
    }
    options.patterns = bytesOf(positional);

    options.mode = column == Listing                                  ? CliOptions::Mode::List
                   : column == Testing || column == SalvageTesting ? CliOptions::Mode::Test
                   : column == Piping                              ? CliOptions::Mode::Pipe
                                                                   : CliOptions::Mode::Extract;
    if (fromFile) {
        options.passwordFrom = CliOptions::PasswordFrom::File;
        options.passwordFile = bytesOf(parser.value(passwordFile));
    } else if (fromStdin) {
        options.passwordFrom = CliOptions::PasswordFrom::Stdin;
    }
    return true;
}

} // namespace

QString CliParser::usage()
{
    return QStringLiteral(
        "Usage: evizad [-d|-C DIR] [-m] [-j N] [PASSWORD OPTION] [-q] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad -t|-p [-j N] [PASSWORD OPTION] [-q] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad --salvage [-t] [--report FILE] [-d|-C DIR] [-j N] [PASSWORD OPTION] [-q] ARCHIVE\n"
        "       evizad -l [-v] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad --help | --version\n");
}

QString CliParser::helpText()
{
    return usage() + QStringLiteral(
        "\n"
        "Extracts a WordPress .wpress backup (- reads it from stdin) into a new folder.\n"
        "\n"
        "Options:\n"
        "  -d, --directory=DIR         extract into DIR, which must not exist yet (default:\n"
        "                              ./BASE, BASE the archive's file name less .wpress)\n"
        "  -C, --into=DIR              extract below DIR, which exists, as tar -C does\n"
        "      --overwrite             with -C: replace the files that are there\n"
        "  -m, --no-mtime              leave files the time of extraction, not their own\n"
        "  -j, --threads=N             decode with N threads (default: one per core)\n"
        "      --password-file=FILE    PASSWORD OPTION: the first line of FILE\n"
        "      --password-stdin        PASSWORD OPTION: the first line of stdin\n"
        "  -q, --quiet                 no progress bar, no line on success\n"
        "  -x, --exclude=PATTERN       leave out the entries PATTERN matches\n"
        "  -l, --list                  list the entries: stored size, a tab, the path\n"
        "  -v, --verbose               with -l: size, modification time (UTC), path\n"
        "  -t, --test                  decode the entries and write nothing\n"
        "  -p, --to-stdout             write the entries' content to standard output\n"
        "      --salvage               go on past damage, keep all that can be recovered\n"
        "      --report=FILE           with --salvage: what became of each entry, as JSON\n"
        "  -h, --help                  show this help\n"
        "      --version               show the version\n"
        "\n"
        "A PATTERN matches an entry's path as in the shell, but * and ? also match /;\n"
        "a folder selects what lies below it. A PATTERN that matches nothing is an error.\n"
        "Names show \\, control characters and bad UTF-8 escaped: \\n \\t \\r \\033 \\377 \\\\\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    failed (a partial folder is removed), a PATTERN matched nothing, or\n"
        "       --salvage met damage (what it recovered stays)\n"
        "  2    usage error, unreadable or truncated backup, destination exists or\n"
        "       cannot be created, no or empty password, output cannot be written,\n"
        "       --salvage recovered nothing or the password is wrong\n"
        "  130  interrupted by SIGINT, 129 by SIGHUP, 143 by SIGTERM (a partial\n"
        "       folder is removed); 141 with -p when the reading end of the pipe closed\n"
        "\n"
        "Example:\n"
        "  evizad -d /srv/restore/site --password-file ~/.site-pass site.2024.wpress\n");
}

QString CliParser::versionText()
{
    return QStringLiteral("evizad " EVIZAD_VERSION "\n");
}
