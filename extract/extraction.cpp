#include "extract/extraction.h"

#include "base/bufferpool.h"
#include "codec/contentdecoder.h"
#include "codec/payloaddecoder.h"
#include "codec/unitdecryptor.h"
#include "format/archivereader.h"
#include "format/contentformat.h"
#include "pipeline/pipeline.h"

#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

using Kind = ExtractFailure::Kind;

// Blocks the reader may hold at once, with the jobs that share them: a
// fixed bound on stored bytes in flight, whatever the thread count.
constexpr int BlocksInFlight = 6;
constexpr qint64 ReadBlockSize = Extraction::MaxJobInput;

// A small archive needs no full-size blocks: whatever it holds fits anyway.
qint64 blockSizeFor(QIODevice &archive)
{
    const qint64 left = archive.size() - archive.pos();
    return std::clamp<qint64>(left, 64 * 1024, ReadBlockSize);
}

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
// Output buffers of payload jobs, handed back and out again: fresh memory
// for every payload costs page faults that can outweigh decoding it.
class OutputShelf
{
public:
    std::vector<char> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.empty())
            return {};
        std::vector<char> bytes = std::move(m_spare.back());
        m_spare.pop_back();
        return bytes;
    }
    void giveBack(std::vector<char> bytes)
    {
        bytes.clear();
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_spare.size() < size_t(Pipeline::MaxJobsInFlight))
            m_spare.push_back(std::move(bytes));
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<char>> m_spare;
};

class BoundedOutput final : public ByteSink
{
public:
    BoundedOutput() = default;
    BoundedOutput(const BoundedOutput &) = delete;
    BoundedOutput &operator=(const BoundedOutput &) = delete;
    BoundedOutput(BoundedOutput &&other) noexcept
        : m_bytes(std::move(other.m_bytes)), m_limit(other.m_limit), m_overflow(other.m_overflow),
          m_shelf(other.m_shelf)
    {
        other.m_shelf = nullptr;
    }
    ~BoundedOutput() override
    {
        if (m_shelf)
            m_shelf->giveBack(std::move(m_bytes));
    }
    // Takes its buffer from `shelf` and gives it back when done.
    void borrowFrom(OutputShelf &shelf)
    {
        m_shelf = &shelf;
        m_bytes = shelf.take();
    }
    void setLimit(qint64 limit) { m_limit = limit; }
    // Room for what is expected, so that the output does not grow by copies.
    void reserve(qint64 size) { m_bytes.reserve(size_t(std::min(size, m_limit))); }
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
    OutputShelf *m_shelf = nullptr;
};

// Passes bytes on and counts them.
class CountingSink final : public ByteSink
{
public:
    explicit CountingSink(ByteSink &out) : m_out(out) {}
    bool write(const char *data, qint64 size) override
    {
        if (!m_out.write(data, size))
            return false;
        m_count += size;
        return true;
    }
    qint64 count() const { return m_count; }

private:
    ByteSink &m_out;
    qint64 m_count = 0;
};

using Status = SalvageReport::Status;

// What becomes of one entry in a salvage pass. Changed in complete() only,
// so in archive order, whatever the thread count.
struct EntryRecord
{
    SalvageReport::Entry entry;
    // Stored as is: nothing verifies where its bytes end.
    bool plain = false;
    qint64 bytes = 0;
    int lostPayloads = 0;

    void damage(const QString &message)
    {
        if (entry.status == Status::Lost || entry.status == Status::Refused)
            return;
        entry.status = Status::Damaged;
        if (!entry.message.contains(message))
            entry.message += (entry.message.isEmpty() ? QString() : QStringLiteral("; ")) + message;
    }
    void end(Status status, const QString &message)
    {
        entry.status = status;
        entry.message = message;
    }
    SalvageReport::Entry final() const
    {
        SalvageReport::Entry out = entry;
        if (lostPayloads > 0 && out.status == Status::Damaged) {
            const QString lost = QStringLiteral("%1 of its chunks lost").arg(lostPayloads);
            out.message = out.message.isEmpty() ? lost : out.message + QStringLiteral("; ") + lost;
        }
        return out;
    }
};

EntryRecord recordOf(const EntryHeader &header, qint64 offset)
{
    EntryRecord record;
    record.entry.named = true;
    record.entry.path = entryPath(header);
    record.entry.rawPath = header.prefix.isEmpty() || header.prefix == QLatin1String(".")
                               ? header.rawName
                               : header.rawPrefix + '/' + header.rawName;
    record.entry.offset = offset;
    record.entry.size = header.size;
    return record;
}

