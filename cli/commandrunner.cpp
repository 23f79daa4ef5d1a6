#include "cli/commandrunner.h"

#include "base/secret.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/interruptguard.h"
#include "cli/pipesource.h"
#include "cli/progressprinter.h"
#include "cli/reportfile.h"
#include "cli/runsession.h"
#include "cli/salvagesummary.h"
#include "base/terminaltext.h"
#include "cli/comparison.h"
#include "extract/pathregistry.h"
#include "extract/salvagereport.h"
#include "extract/spoolfile.h"
#include "format/archivesettings.h"
#include "format/archivesurvey.h"
#include "format/streamedarchive.h"
#include "archive/restorerun.h"

#include <QDateTime>

#include <cerrno>
#include <csignal>
#include <memory>
#include <new>

namespace {

QByteArray listingLine(const EntryHeader &header, bool verbose)
{
    QByteArray line = QByteArray::number(header.size) + '\t';
    if (verbose) {
        // Times past year 9999 come as no time from the header reader.
        const QString time = header.mtime >= 0
            ? QDateTime::fromSecsSinceEpoch(header.mtime, Qt::UTC).toString(Qt::ISODate)
            : QString();
        line += (time.isEmpty() ? QByteArrayLiteral("-") : time.toLatin1()) + '\t';
    }
    return line + TerminalText::escape(entryPath(header)) + '\n';
}

// Writing to a pipe whose reader has gone: the write fails with EPIPE.
bool isClosedPipe(const ExtractFailure &failure)
{
    return failure.kind == ExtractFailure::Kind::Write && failure.errorNumber == EPIPE;
}

// A shell reports a program that SIGPIPE ended with this status: what
// `tar -O ... | head` gives.
constexpr int ExitClosedPipe = 128 + SIGPIPE;

// The backup's own settings at its root (package.json, multisite.json):
// the site's URL, paths and table prefix, no file of the site.
bool isRootSettingsEntry(const EntryHeader &header)
{
    SplitPath place;
    return SplitPath::of(header.prefix, header.name, place) && place.folders.empty()
        && isMetadataFile(place.leaf);
}

// Into a folder that holds a site, a database dump written at its top is
// where the web server may hand it to anyone: such paths are gathered, in
// archive order, beside what the run already tells of each entry.
void gatherServedDumps(Extraction::Options &run, QByteArrayList &dumps)
{
    auto told = run.entryDone;
    run.entryDone = [told, &dumps](const EntryHeader &header) {
        if (told)
            told(header);
        SplitPath place;
        if (SplitPath::of(header.prefix, header.name, place) && place.folders.empty()
            && place.leaf.toLower().endsWith(".sql"))
            dumps.append(place.leaf);
    };
}

void warnOfServedDumps(const QByteArrayList &dumps, const CliOptions &options, const QString &shownFolder)
{
    for (const QByteArray &dump : dumps)
        Console::err(CliTexts::servedDump(dump, shownFolder, options.archive));
}

// Patterns that chose nothing are said, and fail the run. An exclude that
// left nothing out is said too (`-xvf` is `-x vf`), and fails nothing.
int unmatchedStatus(const EntrySelector &selector)
{
    const QByteArrayList unmatched = selector.unmatchedPatterns();
    for (const QByteArray &pattern : unmatched)
        Console::err(CliTexts::noEntryMatches(pattern));
    for (const QByteArray &pattern : selector.unmatchedExcludes())
        Console::err(CliTexts::excludedNothing(pattern));
    return unmatched.isEmpty() ? ExitSuccess : ExitFailed;
}

// What the run wrote aside takes the place of what was there, unless a
// signal came first: then the run fails as interrupted, and what was there
// stays. A signal that comes during the commit waits for it.
ExtractFailure commit(Destination &destination)
{
    if (destination.intoExisting() && InterruptGuard::interrupted()) {
        ExtractFailure failure;
        failure.kind = ExtractFailure::Kind::Interrupted;
        return failure;
    }
    return destination.commit();
}

} // namespace

EntryChoice::EntryChoice(const CliOptions &options, bool leaveOutSettings)
    : m_options(options)
    , m_selector(options.patterns, options.excludes)
    , m_selecting(!options.patterns.isEmpty() || !options.excludes.isEmpty())
    , m_leaveOutSettings(leaveOutSettings)
{
}

