#ifndef EVIZAD_COMMANDRUNNER_H
#define EVIZAD_COMMANDRUNNER_H

#include "archive/restorerun.h"
#include "cli/clioptions.h"
#include "cli/entryselector.h"
#include "cli/exitstatus.h"
#include "extract/extraction.h"

#include <QByteArrayList>

#include <memory>

class Comparison;
class QIODevice;
class ReportFile;
struct SalvageReport;
class RunSession;
class StreamedArchive;
struct ArchiveSettings;

// What a run takes: the entries the patterns choose, less the backup's
// settings where they are no file of the folder; which patterns chose
// anything, and whether anything was chosen.
class EntryChoice
{
public:
    EntryChoice(const CliOptions &options, bool leaveOutSettings);
    // Chooses on `run`'s reading thread; `comparison`, when given, first
    // notes every header the backup holds.
    void attach(Extraction::Options &run, Comparison *comparison);
    // A first look credited the patterns: the run does it again.
    void forgetCredits();

    bool selecting() const { return m_selecting; }
    bool anySelected() const { return m_anySelected; }
    const EntrySelector &selector() const { return m_selector; }

private:
    const CliOptions &m_options;
    EntrySelector m_selector;
    const bool m_selecting;
    const bool m_leaveOutSettings;
    bool m_anySelected = false;
};

// Carries out one parsed command line and returns the process exit status.
// Reading, decoding and writing are the core library's (one Extraction per
// run); what the runs share (archive, destination, password, target) is
// RunSession's, every sentence CliTexts'. Here: which steps, in which
// order, and what each outcome exits with.
class CommandRunner
{
public:
    // `stdinClosed`: the process started with standard input closed (it
    // now reads /dev/null), so no password can come from it.
    explicit CommandRunner(bool stdinClosed = false) : m_stdinClosed(stdinClosed) {}

    int run(const CliOptions &options);

private:
    int dispatch(const CliOptions &options);
    // Memory that runs out anywhere in a run (std::bad_alloc, from the
    // toolkit's containers or our own) fails it as out of memory, with
    // what it made removed, while its session is still there to do it.
    int extract(const CliOptions &options);
    int salvage(const CliOptions &options);
    // Extraction into a folder, a check (-t) or a stream to stdout (-p).
    int extractIn(RunSession &session);
    // The archive passes its checks, the destination is claimed, and a
    // stream is read up to its settings; false with `status` set.
    bool openForRun(RunSession &session, ArchiveSettings &settings, int &status);
    bool readStreamSettings(RunSession &session, StreamedArchive &stream, ArchiveSettings &settings, int &status);
    // The run, its progress line, and the commit of what it wrote aside.
    RestoreOutcome runInto(RunSession &session, const ArchiveSettings &settings, const QByteArray &password,
                           Extraction::Options &run);
    // What a run that failed, compared or extracted says, and its status.
    int failedRun(RunSession &session, const RestoreOutcome &outcome);
    int comparedRun(RunSession &session, const EntrySelector &selector);
    int extractedRun(RunSession &session, const EntryChoice &choice, const QByteArrayList &dumps);
    // Keeps going past damage (--salvage), with or without -t.
    int salvageIn(RunSession &session);
    // The archive opened, the report checked and opened, the destination
    // claimed, and a stream kept whole in `copy`; false with `status` set.
    bool openForSalvage(RunSession &session, ReportFile &reportFile, std::unique_ptr<QIODevice> &copy, int &status);
    // The salvage's run, its progress line, and what `report` gathers.
    ExtractFailure salvageInto(RunSession &session, QIODevice &archive, const ArchiveSettings &settings,
                               const QByteArray &password, Extraction::Options &run, ReportFile &reportFile,
                               SalvageReport &report);
    // What is kept of a salvage, what it says, and its status.
    int salvagedRun(RunSession &session, const ExtractFailure &failure, const SalvageReport &report,
                    ReportFile &reportFile, const QByteArrayList &dumps);
    int list(const CliOptions &options);
    int listIn(const CliOptions &options);

    const bool m_stdinClosed;
};

#endif