// A payload lost in salvage, with where it lies in the archive.
struct PayloadLoss
{
    qint64 offset = -1;
    qint64 length = 0;
    QString message;
    // Its decryption alone failed on whole cipher blocks: what a wrong
    // password does, and damage only rarely (it spoils two blocks, seldom
    // the last).
    bool wrongKey = false;
};

// Encrypted payloads that fail this way, with none decrypting before them,
// mean a wrong password: stop before a folder of empty files grows.
constexpr int WrongKeyLimit = 4;

ExtractFailure wrongPassword()
{
    ExtractFailure failure;
    failure.kind = Kind::WrongPassword;
    failure.message = QStringLiteral("The password is wrong: no encrypted content decrypts with it");
    return failure;
}

// What every job of one pass shares.
struct PassContext
{
    PassContext(OutputTarget &target, const QByteArray &password, SalvageReport *report)
        : target(target), decoders(password), password(password), report(report)
    {
    }
    OutputTarget &target;
    DecoderShelf decoders;
    OutputShelf outputs;
    const QByteArray password;
    // Set by the job that stops the pipeline: completions never overlap.
    ExtractFailure outcome;
    // Salvage only; what follows is used in complete() only.
    SalvageReport *const report;
    int encryptedOk = 0;
    int wrongKeys = 0;
    int lastPlainEntry = -1;

    bool salvage() const { return report != nullptr; }

