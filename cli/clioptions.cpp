/*
 * Turns the bytes of the command line into a CliOptions, or into a one-line reason for refusing
 * them, and holds the usage, help and version texts. The bytes travel through the toolkit's parser
 * as strings of one character per byte and are turned back when they are stored. Checks run in a
 * fixed order: what the parser itself refuses, then a request for help or version, then single
 * values, then combinations of options, then the positional arguments. The first failure ends the
 * run through them, so one reason is reported at a time. One table of options serves the parser,
 * the checks and the final copying, and a mode worked out once from the options picks the column
 * of rules that applies.
 */
#include "cli/clioptions.h"

#include "base/terminaltext.h"
#include "net/httpurl.h"

#include <QCommandLineParser>

namespace {

// These upper bounds are used twice each, when a value is checked and again when it is stored, and
// the error texts quote them.
constexpr int MaxThreads = 256;
constexpr int MaxConnections = 32;
constexpr int MaxRetries = 100;
constexpr int MaxTimeout = 3600;

// Accepts a whole decimal number within low and high, both included. On failure `count` keeps what
// it held, so a default set beforehand survives.
bool parseCount(const QString &text, int low, int high, int &count)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    // Text that is no number, or one too large for an int, clears `ok`; the range is looked at
    // only for a real number. With bounds 1 and 32, "32" passes while "0", "33" and "4x" fail.
    if (!ok || value < low || value > high)
        return false;
    count = value;
    return true;
}

// The lower bound is 1 because 0 in CliOptions::threads means one per core; typing -j 0 is
// refused, and that default is had by leaving the option out.
bool parseThreads(const QString &text, int &threads)
{
    return parseCount(text, 1, MaxThreads, threads);
}

// QCommandLineParser's texts start with a capital and end with a full stop;
// ours follow "evizad: " as the rest of a sentence.
QString asReason(QString text)
{
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    // The text may be empty by now, for instance when it was a lone full stop, and then there is
    // no first character to change. Otherwise "Missing value after '-j'." ends up as "missing
    // value after '-j'".
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// Each byte of an argument as one character: the parser sees the options'
// ASCII as it is, and every value goes back to its bytes unchanged.
QString oneCharPerByte(const QByteArray &bytes)
{
    // Latin-1 gives the byte 0xE9 the character U+00E9, and likewise for each of the 256 values,
    // so no byte sequence is invalid here, not even broken UTF-8.
    return QString::fromLatin1(bytes);
}

// The inverse of oneCharPerByte(). It is exact only for characters up to U+00FF, so text that goes
// through it must be built from carriers and ASCII; a character beyond that range would be lost.
QByteArray bytesOf(const QString &carrier)
{
    return carrier.toLatin1();
}

// Keeps the order and number of the values, empty ones included, which lets positionalError()
// still find an empty pattern afterwards.
QByteArrayList bytesOf(const QStringList &carriers)
{
    QByteArrayList out;
    for (const QString &carrier : carriers)
        out.append(carrier.toLatin1());
    return out;
}

// The options evizad knows.
struct KnownOptions
{
    // The third argument, the value's name, is what makes an option take a value; those without it
    // are plain flags. The descriptions are empty because the help is the text written out in
    // helpText(). Where a message names an option through names().constFirst(), it shows the first
    // name listed here.
    const QCommandLineOption directory{{QStringLiteral("d"), QStringLiteral("directory")}, QString(),
                                       QStringLiteral("DIR")};
    const QCommandLineOption into{{QStringLiteral("C"), QStringLiteral("into")}, QString(), QStringLiteral("DIR")};
    const QCommandLineOption overwrite{QStringLiteral("overwrite"), QString()};
    const QCommandLineOption threads{{QStringLiteral("j"), QStringLiteral("threads")}, QString(), QStringLiteral("N")};
    const QCommandLineOption passwordFile{QStringLiteral("password-file"), QString(), QStringLiteral("FILE")};
    const QCommandLineOption passwordStdin{QStringLiteral("password-stdin"), QString()};
    const QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")}, QString()};
    const QCommandLineOption list{{QStringLiteral("l"), QStringLiteral("list")}, QString()};
    const QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")}, QString()};
    const QCommandLineOption exclude{{QStringLiteral("x"), QStringLiteral("exclude")}, QString(),
                                     QStringLiteral("PATTERN")};
    const QCommandLineOption test{{QStringLiteral("t"), QStringLiteral("test")}, QString()};
    const QCommandLineOption toStdout{{QStringLiteral("p"), QStringLiteral("to-stdout")}, QString()};
    const QCommandLineOption noTimes{{QStringLiteral("m"), QStringLiteral("no-mtime")}, QString()};
    const QCommandLineOption salvage{QStringLiteral("salvage"), QString()};
    const QCommandLineOption report{QStringLiteral("report"), QString(), QStringLiteral("FILE")};
    // tar's -d is taken by --directory; its long names are free.
    const QCommandLineOption compare{{QStringLiteral("compare"), QStringLiteral("diff")}, QString(),
                                     QStringLiteral("DIR")};
    const QCommandLineOption extra{QStringLiteral("extra"), QString()};
    const QCommandLineOption connections{QStringLiteral("connections"), QString(), QStringLiteral("N")};
    const QCommandLineOption retries{QStringLiteral("retries"), QString(), QStringLiteral("N")};
    const QCommandLineOption timeout{QStringLiteral("timeout"), QString(), QStringLiteral("SECONDS")};
    const QCommandLineOption netrcFile{QStringLiteral("netrc-file"), QString(), QStringLiteral("FILE")};
    const QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QString()};
    const QCommandLineOption version{QStringLiteral("version"), QString()};

    // What the parser is told to recognise. A new member has to be added here as well, or typing
    // the option is refused as unknown.
    QList<QCommandLineOption> all() const
    {
        return {directory, into, overwrite, threads, passwordFile, passwordStdin, quiet, list, verbose,
                exclude, test, toStdout, noTimes, salvage, report, compare, extra, connections, retries, timeout,
                netrcFile, help, version};
    }
};

