#include "extract/extraction.h"

#include "base/bufferpool.h"
#include "codec/contentdecoder.h"
#include "codec/payloaddecoder.h"
#include "format/archivereader.h"
#include "format/contentformat.h"
#include "pipeline/pipeline.h"

#include <QIODevice>

#include <mutex>
#include <vector>

namespace {

using Kind = ExtractFailure::Kind;

// Blocks the reader may hold at once, with the jobs that share them: a
// fixed bound on stored bytes in flight, whatever the thread count.
constexpr int BlocksInFlight = 6;
constexpr qint64 ReadBlockSize = Extraction::MaxJobInput;

// Payload decoders lent to jobs, so that each keeps the library state it
// set up; there are never more than jobs running at once.
class DecoderShelf
{
public:
    DecoderShelf(const QByteArray &password) : m_password(password) {}

    class Lease
    {
    public:
        Lease(DecoderShelf &shelf, const ContentFormat &format) : m_shelf(shelf)
        {
            m_decoder = shelf.take(format);
        }
        ~Lease() { m_shelf.giveBack(std::move(m_decoder)); }
        PayloadDecoder &operator*() { return *m_decoder; }
        PayloadDecoder *operator->() { return m_decoder.get(); }

    private:
        DecoderShelf &m_shelf;
        std::unique_ptr<PayloadDecoder> m_decoder;
    };

private:
    std::unique_ptr<PayloadDecoder> take(const ContentFormat &format)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                if ((*it)->format() == format) {
                    std::unique_ptr<PayloadDecoder> decoder = std::move(*it);
                    m_free.erase(it);
                    return decoder;
                }
            }
        }
        return std::make_unique<PayloadDecoder>(format, m_password);
    }
    void giveBack(std::unique_ptr<PayloadDecoder> decoder)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_free.push_back(std::move(decoder));
        // Formats of an archive are few; keep no more than can run at once.
        if (m_free.size() > size_t(Pipeline::MaxJobsInFlight))
            m_free.erase(m_free.begin());
    }

    const QByteArray m_password;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<PayloadDecoder>> m_free;
};

// Collects a job's output up to what a job may hold.
class BoundedOutput final : public ByteSink
{
public:
    void setLimit(qint64 limit) { m_limit = limit; }
    bool write(const char *data, qint64 size) override
    {
        if (qint64(m_bytes.size()) + size > m_limit) {
            m_overflow = true;
            return false;
        }
        m_bytes.insert(m_bytes.end(), data, data + size);
        return true;
    }
    bool overflow() const { return m_overflow; }
    const std::vector<char> &bytes() const { return m_bytes; }

private:
    std::vector<char> m_bytes;
    qint64 m_limit = Extraction::MaxJobOutput;
    bool m_overflow = false;
};

// What every job of one pass shares.
struct PassContext
{
    PassContext(OutputTarget &target, const QByteArray &password)
        : target(target), decoders(password)
    {
    }
    OutputTarget &target;
    DecoderShelf decoders;
    // Set by the job that stops the pipeline: completions never overlap.
    ExtractFailure outcome;
};

// Decodes stored bytes of the given format, whole, into `sink`.
DecodeStatus decodeInto(PassContext &pass, const ContentFormat &format, const SharedBytes &stored,
                        ByteSink &sink, QString *message)
{
    DecoderShelf::Lease decoder(pass.decoders, format);
    ContentDecoder content(format, *decoder, stored.size);
    DecodeStatus status = content.feed(stored.data, stored.size, sink);
    if (status == DecodeStatus::Ok)
        status = content.finish(sink);
    *message = content.message();
    return status;
}

// One payload (a chunk without its length, or a unit), decoded whole.
DecodeStatus decodePayload(PassContext &pass, const ContentFormat &format,
                           const SharedBytes &payload, ByteSink &sink, QString *message)
{
    DecoderShelf::Lease decoder(pass.decoders, format);
    DecodeStatus status = DecodeStatus::Ok;
    if (!decoder->begin(payload.size, sink) || !decoder->feed(payload.data, payload.size))
        status = decoder->status();
    else
        status = decoder->end();
    *message = decoder->message();
    return status;
}

class FailJob final : public Pipeline::Job
{
public:
    FailJob(PassContext &pass, ExtractFailure failure) : m_pass(pass), m_failure(std::move(failure)) {}
    bool complete() override
    {
        m_pass.outcome = m_failure;
        return false;
    }

private:
    PassContext &m_pass;
    const ExtractFailure m_failure;
};

