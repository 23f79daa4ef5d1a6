#include "archive/extractor.h"

#include "archive/backupfile.h"
#include "decode/contentdecoder.h"
#include "decode/decodepool.h"
#include "decode/unitdecryptor.h"

#include <QDebug>
#include <QDir>

#include <algorithm>
#include <cstring>

namespace {
// Content is read and written in blocks of this size: large enough that
// system calls and progress reports cost nothing, small enough to bound memory.
constexpr qint64 BlockSize = DecodePool::BlockSize;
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

bool EntryWalker::stopRequested() const
{
    return (m_file.m_stopFlag && m_file.m_stopFlag->load()) || (m_pool && m_pool->failed());
}

bool EntryWalker::run()
{
    if (m_file.compression == CompressionNone && !m_file.encrypted)
        m_file.probeOptions();
    if (m_file.atEnd())
        return false;
    // Checking an archive without compression leaves nothing to share out:
    // the reading thread decrypts units itself, and nothing is written.
    const bool worthThreads = m_target.storesContent() || m_file.compression != CompressionNone;
    if (m_file.decodeThreads() > 1 && worthThreads)
        m_pool = std::make_unique<DecodePool>(m_file.decodeThreads(), m_password);
    const bool walked = walk();
    return m_pool ? settle(walked) : walked;
}

bool EntryWalker::walk()
{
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
        if (!openEntry(header))
            return false;

        QString message;
        switch (copyContent(header, &message)) {
        case Outcome::Done:
            break;
        case Outcome::DecodeFailed:
            reportDecodeFailure(header.name, message);
            m_target.discard();
            return false;
        case Outcome::Failed:
            return false;
        }
        if (m_file.atEnd())
            return false;
    }
}

// Whatever the pool met first in archive order is the outcome; the walk's
// own failure counts only when nothing before it failed.
bool EntryWalker::settle(bool walked)
{
    const DecodePool::Failure failure = m_pool->settle();
    switch (failure.kind) {
    case DecodePool::Failure::None:
        return walked;
    case DecodePool::Failure::Decode:
        reportDecodeFailure(failure.label, failure.message);
        m_target.discard();
        return false;
    case DecodePool::Failure::Sink:
        m_target.commit();
        return false;
    case DecodePool::Failure::Action:
        return false;
    }
    return false;
}

void EntryWalker::reportDecodeFailure(const QString &name, const QString &message)
{
    const QString failure = QStringLiteral("Error processing file '%1': %2").arg(name, message);
    qWarning() << failure;
    emit m_file.error(failure);
}

// What is done to the target happens in archive order: here, or on the
// pool's writing thread after everything submitted before it.
bool EntryWalker::onTarget(std::function<bool()> action)
{
    if (!m_pool)
        return action();
    m_pool->run(std::move(action));
    return true;
}

bool EntryWalker::openEntry(const EntryHeader &header)
{
    if (m_pool)
        m_pool->setLabel(header.name);
    return onTarget([this, header] { return m_target.open(header); });
}

bool EntryWalker::commitEntry()
{
    return onTarget([this] { return m_target.commit(); });
}

void EntryWalker::discardEntry()
{
    onTarget([this] {
        m_target.discard();
        return true;
    });
}

SharedBytes EntryWalker::readBlock(qint64 size)
{
    char *data = nullptr;
    std::shared_ptr<const void> owner;
    if (m_pool) {
        // Handed on to other threads: a fresh (recycled) buffer each time.
        BufferRecycler::Buffer buffer = m_pool->buffers().take(size);
        data = buffer.get();
        owner = std::move(buffer);
    } else {
        if (m_block.empty())
            m_block.resize(size_t(BlockSize));
        data = m_block.data();
    }
    const qint64 got = m_file.read(data, size);
    return SharedBytes{std::move(owner), data, got, true};
}

EntryWalker::Outcome EntryWalker::decodeFailed(const ContentDecoder &decoder,
                                              QString *message) const
{
    // On the pool the failure is reported once everything before it is settled.
    if (m_pool)
        return Outcome::Failed;
    *message = decoder.message();
    return Outcome::DecodeFailed;
}

EntryWalker::Outcome EntryWalker::copyContent(const EntryHeader &header, QString *message)
{
    // A size the file cannot hold is a short read, found before any memory
    // or disk is spent on it.
    if (header.size > m_file.size() - m_file.pos()) {
        discardEntry();
        return Outcome::Failed;
    }

    const bool compressed = !isMetadataFile(header.name) && m_file.compression != CompressionNone;
    const ContentFormat format =
        m_file.encrypted && !m_password.isEmpty()
            ? ContentFormat::forEncryptedContent(header.name, compressed, m_password,
                                                 m_file.compression)
            : ContentFormat::forContent(header.name, compressed, m_file.compression);
    ContentDecoder decoder(format, m_password, header.size, m_pool.get());
    ByteSink &sink = m_target.sink();
    // Whole units to a block: each is decrypted straight from where it was read.
    const qint64 blockSize = format.framing == ContentFormat::Units
                                 ? BlockSize / EncryptedUnitSize * EncryptedUnitSize
                                 : BlockSize;

    for (qint64 left = header.size; left > 0;) {
        if (stopRequested()) {
            discardEntry();
            return Outcome::Failed;
        }
        const qint64 want = std::min(left, blockSize);
        const SharedBytes block = readBlock(want);
        if (block.size != want) {
            // The archive shrank under us.
            discardEntry();
            return Outcome::Failed;
        }
        left -= want;
        switch (decoder.feed(block, sink)) {
        case ContentDecoder::Status::Ok:
            continue;
        case ContentDecoder::Status::SinkFailed:
            m_target.commit();
            return Outcome::Failed;
        case ContentDecoder::Status::Failed:
            return decodeFailed(decoder, message);
        }
    }
    switch (decoder.finish(sink)) {
    case ContentDecoder::Status::Ok:
        return commitEntry() ? Outcome::Done : Outcome::Failed;
    case ContentDecoder::Status::SinkFailed:
        m_target.commit();
        return Outcome::Failed;
    case ContentDecoder::Status::Failed:
        break;
    }
    return decodeFailed(decoder, message);
}
