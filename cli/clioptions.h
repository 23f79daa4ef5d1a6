#ifndef EVIZAD_CLIOPTIONS_H
#define EVIZAD_CLIOPTIONS_H

#include <QString>
#include <QStringList>

// What one invocation of evizad asks for, as read from its arguments.
struct CliOptions
{
    enum class Mode { Extract, List, Test, Pipe, Help, Version };
    enum class PasswordFrom { Default, File, Stdin };

    Mode mode = Mode::Extract;
    QString archive;
    QString destination;      // only with destinationGiven
    bool destinationGiven = false;
    int threads = 0;          // 0: one per core
    PasswordFrom passwordFrom = PasswordFrom::Default;
    QString passwordFile;
    bool quiet = false;
    bool verbose = false;     // with List: size, time and path
    bool restoreTimes = true; // with Extract: files get their header's time
    QStringList patterns;     // the entries chosen; none: all
    QStringList excludes;     // entries left out
    bool salvage = false;     // with Extract or Test: keep going past damage
    QString reportFile;       // with salvage: the JSON report; empty: none
};

class CliParser
{
public:
    // `arguments` without the program name. On failure returns false and
    // sets `error` to a one-line reason meant to precede a pointer to --help.
    static bool parse(const QStringList &arguments, CliOptions &options, QString &error);

    static QString usage();
    static QString helpText();
    static QString versionText();
};

#endif