    void addDamage(qint64 offset, qint64 length, const QString &message)
    {
        report->damage.append(SalvageReport::Damage{offset, length, message});
    }
    void addEntry(const EntryRecord &record)
    {
        const SalvageReport::Entry entry = record.final();
        report->entries.append(entry);
        if (entry.status == Status::Ok || entry.status == Status::Damaged)
            report->bytesRecovered += record.bytes;
        lastPlainEntry = record.plain && entry.status == Status::Ok ? report->entries.size() - 1 : -1;
    }
    // Damage that starts where an entry stored as is ends may have taken
    // its last bytes too, or its size was wrong: it is not vouched for.
    void damageAfterEntry(qint64 offset)
    {
        if (lastPlainEntry < 0)
            return;
        SalvageReport::Entry &entry = report->entries[lastPlainEntry];
        lastPlainEntry = -1;
        if (entry.offset + HeaderSize + entry.size != offset)
            return;
        entry.status = Status::Damaged;
        entry.message = QStringLiteral("Damage follows it: its last bytes and its size cannot be verified");
    }
    // Encrypted payloads, in archive order. False once the password is
    // known to be wrong.
    bool countPayloads(int decrypted, int failedKeys)
    {
        encryptedOk += decrypted;
        wrongKeys += failedKeys;
        if (encryptedOk > 0 || wrongKeys < WrongKeyLimit)
            return true;
        outcome = wrongPassword();
        return false;
    }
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

// Whether decryption alone fails on whole cipher blocks after an IV.
bool decryptionFails(const QByteArray &password, const char *data, qint64 size)
{
    if (size < 2 * UnitIvSize || size % UnitIvSize != 0)
        return false;
    UnitDecryptor decryptor(password);
    DiscardSink sink;
    return !decryptor.begin(data) || !decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
           || !decryptor.finish(sink);
}

// The plaintext of one unit or encrypted payload; false when it does not decrypt.
bool decryptWhole(const QByteArray &password, const char *data, qint64 size, QByteArray *plain)
{
    if (size < UnitIvSize)
        return false;
    UnitDecryptor decryptor(password);
    ByteArraySink sink(*plain);
    return decryptor.begin(data) && decryptor.update(data + UnitIvSize, size - UnitIvSize, sink)
           && decryptor.finish(sink);
}

// One payload in salvage: its bytes reach `sink` only when it decodes
// whole, unless it inflates past what a job may hold (then what came
// before the failure stays, and its entry is reported damaged anyway).
DecodeStatus salvagePayload(PassContext &pass, const ContentFormat &format, const SharedBytes &payload,
                            ByteSink &sink, QString *message, qint64 *written)
{
    BoundedOutput staged;
    DecodeStatus status = decodePayload(pass, format, payload, staged, message);
    if (staged.overflow()) {
        CountingSink counted(sink);
        status = decodePayload(pass, format, payload, counted, message);
        *written = counted.count();
        return status;
    }
    const std::vector<char> &bytes = staged.bytes();
    if (status == DecodeStatus::Ok && !bytes.empty()) {
        if (!sink.write(bytes.data(), qint64(bytes.size())))
            return DecodeStatus::SinkFailed;
        *written = qint64(bytes.size());
    }
    return status;
}

// An entry's stored bytes, whole in memory, decoded payload by payload in
// salvage: a payload that does not decode is lost alone, a chunk length
// that cannot be right is passed over to the next chunk boundary.
struct SalvagedContent
{
    std::vector<PayloadLoss> losses;
    int decrypted = 0;
    qint64 bytes = 0;
    DecodeStatus status = DecodeStatus::Ok; // SinkFailed when the sink refused
};

void salvageContent(PassContext &pass, const ContentFormat &format, const SharedBytes &stored,
                    qint64 declaredSize, qint64 contentOffset, ByteSink &sink, SalvagedContent &out)
{
    out = SalvagedContent();
    const qint64 end = stored.size;
    const bool cut = declaredSize > end;
    auto lose = [&](qint64 at, qint64 length, const QString &message, bool wrongKey) {
        out.losses.push_back(PayloadLoss{contentOffset + at, length, message, wrongKey});
    };
    for (qint64 pos = 0; pos < end;) {
        qint64 field = 0;
        qint64 size = std::min(EncryptedUnitSize, end - pos);
        if (format.framing == ContentFormat::Chunks) {
            field = ChunkLengthSize;
            const qint64 room = end - pos - field;
            const qint64 length = room >= 0 ? qint64(qFromBigEndian<quint32>(stored.data + pos)) : 0;
            if (room < 0 || length == 0 || length > room) {
                if (cut && (room < 0 || (length > 0 && length <= declaredSize - pos - field))) {
                    lose(pos, end - pos, QStringLiteral("Cut by the end of the archive: its last chunk is incomplete"),
                         false);
                    break;
                }
                const qint64 next = findChunkBoundary(stored.data, end, pos + 1, declaredSize, format.decrypt);
                if (next < 0) {
                    lose(pos, end - pos, QStringLiteral("Invalid chunk size: the rest of the entry is lost"), false);
                    break;
                }
                lose(pos, next - pos, QStringLiteral("Invalid chunk size: resumed at the next chunk"), false);
                pos = next;
                continue;
            }
            size = length;
        }
        const SharedBytes payload = stored.slice(pos + field, size);
        QString message;
        qint64 written = 0;
        const DecodeStatus status = salvagePayload(pass, format, payload, sink, &message, &written);
        out.bytes += written;
        if (status == DecodeStatus::SinkFailed) {
            out.status = status;
            return;
        }
        const bool last = pos + field + size >= end;
        if (status == DecodeStatus::Ok) {
            out.decrypted += format.decrypt ? 1 : 0;
        } else {
            const bool wrongKey = format.decrypt && !(cut && last)
                                  && decryptionFails(pass.password, payload.data, payload.size);
            lose(pos, field + size, message, wrongKey);
        }
        pos += field + size;
    }
}

int wrongKeysOf(const std::vector<PayloadLoss> &losses)
{
    return int(std::count_if(losses.begin(), losses.end(), [](const PayloadLoss &loss) { return loss.wrongKey; }));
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

    void add(std::unique_ptr<EntryPlan> plan, const ContentFormat &format, const SharedBytes &stored,
             EntryRecord record = EntryRecord())
    {
        m_storedBytes += stored.size;
        m_items.emplace_back();
        Item &item = m_items.back();
        item.plan = std::move(plan);
        item.format = format;
        item.stored = stored;
        item.record = std::move(record);
    }

    void run() override
    {
        // What the job decodes into memory, all entries together, is bounded.
        qint64 budget = Extraction::MaxJobOutput;
        const bool parallel = m_pass.target.writesInParallel();
        for (Item &item : m_items) {
            if (item.format.framing != ContentFormat::Plain) {
                item.decoded.borrowFrom(m_pass.outputs);
                item.decoded.setLimit(budget);
                if (m_pass.salvage())
                    salvageInto(item, item.decoded);
                else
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
            if (m_pass.salvage()) {
                if (completeSalvaged(item))
                    continue;
                m_undoFrom = i + 1;
                discard();
                return false;
            }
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
        EntryRecord record;
        SalvagedContent salvaged;
    };

    void salvageInto(Item &item, ByteSink &sink)
    {
        salvageContent(m_pass, item.format, item.stored, item.record.entry.size,
                       item.plan->offset + HeaderSize, sink, item.salvaged);
        item.status = item.salvaged.status;
    }

    // Salvage: only a failure to store bytes stops the pass; the rest is reported.
    bool completeSalvaged(Item &item)
    {
        EntryRecord &record = item.record;
        if (item.failure.kind == Kind::Write) {
            m_pass.outcome = item.failure;
            return false;
        }
        if (item.failure.failed())
            record.end(Status::Lost, item.failure.message);
        for (const PayloadLoss &loss : item.salvaged.losses)
            m_pass.addDamage(loss.offset, loss.length, loss.message);
        record.lostPayloads += int(item.salvaged.losses.size());
        if (!item.salvaged.losses.empty())
            record.damage(item.salvaged.losses.front().message);
        if (!m_pass.countPayloads(item.salvaged.decrypted, wrongKeysOf(item.salvaged.losses)))
            return false;
        m_pass.addEntry(record);
        return true;
    }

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
            item.record.bytes = item.stored.size;
        } else if (item.decoded.overflow() && m_pass.salvage()) {
            salvageInto(item, *output);
            if (item.status == DecodeStatus::SinkFailed)
                return fail(item, Kind::Write, output->error());
            item.record.bytes = item.salvaged.bytes;
        } else if (item.decoded.overflow()) {
            // Too large to hold: decoded again, straight to the output.
            item.status = decodeInto(m_pass, item.format, item.stored, *output, &item.message);
            if (item.status == DecodeStatus::SinkFailed)
                return fail(item, Kind::Write, output->error());
        } else if (item.status == DecodeStatus::Ok) {
            const std::vector<char> &bytes = item.decoded.bytes();
            if (!bytes.empty() && !output->writeWhole(bytes.data(), qint64(bytes.size())))
                return fail(item, Kind::Write, output->error());
            item.record.bytes = qint64(bytes.size());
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
    // Salvage: without an output (it could not be created) its jobs pass.
    EntryRecord record;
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
        if (!m_entry->output && m_pass.salvage()) {
            m_entry->record.end(Status::Lost, error);
            return true;
        }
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
        if (m_entry->output && !m_entry->output->close())
            return fail(Kind::Write, m_entry->output->error());
        if (m_pass.salvage())
            m_pass.addEntry(m_entry->record);
        return true;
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
        if (!m_entry->output)
            return true;
        m_entry->record.bytes += m_bytes.size;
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
    // Salvage: where the payload lies, its length field included, and
    // whether its failure may count as a sign of a wrong password.
    void locate(qint64 offset, qint64 length, bool tellsOfPassword)
    {
        m_offset = offset;
        m_length = length;
        m_tellsOfPassword = tellsOfPassword;
    }

    void run() override
    {
        // Real chunks hold 512000 bytes of plaintext; a unit's is shorter than the unit.
        m_decoded.borrowFrom(m_pass.outputs);
        m_decoded.reserve(std::max<qint64>(m_payload.size, 512000 + 4096));
        m_status = decodePayload(m_pass, m_format, m_payload, m_decoded, &m_message);
        if (m_pass.salvage() && m_status == DecodeStatus::Failed && m_format.decrypt && m_tellsOfPassword)
            m_wrongKey = decryptionFails(m_pass.password, m_payload.data, m_payload.size);
    }

    bool complete() override
    {
        if (!m_entry->output)
            return true;
        EntryOutput &output = *m_entry->output;
        if (m_decoded.overflow()) {
            CountingSink counted(output);
            m_status = decodePayload(m_pass, m_format, m_payload, counted, &m_message);
            m_entry->record.bytes += counted.count();
            if (m_status == DecodeStatus::SinkFailed)
                return fail(Kind::Write, output.error());
        } else if (m_status == DecodeStatus::Ok) {
            const std::vector<char> &bytes = m_decoded.bytes();
            if (!bytes.empty() && !output.writeWhole(bytes.data(), qint64(bytes.size())))
                return fail(Kind::Write, output.error());
            m_entry->record.bytes += qint64(bytes.size());
        }
        if (m_pass.salvage())
            return completeSalvaged();
        if (m_status != DecodeStatus::Failed)
            return true;
        output.abandon();
        return fail(Kind::Decode, m_message);
    }

private:
    bool completeSalvaged()
    {
        if (m_status != DecodeStatus::Failed)
            return m_pass.countPayloads(m_format.decrypt ? 1 : 0, 0);
        m_pass.addDamage(m_offset, m_length, m_message);
        m_entry->record.damage(m_message);
        ++m_entry->record.lostPayloads;
        return m_pass.countPayloads(0, m_wrongKey ? 1 : 0);
    }

    qint64 m_offset = -1;
    qint64 m_length = 0;
    bool m_tellsOfPassword = true;
    bool m_wrongKey = false;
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
        // Salvage keeps what was recovered: the pass fails for another reason.
        if (m_pass.salvage()) {
            if (m_entry->output)
                m_entry->output->close();
            m_entry->record.damage(m_failure.message);
            m_pass.addEntry(m_entry->record);
        } else if (m_failure.kind != Kind::Write) {
            m_entry->output->abandon();
        }
        m_pass.outcome = m_failure;
        return false;
    }

private:
    const ExtractFailure m_failure;
};

// Salvage: what the reading side found, put in the report in archive order.
class NoteJob final : public Pipeline::Job
{
public:
    struct Note
    {
        bool hasDamage = false;
        SalvageReport::Damage damage;
        bool hasEntry = false;
        EntryRecord record;
        bool endFound = false;
        // The damage may have reached back into the entry before it.
        bool reachesBack = false;
    };

    NoteJob(PassContext &pass, Note note) : m_pass(pass), m_note(std::move(note)) {}
    bool complete() override
    {
        if (m_note.hasDamage) {
            if (m_note.reachesBack)
                m_pass.damageAfterEntry(m_note.damage.offset);
            m_pass.addDamage(m_note.damage.offset, m_note.damage.length, m_note.damage.message);
        }
        if (m_note.hasEntry)
            m_pass.addEntry(m_note.record);
        if (m_note.endFound)
            m_pass.report->endMarkerFound = true;
        return true;
    }

private:
    PassContext &m_pass;
    const Note m_note;
};

// Salvage: damage met while a larger entry is read, in order with its payloads.
class EntryDamageJob final : public EntryStreamJob
{
public:
    EntryDamageJob(PassContext &pass, std::shared_ptr<EntryStream> entry, PayloadLoss loss, int decrypted,
                   bool countsAsPayload)
        : EntryStreamJob(pass, std::move(entry)), m_loss(std::move(loss)), m_decrypted(decrypted),
          m_countsAsPayload(countsAsPayload)
    {
    }
    bool complete() override
    {
        if (m_loss.offset >= 0) {
            m_pass.addDamage(m_loss.offset, m_loss.length, m_loss.message);
            m_entry->record.damage(m_loss.message);
            m_entry->record.lostPayloads += m_countsAsPayload ? 1 : 0;
        }
        return m_pass.countPayloads(m_decrypted, m_loss.wrongKey ? 1 : 0);
    }

private:
    const PayloadLoss m_loss;
    const int m_decrypted;
    const bool m_countsAsPayload;
};

// The reading side of one pass.
class Pass
{
public:
    Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
         const Extraction::Options &options, OutputTarget &target, SalvageReport *report)
        : m_settings(settings), m_password(password), m_options(options),
          m_context(target, password, report),
          m_pipeline(options.threads > 1 ? options.threads : 0),
          m_reader(archive, BufferPool::create(blockSizeFor(archive), BlocksInFlight))
    {
    }

    ExtractFailure run()
    {
        if (m_context.salvage())
            walkSalvage();
        else
            walk();
        flushSmallEntries();
        m_pipeline.finish();
        m_context.target.finishUndo();
        if (m_context.salvage())
            finishReport();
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
        if (m_context.salvage()) {
            stop(failure);
            return;
        }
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
            stop(noPassword());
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
        // What salvage reads of an entry cut by the end of the archive.
        const qint64 storedSize = m_context.salvage() ? m_reader.contentLeft() : header.size;
        const bool cut = storedSize < header.size;
        PayloadFramer framer(format.framing, storedSize);
        while (m_reader.contentLeft() > 0) {
            if (stopRequested())
                return false;
            const qint64 fieldOffset = m_reader.position();
            const qint64 fieldLength = framer.sizeFieldLength();
            SharedBytes field;
            if (fieldLength > 0 && !m_reader.contiguous(fieldLength, field)) {
                stopInEntry(entry);
                return false;
            }
            qint64 size = 0;
            const bool framed = framer.takePayloadSize(field.data, fieldLength, size);
            if (!framed && m_context.salvage()) {
                // Not searched for the next chunk boundary: the rest is passed over.
                const qint64 rest = m_reader.contentLeft();
                const QString message = cut ? QStringLiteral("Cut by the end of the archive: its last chunk is incomplete")
                                            : QStringLiteral("Invalid chunk size: the rest of the entry is lost");
                return m_reader.skip(rest)
                       && submit(std::make_unique<EntryDamageJob>(
                           m_context, entry, PayloadLoss{fieldOffset, fieldLength + rest, message, false}, 0, true));
            }
            if (!framed) {
                // In order: the entry's output exists once the jobs before complete.
                submit(std::make_unique<EntryFailJob>(
                    m_context, entry, ExtractFailure::of(Kind::Decode, header, entry->plan->offset, framer.message())));
                return false;
            }
            // A payload cut by the end of the archive says nothing of the password.
            m_payloadAt = PayloadLoss{fieldOffset, fieldLength + size, QString(), !(cut && size >= m_reader.contentLeft())};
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
        auto job = std::make_unique<PayloadJob>(m_context, entry, format, payload);
        job->locate(m_payloadAt.offset, m_payloadAt.length, m_payloadAt.wrongKey);
        return submit(std::move(job));
    }

    // A payload too large for a job: decoded here, once everything before
    // it has been written, straight to the entry's output.
    bool streamPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                       qint64 size)
    {
        if (!m_pipeline.drain())
            return false;
        if (!entry->output) // salvage: it could not be created
            return m_reader.skip(size) || (stopInEntry(entry), false);
        EntryOutput &output = *entry->output;
        CountingSink counted(output);
        DecoderShelf::Lease decoder(m_context.decoders, format);
        bool ok = decoder->begin(size, counted);
        qint64 left = size;
        while (ok && left > 0) {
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
        const DecodeStatus status = ok ? decoder->end() : decoder->status();
        if (m_context.salvage() && status != DecodeStatus::SinkFailed) {
            entry->record.bytes += counted.count();
            // Only this payload's bytes are passed over.
            if (!m_reader.skip(left)) {
                stopInEntry(entry);
                return false;
            }
            PayloadLoss loss = m_payloadAt;
            loss.message = decoder->message();
            // Payloads this large are not checked for a wrong password: the
            // ones before and after them are.
            loss.wrongKey = false;
            if (status == DecodeStatus::Ok)
                loss.offset = -1;
            const int decrypted = status == DecodeStatus::Ok && format.decrypt ? 1 : 0;
            return submit(std::make_unique<EntryDamageJob>(m_context, entry, loss, decrypted, true));
        }
        // What the decoder did not take is still owed to the reader.
        if (!ok && m_reader.contentLeft() > 0)
            m_reader.skip(m_reader.contentLeft());
        if (status == DecodeStatus::Ok)
            return true;
        const bool written = status == DecodeStatus::SinkFailed;
        submit(std::make_unique<EntryFailJob>(
            m_context, entry,
            ExtractFailure::of(written ? Kind::Write : Kind::Decode, entry->plan->header, entry->plan->offset,
                               written ? output.error() : decoder->message())));
        return false;
    }

    // Salvage: the walk, past damage.
    void walkSalvage()
    {
        if (m_settings.encrypted && m_password.isEmpty()) {
            stop(noPassword());
            return;
        }
        for (;;) {
            if (stopRequested() || m_pipeline.stopped())
                return;
            EntryHeader header;
            switch (m_reader.next(header)) {
            case ArchiveReader::Step::Failed:
                if (!resynchronise(header))
                    return;
                continue;
            case ArchiveReader::Step::End: {
                NoteJob::Note note;
                note.endFound = true;
                submit(std::make_unique<NoteJob>(m_context, std::move(note)));
                progress();
                return;
            }
            case ArchiveReader::Step::Entry:
                break;
            }
            const qint64 offset = m_reader.headerOffset();
            bool cut = false;
            if (!m_reader.contentFits()) {
                // A wrong size, or an archive cut short: a header after it tells which.
                qint64 found = -1;
                if (!m_reader.resync(m_reader.position(), &found)) {
                    stopOnReader(header, true);
                    return;
                }
                if (found >= 0) {
                    EntryRecord record = recordOf(header, offset);
                    record.entry.size = -1;
                    record.end(Status::Lost, QStringLiteral("The size in its header runs past the end of the archive"));
                    note(offset, found - offset,
                         QStringLiteral("Damaged entry header at offset %1: its size runs past the end of the "
                                        "archive; reading resumed at offset %2")
                             .arg(offset)
                             .arg(found),
                         &record, true);
                    continue;
                }
                if (!m_reader.resumeContent(offset, header.size)) {
                    stopOnReader(header, true);
                    return;
                }
                cut = true;
            }
            if (m_options.select && !m_options.select(header)) {
                if (!m_reader.skip(m_reader.contentLeft())) {
                    stopOnReader(header, true);
                    return;
                }
                continue;
            }
            EntryRecord record = recordOf(header, offset);
            if (cut)
                record.damage(QStringLiteral("Cut by the end of the archive: %1 of its %2 stored bytes remain")
                                  .arg(m_reader.contentLeft())
                                  .arg(header.size));
            if (!sendSalvaged(std::move(header), offset, std::move(record)))
                return;
            progress();
        }
    }

    bool sendSalvaged(EntryHeader header, qint64 offset, EntryRecord record)
    {
        ContentFormat format;
        bool keep = true;
        if (isRefusedEntryPath(header.prefix, header.name)) {
            record.end(Status::Refused, QStringLiteral("Its path would leave the destination"));
            keep = false;
        } else {
            if (!readSettingsEntry(header, record))
                return false;
            keep = chooseFormat(header, record, format);
        }
        auto plan = std::make_unique<EntryPlan>();
        plan->header = std::move(header);
        plan->offset = offset;
        ExtractFailure failure;
        if (keep && !m_context.target.prepare(*plan, failure)) {
            record.end(failure.kind == Kind::Conflict ? Status::Refused : Status::Lost, failure.message);
            keep = false;
        }
        if (!keep) {
            if (!m_reader.skip(m_reader.contentLeft())) {
                stopOnReader(plan->header, true);
                return false;
            }
            NoteJob::Note entry;
            entry.hasEntry = true;
            entry.record = std::move(record);
            return submit(std::make_unique<NoteJob>(m_context, std::move(entry)));
        }
        record.plain = format.framing == ContentFormat::Plain;
        const qint64 size = m_reader.contentLeft();
        if (size <= SmallEntryLimit) {
            SharedBytes stored;
            if (!m_reader.contiguous(size, stored)) {
                stopInEntry(std::move(plan));
                return false;
            }
            if (!m_small)
                m_small = std::make_unique<SmallEntriesJob>(m_context);
            m_small->add(std::move(plan), format, stored, std::move(record));
            return !m_small->isFull() || flushSmallEntries();
        }
        auto entry = std::make_shared<EntryStream>(std::move(plan));
        entry->record = std::move(record);
        if (!submit(std::make_unique<OpenJob>(m_context, entry)))
            return false;
        const bool sent = format.framing == ContentFormat::Plain ? sendPlain(entry)
                                                                 : sendPayloads(entry, format);
        return sent && submit(std::make_unique<CloseJob>(m_context, entry));
    }

    // Without settings, the first settings entry met is read on the way:
    // what it says holds from then on. False when the pass must stop.
    bool readSettingsEntry(const EntryHeader &header, EntryRecord &record)
    {
        if (m_settings.found || m_settingsRead || !isMetadataFile(header.name))
            return true;
        m_settingsRead = true;
        const qint64 size = m_reader.contentLeft();
        const char *data = nullptr;
        ArchiveSettings settings;
        if (size == header.size && size <= ReadBlockSize && (size == 0 || m_reader.peek(size, &data)))
            settings = ArchiveSettings::fromJson(QByteArray(data, int(size)));
        if (settings.found) {
            m_settings = settings;
            if (m_settings.encrypted && m_password.isEmpty()) {
                stop(noPassword());
                return false;
            }
            return true;
        }
        record.damage(QStringLiteral("The settings do not read"));
        noteSettingsLost(record.entry.offset, HeaderSize + size);
        return true;
    }

    void noteSettingsLost(qint64 offset, qint64 length)
    {
        if (m_settingsNoted)
            return;
        m_settingsNoted = true;
        note(offset, length,
             QStringLiteral("The settings entry is missing or unreadable: each entry's format is inferred from its bytes"));
    }

    // How an entry is stored: as the settings say, or, without them, as its
    // bytes say. False when nothing of it can be recovered.
    bool chooseFormat(const EntryHeader &header, EntryRecord &record, ContentFormat &format)
    {
        const bool havePassword = !m_password.isEmpty();
        format = ContentFormat::forEntry(m_settings, header.name, havePassword);
        if (m_settings.found || isMetadataFile(header.name))
            return true;
        noteSettingsLost(0, 0);
        const qint64 headSize = std::min(m_reader.contentLeft(), ReadBlockSize);
        const char *head = nullptr;
        if (headSize > 0 && !m_reader.peek(headSize, &head))
            return true;
        const StoredGuess guess = guessStoredFormat(head, headSize, header.size);
        const QString unverified =
            QStringLiteral("Unverified: without the settings entry its stored bytes are kept as they are");
        switch (guess.kind) {
        case StoredGuess::Chunks:
            format.framing = ContentFormat::Chunks;
            format.type = guess.type;
            return true;
        case StoredGuess::EncryptedChunks: {
            if (!havePassword) {
                record.end(Status::Lost, QStringLiteral("Its content looks encrypted and no password was given"));
                return false;
            }
            format.framing = ContentFormat::Chunks;
            format.decrypt = true;
            // The type its first payload decrypts to; a guess when it does
            // not decrypt, whose payloads then fail and tell of the password.
            format.type = CompressionZlib;
            const qint64 length = qFromBigEndian<quint32>(head);
            QByteArray plain;
            if (ChunkLengthSize + length <= headSize
                && decryptWhole(m_password, head + ChunkLengthSize, length, &plain)
                && streamSignature(plain.constData(), plain.size()) != CompressionNone)
                format.type = streamSignature(plain.constData(), plain.size());
            return true;
        }
        case StoredGuess::Units: {
            QByteArray plain;
            if (havePassword && decryptWhole(m_password, head, std::min(EncryptedUnitSize, headSize), &plain)) {
                format.framing = ContentFormat::Units;
                format.decrypt = true;
                record.damage(QStringLiteral("Unverified: without the settings entry its units are checked "
                                             "by their padding only"));
                return true;
            }
            break;
        }
        case StoredGuess::Plain:
            break;
        }
        record.damage(unverified);
        return true;
    }

    // After a header that does not read: the damage is noted and the reader
    // goes on at the next plausible header. False at the end of the archive.
    bool resynchronise(const EntryHeader &header)
    {
        const qint64 offset = m_reader.errorOffset();
        const ArchiveReader::Error error = m_reader.error();
        if (error == ArchiveReader::Error::Unreadable) {
            stopOnReader(header, false);
            return false;
        }
        if (error == ArchiveReader::Error::Truncated) {
            const qint64 left = m_reader.archiveSize() - offset;
            note(offset, left,
                 left == 0 ? QStringLiteral("The archive ends without its end marker")
                           : QStringLiteral("The archive ends inside an entry header at offset %1").arg(offset));
            return false;
        }
        EntryRecord record;
        EntryRecord *lost = nullptr;
        if (error == ArchiveReader::Error::DamagedEnd || m_reader.damagedHeaderNamed()) {
            // A zeroed header is an entry that cannot be named; one with its
            // names whole is named.
            record.entry.named = error != ArchiveReader::Error::DamagedEnd;
            if (record.entry.named)
                record = recordOf(header, offset);
            record.entry.offset = offset;
            record.entry.size = -1;
            record.end(Status::Lost, QStringLiteral("Its header is damaged"));
            lost = &record;
        }
        const QString why = m_reader.errorMessage();
        qint64 found = -1;
        if (!m_reader.resync(std::max(offset + 1, m_reader.position()), &found)) {
            stopOnReader(header, false);
            return false;
        }
        const qint64 end = found >= 0 ? found : m_reader.archiveSize();
        note(offset, end - offset,
             found >= 0 ? why + QStringLiteral("; reading resumed at offset %1").arg(found)
                        : why + QStringLiteral("; no entry header follows"),
             lost, true);
        return found >= 0;
    }

    // A stretch of damage, and the entry it took, in order with the rest.
    void note(qint64 offset, qint64 length, const QString &message, EntryRecord *record = nullptr,
              bool reachesBack = false)
    {
        NoteJob::Note note;
        note.reachesBack = reachesBack;
        note.hasDamage = true;
        note.damage = SalvageReport::Damage{offset, length, message};
        if (record) {
            note.hasEntry = true;
            note.record = *record;
        }
        submit(std::make_unique<NoteJob>(m_context, std::move(note)));
    }

    void finishReport()
    {
        SalvageReport &report = *m_context.report;
        if (!m_context.outcome.failed() && m_context.encryptedOk == 0 && m_context.wrongKeys > 0)
            m_context.outcome = wrongPassword();
        report.complete = report.endMarkerFound && report.damage.isEmpty()
                          && report.count(Status::Ok) == report.entries.size();
    }

    static ExtractFailure noPassword()
    {
        ExtractFailure failure;
        failure.kind = Kind::NoPassword;
        failure.message = QStringLiteral("The backup is encrypted and no password was given");
        return failure;
    }

    static constexpr qint64 SmallEntryLimit = Extraction::SmallEntrySize;

    ArchiveSettings m_settings;
    PayloadLoss m_payloadAt;
    bool m_settingsRead = false;
    bool m_settingsNoted = false;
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
    if (m_options.salvage) {
        SalvageReport report;
        return run(target, report);
    }
    return Pass(m_archive, m_settings, m_password, m_options, target, nullptr).run();
}

ExtractFailure Extraction::run(OutputTarget &target, SalvageReport &report)
{
    report = SalvageReport();
    return Pass(m_archive, m_settings, m_password, m_options, target, m_options.salvage ? &report : nullptr)
        .run();
}