// Small entries, read, decoded and written by one job: files of different
// entries are created and written at the same time, and a handful of
// entries costs one hand-over between threads instead of one each.
class SmallEntriesJob final : public Pipeline::Job
{
public:
    // Limits of one job: hand-overs are cheap once per this many entries.
    static constexpr int MaxEntries = 32;
    static constexpr qint64 MaxStoredBytes = 1024 * 1024;

    explicit SmallEntriesJob(PassContext &pass) : m_pass(pass) {}

    bool isFull() const { return int(m_items.size()) >= MaxEntries || m_storedBytes >= MaxStoredBytes; }
    bool isEmpty() const { return m_items.empty(); }

    void add(std::unique_ptr<EntryPlan> plan, const ContentFormat &format, const SharedBytes &stored)
    {
        m_storedBytes += stored.size;
        m_items.emplace_back();
        Item &item = m_items.back();
        item.plan = std::move(plan);
        item.format = format;
        item.stored = stored;
    }

    void run() override
    {
        // What the job decodes into memory, all entries together, is bounded.
        qint64 budget = Extraction::MaxJobOutput;
        const bool parallel = m_pass.target.writesInParallel();
        for (Item &item : m_items) {
            if (item.format.framing != ContentFormat::Plain) {
                item.decoded.setLimit(budget);
                item.status = decodeInto(m_pass, item.format, item.stored, item.decoded, &item.message);
                budget -= qint64(item.decoded.bytes().size());
                if (!item.decoded.overflow())
                    item.stored = SharedBytes();
            }
            if (parallel && !item.plan->ordered && !item.decoded.overflow())
                store(item);
        }
    }

    bool complete() override
    {
        for (size_t i = 0; i < m_items.size(); ++i) {
            Item &item = m_items[i];
            if (!item.stored_done)
                store(item);
            if (!item.failure.failed())
                continue;
            m_pass.outcome = item.failure;
            // Entries after it in this job may have been written already.
            m_undoFrom = i + 1;
            discard();
            return false;
        }
        return true;
    }

    void discard() override
    {
        for (size_t i = m_items.size(); i > m_undoFrom; --i)
            m_pass.target.undo(*m_items[i - 1].plan, m_items[i - 1].created);
    }

private:
    struct Item
    {
        std::unique_ptr<EntryPlan> plan;
        ContentFormat format;
        SharedBytes stored;
        BoundedOutput decoded;
        DecodeStatus status = DecodeStatus::Ok;
        QString message;
        ExtractFailure failure;
        bool stored_done = false;
        bool created = false;
    };

    void store(Item &item)
    {
        item.stored_done = true;
        QString error;
        std::unique_ptr<EntryOutput> output = m_pass.target.open(*item.plan, &error);
        if (!output) {
            fail(item, Kind::CreateFile, error);
            return;
        }
        item.created = true;
        if (item.format.framing == ContentFormat::Plain) {
            if (!output->writeWhole(item.stored.data, item.stored.size))
                return fail(item, Kind::Write, output->error());
        } else if (item.decoded.overflow()) {
            // Too large to hold: decoded again, straight to the output.
            item.status = decodeInto(m_pass, item.format, item.stored, *output, &item.message);
            if (item.status == DecodeStatus::SinkFailed)
                return fail(item, Kind::Write, output->error());
        } else if (item.status == DecodeStatus::Ok) {
            const std::vector<char> &bytes = item.decoded.bytes();
            if (!bytes.empty() && !output->writeWhole(bytes.data(), qint64(bytes.size())))
                return fail(item, Kind::Write, output->error());
        }
        if (item.status == DecodeStatus::Failed) {
            output->abandon();
            return fail(item, Kind::Decode, item.message);
        }
        if (!output->close())
            fail(item, Kind::Write, output->error());
    }

    static void fail(Item &item, Kind kind, const QString &message)
    {
        item.failure = ExtractFailure::of(kind, item.plan->header, item.plan->offset, message);
    }

    PassContext &m_pass;
    std::vector<Item> m_items;
    qint64 m_storedBytes = 0;
    size_t m_undoFrom = 0;
};

