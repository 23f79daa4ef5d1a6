/*
 * Takes a run from its options to an exit status: it claims the destination, reads the password,
 * and hands out the options, the output target and the progress bar. claimDestination() comes
 * before readyToRun(), which opens the folder only if the first step did not. attachProgress()
 * comes after the caller has set `run.select`, because it wraps that choice. The steps share
 * m_destination, which the ways out through abandon(), outOfMemory() and readyToRun() remove, and
 * m_bar, which decides how outLine() and errLine() write. A caught signal outranks other reasons
 * for stopping in abandon() and outOfMemory().
 */
#include "cli/runsession.h"

#include "net/httprangedevice.h"

#include "base/secret.h"
#include "base/threadbudget.h"
#include "cli/clitexts.h"
#include "cli/comparison.h"
#include "cli/console.h"
#include "cli/exitstatus.h"
#include "cli/passwordsource.h"
#include "cli/progressprinter.h"
#include "base/terminaltext.h"
#include "extract/directorytarget.h"
#include "net/httprangedevice.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

RunSession::RunSession(const CliOptions &options, bool stdinClosed)
    : m_options(options), m_stdinClosed(stdinClosed), m_input(options), m_destination(options)
{
}

// Defined here, where Comparison is a complete type: the header only declares it, and a unique_ptr
// cannot delete an incomplete type.
RunSession::~RunSession() = default;

bool RunSession::claimDestination(int &status)
{
    if (!intoFolder())
        return true;
    // open() is tried only on a free path, and here only for a stream. For other archives it waits
    // for readyToRun(), so a password that cannot be read leaves no new folder behind.
    if (!m_destination.isFree() || (m_input.isStream() && !m_destination.open())) {
        status = ExitUsage;
        return false;
    }
    return true;
}

QByteArray RunSession::spoolFolder() const
{
    return intoFolder() ? m_destination.path() : QFile::encodeName(QDir::tempPath());
}

bool RunSession::readyToRun(bool encrypted, QByteArray &password, int &status)
{
    if (!obtainPassword(encrypted, password, status)) {
        m_destination.remove();
        return false;
    }
    // Looked at after the password, since a signal may have come while it was being read.
    if (InterruptGuard::interrupted()) {
        if (m_destination.isOpen()) {
            status = interruptedAfter(m_destination.remove());
        } else {
            Console::err(CliTexts::interrupted());
            status = interruptedStatus();
        }
        return false;
    }
    // A stream's folder is open since claimDestination(); opening it again is skipped.
    if (intoFolder() && !m_destination.isOpen() && !m_destination.open()) {
        status = ExitUsage;
        return false;
    }
    return true;
}

int RunSession::abandon(const QString &text, int status)
{
    // Removed before the signal is looked at, because interruptedAfter() reports whether the
    // removal worked.
    const bool removed = m_destination.remove();
    if (InterruptGuard::interrupted())
        return interruptedAfter(removed);
    Console::err(text);
    return status;
}

Extraction::Options RunSession::runOptions()
{
    Extraction::Options run;
    run.threads = decodeThreads(m_options.threads);
    run.stop = InterruptGuard::stopFlag();
    run.salvage = m_options.salvage;
    // Only where entries are passed over: a whole restore reads on in blocks.
    run.exactReads = m_input.remote() != nullptr && !(m_options.patterns.isEmpty() && m_options.excludes.isEmpty());
    // The callback keeps `this`, so the session must outlive the run that uses these options. The
    // newline is added after the escaping and so stays a real line end.
    if (listsEntries()) {
        // As tar -v: each path once it is written or checked, one line each.
        run.entryDone = [this](const EntryHeader &header) {
            outLine(TerminalText::escape(entryPath(header)) + '\n');
        };
    }
    return run;
}

bool RunSession::drawsProgress() const
{
    // With -p to a terminal the bar would be drawn into the content; the
    // lines of -v and --compare go above it.
    return !m_options.quiet && isatty(STDERR_FILENO) && !(toStdout() && isatty(STDOUT_FILENO));
}

std::unique_ptr<ProgressPrinter> RunSession::progressWhileKept(const PipeSource &stream, const QString &note) const
{
    if (!drawsProgress())
        return nullptr;
    // The size is -1 because a stream's length is not known. m_bar stays unset, so lines told
    // meanwhile are not placed above this bar.
    auto printer = std::make_unique<ProgressPrinter>(STDERR_FILENO, -1);
    printer->follow(stream, note);
    return printer;
}

void RunSession::outLine(const QByteArray &line)
{
    if (!m_bar) {
        Console::outRaw(line);
        return;
    }
    // Flushed at once, so that the bar drawn next comes after the line.
    m_bar->above([&line] {
        Console::outRaw(line);
        Console::flushOut();
    });
}