void EntryChoice::attach(Extraction::Options &run, Comparison *comparison)
{
    if (!m_selecting && !m_leaveOutSettings && !comparison)
        return;
    // On the reading thread, in archive order.
    run.select = [this, comparison](const EntryHeader &header) {
        if (comparison)
            comparison->noteHeld(header);
        // The selector first: an exclude that names the settings left them out.
        const bool selected = (!m_selecting || m_selector.selects(header))
            && !(m_leaveOutSettings && isRootSettingsEntry(header));
        m_anySelected = m_anySelected || selected;
        return selected;
    };
}

void EntryChoice::forgetCredits()
{
    m_selector = EntrySelector(m_options.patterns, m_options.excludes);
    m_anySelected = false;
}

int CommandRunner::run(const CliOptions &options)
{
    const int status = dispatch(options);
    // Output that went missing fails the run, unless a signal already
    // decided how it ends.
    if (!Console::flushOut() && status < 128) {
        Console::err(CliTexts::writeError(Console::outError()));
        return ExitUsage;
    }
    return status;
}

int CommandRunner::dispatch(const CliOptions &options)
{
    switch (options.mode) {
    case CliOptions::Mode::Help:
        Console::outRaw(CliParser::helpText().toLocal8Bit());
        return ExitSuccess;
    case CliOptions::Mode::Version:
        Console::outRaw(CliParser::versionText().toLocal8Bit());
        return ExitSuccess;
    case CliOptions::Mode::List:
        return list(options);
    case CliOptions::Mode::Test:
    case CliOptions::Mode::Pipe:
    case CliOptions::Mode::Compare:
    case CliOptions::Mode::Extract:
        break;
    }
    return options.salvage ? salvage(options) : extract(options);
}

int CommandRunner::extract(const CliOptions &options)
{
    if (options.mode == CliOptions::Mode::Pipe) {
        // A reader that goes away (`| head`) makes the write fail with
        // EPIPE, and the run stops like any failed write, instead of the
        // signal ending the process mid-entry.
        std::signal(SIGPIPE, SIG_IGN);
    }
    RunSession session(options, m_stdinClosed);
    try {
        return extractIn(session);
    } catch (const std::bad_alloc &) {
        return session.outOfMemory();
    }
}

int CommandRunner::salvage(const CliOptions &options)
{
    RunSession session(options, m_stdinClosed);
    try {
        return salvageIn(session);
    } catch (const std::bad_alloc &) {
        return session.outOfMemory();
    }
}

int CommandRunner::extractIn(RunSession &session)
{
    const CliOptions &options = session.options();
    Destination &destination = session.destination();
    int status = ExitSuccess;
    ArchiveSettings settings;
    if (!openForRun(session, settings, status))
        return status;
    QByteArray password;
    // Every copy the run makes shares these bytes and is gone by then.
    const SecretWipe<QByteArray> wipePassword(password);
    if (!session.readyToRun(settings.encrypted, password, status))
        return status;

    Extraction::Options run = session.runOptions();
    QByteArrayList dumps;
    const bool intoSite = session.intoFolder() && destination.intoExisting();
    if (intoSite)
        gatherServedDumps(run, dumps);
    // Into a folder that holds a site (or compared with one), the backup's
    // settings are no file of it: written or compared only when a pattern
    // names them.
    EntryChoice choice(options, (session.comparing() || intoSite) && options.patterns.isEmpty());
    choice.attach(run, session.comparing() ? &session.comparison() : nullptr);
    // A stream cannot be looked over first: there a file that is in the
    // way fails the run when it is met, and what the run made goes.
    if (intoSite && !session.input().isStream()) {
        if (!destination.passesFirstLook(*session.input().archive()->survey(), run.select))
            return ExitFailed;
        choice.forgetCredits();
    }
    const RestoreOutcome outcome = runInto(session, settings, password, run);
    if (outcome.failed())
        return failedRun(session, outcome);
    if (session.comparing())
        return comparedRun(session, choice.selector());
    return extractedRun(session, choice, dumps);
}

