#include "cli/commandrunner.h"

#include "base/bufferpool.h"
#include "cli/argumentfile.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/interruptguard.h"
#include "cli/passwordsource.h"
#include "cli/pipesource.h"
#include "cli/progressprinter.h"
#include "cli/reportfile.h"
#include "cli/terminaltext.h"
#include "extract/directorytarget.h"
#include "extract/extraction.h"
#include "extract/salvagereport.h"
#include "extract/spoolfile.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "format/headerwalk.h"
#include "format/streamedarchive.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool fromStandardInput(const CliOptions &options)
{
    return options.archive == "-";
}

// The destination as the user gave it or as it is named after the
// archive: its file name less ".wpress", in the current folder. Cutting at
// the first dot, as the window does, would send every backup of
// www.example.com to ./www. Standard input has no name to go by.
QByteArray destinationOf(const CliOptions &options)
{
    QByteArray path = options.destination;
    if (!options.destinationGiven && fromStandardInput(options)) {
        path = "./backup";
    } else if (!options.destinationGiven) {
        QByteArray file = options.archive.mid(options.archive.lastIndexOf('/') + 1);
        const QByteArray suffix = QByteArrayLiteral(".wpress");
        if (file.size() > suffix.size() && file.right(suffix.size()).toLower() == suffix)
            file.chop(suffix.size());
        path = "./" + file;
    }
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

// Shown from the bytes the archive stores, so that invalid UTF-8 is shown
// as the bytes it is.
QString shownEntry(const EntryHeader &header)
{
    return QString::fromUtf8(TerminalText::escape(entryPath(header)));
}

QString shownText(const QString &text)
{
    return QString::fromUtf8(TerminalText::escape(text.toUtf8()));
}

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

// The archive ends with a header block of zeros; without it, it was cut.
bool hasEndMarker(QFile &file)
{
    const qint64 size = file.size();
    // A negative position would fail the seek anyway; this spares the warning.
    if (size < HeaderSize || !file.seek(size - HeaderSize))
        return false;
    const QByteArray tail = file.read(HeaderSize);
    const bool found = tail.size() == HeaderSize && isZeroBlock(tail.constData(), HeaderSize);
    return file.seek(0) && found;
}

QString unusableSettingsText(const ArchiveSettings &settings)
{
    return shownText(settings.problemText())
        + QStringLiteral(".\nWith --salvage, each entry's storage is worked out from its own bytes.");
}

// Writing to a pipe whose reader has gone: the write fails with EPIPE.
bool isClosedPipe(const ExtractFailure &failure)
{
    return failure.kind == ExtractFailure::Kind::Write && failure.errorNumber == EPIPE;
}

// A shell reports a program that SIGPIPE ended with this status: what
// `tar -O ... | head` gives.
constexpr int ExitClosedPipe = 128 + SIGPIPE;

// Under an address-space limit (ulimit -v) each worker's stack and buffers
// must fit beside what is mapped already; threads past that would make
// allocations fail anywhere. The thread that reads always works, so at
// least one. A worker costs its stack, a job's input and output and a
// bzip2 decoder's state; the reserve covers the read blocks and the
// reading thread's own decoding.
int threadsThatFit(int wanted)
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 1;
    const qint64 mapped = statm.readLine().split(' ').value(0).toLongLong() * ::sysconf(_SC_PAGESIZE);
    size_t stack = 8 * 1024 * 1024;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    constexpr qint64 MiB = 1024 * 1024;
    const qint64 perWorker = qint64(stack) + 16 * MiB;
    const qint64 room = qint64(limit.rlim_cur) - mapped - 48 * MiB;
    return int(qBound<qint64>(1, room / perWorker, wanted));
}

Extraction::Options passOptions(const CliOptions &options)
{
    Extraction::Options run;
    run.threads = threadsThatFit(options.threads > 0 ? options.threads : qMax(1, QThread::idealThreadCount()));
    run.stop = InterruptGuard::stopFlag();
    return run;
}

