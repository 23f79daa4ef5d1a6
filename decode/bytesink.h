#ifndef EVIZAD_BYTESINK_H
#define EVIZAD_BYTESINK_H

#include <QByteArray>
#include <QtGlobal>

// Where decoded bytes go. Decoders hand their output on in bounded pieces as
// it comes, so no entry ever has to fit in memory.
class ByteSink
{
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be taken (a full disk, say); the decoder
    // then stops at once.
    virtual bool write(const char *data, qint64 size) = 0;
};

// Collects everything; for the whole-buffer operations and for tests.
class ByteArraySink final : public ByteSink
{
public:
    explicit ByteArraySink(QByteArray &target) : m_target(target) {}
    bool write(const char *data, qint64 size) override
    {
        m_target.append(data, int(size));
        return true;
    }

private:
    QByteArray &m_target;
};

// Takes and forgets; for checking an archive without writing it.
class DiscardSink final : public ByteSink
{
public:
    bool write(const char *, qint64) override { return true; }
};

#endif