bool CommandRunner::openForRun(RunSession &session, ArchiveSettings &settings, int &status)
{
    // A folder to compare with that is not there is known before a stream is read.
    if (session.comparing() && !session.comparison().open(status))
        return false;
    // Nothing is created before the archive has passed its checks, and no
    // password is asked for a destination that is bound to be refused.
    if (!session.input().openChecked(settings, status) || !session.claimDestination(status))
        return false;
    StreamedArchive *const stream = session.input().stream();
    return !stream || readStreamSettings(session, *stream, settings, status);
}

bool CommandRunner::readStreamSettings(RunSession &session, StreamedArchive &stream, ArchiveSettings &settings,
                                       int &status)
{
    // What comes before a late settings entry is kept on the disk the
    // backup goes to.
    const QByteArray folder = session.spoolFolder();
    QString reason;
    // The stream may be slow: what it gives is shown, and once entries
    // come before the settings, that they are kept.
    const PipeSource &pipe = *session.input().streamSource();
    std::unique_ptr<ProgressPrinter> reading = session.progressWhileKept(pipe, CliTexts::progressSeekingSettings());
    const auto spool = [&folder, &reading, &pipe](QString &error) {
        if (reading)
            reading->follow(pipe, CliTexts::progressKeptForSettings());
        return openSpoolFile(folder, error, SpoolRead::Once);
    };
    const bool kept = stream.readSettings(spool, settings, reason);
    // Its line goes before a password is asked for.
    reading.reset();
    if (!kept) {
        status = session.abandon(CliTexts::unableToKeep(folder, reason), ExitUsage);
        return false;
    }
    if (settings.unusable()) {
        // A file that is also cut says so first; a stream tells only at its end.
        const bool cut = !InterruptGuard::interrupted() && session.input().archive()->streamWasCut();
        status = session.abandon(cut ? session.input().cutText() : CliTexts::unusableSettings(settings), ExitUsage);
        return false;
    }
    return true;
}

RestoreOutcome CommandRunner::runInto(RunSession &session, const ArchiveSettings &settings, const QByteArray &password,
                                      Extraction::Options &run)
{
    ArchiveInput &input = session.input();
    StreamedArchive *const stream = input.stream();
    const std::unique_ptr<ProgressPrinter> printer =
        session.attachProgress(stream ? -1 : input.device().size(), run, input.streamSource());
    QIODevice &archive = stream ? static_cast<QIODevice &>(*stream) : input.device();
    RestoreOutcome outcome = runRestore(*input.archive(), archive, settings, password, run, session.target());
    if (printer)
        printer->finish();
    input.close();
    if (!outcome.failed() && session.intoFolder())
        outcome.failure = commit(session.destination());
    return outcome;
}

int CommandRunner::failedRun(RunSession &session, const RestoreOutcome &outcome)
{
    Destination &destination = session.destination();
    const ExtractFailure &failure = outcome.failure;
    // Signals that come while the folder is removed are absorbed by the
    // guard, so the removal always runs to its end.
    const bool removed = destination.remove();
    if (InterruptGuard::interrupted() || failure.kind == ExtractFailure::Kind::Interrupted)
        return session.interruptedAfter(removed);
    if (outcome.cut) {
        const QString cutText = CliTexts::cut(outcome.whereItEnds);
        Console::err(removed ? cutText : cutText + QLatin1Char('\n') + destination.cannotRemoveText());
        return ExitUsage;
    }
    if (session.toStdout() && isClosedPipe(failure))
        return ExitClosedPipe; // as quiet as tar or unzip ended by the signal
    if (session.toStdout() && failure.kind == ExtractFailure::Kind::Write) {
        Console::err(CliTexts::writeError(failure.message));
        return ExitUsage;
    }
    Console::err(destination.failureText(failure, removed, outcome.wrongPassword ? CliTexts::wrongPassword() : QString()));
    // A comparison that could not be made is no difference.
    return session.comparing() ? ExitUsage : ExitFailed;
}

int CommandRunner::comparedRun(RunSession &session, const EntrySelector &selector)
{
    const CliOptions &options = session.options();
    Comparison &comparison = session.comparison();
    // Patterns credited again by the walk say nothing new.
    EntrySelector chooser = selector;
    comparison.reportExtra(chooser);
    if (!options.quiet)
        Console::err(CliTexts::compared(options.compareFolder, comparison.differences(), comparison.incomplete()));
    const int patterns = unmatchedStatus(selector);
    if (comparison.incomplete())
        return ExitUsage;
    return comparison.differences() > 0 ? ExitFailed : patterns;
}