void RunSession::errLine(const QString &text)
{
    if (!m_bar) {
        Console::err(text);
        return;
    }
    m_bar->above([&text] { Console::err(text); });
}

std::unique_ptr<ProgressPrinter> RunSession::attachProgress(qint64 archiveSize, Extraction::Options &run,
                                                            const PipeSource *stream)
{
    if (!drawsProgress())
        return nullptr;
    auto printer = std::make_unique<ProgressPrinter>(STDERR_FILENO, archiveSize);
    if (stream)
        printer->follow(*stream);
    // The callback keeps a pointer to the device that m_input gave, so the input must last as long
    // as the printer.
    if (const HttpRangeDevice *const remote = m_input.remote()) {
        printer->fetching([remote] {
            return ProgressPrinter::Fetched{remote->fetched(), remote->retries()};
        });
    }
    // The caller gets the ownership; m_bar and the callbacks keep this plain pointer, which stays
    // valid when the unique_ptr is moved. The caller must hold the printer until the run is over.
    ProgressPrinter *bar = printer.get();
    m_bar = bar;
    run.progress = [bar](qint64 offset) { bar->update(offset); };
    if (archiveSize < 0) {
        // Headers come to the choice in archive order, on the reading thread.
        auto chosen = run.select;
        // `chosen` is a copy, as run.select is being replaced. The entry is counted before the
        // choice, so one passed over counts too; with no choice set, each entry is taken.
        run.select = [bar, chosen](const EntryHeader &header) {
            bar->countEntry();
            return !chosen || chosen(header);
        };
    }
    return printer;
}

OutputTarget &RunSession::target()
{
    if (intoFolder())
        return m_destination.target();
    if (comparing())
        return comparison().target();
    // Made on the first call and kept, so later calls return the same target.
    if (!m_ownTarget) {
        if (toStdout())
            m_ownTarget = std::make_unique<StreamTarget>(STDOUT_FILENO);
        else
            m_ownTarget = std::make_unique<CheckTarget>();
    }
    return *m_ownTarget;
}

Comparison &RunSession::comparison()
{
    // The callbacks look at m_bar for each line, so a comparison made before the bar still writes
    // above it later.
    if (!m_comparison)
        m_comparison = std::make_unique<Comparison>(
            m_options, [this](const QByteArray &line) { outLine(line); }, [this](const QString &text) { errLine(text); });
    return *m_comparison;
}

int RunSession::outOfMemory()
{
    const bool removed = m_destination.remove();
    if (InterruptGuard::interrupted())
        return interruptedAfter(removed);
    QString text = CliTexts::runFailure(ExtractFailure::outOfMemory(), m_options.mode);
    if (!removed)
        text += QLatin1Char('\n') + m_destination.cannotRemoveText();
    Console::err(text);
    // A comparison that could not be made is no difference.
    return comparing() ? ExitUsage : ExitFailed;
}

int RunSession::interruptedAfter(bool removed)
{
    Console::err(intoFolder() ? CliTexts::interruptedAfter(removed, m_destination.removedText())
                              : CliTexts::interrupted());
    return interruptedStatus();
}

int RunSession::interruptedStatus()
{
    // The shell's convention for death by a signal: SIGINT, 2, gives 130 and SIGTERM, 15, gives
    // 143.
    return 128 + InterruptGuard::signalNumber();
}

bool RunSession::obtainPassword(bool encrypted, QByteArray &password, int &status)
{
    // Done even for an archive that is not encrypted, so no earlier password stays in the caller's
    // buffer.
    wipeSecret(password);
    if (!encrypted)
        return true;
    // From before it is read to the end: no core file, no debugger's dump.
    keepSecretsFromDumps();
    if (m_options.passwordFrom == CliOptions::PasswordFrom::Stdin && m_stdinClosed) {
        Console::err(CliTexts::stdinClosed());
        status = ExitUsage;
        return false;
    }
    // The last argument of PasswordSource is false when the archive is "-", that is, when standard
    // input already carries the archive.
    QString message;
    switch (PasswordSource(m_options.passwordFrom, m_options.passwordFile, m_options.archive != "-")
                .read(password, message)) {
    case PasswordSource::Result::Ok:
        return true;
    case PasswordSource::Result::Interrupted:
        Console::err(CliTexts::interrupted());
        status = interruptedStatus();
        return false;
    case PasswordSource::Result::Unavailable:
        break;
    }
    // Only Unavailable gets here, with the reason that read() put into `message`.
    Console::err(message);
    status = ExitUsage;
    return false;
}
