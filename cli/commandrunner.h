#ifndef EVIZAD_COMMANDRUNNER_H
#define EVIZAD_COMMANDRUNNER_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QString>

#include <functional>

class BackupFile;

// Carries out one parsed command line and returns the process exit status.
// All reading, decoding and writing is the archive library's; this class
// orders the steps, picks the destination and the password, and says what
// happened in the window's own words.
class CommandRunner
{
public:
    enum ExitStatus { ExitSuccess = 0, ExitFailed = 1, ExitUsage = 2 };

    int run(const CliOptions &options);

private:
    int dispatch(const CliOptions &options);
    int extract(const CliOptions &options);
    int list(const CliOptions &options);
    int verify(const CliOptions &options);

    // Opens the archive, checks its end marker and, when it is encrypted,
    // obtains the password. On failure returns false with `status` set and
    // the reason printed.
    bool openChecked(BackupFile &file, const CliOptions &options, int &status);
    // A first look, without a password, to learn whether one is needed.
    bool probeEncrypted(const CliOptions &options, bool &encrypted, int &status);
    bool obtainPassword(const CliOptions &options, bool encrypted, QByteArray &password, int &status);

    // Runs `work` on an opened, checked device with stop flag, threads and
    // progress bar in place; `readerMessage` receives what the reader emitted.
    bool walk(BackupFile &file, const CliOptions &options, const std::function<bool()> &work,
              QString &readerMessage);

    static QString archivePath(const CliOptions &options);
    static QString passwordText(const QByteArray &password);
    static int interruptedStatus();
    static QString extractionFailedText(const QString &readerMessage);
};

#endif
