#include "cli/clioptions.h"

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

} // namespace

bool CliParser::parse(const QStringList &arguments, CliOptions &options, QString &error)
{
    options = CliOptions();
    bool list = false;
    bool test = false;
    bool help = false;
    bool version = false;
    bool threadsGiven = false;
    bool passwordFile = false;
    bool passwordStdin = false;
    QStringList positional;

    // Takes the value of an option: the rest of its own argument when there
    // is one, else the next argument.
    auto takeValue = [&](int &i, const QString &rest, const QString &name, QString &value) {
        if (!rest.isEmpty()) {
            value = rest;
            return true;
        }
        if (i + 1 >= arguments.size()) {
            error = QStringLiteral("option %1 needs a value").arg(name);
            return false;
        }
        value = arguments.at(++i);
        return true;
    };

    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &arg = arguments.at(i);
        if (optionsEnded || arg == QLatin1String("-") || !arg.startsWith(QLatin1Char('-'))) {
            positional.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (arg.startsWith(QLatin1String("--"))) {
            const int eq = arg.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? arg : arg.left(eq);
            const bool hasValue = eq >= 0;
            if (name == QLatin1String("--password-file")) {
                QString value;
                if (hasValue) {
                    value = arg.mid(eq + 1);
                } else if (!takeValue(i, QString(), name, value)) {
                    return false;
                }
                if (value.isEmpty()) {
                    error = QStringLiteral("option --password-file needs a file name");
                    return false;
                }
                passwordFile = true;
                options.passwordFile = value;
                continue;
            }
            if (name == QLatin1String("--password")) {
                // Named on its own: a password among the arguments is
                // visible to every user of the machine.
                error = QStringLiteral("there is no --password option, as other users could read it; "
                                       "use --password-file or --password-stdin");
                return false;
            }
            if (hasValue) {
                error = QStringLiteral("option %1 takes no value").arg(name);
                return false;
            }
            if (name == QLatin1String("--password-stdin"))
                passwordStdin = true;
            else if (name == QLatin1String("--help"))
                help = true;
            else if (name == QLatin1String("--version"))
                version = true;
            else {
                error = QStringLiteral("unknown option %1").arg(name);
                return false;
            }
            continue;
        }
        // One or more short options: -q, -ql, -dDIR, -d DIR, -j4, -j 4.
        for (int c = 1; c < arg.size(); ++c) {
            const QChar letter = arg.at(c);
            const QString rest = arg.mid(c + 1);
            if (letter == QLatin1Char('d') || letter == QLatin1Char('j')) {
                QString value;
                if (!takeValue(i, rest, QStringLiteral("-") + letter, value))
                    return false;
                if (letter == QLatin1Char('d')) {
                    options.destination = value;
                    options.destinationGiven = true;
                } else {
                    if (!parseThreads(value, options.threads)) {
                        error = QStringLiteral("-j needs a number of threads from 1 to %1, not '%2'")
                                    .arg(MaxThreads)
                                    .arg(value);
                        return false;
                    }
                    threadsGiven = true;
                }
                break;
            }
            if (letter == QLatin1Char('q')) {
                options.quiet = true;
            } else if (letter == QLatin1Char('l')) {
                list = true;
            } else if (letter == QLatin1Char('t')) {
                test = true;
            } else if (letter == QLatin1Char('h')) {
                help = true;
            } else {
                error = QStringLiteral("unknown option -%1").arg(letter);
                return false;
            }
        }
    }

    if (help) {
        options.mode = CliOptions::Mode::Help;
        return true;
    }
    if (version) {
        options.mode = CliOptions::Mode::Version;
        return true;
    }
    if (passwordFile && passwordStdin) {
        error = QStringLiteral("--password-file and --password-stdin cannot be combined");
        return false;
    }
    if (list && test) {
        error = QStringLiteral("-l and -t cannot be combined");
        return false;
    }
    if (list && (options.destinationGiven || threadsGiven || passwordFile || passwordStdin || options.quiet)) {
        error = QStringLiteral("-l takes no other option");
        return false;
    }
    if (test && options.destinationGiven) {
        error = QStringLiteral("-d is for extraction only");
        return false;
    }
    if (positional.isEmpty()) {
        error = QStringLiteral("no backup file given");
        return false;
    }
    if (positional.size() > 1) {
        error = QStringLiteral("one backup file at a time, got %1").arg(positional.size());
        return false;
    }

    options.mode = list ? CliOptions::Mode::List : test ? CliOptions::Mode::Test : CliOptions::Mode::Extract;
    options.archive = positional.constFirst();
    if (passwordFile)
        options.passwordFrom = CliOptions::PasswordFrom::File;
    else if (passwordStdin)
        options.passwordFrom = CliOptions::PasswordFrom::Stdin;
    else
        options.passwordFile.clear();
    return true;
}

QString CliParser::usage()
{
    return QStringLiteral(
        "Usage: evizad [-d DIR] [-j N] [--password-file FILE | --password-stdin] [-q] ARCHIVE\n"
        "       evizad -l ARCHIVE\n"
        "       evizad -t [-j N] [--password-file FILE | --password-stdin] [-q] ARCHIVE\n"
        "       evizad --help | --version\n");
}

QString CliParser::helpText()
{
    return usage() + QStringLiteral(
        "\n"
        "Extracts a WordPress .wpress backup into a new folder.\n"
        "\n"
        "  -d DIR                 extract into DIR, which must not exist yet\n"
        "                         (default: ./BASE, BASE the archive name up to its first dot)\n"
        "  -j N                   decode with N threads (default: one per core)\n"
        "  --password-file FILE   read the password from the first line of FILE\n"
        "  --password-stdin       read the password from the first line of standard input\n"
        "                         (without either, an encrypted backup asks on the terminal)\n"
        "  -q                     no progress bar\n"
        "  -l                     list the entries: stored size, a tab, the path\n"
        "  -t                     decode every entry and write nothing\n"
        "  -h, --help             show this help\n"
        "  --version              show the version\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    the extraction or check failed (a partial folder is removed)\n"
        "  2    usage error, unreadable or truncated backup, destination exists or\n"
        "       cannot be created, no password available\n"
        "  130  interrupted by SIGINT, 143 by SIGTERM (a partial folder is removed)\n"
        "\n"
        "Example:\n"
        "  evizad -d /srv/restore/site --password-file ~/.site-pass site.2024.wpress\n");
}

QString CliParser::versionText()
{
    return QStringLiteral("evizad " EVIZAD_VERSION "\n");
}
