/*
 * Runs a restore from one archive file and tells its owner how it went. The settings come from a
 * probe or from a walk handed in; walk() joins them with the password and thread options, hands
 * all of it to runRestore, commits the target if nothing failed and turns some failures into the
 * error signal. Settings must be known before the run, so walk() probes when nothing has set them.
 */
#include "archive/backupfile.h"

#include "archive/restorearchive.h"
#include "archive/restorerun.h"
#include "archive/restoretexts.h"
#include "base/secret.h"
#include "extract/directorytarget.h"
#include "format/archivesurvey.h"

#include <QCoreApplication>
#include <QDebug>

BackupFile::BackupFile(const QString &path, const QString &password)
    : QFile(path), password(password.toUtf8())
{
}

BackupFile::BackupFile(const QString &path, const QByteArray &password)
    : QFile(path), password(password)
{
}

BackupFile::~BackupFile()
{
    wipeSecret(password);
}

qint64 BackupFile::readData(char *data, qint64 maxSize)
{
    const qint64 count = QFile::readData(data, maxSize);
    // A failed read gives a negative count, which must not lower the total.
    if (count > 0)
        bytesRead += count;
    const qint64 total = size();
    // An empty file would divide by zero, so it reports 0. With 50 of 200 bytes read, the signal
    // carries 25.
    const float percent = total >= 1 ? float(bytesRead) / float(total) * 100.0f : 0.0f;
    emit progress(percent);
    // Keeps a window live: all work runs on its thread.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return count;
}

bool BackupFile::readHeader(EntryHeader &out)
{
    QByteArray block(HeaderSize, Qt::Uninitialized);
    if (read(block.data(), HeaderSize) != HeaderSize)
        return false;
    EntryHeader parsed;
    if (!parseEntryHeader(block, parsed))
        return false;
    // At the end marker only the flag is set: the other fields of `out` keep what the caller had
    // in them.
    if (parsed.isEnd)
        out.isEnd = true;
    else
        out = parsed;
    return true;
}

bool BackupFile::checkEndMarker()
{
    probeOptions();
    // The rewind happens only when the marker is found; after a false result the position is not
    // reset.
    return ArchiveSurvey::hasEndMarker(*this) && seek(0);
}

void BackupFile::probeOptions()
{
    useSettings(ArchiveSettings::probe(*this));
}

void BackupFile::useSettings(const ArchiveSettings &settings)
{
    m_settings = settings;
    m_settingsKnown = true;
    // The public copies are what walk() reads back, so an owner can override them after this.
    encrypted = m_settings.encrypted;
    compression = m_settings.compression;
}

void BackupFile::useArchive(RestoreArchive &archive)
{
    m_archive = &archive;
    useSettings(archive.settings());
}

RestoreArchive &BackupFile::restoreArchive()
{
    if (m_archive)
        return *m_archive;
    if (!m_ownArchive) {
        m_ownWalkFile = std::make_unique<QFile>(fileName());
        // One that does not open walks nothing: no end says more then.
        m_ownWalkFile->open(QIODevice::ReadOnly);
        // It works on the walk file, so it is declared after it in the class and is destroyed
        // first.
        m_ownArchive = std::make_unique<RestoreArchive>(*m_ownWalkFile);
    }
    return *m_ownArchive;
}

bool BackupFile::extractAll(QDir destination)
{
    DirectoryTarget target(QFile::encodeName(destination.path()));
    // As the window has always done: a file that is there is replaced.
    target.setReplaceFiles(true);
    return walk(target);
}

bool BackupFile::walk(OutputTarget &target)
{
    m_outcome = RestoreOutcome();
    // Setting either public field by hand, or having settings already, skips the probe.
    if (compression == CompressionNone && !encrypted && !m_settingsKnown)
        probeOptions();
    // Nothing left to read fails here, before the target is touched and without an error signal.
    if (atEnd()) {
        m_outcome.failure.kind = ExtractFailure::Kind::Truncated;
        m_outcome.failure.offset = pos();
        return false;
    }
    // The owner may have changed the two settings since they were found.
    ArchiveSettings settings = m_settings;
    settings.encrypted = encrypted;
    settings.compression = CompressionType(compression);
    Extraction::Options options;
    options.threads = m_decodeThreads;
    options.stop = m_stopFlag;
    m_outcome = runRestore(restoreArchive(), *this, settings, password, options, target);
    // Commit runs only after a clean run, and a failure in it then becomes the outcome.
    if (!m_outcome.failed())
        m_outcome.failure = target.commit();
    reportError();
    return !m_outcome.failed();
}

void BackupFile::reportError()
{
    const ExtractFailure &failure = m_outcome.failure;
    QString message;
    switch (failure.kind) {
    case ExtractFailure::Kind::Decode:
        // Only the name: the message has always named the entry so.
        message = RestoreTexts::processingError(entryText(failure.entry.name), failure.message);
        qWarning() << message;
        break;
    case ExtractFailure::Kind::Settings:
    case ExtractFailure::Kind::DamagedEnd:
    case ExtractFailure::Kind::NoPassword:
        message = failure.message;
        break;
    // Other kinds emit no signal; the caller learns of them from the return value and
    // lastFailure().
    default:
        break;
    }
    if (!message.isEmpty())
        emit error(message);
}

void BackupFile::setDecodeThreads(int threads)
{
    // Zero or a negative number becomes 1, so -3 decodes on the caller's thread.
    m_decodeThreads = qMax(1, threads);
}