// What the parser refused, in evizad's words.
QString refusedText(const QCommandLineParser &parser, const QStringList &arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    // Looked for among all the unknown names and ahead of the general cases, so this advice
    // appears even when another unknown option was typed first.
    if (unknown.contains(QLatin1String("password"))) {
        // Named on its own: a password among the arguments is visible to
        // every user of the machine.
        return QStringLiteral("there is no --password option, as other users could read it; "
                              "use --password-file or --password-stdin");
    }
    // With no unknown name the parser failed for another reason, such as an option whose value is
    // missing, and its own text is used.
    if (unknown.isEmpty())
        return asReason(parser.errorText());
    // Named as it was written: the parser's own text drops the dashes.
    const QString name = unknown.first();
    // The parser gives the bare name, so the arguments are searched for the long spelling, alone
    // or followed by "=". For --foo=3 the name is foo, "--foo=" matches and the message shows
    // '--foo'. For -qz the name is z, nothing matches "--z" and the message shows '-z'.
    const QString longForm = QStringLiteral("--") + name;
    bool writtenLong = false;
    for (const QString &argument : arguments)
        writtenLong = writtenLong || argument == longForm || argument.startsWith(longForm + QLatin1Char('='));
    return QStringLiteral("unknown option '%1'").arg(writtenLong ? longForm : QLatin1Char('-') + name);
}

// Values that cannot be right whatever the mode.
QString valueError(const QCommandLineParser &parser, const KnownOptions &known)
{
    // Receives the parsed number only to satisfy the call; parseArguments() parses the value again
    // to store it. Both fill-ins of the message go through a single arg() call, so a "%1" inside
    // the user's text is not taken for a placeholder.
    int threads = 0;
    if (parser.isSet(known.threads) && !parseThreads(parser.value(known.threads), threads))
        return QStringLiteral("-j needs a number of threads from 1 to %1, not '%2'")
            .arg(QString::number(MaxThreads), parser.value(known.threads));
    // Each row has the option, its inclusive bounds and the words for the message. Retries start
    // at 0, which is a valid wish for none, while the others need at least 1. So --retries 101
    // yields "--retries needs a number of retries from 0 to 100, not '101'".
    const struct {
        const QCommandLineOption *option;
        int low;
        int high;
        const char *what;
    } counts[] = {
        {&known.connections, 1, MaxConnections, "a number of connections"},
        {&known.retries, 0, MaxRetries, "a number of retries"},
        {&known.timeout, 1, MaxTimeout, "a number of seconds"},
    };
    for (const auto &count : counts) {
        int value = 0;
        // value() gives the last one when an option is repeated, here and at the point of storing,
        // so the number checked is the number used.
        if (parser.isSet(*count.option) && !parseCount(parser.value(*count.option), count.low, count.high, value))
            return QStringLiteral("--%1 needs %2 from %3 to %4, not '%5'")
                .arg(count.option->names().constFirst(), QLatin1String(count.what), QString::number(count.low),
                     QString::number(count.high), parser.value(*count.option));
    }
    // The parser insists on a value but lets it be empty, as in --compare= with nothing after it.
    if (parser.isSet(known.compare) && parser.value(known.compare).isEmpty())
        return QStringLiteral("option --compare needs a folder");
    // Refusing an explicit empty name keeps an empty string free to mean that the option was not
    // given, as CliOptions::reportFile does.
    for (const QCommandLineOption *named : {&known.passwordFile, &known.report, &known.netrcFile}) {
        if (parser.isSet(*named) && parser.value(*named).isEmpty())
            return QStringLiteral("option --%1 needs a file name").arg(named->names().constFirst());
    }
    return QString();
}

