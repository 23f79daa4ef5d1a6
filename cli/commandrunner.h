#ifndef EVIZAD_COMMANDRUNNER_H
#define EVIZAD_COMMANDRUNNER_H

#include "cli/clioptions.h"
#include "extract/extractfailure.h"

#include <QByteArray>
#include <QString>

class QFile;
struct ArchiveSettings;

// Carries out one parsed command line and returns the process exit status.
// Reading, decoding and writing are the core library's (one Extraction per
// run); this class orders the steps, picks the destination and the
// password, and says what happened in the window's words, then in its own.
class CommandRunner
{
public:
    enum ExitStatus { ExitSuccess = 0, ExitFailed = 1, ExitUsage = 2 };

    // `stdinClosed`: the process started with standard input closed (it
    // now reads /dev/null), so no password can come from it.
    explicit CommandRunner(bool stdinClosed = false) : m_stdinClosed(stdinClosed) {}

    int run(const CliOptions &options);

    // The lines that follow the window's first line for `failure`: which
    // entry, escaped, and why.
    static QString failureText(const ExtractFailure &failure);

private:
    int dispatch(const CliOptions &options);
    // Extraction into a folder, a check (-t) or a stream to stdout (-p).
    int extract(const CliOptions &options);
    int list(const CliOptions &options);
    // Keeps going past damage (--salvage), with or without -t.
    int salvage(const CliOptions &options);

    // Opens the archive, reads its settings and checks its end marker. On
    // failure returns false with `status` set and the reason printed.
    bool openChecked(QFile &file, const CliOptions &options, ArchiveSettings &settings, int &status);
    bool obtainPassword(const CliOptions &options, bool encrypted, QByteArray &password, int &status);

    const bool m_stdinClosed;

    static int interruptedStatus();
    // Says a run that wrote into a folder was interrupted, and whether the
    // folder went; returns the status for the signal.
    static int interruptedAfter(bool intoFolder, bool removed, const QString &shownDestination);
};

#endif
