#include "cli/archiveinput.h"

#include "base/bufferpool.h"
#include "cli/argumentfile.h"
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

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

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

// The entries a run decodes, with content: the first of them is where a
// wrong password shows first.
HeaderTrail::Counts decodedEntries(const CliOptions &options)
{
    auto selector = std::make_shared<EntrySelector>(options.patterns, options.excludes);
    return [selector](const EntryHeader &header) {
        return header.size > 0 && !isMetadataFile(header.name) && selector->selects(header);
    };
}

} // namespace

ArchiveInput::ArchiveInput(const CliOptions &options) : m_options(options) {}

ArchiveInput::~ArchiveInput() = default;

HeaderTrail ArchiveInput::walkFile(Walk walk)
{
    return HeaderTrail::ofFile(m_file, walk, walk == Walk::FirstBlock ? HeaderTrail::Counts() : decodedEntries(m_options));
}

// Unbuffered: the reader asks for large blocks of its own.
bool ArchiveInput::open(int &status)
{
    constexpr QIODevice::OpenMode mode = QIODevice::ReadOnly | QIODevice::Unbuffered;
    const bool opened = m_options.archive == "-" ? m_file.open(STDIN_FILENO, mode, QFileDevice::DontCloseHandle)
                                                 : openArgumentFile(m_file, m_options.archive, O_RDONLY, mode);
    if (opened) {
        // A pipe that holds more wakes the reader less often; one that
        // cannot grow works as it is.
        if (m_file.isSequential())
            ::fcntl(m_file.handle(), F_SETPIPE_SZ, 1024 * 1024);
        return true;
    }
    const int error = errno;
    if (error == EINTR && InterruptGuard::interrupted()) {
        Console::err(CliTexts::interrupted());
        status = 128 + InterruptGuard::signalNumber();
    } else {
        Console::err(CliTexts::unableToOpen(m_options.archive, error));
        status = ExitUsage;
    }
    return false;
}

bool ArchiveInput::openBackup(int &status)
{
    if (!open(status))
        return false;
    QString reason;
    if (isStream()) {
        // Its first block says it as a file's does; nothing more is read.
        m_pipe = pipe();
        m_stream = std::make_unique<StreamedArchive>(*m_pipe, decodedEntries(m_options));
        m_stream->readFirstBlock();
        if (InterruptGuard::interrupted()) {
            Console::err(CliTexts::interrupted());
            status = 128 + InterruptGuard::signalNumber();
            return false;
        }
        reason = CliTexts::notBackupReason(m_stream->trail());
    } else {
        reason = CliTexts::notBackupReason(walkFile(Walk::FirstBlock));
    }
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
    if (isStream())
        return true;
    settings = ArchiveSettings::probe(m_file);
    if (!hasEndMarker(m_file)) {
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

std::unique_ptr<PipeSource> ArchiveInput::pipe() const
{
    return std::make_unique<PipeSource>(m_file.handle(), InterruptGuard::stopFlag());
}

QString ArchiveInput::keepWhole(const QByteArray &folder, std::unique_ptr<QIODevice> &copy,
                               const StreamProgress &progress)
{
    const std::unique_ptr<PipeSource> stream = pipe();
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
    case StreamKeeper::Result::DiskLow:
        break;
    }
    return CliTexts::diskLow(folder, keeper.kept(), keeper.freeFloor());
}

QString ArchiveInput::cutText()
{
    return CliTexts::cut(m_stream ? m_stream->trail() : walkFile(Walk::Whole));
}

qint64 ArchiveInput::firstEncryptedOffset()
{
    return m_stream ? m_stream->trail().firstCountedOffset() : walkFile(Walk::FirstCounted).firstCountedOffset();
}

void ArchiveInput::close()
{
    m_stream.reset();
    m_pipe.reset();
    m_file.close();
}