// The modes, as the columns of the table below.
enum Column { Extracting, Testing, Piping, Listing, Salvaging, SalvageTesting, Comparing, Columns };

// Picks one mode by precedence, even from options that contradict each other. That does no harm
// because combinationError() refuses the clashing pairs before it looks at the column.
Column columnOf(const QCommandLineParser &parser, const KnownOptions &known)
{
    if (parser.isSet(known.list))
        return Listing;
    if (parser.isSet(known.compare))
        return Comparing;
    // Salvaging is the one mode that combines with -t, so it has to be asked about before -t
    // alone; otherwise --salvage -t would be judged as a plain test.
    if (parser.isSet(known.salvage))
        return parser.isSet(known.test) ? SalvageTesting : Salvaging;
    if (parser.isSet(known.test))
        return Testing;
    return parser.isSet(known.toStdout) ? Piping : Extracting;
}

// Options that exclude each other, then what each option means in each
// mode: empty when the combination is fine, else why not.
QString combinationError(const QCommandLineParser &parser, const KnownOptions &known, Column column)
{
    // Pairs are refused whatever the mode, and ahead of the table below, so that -l -t is answered
    // with "-l and -t cannot be combined" and not with a rule about one of the two.
    const struct {
        const QCommandLineOption *first;
        const QCommandLineOption *second;
        const char *shownAs;
    } exclusive[] = {
        {&known.directory, &known.into, "-d and -C"},
        {&known.passwordFile, &known.passwordStdin, "--password-file and --password-stdin"},
        {&known.list, &known.test, "-l and -t"},
        {&known.list, &known.toStdout, "-l and -p"},
        {&known.test, &known.toStdout, "-t and -p"},
        {&known.list, &known.salvage, "-l and --salvage"},
        {&known.toStdout, &known.salvage, "-p and --salvage"},
        {&known.compare, &known.directory, "--compare and -d"},
        {&known.compare, &known.into, "--compare and -C"},
        {&known.compare, &known.test, "--compare and -t"},
        {&known.compare, &known.toStdout, "--compare and -p"},
        {&known.compare, &known.list, "--compare and -l"},
        {&known.compare, &known.salvage, "--compare and --salvage"},
    };
    for (const auto &pair : exclusive) {
        if (parser.isSet(*pair.first) && parser.isSet(*pair.second))
            return QLatin1String(pair.shownAs) + QStringLiteral(" cannot be combined");
    }

    // A null entry means the option is allowed in that mode; any other entry is the message to
    // show.
    const char *const ok = nullptr;
    const char *const listNo = "-l takes no option but -v, -x and those for a URL";
    const char *const dNo = "-d is for extraction only";
    const char *const cNo = "-C is for extraction only";
    const char *const mNo = "-m is for extraction only";
    const char *const vNo = "-v cannot be used with -p: standard output carries the content";
    const char *const xNo = "--salvage takes no pattern";
    const char *const reportNo = "--report is for --salvage only";
    const char *const extraNo = "--extra is for --compare only";
    const char *const vCmp = "-v cannot be used with --compare: standard output lists the differences";
    // The entries stand in the order of the Column enumerators, which index them directly. A mode
    // added to the enum needs an entry in every row at the same position: a row left short is
    // filled up with null, which would silently allow the option.
    const struct {
        const QCommandLineOption *option;
        const char *refused[Columns];
    } rules[] = {
        //                        extract  -t      -p      -l      salvage  salvage -t  compare
        {&known.directory,      {ok,       dNo,    dNo,    listNo, ok,      dNo,        dNo}},
        {&known.into,           {ok,       cNo,    cNo,    listNo, ok,      cNo,        cNo}},
        {&known.threads,        {ok,       ok,     ok,     listNo, ok,      ok,         ok}},
        {&known.passwordFile,   {ok,       ok,     ok,     listNo, ok,      ok,         ok}},
        {&known.passwordStdin,  {ok,       ok,     ok,     listNo, ok,      ok,         ok}},
        {&known.quiet,          {ok,       ok,     ok,     listNo, ok,      ok,         ok}},
        {&known.noTimes,        {ok,       mNo,    mNo,    listNo, ok,      mNo,        mNo}},
        {&known.verbose,        {ok,       ok,     vNo,    ok,     ok,      ok,         vCmp}},
        {&known.report,         {reportNo, reportNo, reportNo, reportNo, ok, ok,        reportNo}},
        {&known.exclude,        {ok,       ok,     ok,     ok,     xNo,     xNo,        ok}},
        {&known.extra,          {extraNo,  extraNo, extraNo, extraNo, extraNo, extraNo, ok}},
    };
    for (const auto &rule : rules) {
        // For -t -m the column is Testing, 1, and the entry in the row of noTimes is mNo, so the
        // answer is "-m is for extraction only". When several options are refused, the row nearest
        // the top decides.
        if (parser.isSet(*rule.option) && rule.refused[column])
            return QLatin1String(rule.refused[column]);
    }
    // This depends on another option and not on the mode, so it stands outside the table. The
    // modes are still covered: where -C is refused, the checks above have already returned.
    if (parser.isSet(known.overwrite) && !parser.isSet(known.into))
        return QStringLiteral("--overwrite is for -C only");
    return QString();
}