// An entry whose content cannot be read: its file is made and left empty,
// as for any content that cannot be decoded.
class TruncatedEntryJob final : public Pipeline::Job
{
public:
    TruncatedEntryJob(PassContext &pass, std::unique_ptr<EntryPlan> plan, ExtractFailure failure)
        : m_pass(pass), m_plan(std::move(plan)), m_failure(std::move(failure))
    {
    }
    bool complete() override
    {
        QString error;
        if (std::unique_ptr<EntryOutput> output = m_pass.target.open(*m_plan, &error))
            output->abandon();
        m_pass.outcome = m_failure;
        return false;
    }
    void discard() override { m_pass.target.undo(*m_plan, false); }

private:
    PassContext &m_pass;
    const std::unique_ptr<EntryPlan> m_plan;
    const ExtractFailure m_failure;
};

// A larger entry goes as a run of jobs sharing its output: opened, written
// piece by piece in order, closed.
struct EntryStream
{
    explicit EntryStream(std::unique_ptr<EntryPlan> plan) : plan(std::move(plan)) {}
    const std::unique_ptr<EntryPlan> plan;
    std::unique_ptr<EntryOutput> output;
};

class EntryStreamJob : public Pipeline::Job
{
public:
    EntryStreamJob(PassContext &pass, std::shared_ptr<EntryStream> entry)
        : m_pass(pass), m_entry(std::move(entry))
    {
    }
    bool fail(Kind kind, const QString &message)
    {
        m_pass.outcome = ExtractFailure::of(kind, m_entry->plan->header, m_entry->plan->offset, message);
        return false;
    }

protected:
    PassContext &m_pass;
    const std::shared_ptr<EntryStream> m_entry;
};

class OpenJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    bool complete() override
    {
        QString error;
        m_entry->output = m_pass.target.open(*m_entry->plan, &error);
        return m_entry->output || fail(Kind::CreateFile, error);
    }
    void discard() override { m_pass.target.undo(*m_entry->plan, false); }
};

class CloseJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    bool complete() override
    {
        return m_entry->output->close() || fail(Kind::Write, m_entry->output->error());
    }
};

class WriteJob final : public EntryStreamJob
{
public:
    WriteJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &bytes)
        : EntryStreamJob(pass, std::move(entry)), m_bytes(bytes)
    {
    }
    bool complete() override
    {
        return m_entry->output->writeWhole(m_bytes.data, m_bytes.size)
               || fail(Kind::Write, m_entry->output->error());
    }

private:
    const SharedBytes m_bytes;
};

class PayloadJob final : public EntryStreamJob
{
public:
    PayloadJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const ContentFormat &format,
               const SharedBytes &payload)
        : EntryStreamJob(pass, std::move(entry)), m_format(format), m_payload(payload)
    {
    }

    void run() override { m_status = decodePayload(m_pass, m_format, m_payload, m_decoded, &m_message); }

    bool complete() override
    {
        EntryOutput &output = *m_entry->output;
        if (m_decoded.overflow()) {
            m_status = decodePayload(m_pass, m_format, m_payload, output, &m_message);
            if (m_status == DecodeStatus::SinkFailed)
                return fail(Kind::Write, output.error());
        } else if (m_status == DecodeStatus::Ok) {
            const std::vector<char> &bytes = m_decoded.bytes();
            if (!bytes.empty() && !output.writeWhole(bytes.data(), qint64(bytes.size())))
                return fail(Kind::Write, output.error());
        }
        if (m_status != DecodeStatus::Failed)
            return true;
        output.abandon();
        return fail(Kind::Decode, m_message);
    }

private:
    const ContentFormat m_format;
    const SharedBytes m_payload;
    BoundedOutput m_decoded;
    DecodeStatus m_status = DecodeStatus::Ok;
    QString m_message;
};

// A larger entry that failed while it was read or streamed: unless its
// bytes could not be stored, it is left empty.
class EntryFailJob final : public EntryStreamJob
{
public:
    EntryFailJob(PassContext &pass, std::shared_ptr<EntryStream> entry, ExtractFailure failure)
        : EntryStreamJob(pass, std::move(entry)), m_failure(std::move(failure))
    {
    }
    bool complete() override
    {
        if (m_failure.kind != Kind::Write)
            m_entry->output->abandon();
        m_pass.outcome = m_failure;
        return false;
    }

private:
    const ExtractFailure m_failure;
};

// The reading side of one pass.
class Pass
{
public:
    Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
         const Extraction::Options &options, OutputTarget &target)
        : m_settings(settings), m_password(password), m_options(options),
          m_context(target, password),
          m_pipeline(options.threads > 1 ? options.threads : 0),
          m_reader(archive, BufferPool::create(ReadBlockSize, BlocksInFlight))
    {
    }

    ExtractFailure run()
    {
        walk();
        flushSmallEntries();
        m_pipeline.finish();
        m_context.target.finishUndo();
        return m_context.outcome;
    }

