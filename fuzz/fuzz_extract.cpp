// A whole extraction of an arbitrary archive into a folder made once per
// process and emptied between inputs, which must leave nothing outside that
// folder, then the same archive checked; some inputs on two threads too.

#include "fuzzchecks.h"
#include "fuzzsupport.h"

#include <QDir>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace {

ExtractWorkspace *workspace = nullptr;

// Every damaged entry logs a warning; at thousands of inputs a second that
// is noise that slows the run. Fatal messages still abort.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg)
        abortOnFailure(message);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Each output file stays small, and a write past the limit fails with
    // EFBIG instead of killing the process: a bomb meets a full disk.
    qInstallMessageHandler(quietMessages);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16 << 20, 16 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    workspace = new ExtractWorkspace(
        QDir::temp().filePath(QStringLiteral("evizad-fuzz-extract-%1").arg(getpid())));
    if (!workspace->isReady())
        abortOnFailure(QStringLiteral("cannot prepare %1").arg(workspace->destination()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    abortOnFailure(checkExtractInput(fuzzInput(data, size), *workspace, TwoThreadRuns::Sampled));
    return 0;
}