// What the positional arguments may be: the archive, then patterns.
QString positionalError(const QStringList &positional, const CliOptions &options, bool passwordFromStdin,
                        const QString &urlOption)
{
    // Has to come first, as the checks below take the first argument without asking whether there
    // is one.
    if (positional.isEmpty())
        return QStringLiteral("no backup file given");
    const QByteArray archive = bytesOf(positional.first());
    // `urlOption` is the name of a URL option that was given, dashes included, or empty when there
    // was none.
    if (!urlOption.isEmpty() && !HttpUrl::isUrl(archive))
        return QStringLiteral("%1 is for a backup at an http:// or https:// URL").arg(urlOption);
    if (HttpUrl::isUrl(archive) && HttpUrl::hasCredentials(archive)) {
        // The process list shows arguments to every user of the machine.
        return QStringLiteral("a URL may not carry a user name or password, as other users could read it; "
                              "put them in ~/.netrc or give --netrc-file");
    }
    if (positional.first() == QLatin1String("-") && passwordFromStdin) {
        // Both would read standard input: the password line would be taken
        // as the start of the backup, or the reverse.
        return QStringLiteral("--password-stdin cannot be used when the backup comes from standard input; "
                              "use --password-file or the terminal");
    }
    // The first positional argument is the archive, hence mid(1). A default-made string compares
    // equal to any empty one, so this finds patterns given as "".
    if (positional.mid(1).contains(QString()) || options.excludes.contains(QByteArray()))
        return QStringLiteral("an empty pattern matches no entry");
    // The rules table sees only options, so it refuses -x with --salvage but cannot see patterns
    // given as plain arguments.
    if (options.salvage && positional.size() > 1)
        return QStringLiteral("--salvage takes no pattern");
    return QString();
}

