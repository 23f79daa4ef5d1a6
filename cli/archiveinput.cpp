/*
 * Opens the archive a command works on, be it a file, a stream or a remote source, and turns
 * failures into a console message and an exit status. The opening steps build on each other:
 * openChecked calls openBackup, which calls open, and each returns false with the status set when
 * a step fails. A stream can be read only once, so for it openBackup looks at the first block
 * alone, and keepWhole is there to copy it to a folder. The archive reader rests on the stream or
 * on the source, which is why close takes them down in a fixed order.
 */
#include "cli/archiveinput.h"

#include "base/argumentfile.h"
#include "base/bufferpool.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/exitstatus.h"
#include "cli/interruptguard.h"
#include "cli/pipesource.h"
#include "cli/progressprinter.h"
#include "extract/spoolfile.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "format/headertrail.h"
#include "format/streamedarchive.h"
#include "net/httprangedevice.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// The entries a run decodes, with content: the first of them is where a
// wrong password shows first.
HeaderTrail::Counts decodedEntries(const CliOptions &options)
{
    // Shared, so the selector outlives this function and copies of the returned callable use the
    // same one.
    auto selector = std::make_shared<EntrySelector>(options.patterns, options.excludes);
    return [selector](const EntryHeader &header) {
        return header.size > 0 && !isMetadataFile(header.name) && selector->selects(header);
    };
}

} // namespace

ArchiveInput::ArchiveInput(const CliOptions &options) : m_options(options) {}

ArchiveInput::~ArchiveInput() = default;

bool ArchiveInput::open(int &status)
{
    if (!m_options.http.netrcFile.isEmpty()) {
        // libcurl would pass over a netrc file it cannot read, and ask without credentials.
        QFile netrc;
        // Opened only to learn whether it can be read; the QFile closes it again at the end of
        // this block.
        if (!openArgumentFile(netrc, m_options.http.netrcFile, O_RDONLY, QIODevice::ReadOnly, InterruptGuard::stopFlag())) {
            Console::err(CliTexts::unableToOpen(m_options.http.netrcFile, errno));
            status = ExitUsage;
            return false;
        }
    }
    // Retries are said as they happen, by the connection that meets them,
    // on a line of their own where a progress bar may stand.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // Captures the flag by value, so the callable stays valid even if it is kept after this method
    // returns. The escape sequence goes back to the first column and erases the line, so a notice
    // does not run into a progress bar.
    const auto notice = [terminal](const QString &line) {
        if (terminal)
            Console::writeAll(STDERR_FILENO, QByteArrayLiteral("\r\033[K"));
        Console::err(line);
    };
    m_source = ArchiveSource::open(m_options.archive, InterruptGuard::stopFlag(), m_options.http, notice);
    if (m_source.isOpen()) {
        if (m_source.downloaded())
            Console::err(CliTexts::noRanges(m_options.archive));
        return true;
    }
    // EINTR alone is not enough; a signal must have been recorded too. The status follows the
    // shell's convention, so SIGINT, signal 2, gives 130.
    if (m_source.error() == EINTR && InterruptGuard::interrupted()) {
        Console::err(CliTexts::interrupted());
        status = 128 + InterruptGuard::signalNumber();
    } else if (!m_source.reason().isEmpty()) {
        // A reason in words takes precedence; without one the error number is what there is to
        // report.
        Console::err(CliTexts::unableToOpenUrl(m_options.archive, m_source.reason()));
        status = ExitUsage;
    } else {
        Console::err(CliTexts::unableToOpen(m_options.archive, m_source.error()));
        status = ExitUsage;
    }
    return false;
}

// Empty both when the source is not remote and when the remote device has not failed.
QString ArchiveInput::remoteFailure() const
{
    const HttpRangeDevice *const remote = m_source.remote();
    return remote && remote->failed() ? remote->errorString() : QString();
}

