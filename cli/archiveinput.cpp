#include "cli/archiveinput.h"

#include "base/bufferpool.h"
#include "cli/argumentfile.h"
#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/exitstatus.h"
#include "cli/interruptguard.h"
#include "cli/pipesource.h"
#include "extract/spoolfile.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "format/headerwalk.h"

#include <cerrno>
#include <fcntl.h>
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
// headers: a cut download says how far it got. Its own walk, since each
// way of ending is told apart.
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
                return CliTexts::endsInsideHeader(size, reader.errorOffset());
            return last.isEmpty() ? CliTexts::endsAt(size) : CliTexts::endsAfter(size, last);
        }
        last = CliTexts::shownEntry(header);
        if (!reader.contentFits())
            return CliTexts::endsInsideFile(size, last, reader.headerOffset());
        if (!reader.skip(header.size))
            return reader.errorMessage() + QLatin1Char('.');
    }
}

} // namespace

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
    // A stream is judged as it is read.
    if (isStream())
        return true;
    const QString reason = notBackupReason(m_file);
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
        const QString where = whereItEnds(m_file);
        Console::err(CliTexts::corrupted() + (where.isEmpty() ? QString() : QLatin1Char('\n') + where)
                     + QLatin1Char('\n') + CliTexts::salvageHint());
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

bool ArchiveInput::keepWhole(const QByteArray &folder, std::unique_ptr<QIODevice> &copy, QString &reason)
{
    copy = openSpoolFile(folder, reason, SpoolRead::Repeatedly);
    if (!copy)
        return false;
    const std::unique_ptr<PipeSource> stream = pipe();
    std::vector<char> piece(1024 * 1024);
    for (;;) {
        const qint64 got = stream->read(piece.data(), qint64(piece.size()));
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

qint64 ArchiveInput::firstEncryptedOffset()
{
    if (isStream() || !m_file.seek(0))
        return -1;
    ArchiveReader reader(m_file, BufferPool::create(256 * 1024, 2));
    EntrySelector selector(m_options.patterns, m_options.excludes);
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