// A progress bar, drawn only on a terminal, fed from the reading thread.
// A stream of unknown size (`archiveSize` -1) gets bytes, rate and entries.
std::unique_ptr<ProgressPrinter> attachProgress(const CliOptions &options, qint64 archiveSize,
                                                Extraction::Options &run)
{
    // With -p to a terminal the bar would be drawn into the content.
    if (options.quiet || !isatty(STDERR_FILENO)
        || (options.mode == CliOptions::Mode::Pipe && isatty(STDOUT_FILENO)))
        return nullptr;
    auto printer = std::make_unique<ProgressPrinter>(STDERR_FILENO, archiveSize);
    ProgressPrinter *bar = printer.get();
    run.progress = [bar](qint64 offset) { bar->update(offset); };
    if (archiveSize < 0) {
        // Headers come to the choice in archive order, on the reading thread.
        auto chosen = run.select;
        run.select = [bar, chosen](const EntryHeader &header) {
            bar->countEntry();
            return !chosen || chosen(header);
        };
    }
    return printer;
}

// An existing destination, a dangling link included, is never written into.
bool destinationIsFree(const QByteArray &destination)
{
    struct stat status;
    if (::lstat(destination.constData(), &status) == 0) {
        Console::err(CliTexts::unableToCreate(destination) + QStringLiteral("\nIt exists already."));
        return false;
    }
    if (errno == ENOENT)
        return true;
    Console::err(CliTexts::unableToCreate(destination) + CliTexts::systemReason(errno));
    return false;
}

bool makeDestination(const QByteArray &destination)
{
    if (::mkdir(destination.constData(), 0777) == 0)
        return true;
    Console::err(CliTexts::unableToCreate(destination) + CliTexts::systemReason(errno));
    return false;
}

// Why a file is no backup at all, as an HTML page saved in its place or an
// empty download are not: empty when its first block is an entry header
// or the end marker.
QString notBackupReason(QFile &file)
{
    if (file.size() == 0)
        return QStringLiteral("it is empty");
    const QByteArray first = file.read(HeaderSize);
    EntryHeader header;
    const bool parsed = first.size() == HeaderSize && parseEntryHeader(first, header);
    if (!file.seek(0) || parsed)
        return QString();
    return first.size() < HeaderSize ? QStringLiteral("it is shorter than one entry header")
                                     : QStringLiteral("it does not begin with an entry header");
}

// Where a backup without its end marker stops, found by walking its
// headers: a cut download says how far it got.
QString whereItEnds(QFile &file)
{
    if (!file.seek(0))
        return QString();
    ArchiveReader reader(file, BufferPool::create(256 * 1024, 2));
    const qint64 size = reader.archiveSize();
    QString last;
    for (;;) {
        EntryHeader header;
        const ArchiveReader::Step step = reader.next(header);
        if (step == ArchiveReader::Step::End)
            return QString();
        if (step == ArchiveReader::Step::Failed) {
            if (reader.error() != ArchiveReader::Error::Truncated)
                return reader.errorMessage() + QLatin1Char('.');
            if (reader.errorOffset() < size)
                return QStringLiteral("It ends at byte %1, inside the entry header at offset %2.")
                    .arg(size)
                    .arg(reader.errorOffset());
            return last.isEmpty() ? QStringLiteral("It ends at byte %1.").arg(size)
                                  : QStringLiteral("It ends at byte %1, after file '%2'.").arg(size).arg(last);
        }
        last = shownEntry(header);
        if (!reader.contentFits())
            return QStringLiteral("It ends at byte %1, inside file '%2' (its header is at offset %3).")
                .arg(size)
                .arg(last)
                .arg(reader.headerOffset());
        if (!reader.skip(header.size))
            return reader.errorMessage() + QLatin1Char('.');
    }
}

// The first entry with encrypted content that the run decodes: when that
// is the one that failed, nothing encrypted decrypted with the password.
qint64 firstEncryptedOffset(QFile &file, const CliOptions &options)
{
    if (!file.seek(0))
        return -1;
    ArchiveReader reader(file, BufferPool::create(256 * 1024, 2));
    EntrySelector selector(options.patterns, options.excludes);
    qint64 offset = -1;
    walkHeaders(reader, [&](const EntryHeader &header) {
        if (!reader.contentFits())
            return false;
        if (header.size > 0 && !isMetadataFile(header.name) && selector.selects(header))
            offset = reader.headerOffset();
        return offset < 0;
    });
    return offset;
}

