#include "archive/extractor.h"

#include "archive/backupfile.h"
#include "decode/contentdecoder.h"
#include "decode/decodepool.h"

#include <QDebug>
#include <QDir>

#include <algorithm>
#include <cstring>

namespace {
// Content is read and written in blocks of this size: large enough that
// system calls and progress reports cost nothing, small enough to bound memory.
constexpr qint64 BlockSize = 1024 * 1024;
constexpr qint64 DirectWriteSize = 256 * 1024;
}

FileEntryTarget::FileEntryTarget(const QString &destinationPath)
    : m_destinationPath(destinationPath)
{
}

bool FileEntryTarget::open(const EntryHeader &header)
{
    // Entries of one folder come together; once a folder stands, nothing an
    // entry can do removes it.
    if (!header.prefix.isEmpty() && header.prefix != QLatin1String(".")
        && header.prefix != m_lastPrefix) {
        const QString folder = m_destinationPath + QLatin1Char('/') + header.prefix;
        if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
            return false;
        m_lastPrefix = header.prefix;
    }
    m_file.setFileName(entryFilePath(m_destinationPath, header));
    m_buffered = 0;
    // Unbuffered: this class batches writes itself.
    return m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
}

bool FileEntryTarget::write(const char *data, qint64 size)
{
    // Large pieces (plain blocks, decrypted units) go straight out; only the
    // small steps of the decompressors are worth a copy to batch them.
    if (size >= DirectWriteSize)
        return flush() && m_file.write(data, size) == size;
    if (m_buffer.empty())
        m_buffer.resize(size_t(BlockSize));
    if (m_buffered + size > BlockSize && !flush())
        return false;
    std::memcpy(m_buffer.data() + m_buffered, data, size_t(size));
    m_buffered += size;
    return true;
}

bool FileEntryTarget::flush()
{
    const qint64 pending = m_buffered;
    m_buffered = 0;
    return pending == 0 || m_file.write(m_buffer.data(), pending) == pending;
}

bool FileEntryTarget::commit()
{
    const bool flushed = flush();
    m_file.close();
    return flushed && m_file.error() == QFileDevice::NoError;
}

void FileEntryTarget::discard()
{
    m_buffered = 0;
    m_file.resize(0);
    m_file.close();
}

EntryWalker::EntryWalker(BackupFile &file, EntryTarget &target, const QString &password)
    : m_file(file), m_target(target), m_password(password)
{
}

EntryWalker::~EntryWalker() = default;

DecodePool *EntryWalker::poolFor(const EntryHeader &header, const ContentFormat &format)
{
    // A small entry holds a chunk or two: handing them to threads gains
    // nothing. Bare units decrypt faster than a thread could be handed them.
    if (m_file.decodeThreads() < 2 || header.size < 2 * BlockSize
        || format.framing != ContentFormat::Chunks)
        return nullptr;
    if (!m_pool)
        m_pool = std::make_unique<DecodePool>(m_file.decodeThreads(), m_password);
    return m_pool.get();
}

bool EntryWalker::stopRequested() const
{
    return m_file.m_stopFlag && m_file.m_stopFlag->load();
}

bool EntryWalker::run()
{
    if (m_file.compression == CompressionNone && !m_file.encrypted)
        m_file.probeOptions();
    if (m_file.atEnd())
        return false;
    for (;;) {
        if (stopRequested())
            return false;
        EntryHeader header;
        if (!m_file.readHeader(header))
            return false;
        if (header.isEnd)
            return true;
        if (isRefusedEntryPath(header.prefix, header.name))
            return false;
        if (!m_target.open(header))
            return false;

        QString message;
        switch (copyContent(header, &message)) {
        case Outcome::Done:
            break;
        case Outcome::DecodeFailed: {
            const QString failure =
                QStringLiteral("Error processing file '%1': %2").arg(header.name, message);
            qWarning() << failure;
            emit m_file.error(failure);
            m_target.discard();
            return false;
        }
        case Outcome::Failed:
            return false;
        }
        if (m_file.atEnd())
            return false;
    }
}

EntryWalker::Outcome EntryWalker::copyContent(const EntryHeader &header, QString *message)
{
    // A size the file cannot hold is a short read, found before any memory
    // or disk is spent on it.
    if (header.size > m_file.size() - m_file.pos()) {
        m_target.discard();
        return Outcome::Failed;
    }

    const bool compressed = !isMetadataFile(header.name) && m_file.compression != CompressionNone;
    const ContentFormat format =
        m_file.encrypted && !m_password.isEmpty()
            ? ContentFormat::forEncryptedContent(header.name, compressed, m_password,
                                                 m_file.compression)
            : ContentFormat::forContent(header.name, compressed, m_file.compression);
    ContentDecoder decoder(format, m_password, header.size, poolFor(header, format));
    ByteSink &sink = m_target.sink();

    if (m_block.empty())
        m_block.resize(size_t(BlockSize));
    for (qint64 left = header.size; left > 0;) {
        if (stopRequested()) {
            m_target.discard();
            return Outcome::Failed;
        }
        const qint64 want = std::min(left, BlockSize);
        const qint64 got = m_file.read(m_block.data(), want);
        if (got != want) {
            // The archive shrank under us.
            m_target.discard();
            return Outcome::Failed;
        }
        left -= got;
        switch (decoder.feed(m_block.data(), got, sink)) {
        case ContentDecoder::Status::Ok:
            continue;
        case ContentDecoder::Status::SinkFailed:
            m_target.commit();
            return Outcome::Failed;
        case ContentDecoder::Status::Failed:
            *message = decoder.message();
            return Outcome::DecodeFailed;
        }
    }
    switch (decoder.finish(sink)) {
    case ContentDecoder::Status::Ok:
        return m_target.commit() ? Outcome::Done : Outcome::Failed;
    case ContentDecoder::Status::SinkFailed:
        m_target.commit();
        return Outcome::Failed;
    case ContentDecoder::Status::Failed:
        break;
    }
    *message = decoder.message();
    return Outcome::DecodeFailed;
}
