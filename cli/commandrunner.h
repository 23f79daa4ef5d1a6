#ifndef EVIZAD_COMMANDRUNNER_H
#define EVIZAD_COMMANDRUNNER_H

#include "cli/clioptions.h"
#include "cli/exitstatus.h"

class RunSession;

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
    // Keeps going past damage (--salvage), with or without -t.
    int salvageIn(RunSession &session);
    int list(const CliOptions &options);
    int listIn(const CliOptions &options);

    const bool m_stdinClosed;
};

#endif
