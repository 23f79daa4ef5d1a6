#ifndef EVIZAD_EXTRACTOR_H
#define EVIZAD_EXTRACTOR_H

#include "archive/entryheader.h"
#include "decode/bytesink.h"
#include "decode/contentdecoder.h"

#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class BackupFile;
class DecodePool;

// Where the walk puts each entry's decoded content.
class EntryTarget
{
public:
    virtual ~EntryTarget() = default;
    // Makes room for the entry (its folder, its file); false fails the walk.
    virtual bool open(const EntryHeader &header) = 0;
    virtual ByteSink &sink() = 0;
    // The entry's content is complete; false when it could not be stored.
    virtual bool commit() = 0;
    // The entry failed: leave its file behind empty.
    virtual void discard() = 0;
    // False when the content is only decoded, not kept.
    virtual bool storesContent() const { return true; }
};

// Writes entries below a destination folder, batching small writes.
class FileEntryTarget final : public EntryTarget, private ByteSink
{
public:
    explicit FileEntryTarget(const QString &destinationPath);
    bool open(const EntryHeader &header) override;
    ByteSink &sink() override { return *this; }
    bool commit() override;
    void discard() override;

private:
    bool write(const char *data, qint64 size) override;
    bool flush();

    const QString m_destinationPath;
    QString m_lastPrefix;
    QFile m_file;
    std::vector<char> m_buffer;
    qint64 m_buffered = 0;
};

// Decodes and forgets: checks an archive without writing it.
class DiscardEntryTarget final : public EntryTarget
{
public:
    bool open(const EntryHeader &) override { return true; }
    ByteSink &sink() override { return m_sink; }
    bool commit() override { return true; }
    void discard() override {}
    bool storesContent() const override { return false; }

private:
    DiscardSink m_sink;
};

// The extraction loop: header, refusal test, target, content read in blocks
// and decoded as it comes, next header, until the end marker. With more than
// one decoding thread, decoding and everything done to the target happen on
// a pool, in archive order, while this thread reads ahead; the outcome is the
// same as on one thread.
class EntryWalker
{
public:
    EntryWalker(BackupFile &file, EntryTarget &target, const QString &password);
    ~EntryWalker();
    bool run();

private:
    enum class Outcome { Done, Failed, DecodeFailed };
    bool walk();
    bool settle(bool walked);
    Outcome copyContent(const EntryHeader &header, QString *message);
    Outcome decodeFailed(const ContentDecoder &decoder, QString *message) const;
    SharedBytes readBlock(qint64 size);
    bool onTarget(std::function<bool()> action);
    bool openEntry(const EntryHeader &header);
    bool commitEntry();
    void discardEntry();
    void reportDecodeFailure(const QString &name, const QString &message);
    bool stopRequested() const;

    BackupFile &m_file;
    EntryTarget &m_target;
    const QString m_password;
    std::vector<char> m_block;
    std::unique_ptr<DecodePool> m_pool;
};

#endif