// Unbuffered: the reader asks for large blocks of its own. `-` is standard
// input, which may be a pipe or a file.
bool openArchiveFile(QFile &file, const CliOptions &options)
{
    constexpr QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
    if (!fromStandardInput(options)) {
        if (!openArgumentFile(file, options.archive, O_RDONLY, mode))
            return false;
    } else if (!file.open(STDIN_FILENO, mode, QFileDevice::DontCloseHandle)) {
        return false;
    }
    // A pipe that holds more wakes the reader less often; one that cannot
    // grow works as it is.
    if (file.isSequential())
        ::fcntl(file.handle(), F_SETPIPE_SZ, 1024 * 1024);
    return true;
}

// Where what is read ahead of a stream's settings entry is kept: beside
// the files, on the disk they go to, or, when nothing is written, in the
// place for temporary files.
QByteArray spoolFolder(bool intoFolder, const QByteArray &destination)
{
    return intoFolder ? destination : QFile::encodeName(QDir::tempPath());
}

QString spoolFailedText(const QByteArray &folder, const QString &reason)
{
    return QStringLiteral("Unable to keep the backup in %1: %2")
        .arg(TerminalText::escapePath(folder), shownText(reason));
}

// Copies all of `stream` to an unnamed file in `folder`, left at its start.
// False with `reason` empty when the stream failed, or the spool's reason.
bool keepWhole(QIODevice &stream, const QByteArray &folder, std::unique_ptr<QIODevice> &copy, QString &reason)
{
    copy = openSpoolFile(folder, reason, SpoolRead::Repeatedly);
    if (!copy)
        return false;
    std::vector<char> piece(1024 * 1024);
    for (;;) {
        const qint64 got = stream.read(piece.data(), qint64(piece.size()));
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (copy->write(piece.data(), got) != got) {
            reason = copy->errorString();
            return false;
        }
    }
    if (copy->seek(0))
        return true;
    reason = copy->errorString();
    return false;
}

// Opens the archive, saying why when it cannot be; false with `status` set.
bool openArchive(QFile &file, const CliOptions &options, int &status)
{
    if (openArchiveFile(file, options))
        return true;
    if (errno == EINTR && InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        status = 128 + InterruptGuard::signalNumber();
    } else {
        const int error = errno;
        Console::err(CliTexts::unableToOpen(options.archive) + CliTexts::systemReason(error));
        status = 2;
    }
    return false;
}

// The same, and a file that is no backup at all is called so.
bool openBackup(QFile &file, const CliOptions &options, int &status)
{
    if (!openArchive(file, options, status))
        return false;
    // A stream is judged as it is read.
    if (file.isSequential())
        return true;
    const QString reason = notBackupReason(file);
    if (reason.isEmpty())
        return true;
    Console::err(QStringLiteral("%1 is not a .wpress backup: %2.").arg(TerminalText::escapePath(options.archive), reason));
    status = 2;
    return false;
}

class Destination
{
public:
    explicit Destination(const CliOptions &options) : m_options(options), m_path(destinationOf(options)) {}

    const QByteArray &path() const { return m_path; }
    QString shown() const { return TerminalText::escapePath(m_path); }
    // What remove() takes away, for a message.
    QString removedText() const
    {
        return m_options.intoExisting ? QStringLiteral("what this run made in %1").arg(shown()) : shown();
    }
    bool intoExisting() const { return m_options.intoExisting; }

    // Before the password is asked: a new folder must not be there yet.
    bool isFree() const { return m_options.intoExisting || destinationIsFree(m_path); }

    // Makes the new folder, or opens the one that is there; false after
    // saying why.
    bool open()
    {
        if (!m_options.intoExisting && !makeDestination(m_path))
            return false;
        m_made = !m_options.intoExisting;
        m_target = std::make_unique<DirectoryTarget>(m_path, m_options.intoExisting);
        m_target->setRestoreTimes(m_options.restoreTimes);
        if (m_options.intoExisting)
            m_target->setIntoExisting(m_options.overwrite);
        if (m_target->openError() == 0)
            return true;
        Console::err(QStringLiteral("Unable to open directory %1.").arg(shown())
                     + CliTexts::systemReason(m_target->openError()));
        if (m_made)
            ::rmdir(m_path.constData());
        return false;
    }

