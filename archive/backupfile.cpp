#include "archive/backupfile.h"

#include "archive/extractor.h"

#include <QCoreApplication>

BackupFile::BackupFile(const QString &path, const QString &password)
    : QFile(path), endMarker(HeaderSize, '\0'), password(password)
{
}

BackupFile::~BackupFile() = default;

qint64 BackupFile::readData(char *data, qint64 maxSize)
{
    const qint64 count = QFile::readData(data, maxSize);
    if (count > 0)
        bytesRead += count;
    const qint64 total = size();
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
    if (parsed.isEnd)
        out.isEnd = true;
    else
        out = parsed;
    return true;
}

bool BackupFile::checkEndMarker()
{
    probeOptions();
    // A negative position would fail the seek anyway; this spares the warning.
    if (size() < HeaderSize || !seek(size() - HeaderSize))
        return false;
    if (read(HeaderSize) != endMarker)
        return false;
    return seek(0);
}

bool BackupFile::extractAll(QDir destination)
{
    FileEntryTarget target(destination.path());
    return EntryWalker(*this, target, password).run();
}

bool BackupFile::verifyAll()
{
    DiscardEntryTarget target;
    return EntryWalker(*this, target, password).run();
}

bool BackupFile::listEntries(const std::function<void(const EntryHeader &)> &visit)
{
    for (;;) {
        EntryHeader header;
        if (!readHeader(header))
            return false;
        if (header.isEnd)
            return true;
        visit(header);
        if (header.size > size() - pos() || !seek(pos() + header.size) || atEnd())
            return false;
    }
}

void BackupFile::setDecodeThreads(int threads)
{
    m_decodeThreads = qMax(1, threads);
}
