#ifndef EVIZAD_CLIOPTIONS_H
#define EVIZAD_CLIOPTIONS_H

#include "net/httpoptions.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// What one invocation of evizad asks for, as read from its arguments.
struct CliOptions
{
    enum class Mode { Extract, List, Test, Pipe, Compare, Help, Version };
    enum class PasswordFrom { Default, File, Stdin };

    Mode mode = Mode::Extract;
    // Paths and patterns are the arguments' bytes: a name that is not
    // valid in the locale's encoding still names its file.
    QByteArray archive;
    QByteArray destination;   // only with destinationGiven
    bool destinationGiven = false;
    bool intoExisting = false; // -C: `destination` exists, entries go below it
    bool overwrite = false;    // with -C: files that are there are replaced
    int threads = 0;          // 0: one per core
    PasswordFrom passwordFrom = PasswordFrom::Default;
    QByteArray passwordFile;
    bool quiet = false;
    bool verbose = false;     // with List: size, time and path; else each path done
    bool restoreTimes = true; // with Extract: files get their header's time
    QByteArrayList patterns;  // the entries chosen; none: all
    QByteArrayList excludes;  // entries left out
    bool salvage = false;     // with Extract or Test: keep going past damage
    QByteArray reportFile;    // with salvage: the JSON report; empty: none
    QByteArray compareFolder; // with Compare: the folder the entries are compared with
    bool compareExtra = false; // with Compare: also the files the backup does not hold
    HttpOptions http;          // with an http:// or https:// archive
};

class CliParser
{
public:
    // `arguments` without the program name, as the process got them. On failure returns false and
    // sets `error` to a one-line reason meant to precede a pointer to --help.
    static bool parse(const QByteArrayList &arguments, CliOptions &options, QString &error);

    static QString usage();
    static QString helpText();
    static QString versionText();
};

#endif