    DirectoryTarget &target() { return *m_target; }

    // With -C, a first pass over the headers before anything is written:
    // the run fails, saying why, at the first entry that would meet a file
    // it may not replace, or anything but a folder where it needs one. The
    // archive is put back at its start.
    bool passesFirstLook(QIODevice &archive, const std::function<bool(const EntryHeader &)> &select)
    {
        ExtractFailure clash;
        if (!m_options.intoExisting)
            return true;
        {
            ArchiveReader reader(archive, BufferPool::create(256 * 1024, 2));
            walkHeaders(reader, [&](const EntryHeader &header) {
                if ((!select || select(header)) && !isRefusedEntryPath(header.prefix, header.name))
                    clash = m_target->checkExisting(header, reader.headerOffset());
                return !clash.failed();
            });
        }
        archive.seek(0);
        if (!clash.failed())
            return true;
        remove();
        QString text = CliTexts::failed() + QStringLiteral("\n\n") + CommandRunner::failureText(clash);
        if (clash.errorNumber == EEXIST)
            text += QStringLiteral("\nNothing was written; --overwrite replaces the files that are there.");
        Console::err(text);
        return false;
    }

    // What this run made goes: the new folder whole, or with -C the files
    // and folders it made below DIR (replaced files are not brought back).
    bool remove()
    {
        if (!m_target)
            return true;
        if (m_options.intoExisting)
            return m_target->removeCreated();
        m_target.reset();
        return removeFolderTree(m_path);
    }

    QString cannotRemoveText() const
    {
        return m_options.intoExisting ? QStringLiteral("Unable to remove %1.").arg(removedText())
                                      : QStringLiteral("Unable to remove directory %1.").arg(shown());
    }

    // Nothing was chosen: a new folder left empty goes.
    void dropIfEmpty()
    {
        if (m_made)
            ::rmdir(m_path.constData());
    }

private:
    const CliOptions &m_options;
    const QByteArray m_path;
    std::unique_ptr<DirectoryTarget> m_target;
    bool m_made = false;
};

} // namespace

int CommandRunner::run(const CliOptions &options)
{
    const int status = dispatch(options);
    // Output that went missing fails the run, unless a signal already
    // decided how it ends.
    if (!Console::flushOut() && status < 128) {
        Console::err(QStringLiteral("evizad: write error: %1").arg(Console::outError()));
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
    case CliOptions::Mode::Extract:
        break;
    }
    return options.salvage ? salvage(options) : extract(options);
}

QString CommandRunner::failureText(const ExtractFailure &failure)
{
    using Kind = ExtractFailure::Kind;
    const QString entry = shownEntry(failure.entry);
    const QString reason = shownText(failure.message);
    switch (failure.kind) {
    case Kind::None:
    case Kind::Interrupted:
        return QString();
    case Kind::Refused:
        return QStringLiteral("Refused file '%1': it would be written outside the destination. "
                              "The backup is hostile.")
            .arg(entry);
    case Kind::Conflict:
        return QStringLiteral("File '%1' conflicts with an existing file or folder: %2.").arg(entry, reason);
    case Kind::CreateFolder:
        return QStringLiteral("Unable to create the folder of file '%1': %2").arg(entry, reason);
    case Kind::CreateFile:
        return QStringLiteral("Unable to create file '%1': %2").arg(entry, reason);
    case Kind::Write:
        return QStringLiteral("Unable to write file '%1': %2").arg(entry, reason);
    case Kind::Decode:
        return QStringLiteral("Error processing file '%1': %2").arg(entry, reason);
    case Kind::Unreadable:
    case Kind::Truncated:
    case Kind::InvalidHeader:
    case Kind::DamagedEnd:
        // The reader's message holds the offset.
        return failure.hasEntry ? QStringLiteral("%1 (file '%2').").arg(reason, entry) : reason + QLatin1Char('.');
    case Kind::NoPassword:
    default:
        // Kinds that name no entry say everything in their message.
        return reason + QLatin1Char('.');
    }
}

