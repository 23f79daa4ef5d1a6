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
    // Extraction into a folder, a check (-t) or a stream to stdout (-p).
    int extract(const CliOptions &options);
    // Keeps going past damage (--salvage), with or without -t.
    int salvage(const CliOptions &options);
    int list(const CliOptions &options);

    const bool m_stdinClosed;
};

#endif