// Works on carriers, not on readable text. When it returns false, `options` may be partly filled
// and only `error` counts.
bool parseArguments(const QStringList &arguments, CliOptions &options, QString &error)
{
    // Starting from the defaults means that nothing from an earlier parse stays, and that options
    // not given need no branch below.
    options = CliOptions();
    const KnownOptions known;
    QCommandLineParser parser;
    // -ql is -q -l, and -d DIR may be written -dDIR, as with getopt.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // Lets options follow the archive, as in "site.wpress -q". A pattern that begins with a dash
    // must therefore come after "--"; a lone "-" still counts as positional, which is how standard
    // input is named.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsOptions);
    parser.addOptions(known.all());
    // The parser skips the first element as the program's name, so one is put in front; without it
    // the first real argument would be lost. Unlike process(), parse() reports failure to the
    // caller and does not exit.
    if (!parser.parse(QStringList{QStringLiteral("evizad")} + arguments)) {
        error = refusedText(parser, arguments);
        return false;
    }
    // Answered before the other checks, so --help works without an archive and beside an option
    // with a bad value. An unknown option has already failed above, and help wins over version.
    // `error` is left as the caller passed it.
    if (parser.isSet(known.help) || parser.isSet(known.version)) {
        options.mode = parser.isSet(known.help) ? CliOptions::Mode::Help : CliOptions::Mode::Version;
        return true;
    }

    const Column column = columnOf(parser, known);
    error = valueError(parser, known);
    if (error.isEmpty())
        error = combinationError(parser, known, column);
    if (!error.isEmpty())
        return false;

    // The result can be ignored, since valueError() has accepted the same text with the same
    // bounds. Without -j the field stays 0.
    if (parser.isSet(known.threads))
        parseThreads(parser.value(known.threads), options.threads);
    options.quiet = parser.isSet(known.quiet);
    options.verbose = parser.isSet(known.verbose);
    options.restoreTimes = !parser.isSet(known.noTimes);
    // values() gathers every -x given, where value() would keep only the last.
    options.excludes = bytesOf(parser.values(known.exclude));
    if (parser.isSet(known.directory) || parser.isSet(known.into)) {
        // At most one of the two is set by now, as the pair was refused above. `destinationGiven`
        // tells an empty DIR from no option at all.
        options.destination = bytesOf(parser.value(parser.isSet(known.into) ? known.into : known.directory));
        options.destinationGiven = true;
        options.intoExisting = parser.isSet(known.into);
    }
    options.overwrite = parser.isSet(known.overwrite);
    options.salvage = parser.isSet(known.salvage);
    // value() is empty for an option that was not given, so these fields can be set without asking
    // first.
    options.reportFile = bytesOf(parser.value(known.report));
    options.compareFolder = bytesOf(parser.value(known.compare));
    options.compareExtra = parser.isSet(known.extra);

    QString urlOption;
    // Keeps the first option that is set, in the order of this list and not of the command line:
    // --timeout 5 --retries 2 is remembered as "--retries".
    for (const QCommandLineOption *option : {&known.connections, &known.retries, &known.timeout, &known.netrcFile}) {
        if (urlOption.isEmpty() && parser.isSet(*option))
            urlOption = QStringLiteral("--") + option->names().constFirst();
    }
    // As with the threads, the bounds repeat those in valueError() and must change together with
    // them; if they differed, a value could pass the check and then be dropped here in favour of
    // the default.
    if (parser.isSet(known.connections))
        parseCount(parser.value(known.connections), 1, MaxConnections, options.http.connections);
    if (parser.isSet(known.retries))
        parseCount(parser.value(known.retries), 0, MaxRetries, options.http.retries);
    if (parser.isSet(known.timeout))
        parseCount(parser.value(known.timeout), 1, MaxTimeout, options.http.timeoutSeconds);
    options.http.netrcFile = bytesOf(parser.value(known.netrcFile));

    const QStringList positional = parser.positionalArguments();
    // Needs `options.excludes` and `options.salvage`, so it has to run after they are set.
    error = positionalError(positional, options, parser.isSet(known.passwordStdin), urlOption);
    if (!error.isEmpty())
        return false;
    // first() is allowed here only because positionalError() refuses an empty list.
    options.archive = bytesOf(positional.first());
    options.patterns = bytesOf(positional.mid(1));

    // The two salvage columns fold into Test and Extract, and `options.salvage` carries the
    // difference. Salvaging reaches Extract as the last case.
    options.mode = column == Listing                                  ? CliOptions::Mode::List
                   : column == Testing || column == SalvageTesting ? CliOptions::Mode::Test
                   : column == Piping                              ? CliOptions::Mode::Pipe
                   : column == Comparing                           ? CliOptions::Mode::Compare
                                                                   : CliOptions::Mode::Extract;
    // With neither option `passwordFrom` stays Default.
    if (parser.isSet(known.passwordFile)) {
        options.passwordFrom = CliOptions::PasswordFrom::File;
        options.passwordFile = bytesOf(parser.value(known.passwordFile));
    } else if (parser.isSet(known.passwordStdin)) {
        options.passwordFrom = CliOptions::PasswordFrom::Stdin;
    }
    return true;
}

} // namespace

// The only way in from outside. It turns the arguments into carriers, has them parsed, and makes
// the reason fit to print if that failed.
bool CliParser::parse(const QByteArrayList &arguments, CliOptions &options, QString &error)
{
    QStringList carriers;
    for (const QByteArray &argument : arguments)
        carriers.append(oneCharPerByte(argument));
    const bool ok = parseArguments(carriers, options, error);
    // The texts are ASCII around the arguments they quote: back to bytes,
    // escaped, so that an argument cannot move the cursor or hide itself.
    if (!ok)
        error = QString::fromUtf8(TerminalText::escape(bytesOf(error)));
    return ok;
}