int CommandRunner::extractedRun(RunSession &session, const EntryChoice &choice, const QByteArrayList &dumps)
{
    const CliOptions &options = session.options();
    Destination &destination = session.destination();
    if (session.intoFolder() && choice.selecting() && !choice.anySelected()) {
        // Nothing was chosen: no empty folder stays behind.
        destination.dropIfEmpty();
    } else if (options.quiet) {
        // Scripts ask for silence; the exit status says it all.
    } else if (session.intoFolder()) {
        Console::out(CliTexts::extracted(destination.shown()));
        warnOfServedDumps(dumps, options, destination.shown());
    } else if (!session.toStdout()) {
        Console::out(CliTexts::intact(choice.selecting()));
    }
    return unmatchedStatus(choice.selector());
}

int CommandRunner::salvageIn(RunSession &session)
{
    const CliOptions &options = session.options();
    ArchiveInput &input = session.input();
    Destination &destination = session.destination();
    const bool intoFolder = session.intoFolder();

    int status = ExitSuccess;
    ReportFile reportFile;
    std::unique_ptr<QIODevice> copy;
    if (!openForSalvage(session, reportFile, copy, status))
        return status;
    QIODevice &archive = copy ? *copy : input.device();
    // No end-marker check: a cut archive is read as far as its data goes.
    const ArchiveSettings settings = ArchiveSettings::probePastDamage(archive);

    // Settings that are gone cannot say whether a password is needed, nor
    // can those of a first archive for another joined to it: one given is
    // read, for whichever part needs it.
    QByteArray password;
    // Every copy the run makes shares these bytes and is gone by then.
    const SecretWipe<QByteArray> wipePassword(password);
    const bool mayBeEncrypted = settings.encrypted || options.passwordFrom != CliOptions::PasswordFrom::Default;
    if (!session.readyToRun(mayBeEncrypted, password, status))
        return status;
    Extraction::Options run = session.runOptions();
    QByteArrayList dumps;
    if (intoFolder && destination.intoExisting()) {
        gatherServedDumps(run, dumps);
        // As with -C without --salvage: no pattern names the settings here.
        run.select = [](const EntryHeader &header) { return !isRootSettingsEntry(header); };
    }
    ArchiveSurvey survey(archive);
    if (intoFolder && !destination.passesFirstLook(survey, run.select))
        return ExitFailed;

    SalvageReport report;
    const ExtractFailure failure = salvageInto(session, archive, settings, password, run, reportFile, report);
    copy.reset();
    input.close();
    return salvagedRun(session, failure, report, reportFile, dumps);
}

ExtractFailure CommandRunner::salvageInto(RunSession &session, QIODevice &archive, const ArchiveSettings &settings,
                                          const QByteArray &password, Extraction::Options &run,
                                          ReportFile &reportFile, SalvageReport &report)
{
    const std::unique_ptr<ProgressPrinter> printer = session.attachProgress(archive.size(), run);
    // Each entry is written out or counted as it completes, not kept: the
    // summary names only those not whole.
    if (reportFile.isOpen() && reportFile.spoolEntries())
        report.onEntry = [&reportFile](const SalvageReport::Entry &entry) { reportFile.addEntry(entry); };
    else if (!reportFile.isOpen())
        report.onEntry = [](const SalvageReport::Entry &) {};
    const ExtractFailure failure = Extraction(archive, settings, password, run).run(session.target(), report);
    report.finish();
    if (printer)
        printer->finish();
    return failure;
}

bool CommandRunner::openForSalvage(RunSession &session, ReportFile &reportFile, std::unique_ptr<QIODevice> &copy,
                                   int &status)
{
    const CliOptions &options = session.options();
    ArchiveInput &input = session.input();
    if (!input.open(status))
        return false;
    if (!options.reportFile.isEmpty()
        && !reportFile.open(options, input.descriptor(), session.destination().path(), session.intoFolder(), status))
        return false;
    if (!session.claimDestination(status))
        return false;
    if (!input.isStream())
        return true;
    // Telling a wrong size from a cut archive, and finding the header after
    // damage, take what comes later: a stream is kept whole first, on the
    // disk the backup goes to, and then read as a file would be.
    const auto progress = [&session](const PipeSource &stream) {
        return session.progressWhileKept(stream, CliTexts::progressKeptForSalvage());
    };
    const QString failure = input.keepWhole(session.spoolFolder(), copy, progress);
    if (copy)
        return true;
    status = session.abandon(failure, ExitUsage);
    return false;
}