int CommandRunner::extract(const CliOptions &options)
{
    InterruptGuard interrupts;
    const bool intoFolder = options.mode == CliOptions::Mode::Extract;
    const bool toStdout = options.mode == CliOptions::Mode::Pipe;
    if (toStdout) {
        // A reader that goes away (`| head`) makes the write fail with
        // EPIPE, and the run stops like any failed write, instead of the
        // signal ending the process mid-entry.
        std::signal(SIGPIPE, SIG_IGN);
    }

    int status = ExitSuccess;
    QFile file;
    ArchiveSettings settings;
    if (!openChecked(file, options, settings, status))
        return status;
    // A stream is read once: its settings and its end come as it is read.
    const bool streamed = file.isSequential();

    // Nothing is created before the archive has passed its checks, and no
    // password is asked for a destination that is bound to be refused.
    Destination destination(options);
    if (intoFolder && !destination.isFree())
        return ExitUsage;
    const QString shown = destination.shown();

    std::unique_ptr<PipeSource> pipe;
    std::unique_ptr<StreamedArchive> stream;
    if (streamed) {
        // What comes before a late settings entry is kept on the disk the
        // backup goes to, so the folder is made first; it goes again on
        // every way out that fails.
        if (intoFolder && !destination.open())
            return ExitUsage;
        const QByteArray folder = spoolFolder(intoFolder, destination.path());
        pipe = std::make_unique<PipeSource>(file.handle(), InterruptGuard::stopFlag());
        stream = std::make_unique<StreamedArchive>(*pipe);
        QString reason;
        const auto spool = [&folder](QString &error) { return openSpoolFile(folder, error, SpoolRead::Once); };
        if (!stream->readSettings(spool, settings, reason)) {
            const bool removed = !intoFolder || destination.remove();
            if (InterruptGuard::interrupted())
                return interruptedAfter(intoFolder, removed, destination.removedText());
            Console::err(spoolFailedText(folder, reason));
            return ExitUsage;
        }
        if (settings.unusable()) {
            // A file that is also cut says so first; a stream tells only at its end.
            const bool cut = !InterruptGuard::interrupted() && stream->drain() && !stream->endsWithEndMarker();
            const bool removed = !intoFolder || destination.remove();
            if (InterruptGuard::interrupted())
                return interruptedAfter(intoFolder, removed, destination.removedText());
            Console::err(cut ? CliTexts::corrupted() : unusableSettingsText(settings));
            return ExitUsage;
        }
    }

    QByteArray password;
    if (!obtainPassword(options, settings.encrypted, password, status)) {
        if (streamed && intoFolder)
            destination.remove();
        return status;
    }

    if (InterruptGuard::interrupted()) {
        if (streamed && intoFolder)
            return interruptedAfter(intoFolder, destination.remove(), destination.removedText());
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    if (intoFolder && !streamed && !destination.open())
        return ExitUsage;

    Extraction::Options run = passOptions(options);
    EntrySelector selector(options.patterns, options.excludes);
    const bool selecting = !options.patterns.isEmpty() || !options.excludes.isEmpty();
    bool anySelected = false;
    if (selecting) {
        // On the reading thread, in archive order.
        run.select = [&selector, &anySelected](const EntryHeader &header) {
            const bool selected = selector.selects(header);
            anySelected = anySelected || selected;
            return selected;
        };
    }
    // A stream cannot be looked over first: there a file that is in the
    // way fails the run when it is met, and what the run made goes.
    if (intoFolder && destination.intoExisting() && !streamed) {
        if (!destination.passesFirstLook(file, run.select))
            return ExitFailed;
        // The first look credited the patterns: the run does it again.
        selector = EntrySelector(options.patterns, options.excludes);
        anySelected = false;
    }
    const std::unique_ptr<ProgressPrinter> printer = attachProgress(options, streamed ? -1 : file.size(), run);

    std::unique_ptr<OutputTarget> ownTarget;
    if (toStdout)
        ownTarget = std::make_unique<StreamTarget>(STDOUT_FILENO);
    else if (!intoFolder)
        ownTarget = std::make_unique<CheckTarget>();
    OutputTarget &target = intoFolder ? destination.target() : *ownTarget;
    QIODevice &archive = stream ? static_cast<QIODevice &>(*stream) : file;
    const ExtractFailure failure = Extraction(archive, settings, password, run).run(target);
    // A file's end marker was checked before anything was written; a
    // stream's is met only now, and a cut one fails as the file would.
    const bool cut = stream && failure.failed() && !InterruptGuard::interrupted()
        && failure.kind != ExtractFailure::Kind::Interrupted && stream->drain() && !stream->endsWithEndMarker();
    if (printer)
        printer->finish();
    const bool passwordWrong = !stream && failure.kind == ExtractFailure::Kind::Decode && settings.encrypted
        && failure.offset >= 0 && firstEncryptedOffset(file, options) == failure.offset;
    stream.reset();
    file.close();

    if (failure.failed()) {
        // Signals that come while the folder is removed are absorbed by the
        // guard, so the removal always runs to its end.
        const bool removed = !intoFolder || destination.remove();
        if (InterruptGuard::interrupted() || failure.kind == ExtractFailure::Kind::Interrupted)
            return interruptedAfter(intoFolder, removed, destination.removedText());
        if (cut) {
            Console::err(removed ? CliTexts::corrupted()
                                 : CliTexts::corrupted() + QLatin1Char('\n') + destination.cannotRemoveText());
            return ExitUsage;
        }
        if (toStdout && isClosedPipe(failure))
            return ExitClosedPipe; // as quiet as tar or unzip ended by the signal
        if (toStdout && failure.kind == ExtractFailure::Kind::Write) {
            Console::err(QStringLiteral("evizad: write error: %1").arg(shownText(failure.message)));
            return ExitUsage;
        }
        QString text = CliTexts::failed(options.mode) + QStringLiteral("\n\n") + failureText(failure);
        if (passwordWrong)
            text += QStringLiteral("\nThe password is wrong: no encrypted content decrypts with it.");
        if (!removed)
            text += QLatin1Char('\n') + destination.cannotRemoveText();
        Console::err(text);
        return ExitFailed;
    }

    const QByteArrayList unmatched = selector.unmatchedPatterns();
    if (intoFolder && selecting && !anySelected) {
        // Nothing was chosen: no empty folder stays behind.
        destination.dropIfEmpty();
    } else if (options.quiet) {
        // Scripts ask for silence; the exit status says it all.
    } else if (intoFolder) {
        Console::out(QStringLiteral("Extracted backup in %1").arg(shown));
    } else if (!toStdout) {
        Console::out(selecting ? QStringLiteral("The selected entries are intact")
                               : QStringLiteral("Backup is intact"));
    }
    for (const QByteArray &pattern : unmatched)
        Console::err(QStringLiteral("No entry matches %1.").arg(TerminalText::escapePath(pattern)));
    return unmatched.isEmpty() ? ExitSuccess : ExitFailed;
}

int CommandRunner::salvage(const CliOptions &options)
{
    InterruptGuard interrupts;
    const bool intoFolder = options.mode == CliOptions::Mode::Extract;

    QFile file;
    int status = ExitSuccess;
    if (!openArchive(file, options, status))
        return status;
    Destination destination(options);
    const QString shown = destination.shown();
    ReportFile reportFile;
    if (!options.reportFile.isEmpty() && !reportFile.open(options, file, destination.path(), intoFolder, status))
        return status;
    // Telling a wrong size from a cut archive, and finding the header after
    // damage, take what comes later: a stream is kept whole first, on the
    // disk the backup goes to, and then read as a file would be.
    const bool streamed = file.isSequential();
    std::unique_ptr<QIODevice> copy;
    if (streamed) {
        if (intoFolder && !destination.isFree())
            return ExitUsage;
        if (intoFolder && !destination.open())
            return ExitUsage;
        const QByteArray folder = spoolFolder(intoFolder, destination.path());
        QString reason;
        PipeSource pipe(file.handle(), InterruptGuard::stopFlag());
        if (!keepWhole(pipe, folder, copy, reason)) {
            const bool removed = !intoFolder || destination.remove();
            if (InterruptGuard::interrupted())
                return interruptedAfter(intoFolder, removed, destination.removedText());
            Console::err(reason.isEmpty() ? CliTexts::unableToOpen(options.archive) : spoolFailedText(folder, reason));
            return ExitUsage;
        }
    }
    QIODevice &archive = copy ? *copy : static_cast<QIODevice &>(file);
    // No end-marker check: a cut archive is read as far as its data goes.
    const ArchiveSettings settings = ArchiveSettings::probe(archive);

    if (!streamed && intoFolder && !destination.isFree())
        return ExitUsage;
    // Settings that are gone cannot say whether a password is needed; one
    // given is used to tell encrypted content.
    QByteArray password;
    const bool mayBeEncrypted =
        settings.encrypted || (!settings.found() && options.passwordFrom != CliOptions::PasswordFrom::Default);
    if (!obtainPassword(options, mayBeEncrypted, password, status)) {
        if (streamed && intoFolder)
            destination.remove();
        return status;
    }
    if (InterruptGuard::interrupted()) {
        if (streamed && intoFolder)
            return interruptedAfter(intoFolder, destination.remove(), destination.removedText());
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    if (!streamed && intoFolder && !destination.open())
        return ExitUsage;
    if (intoFolder && !destination.passesFirstLook(archive, nullptr))
        return ExitFailed;

    Extraction::Options run = passOptions(options);
    run.salvage = true;
    const std::unique_ptr<ProgressPrinter> printer = attachProgress(options, archive.size(), run);
    CheckTarget check;
    OutputTarget &target = intoFolder ? static_cast<OutputTarget &>(destination.target()) : check;
    SalvageReport report;
    const ExtractFailure failure = Extraction(archive, settings, password, run).run(target, report);
    if (printer)
        printer->finish();
    copy.reset();
    file.close();

    const bool interrupted = InterruptGuard::interrupted() || failure.kind == ExtractFailure::Kind::Interrupted;
    // A wrong password or an interruption leaves nothing; nor does a run
    // that recovered nothing.
    const bool keep = intoFolder && !interrupted && failure.kind != ExtractFailure::Kind::WrongPassword
        && failure.kind != ExtractFailure::Kind::NoPassword && report.recoveredAnything();
    const bool removed = !intoFolder || keep || destination.remove();
    if (interrupted)
        return interruptedAfter(intoFolder, removed, destination.removedText());
    if (failure.kind == ExtractFailure::Kind::WrongPassword || failure.kind == ExtractFailure::Kind::NoPassword) {
        Console::err(shownText(failure.message) + QLatin1Char('.'));
        return ExitUsage;
    }

    // What became of the archive: counts, then one line per item not whole.
    using Status = SalvageReport::Status;
    const QString counts = QStringLiteral("%1 whole, %2 damaged, %3 lost, %4 refused; %5 bytes recovered")
                               .arg(report.count(Status::Ok))
                               .arg(report.count(Status::Damaged))
                               .arg(report.count(Status::Lost))
                               .arg(report.count(Status::Refused))
                               .arg(report.bytesRecovered);
    Console::out(intoFolder && keep ? QStringLiteral("Salvaged backup in %1: %2").arg(shown, counts)
                                    : QStringLiteral("Salvage: %1").arg(counts));
    for (const SalvageReport::Entry &entry : report.entries) {
        if (entry.status == Status::Ok)
            continue;
        const QString name = entry.named ? QStringLiteral("'%1'").arg(QString::fromUtf8(TerminalText::escape(entry.rawPath)))
                                         : QStringLiteral("an unnamed entry");
        Console::out(QStringLiteral("%1 %2 at offset %3: %4")
                         .arg(SalvageReport::statusName(entry.status), name)
                         .arg(entry.offset)
                         .arg(shownText(entry.message)));
    }
    for (const SalvageReport::Damage &damage : report.damage)
        Console::out(QStringLiteral("damage at offset %1, %2 bytes: %3")
                         .arg(damage.offset)
                         .arg(damage.length)
                         .arg(shownText(damage.message)));
    if (report.unverified() > 0)
        Console::out(QStringLiteral("%1 of the whole entries could not be verified: no checksum covers content "
                                    "stored plain or only encrypted.")
                         .arg(report.unverified()));
    // A run stopped by its output says why below, not that the end is missing.
    if (!report.endMarkerFound && !failure.failed())
        Console::out(QStringLiteral("The end of the backup is missing."));

    int result = report.complete ? ExitSuccess : report.recoveredAnything() ? ExitFailed : ExitUsage;
    if (failure.failed()) {
        // The output failed, or the device: what came before stays.
        Console::err(CliTexts::failed(options.mode) + QStringLiteral("\n\n") + failureText(failure));
        result = qMax<int>(result, ExitFailed);
    }
    if (!removed)
        Console::err(destination.cannotRemoveText());
    if (reportFile.isOpen() && !reportFile.write(salvageReportJson(report)))
        return ExitUsage;
    return result;
}

int CommandRunner::list(const CliOptions &options)
{
    InterruptGuard interrupts;
    QFile file;
    int status = ExitSuccess;
    if (!openBackup(file, options, status))
        return status;

    // Header by header, skipping content, with the signals and the output
    // looked at before each one: a listing of a huge backup must stop on
    // Ctrl-C, and one that cannot be written must not run on. Small blocks:
    // most of a listing is passed over by seeking (of a stream, by reading
    // it, which is all a stream allows).
    std::unique_ptr<PipeSource> pipe;
    if (file.isSequential())
        pipe = std::make_unique<PipeSource>(file.handle(), InterruptGuard::stopFlag());
    QIODevice &archive = pipe ? static_cast<QIODevice &>(*pipe) : file;
    ArchiveReader reader(archive, BufferPool::create(256 * 1024, 2));
    EntrySelector selector(options.patterns, options.excludes);
    const bool complete = walkHeaders(reader, [&](const EntryHeader &header) {
        if (InterruptGuard::interrupted() || Console::outFailed())
            return false;
        if (selector.selects(header))
            Console::outRaw(listingLine(header, options.verbose));
        return true;
    });
    file.close();

    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    if (!Console::flushOut())
        return ExitUsage; // run() says why
    if (!complete) {
        Console::err(CliTexts::corrupted());
        return ExitUsage;
    }
    const QByteArrayList unmatched = selector.unmatchedPatterns();
    for (const QByteArray &pattern : unmatched)
        Console::err(QStringLiteral("No entry matches %1.").arg(TerminalText::escapePath(pattern)));
    return unmatched.isEmpty() ? ExitSuccess : ExitFailed;
}

bool CommandRunner::openChecked(QFile &file, const CliOptions &options, ArchiveSettings &settings, int &status)
{
    if (!openBackup(file, options, status))
        return false;
    // A stream's settings and end are found as it is read.
    if (file.isSequential())
        return true;
    settings = ArchiveSettings::probe(file);
    if (!hasEndMarker(file)) {
        const QString where = whereItEnds(file);
        Console::err(CliTexts::corrupted() + (where.isEmpty() ? QString() : QLatin1Char('\n') + where) + QLatin1Char('\n')
                     + CliTexts::salvageHint());
        status = ExitUsage;
        return false;
    }
    if (settings.unusable()) {
        Console::err(unusableSettingsText(settings));
        status = ExitUsage;
        return false;
    }
    return true;
}

bool CommandRunner::obtainPassword(const CliOptions &options, bool encrypted, QByteArray &password, int &status)
{
    password.clear();
    if (!encrypted)
        return true;
    if (options.passwordFrom == CliOptions::PasswordFrom::Stdin && m_stdinClosed) {
        Console::err(QStringLiteral("Standard input is closed: there is no password to read from it."));
        status = ExitUsage;
        return false;
    }
    QString message;
    switch (PasswordSource(options.passwordFrom, options.passwordFile, !fromStandardInput(options))
                .read(password, message)) {
    case PasswordSource::Result::Ok:
        return true;
    case PasswordSource::Result::Interrupted:
        Console::err(QStringLiteral("Interrupted"));
        status = interruptedStatus();
        return false;
    case PasswordSource::Result::Unavailable:
        break;
    }
    Console::err(message);
    status = ExitUsage;
    return false;
}

int CommandRunner::interruptedStatus()
{
    return 128 + InterruptGuard::signalNumber();
}

int CommandRunner::interruptedAfter(bool intoFolder, bool removed, const QString &shownDestination)
{
    if (!intoFolder)
        Console::err(QStringLiteral("Interrupted"));
    else
        Console::err(removed ? QStringLiteral("Interrupted; removed %1").arg(shownDestination)
                             : QStringLiteral("Interrupted; unable to remove %1").arg(shownDestination));
    return interruptedStatus();
}
