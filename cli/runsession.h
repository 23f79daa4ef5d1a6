#ifndef EVIZAD_RUNSESSION_H
#define EVIZAD_RUNSESSION_H

#include "cli/archiveinput.h"
#include "cli/clioptions.h"
#include "cli/destination.h"
#include "cli/interruptguard.h"
#include "extract/extraction.h"

#include <QByteArray>
#include <QString>

#include <memory>

class Comparison;
class OutputTarget;
class PipeSource;
class ProgressPrinter;

// What extraction, a check and salvage share: the archive, the destination,
// the password, the run's options and where its output goes. Each step
// that can fail says why and sets the status to exit with; from the moment
// a folder is made, every way out that fails takes away what the run made.
class RunSession
{
public:
    RunSession(const CliOptions &options, bool stdinClosed);
    ~RunSession();

    const CliOptions &options() const { return m_options; }
    bool intoFolder() const { return m_options.mode == CliOptions::Mode::Extract; }
    bool toStdout() const { return m_options.mode == CliOptions::Mode::Pipe; }
    // -v: each entry's path on standard output once it is done.
    bool listsEntries() const { return m_options.verbose && !m_options.quiet && !toStdout(); }
    bool comparing() const { return m_options.mode == CliOptions::Mode::Compare; }
    ArchiveInput &input() { return m_input; }
    Destination &destination() { return m_destination; }

    // A new folder must not be there yet. A stream's folder is made at
    // once: what is kept of the stream goes beside the files.
    bool claimDestination(int &status);
    // Where what is kept of a stream goes: beside the files, on the disk
    // they go to, or, when nothing is written, the place for temporary files.
    QByteArray spoolFolder() const;

    // Asks for the password when the archive is `encrypted`, stops here
    // when a signal came, and makes the folder if that is not done yet.
    bool readyToRun(bool encrypted, QByteArray &password, int &status);

    // Gives up before the run: what it made goes, and `text` is said
    // unless a signal came. Returns the status to exit with.
    int abandon(const QString &text, int status);

    // Threads that fit, and the stop flag of the signals.
    Extraction::Options runOptions();
    // A progress bar, drawn only on a terminal, fed from the reading
    // thread; null when none is drawn. A stream (`archiveSize` -1) gets
    // the bytes `stream` has given, rate and entries.
    std::unique_ptr<ProgressPrinter> attachProgress(qint64 archiveSize, Extraction::Options &run,
                                                    const PipeSource *stream = nullptr);
    // A line of what the run tells on standard output (-v, --compare), above
    // the progress bar when there is one. One caller at a time.
    void outLine(const QByteArray &line);
    void errLine(const QString &text);
    // The bytes `stream` gives while it is kept on disk, before the run
    // (`note` says why); null when no bar is drawn.
    std::unique_ptr<ProgressPrinter> progressWhileKept(const PipeSource &stream, const QString &note) const;
    // The folder, standard output, the folder compared with, or nowhere (a check).
    OutputTarget &target();
    // With --compare: the folder compared with and what was found.
    Comparison &comparison();

    // Memory ran out: what the run made goes, and it fails saying so;
    // returns the status to exit with (1; 2 for a comparison, which could
    // not be made).
    int outOfMemory();

    // Says a run was interrupted and, after one that wrote into a folder,
    // whether what it made went; returns the status for the signal.
    int interruptedAfter(bool removed);
    static int interruptedStatus();

private:
    bool obtainPassword(bool encrypted, QByteArray &password, int &status);
    bool drawsProgress() const;

    const CliOptions &m_options;
    const bool m_stdinClosed;
    InterruptGuard m_interrupts;
    ArchiveInput m_input;
    Destination m_destination;
    std::unique_ptr<OutputTarget> m_ownTarget;
    std::unique_ptr<Comparison> m_comparison;
    // The bar attachProgress() made, which outlives every line told.
    ProgressPrinter *m_bar = nullptr;
};

#endif