// Kept apart from the help so that it can be shown alone; helpText() begins with it.
QString CliParser::usage()
{
    return QStringLiteral(
        "Usage: evizad [-d DIR | -C DIR [--overwrite]] [-m] [-v] [-j N] [PASSWORD OPTION] [-q] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad -t|-p [-v] [-j N] [PASSWORD OPTION] [-q] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad --compare DIR [--extra] [-j N] [PASSWORD OPTION] [-q] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad --salvage [-t] [-v] [--report FILE] [-d DIR | -C DIR [--overwrite]] [-j N] [PASSWORD OPTION] [-q] ARCHIVE\n"
        "       evizad -l [-v] [-x PATTERN]... ARCHIVE [PATTERN]...\n"
        "       evizad --help | --version\n");
}

// Written by hand and not derived from KnownOptions or the rules table, so a changed option,
// default or refusal has to be changed here too. Doubled backslashes in the source print as one:
// the reader sees \033 where the literal has two.
QString CliParser::helpText()
{
    return usage() + QStringLiteral(
        "\n"
        "Extracts a WordPress .wpress backup (- reads it from stdin) into a new folder.\n"
        "\n"
        "Options:\n"
        "  -d, --directory=DIR         extract into DIR, which must not exist yet (default:\n"
        "                              ./BASE, BASE the archive's file name less .wpress)\n"
        "  -C, --into=DIR              extract below DIR, which exists; unlike tar -C, a file\n"
        "                              there stops the run; the settings entry is left out\n"
        "      --overwrite             with -C: replace the files that are there\n"
        "  -m, --no-mtime              leave files the time of extraction, not their own\n"
        "  -j, --threads=N             decode on N threads (default: one per usable core)\n"
        "      --password-file=FILE    PASSWORD OPTION: the first line of FILE\n"
        "      --password-stdin        PASSWORD OPTION: the first line of stdin\n"
        "  -q, --quiet                 no progress bar, no line on success\n"
        "  -x, --exclude=PATTERN       leave out the entries PATTERN matches\n"
        "  -l, --list                  list the entries: stored size, a tab, the path\n"
        "  -v, --verbose               name each file done; -l -v: size, UTC time, path\n"
        "  -t, --test                  decode the entries and write nothing\n"
        "  -p, --to-stdout             write the entries' content to standard output\n"
        "      --compare, --diff=DIR   write nothing; list files below DIR changed or missing\n"
        "      --extra                 with --compare: also those the backup does not hold\n"
        "      --salvage               go on past damage, keep all that can be recovered\n"
        "      --report=FILE           with --salvage: what became of each entry, as JSON\n"
        "      --connections=N         ARCHIVE a URL: N ranges at once (default 4); also\n"
        "                              --retries=N, --timeout=SECONDS, --netrc-file=FILE\n"
        "  -h, --help, --version       show this help, or the version\n"
        "\n"
        "A PATTERN matches an entry's path as in the shell, but * and ? also match /;\n"
        "a folder selects what lies below it. A PATTERN that matches nothing is an error.\n"
        "Names show \\, control characters and bad UTF-8 escaped: \\n \\t \\r \\033 \\377 \\\\\n"
        "Encrypted without compression, about 1 wrong password in 256 passes -t per unit.\n"
        "\n"
        "Exit status:\n"
        "  0    success; with --compare, no difference\n"
        "  1    failed (a partial folder is removed), a PATTERN matched nothing,\n"
        "       --salvage met damage (what it recovered stays), --compare found a difference\n"
        "  2    usage error, unreadable or truncated backup, destination exists or cannot\n"
        "       be made, no or empty password, output cannot be written, --salvage\n"
        "       recovered nothing or the password is wrong, --compare could not compare\n"
        "  130  interrupted by SIGINT, 129 by SIGHUP, 143 by SIGTERM (a partial\n"
        "       folder is removed); 141 with -p when the reading end of the pipe closed\n"
        "\n"
        "Example:\n"
        "  evizad -d /srv/restore/site --password-file ~/.site-pass site.2024.wpress\n");
}

QString CliParser::versionText()
{
    // EVIZAD_VERSION must expand to a string literal, because it is joined with its neighbours at
    // compile time.
    return QStringLiteral("evizad " EVIZAD_VERSION "\n");
}