private:
    // Small entries wait in a batch; anything else goes after them.
    bool submit(std::unique_ptr<Pipeline::Job> job)
    {
        if (flushSmallEntries())
            return m_pipeline.submit(std::move(job));
        job->discard();
        return false;
    }

    bool flushSmallEntries()
    {
        if (!m_small || m_small->isEmpty())
            return true;
        return m_pipeline.submit(std::move(m_small));
    }

    // A failure met while reading: it counts only if nothing before it failed.
    void stop(ExtractFailure failure) { submit(std::make_unique<FailJob>(m_context, std::move(failure))); }

    void stopOnReader(const EntryHeader &header, bool hasEntry)
    {
        stop(readerFailure(header, hasEntry));
    }

    // The reader failed inside an entry's content: the entry is left empty.
    void stopInEntry(std::unique_ptr<EntryPlan> plan)
    {
        const ExtractFailure failure = readerFailure(plan->header, true);
        submit(std::make_unique<TruncatedEntryJob>(m_context, std::move(plan), failure));
    }
    void stopInEntry(const std::shared_ptr<EntryStream> &entry)
    {
        submit(std::make_unique<EntryFailJob>(m_context, entry, readerFailure(entry->plan->header, true)));
    }

    ExtractFailure readerFailure(const EntryHeader &header, bool hasEntry)
    {
        ExtractFailure failure;
        switch (m_reader.error()) {
        case ArchiveReader::Error::None:
        case ArchiveReader::Error::Truncated:
            failure.kind = Kind::Truncated;
            break;
        case ArchiveReader::Error::Unreadable:
            failure.kind = Kind::Unreadable;
            break;
        case ArchiveReader::Error::InvalidHeader:
            failure.kind = Kind::InvalidHeader;
            break;
        case ArchiveReader::Error::DamagedEnd:
            failure.kind = Kind::DamagedEnd;
            break;
        }
        failure.offset = m_reader.errorOffset();
        failure.message = m_reader.errorMessage();
        if (hasEntry) {
            failure.entry = header;
            failure.hasEntry = true;
        }
        return failure;
    }

    bool stopRequested()
    {
        if (m_options.stop && m_options.stop->load(std::memory_order_relaxed)) {
            ExtractFailure failure;
            failure.kind = Kind::Interrupted;
            failure.offset = m_reader.position();
            stop(failure);
            return true;
        }
        return false;
    }

    void progress()
    {
        if (m_options.progress)
            m_options.progress(m_reader.position());
    }

    void walk()
    {
        if (m_settings.encrypted && m_password.isEmpty()) {
            ExtractFailure failure;
            failure.kind = Kind::NoPassword;
            failure.message = QStringLiteral("The backup is encrypted and no password was given");
            stop(failure);
            return;
        }
        for (;;) {
            if (stopRequested() || m_pipeline.stopped())
                return;
            EntryHeader header;
            switch (m_reader.next(header)) {
            case ArchiveReader::Step::Failed:
                stopOnReader(header, false);
                return;
            case ArchiveReader::Step::End:
                progress();
                return;
            case ArchiveReader::Step::Entry:
                break;
            }
            const qint64 offset = m_reader.headerOffset();
            if (m_options.select && !m_options.select(header)) {
                if (!m_reader.contentFits() || !m_reader.skip(header.size)) {
                    stopOnReader(header, true);
                    return;
                }
                continue;
            }
            if (isRefusedEntryPath(header.prefix, header.name)) {
                stop(ExtractFailure::of(Kind::Refused, header, offset));
                return;
            }
            auto plan = std::make_unique<EntryPlan>();
            plan->header = std::move(header);
            plan->offset = offset;
            ExtractFailure failure;
            if (!m_context.target.prepare(*plan, failure)) {
                stop(failure);
                return;
            }
            if (!m_reader.contentFits()) {
                // Its file is made, left empty, as for any content that ends short.
                stopInEntry(std::move(plan));
                return;
            }
            if (!sendEntry(std::move(plan)))
                return;
            progress();
        }
    }

    bool sendEntry(std::unique_ptr<EntryPlan> plan)
    {
        const EntryHeader &header = plan->header;
        const ContentFormat format =
            ContentFormat::forEntry(m_settings, header.name, !m_password.isEmpty());
        if (header.size <= SmallEntryLimit) {
            SharedBytes stored;
            if (!m_reader.contiguous(header.size, stored)) {
                stopInEntry(std::move(plan));
                return false;
            }
            if (!m_small)
                m_small = std::make_unique<SmallEntriesJob>(m_context);
            m_small->add(std::move(plan), format, stored);
            return !m_small->isFull() || flushSmallEntries();
        }
        auto entry = std::make_shared<EntryStream>(std::move(plan));
        if (!submit(std::make_unique<OpenJob>(m_context, entry)))
            return false;
        const bool sent = format.framing == ContentFormat::Plain ? sendPlain(entry)
                                                                 : sendPayloads(entry, format);
        return sent && submit(std::make_unique<CloseJob>(m_context, entry));
    }

    bool sendPlain(const std::shared_ptr<EntryStream> &entry)
    {
        while (m_reader.contentLeft() > 0) {
            if (stopRequested())
                return false;
            SharedBytes piece;
            if (!m_reader.content(ReadBlockSize, piece)) {
                stopInEntry(entry);
                return false;
            }
            if (!submit(std::make_unique<WriteJob>(m_context, entry, piece)))
                return false;
            progress();
        }
        return true;
    }

    bool sendPayloads(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format)
    {
        const EntryHeader &header = entry->plan->header;
        PayloadFramer framer(format.framing, header.size);
        while (m_reader.contentLeft() > 0) {
            if (stopRequested())
                return false;
            const qint64 fieldLength = framer.sizeFieldLength();
            SharedBytes field;
            if (fieldLength > 0 && !m_reader.contiguous(fieldLength, field)) {
                stopInEntry(entry);
                return false;
            }
            qint64 size = 0;
            if (!framer.takePayloadSize(field.data, fieldLength, size)) {
                // In order: the entry's output exists once the jobs before complete.
                submit(std::make_unique<EntryFailJob>(
                    m_context, entry, ExtractFailure::of(Kind::Decode, header, entry->plan->offset, framer.message())));
                return false;
            }
            const bool sent = size <= Extraction::MaxJobInput ? sendPayload(entry, format, size)
                                                               : streamPayload(entry, format, size);
            if (!sent)
                return false;
            framer.payloadTaken(size);
            progress();
        }
        return true;
    }

    bool sendPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                     qint64 size)
    {
        SharedBytes payload;
        if (!m_reader.contiguous(size, payload)) {
            stopInEntry(entry);
            return false;
        }
        return submit(std::make_unique<PayloadJob>(m_context, entry, format, payload));
    }

    // A payload too large for a job: decoded here, once everything before
    // it has been written, straight to the entry's output.
    bool streamPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                       qint64 size)
    {
        if (!m_pipeline.drain())
            return false;
        EntryOutput &output = *entry->output;
        DecoderShelf::Lease decoder(m_context.decoders, format);
        bool ok = decoder->begin(size, output);
        for (qint64 left = size; ok && left > 0;) {
            if (stopRequested())
                return false;
            SharedBytes piece;
            if (!m_reader.content(std::min(left, ReadBlockSize), piece)) {
                stopInEntry(entry);
                return false;
            }
            left -= piece.size;
            ok = decoder->feed(piece.data, piece.size);
            progress();
        }
        // What the decoder did not take is still owed to the reader.
        if (!ok && m_reader.contentLeft() > 0)
            m_reader.skip(m_reader.contentLeft());
        const DecodeStatus status = ok ? decoder->end() : decoder->status();
        if (status == DecodeStatus::Ok)
            return true;
        const bool written = status == DecodeStatus::SinkFailed;
        submit(std::make_unique<EntryFailJob>(
            m_context, entry,
            ExtractFailure::of(written ? Kind::Write : Kind::Decode, entry->plan->header, entry->plan->offset,
                               written ? output.error() : decoder->message())));
        return false;
    }

    static constexpr qint64 SmallEntryLimit = Extraction::SmallEntrySize;

    const ArchiveSettings &m_settings;
    const QByteArray &m_password;
    const Extraction::Options &m_options;
    PassContext m_context;
    Pipeline m_pipeline;
    ArchiveReader m_reader;
    std::unique_ptr<SmallEntriesJob> m_small;
};

} // namespace

Extraction::Extraction(QIODevice &archive, const ArchiveSettings &settings,
                       const QByteArray &password, const Options &options)
    : m_archive(archive), m_settings(settings), m_password(password), m_options(options)
{
}

ExtractFailure Extraction::run(OutputTarget &target)
{
    return Pass(m_archive, m_settings, m_password, m_options, target).run();
}
