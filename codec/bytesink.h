#ifndef EVIZAD_BYTESINK_H
#define EVIZAD_BYTESINK_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <limits>

// Outcome of each step (reset, feed, finish) of every filter: inflate, bzip2,
// unit decryption and the payload decoder.
enum class DecodeStatus {
    Ok,
    Failed,     // the content cannot be decoded: the decoder's message says why
    SinkFailed, // the sink refused bytes
    NoMemory    // a library's state or a buffer could not be had: says nothing of the content
};

// Where decoded bytes go. Decoders hand their output on in bounded pieces as
// it comes, so no entry ever has to fit in memory.
class ByteSink
{
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be taken (a full disk, say); the decoder
    // then stops at once.
    virtual bool write(const char *data, qint64 size) = 0;
    // Memory a decoder may fill in place, then hand over with commit(),
    // sparing a copy of every byte: room() bytes at space(). None by default.
    virtual qint64 room() const { return 0; }
    virtual char *space() { return nullptr; }
    virtual void commit(qint64 size) { Q_UNUSED(size) }
};

// Collects everything; for the whole-buffer operations and for tests. Past
// what one byte array holds, appending would throw: the sink refuses instead.
class ByteArraySink final : public ByteSink
{
public:
    // Just under 2 GiB, leaving room for the array's header and terminator.
    static constexpr qint64 MaxSize = std::numeric_limits<int>::max() - 4096;

    explicit ByteArraySink(QByteArray &target) : m_target(target) {}
    bool write(const char *data, qint64 size) override
    {
        if (size > MaxSize - m_target.size()) {
            m_full = true;
            return false;
        }
        m_target.append(data, int(size));
        return true;
    }
    bool isFull() const { return m_full; }
    static QString fullMessage() { return QStringLiteral("Decoded content larger than 2 GiB"); }

private:
    QByteArray &m_target;
    bool m_full = false;
};

// Takes and forgets; for checking an archive without writing it.
class DiscardSink final : public ByteSink
{
public:
    bool write(const char *, qint64) override { return true; }
};

#endif