int CommandRunner::salvagedRun(RunSession &session, const ExtractFailure &failure, const SalvageReport &report,
                               ReportFile &reportFile, const QByteArrayList &dumps)
{
    const CliOptions &options = session.options();
    Destination &destination = session.destination();
    using Kind = ExtractFailure::Kind;
    if (failure.kind == Kind::OutOfMemory && !InterruptGuard::interrupted()) {
        // What a run that could not finish kept would not be what the
        // backup holds, nor what the report says.
        return session.outOfMemory();
    }
    const bool interrupted = InterruptGuard::interrupted() || failure.kind == Kind::Interrupted;
    const bool noPassword = failure.kind == Kind::WrongPassword || failure.kind == Kind::NoPassword;
    // A wrong password or an interruption leaves nothing; nor does a run
    // that recovered nothing.
    const bool recovered = session.intoFolder() && !interrupted && !noPassword && report.recoveredAnything();
    const ExtractFailure committed = recovered ? destination.commit() : ExtractFailure();
    const bool keep = recovered && !committed.failed();
    const bool removed = keep || destination.remove();
    if (interrupted)
        return session.interruptedAfter(removed);
    if (noPassword) {
        Console::err(CliTexts::shown(failure.message) + QLatin1Char('.'));
        return ExitUsage;
    }

    for (const QString &line : salvageSummary(report, keep ? destination.shown() : QString(), failure.failed()))
        Console::out(line);
    if (keep && !options.quiet)
        warnOfServedDumps(dumps, options, destination.shown());
    int result = report.complete ? ExitSuccess : report.recoveredAnything() ? ExitFailed : ExitUsage;
    // The output failed, or the device: what came before stays.
    for (const ExtractFailure &left : {failure, committed}) {
        if (left.failed()) {
            Console::err(CliTexts::runFailure(left, options.mode));
            result = qMax<int>(result, ExitFailed);
        }
    }
    if (!removed)
        Console::err(destination.cannotRemoveText());
    if (reportFile.isOpen() && !reportFile.write(report))
        return ExitUsage;
    return result;
}

int CommandRunner::list(const CliOptions &options)
{
    try {
        return listIn(options);
    } catch (const std::bad_alloc &) {
        Console::err(CliTexts::outOfMemory());
        return ExitFailed;
    }
}

int CommandRunner::listIn(const CliOptions &options)
{
    InterruptGuard interrupts;
    ArchiveInput input(options);
    int status = ExitSuccess;
    if (!input.openBackup(status))
        return status;

    // Header by header, skipping content, with the signals and the output
    // looked at before each one: a listing of a huge backup must stop on
    // Ctrl-C, and one that cannot be written must not run on. Most of a
    // listing is passed over by seeking (of a stream, by reading it, which
    // is all a stream allows).
    QIODevice &archive = input.stream() ? static_cast<QIODevice &>(*input.stream()) : input.device();
    ArchiveSurvey own(archive);
    ArchiveSurvey &survey = input.archive()->survey() ? *input.archive()->survey() : own;
    EntrySelector selector(options.patterns, options.excludes);
    const bool complete = survey.visitAll([&](const EntryHeader &header, qint64) {
        if (InterruptGuard::interrupted() || Console::outFailed())
            return false;
        if (selector.selects(header))
            Console::outRaw(listingLine(header, options.verbose));
        return true;
    });
    input.close();

    if (InterruptGuard::interrupted()) {
        Console::err(CliTexts::interrupted());
        return RunSession::interruptedStatus();
    }
    if (!Console::flushOut())
        return ExitUsage; // run() says why
    if (!complete) {
        // A server whose file changed says so; else the archive is at fault.
        const QString failure = input.remoteFailure();
        Console::err(failure.isEmpty() ? CliTexts::corrupted() : CliTexts::shown(failure) + QLatin1Char('.'));
        return ExitUsage;
    }
    return unmatchedStatus(selector);
}