bool ArchiveInput::openBackup(int &status)
{
    if (!open(status))
        return false;
    QString reason;
    if (isStream()) {
        // Its first block says it as a file's does; nothing more is read.
        m_pipe = pipe();
        // The stream reads through m_pipe and the archive below through m_stream, so all are
        // members and must stay alive together.
        m_stream = std::make_unique<StreamedArchive>(*m_pipe, decodedEntries(m_options));
        m_stream->readFirstBlock();
        // Tested before the archive is judged, so that a stop during the read is reported as an
        // interruption and not as a file that is no backup.
        if (InterruptGuard::interrupted()) {
            Console::err(CliTexts::interrupted());
            status = 128 + InterruptGuard::signalNumber();
            return false;
        }
        m_archive = std::make_unique<RestoreArchive>(*m_stream);
    } else {
        m_archive = std::make_unique<RestoreArchive>(m_source.device(), decodedEntries(m_options));
    }
    reason = m_archive->notBackupReason();
    if (reason.isEmpty())
        return true;
    Console::err(CliTexts::notBackup(m_options.archive, reason));
    status = ExitUsage;
    return false;
}

bool ArchiveInput::openChecked(ArchiveSettings &settings, int &status)
{
    if (!openBackup(status))
        return false;
    // The end of a stream is not known yet, so the checks below cannot be made; `settings` stays
    // as the caller passed it.
    if (isStream())
        return true;
    settings = m_archive->settings();
    // Wholeness is checked before the settings, so an archive that is both cut and unusable is
    // reported as cut.
    if (!m_archive->endsWhole()) {
        Console::err(cutText());
        status = ExitUsage;
        return false;
    }
    if (settings.unusable()) {
        Console::err(CliTexts::unusableSettings(settings));
        status = ExitUsage;
        return false;
    }
    return true;
}

// Every call wraps the same descriptor, so bytes that one source has taken from a pipe are not
// there for the next.
std::unique_ptr<PipeSource> ArchiveInput::pipe() const
{
    return std::make_unique<PipeSource>(m_source.descriptor(), InterruptGuard::stopFlag());
}

// Returns an empty string when the caller can go on with the copy and otherwise the message to
// show. Being stopped counts as success, because the part kept so far is still of use.
QString ArchiveInput::keepWhole(const QByteArray &folder, std::unique_ptr<QIODevice> &copy,
                               const StreamProgress &progress)
{
    const std::unique_ptr<PipeSource> stream = pipe();
    // Declared after the stream it was given, so it is destroyed first on every way out. An empty
    // `progress` means that nothing is shown.
    std::unique_ptr<ProgressPrinter> shown = progress ? progress(*stream) : nullptr;
    StreamKeeper keeper;
    QString reason;
    const StreamKeeper::Result result = keeper.keep(*stream, folder, copy, reason);
    shown.reset(); // the line goes before anything is said
    switch (result) {
    case StreamKeeper::Result::Kept:
        return QString();
    case StreamKeeper::Result::Stopped:
        // What came so far is salvaged; the report tells it was cut.
        Console::err(CliTexts::stoppedKeeping(m_options.archive, keeper.kept(), keeper.headerlessStretch()));
        return QString();
    case StreamKeeper::Result::SourceFailed:
        return CliTexts::unableToRead(m_options.archive);
    case StreamKeeper::Result::SpoolFailed:
        return CliTexts::unableToKeep(folder, reason);
    // Leaves the switch for the return below; with no default label, a compiler can warn when a
    // new result is not handled.
    case StreamKeeper::Result::DiskLow:
        break;
    }
    return CliTexts::diskLow(folder, keeper.kept(), keeper.freeFloor());
}

QString ArchiveInput::cutText()
{
    // Without an archive the place where it ends is left empty.
    return CliTexts::cut(m_archive ? m_archive->whereItEnds() : QString());
}

void ArchiveInput::close()
{
    // Users go before what they use: the archive, the stream it may read, the pipe under that, and
    // last the source that holds the descriptor.
    m_archive.reset();
    m_stream.reset();
    m_pipe.reset();
    m_source.close();
}
