#ifndef EVIZAD_PASSCONTEXT_H
#define EVIZAD_PASSCONTEXT_H

// What the reading side and the jobs of one pass share. Internal to extract/.

#include "base/sharedbytes.h"
#include "codec/bytesink.h"
#include "codec/payloaddecoder.h"
#include "extract/extraction.h"
#include "extract/extractfailure.h"
#include "extract/outputtarget.h"
#include "extract/salvagereport.h"
#include "format/contentformat.h"
#include "format/entryheader.h"
#include "pipeline/pipeline.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ExtractPass {

using Kind = ExtractFailure::Kind;
using Status = SalvageReport::Status;

// Payload decoders lent to jobs, so that each keeps the library state it
// set up; there are never more than jobs running at once. A bzip2 decoder
// holds some 2 MB of it: past MaxBzip2Decoders a job waits for one to come
// back, which it always does, as no decoder is held while anything waits.
class DecoderShelf
{
public:
    static constexpr int MaxBzip2Decoders = 9;

    DecoderShelf(const QByteArray &password, int jobsInFlight) : m_password(password), m_keep(size_t(jobsInFlight)) {}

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
    static bool isBzip2(const ContentFormat &format)
    {
        return format.framing == ContentFormat::Chunks && format.type == CompressionBzip2;
    }

    std::unique_ptr<PayloadDecoder> take(const ContentFormat &format)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                    if ((*it)->format() == format) {
                        std::unique_ptr<PayloadDecoder> decoder = std::move(*it);
                        m_free.erase(it);
                        return decoder;
                    }
                }
                if (!isBzip2(format) || m_bzip2Decoders < MaxBzip2Decoders)
                    break;
                m_returned.wait(lock);
            }
            if (isBzip2(format))
                ++m_bzip2Decoders;
        }
        return std::make_unique<PayloadDecoder>(format, m_password);
    }
    // From a lease's end, which no exception may leave: a decoder that
    // finds no room on the shelf goes.
    void giveBack(std::unique_ptr<PayloadDecoder> decoder)
    {
        std::unique_ptr<PayloadDecoder> dropped;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            try {
                m_free.push_back(std::move(decoder));
            } catch (const std::bad_alloc &) {
                dropped = std::move(decoder);
            }
            // Formats of an archive are few; keep no more than can run at once.
            if (!dropped && m_free.size() > m_keep) {
                dropped = std::move(m_free.front());
                m_free.erase(m_free.begin());
            }
            if (dropped && isBzip2(dropped->format()))
                --m_bzip2Decoders;
        }
        m_returned.notify_all();
    }

    const QByteArray m_password;
    const size_t m_keep;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<PayloadDecoder>> m_free;
    // Made and not dropped, lent or on the shelf.
    int m_bzip2Decoders = 0;
};

// Real chunks hold 512000 bytes of plaintext: what a payload is expected to
// decode to at most, with room to spare.
constexpr qint64 TypicalPayloadOutput = 512000 + 4096;

// Output buffers of payload jobs, handed back and out again: fresh memory
// for every payload costs page faults that can outweigh decoding it.
class OutputShelf
{
public:
    // Room for what one batch may decode: Extraction::MaxJobOutput bytes.
    using Buffer = std::unique_ptr<char[]>;

    explicit OutputShelf(int jobsInFlight) : m_keep(size_t(jobsInFlight)) {}
    Buffer take()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_spare.empty()) {
                Buffer bytes = std::move(m_spare.back());
                m_spare.pop_back();
                return bytes;
            }
        }
        // Memory that is not there (ulimit -v) only sends the bytes the
        // slower way, straight to the output: never an abort.
        return Buffer(new (std::nothrow) char[size_t(Extraction::MaxJobOutput)]);
    }
    // From a batch's end, which no exception may leave.
    void giveBack(Buffer bytes)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!bytes || m_spare.size() >= m_keep)
            return;
        try {
            m_spare.push_back(std::move(bytes));
        } catch (const std::bad_alloc &) {
        }
    }

private:
    const size_t m_keep;
    std::mutex m_mutex;
    std::vector<Buffer> m_spare;
};

// Collects decoded bytes up to a limit: what the payloads of one batch
// decode into memory, one after another. Decoders may write into its room
// in place.
class BoundedOutput final : public ByteSink
{
public:
    BoundedOutput() = default;
    BoundedOutput(const BoundedOutput &) = delete;
    BoundedOutput &operator=(const BoundedOutput &) = delete;
    ~BoundedOutput() override
    {
        if (m_shelf)
            m_shelf->giveBack(std::move(m_bytes));
    }
    // Takes its buffer from `shelf`, and gives it back when done.
    void borrowFrom(OutputShelf &shelf)
    {
        m_shelf = &shelf;
        m_bytes = shelf.take();
    }
    bool write(const char *data, qint64 size) override
    {
        if (size > room()) {
            m_overflow = true;
            return false;
        }
        std::memcpy(m_bytes.get() + m_size, data, size_t(size));
        m_size += size;
        return true;
    }
    qint64 room() const override { return m_bytes ? Extraction::MaxJobOutput - m_size : 0; }
    char *space() override { return m_bytes ? m_bytes.get() + m_size : nullptr; }
    void commit(qint64 size) override { m_size += size; }

    qint64 size() const { return m_size; }
    const char *data() const { return m_bytes.get(); }
    // Drops what was written from `size` on, and the overflow with it.
    void rewind(qint64 size)
    {
        m_size = size;
        m_overflow = false;
    }
    bool overflow() const { return m_overflow; }

private:
    OutputShelf::Buffer m_bytes;
    qint64 m_size = 0;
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

// What becomes of one entry in a salvage pass. Changed in complete() only,
// so in archive order, whatever the thread count.
struct EntryRecord
{
    SalvageReport::Entry entry;
    // Stored as compressed streams, each carrying a checksum of its own;
    // plain and encrypted-only content carries none.
    bool checksummed = false;
    qint64 bytes = 0;
    int lostPayloads = 0;
    int goodPayloads = 0;

    // Every payload was lost: nothing of it was recovered.
    bool allLost() const { return lostPayloads > 0 && goodPayloads == 0 && bytes == 0; }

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
            const QString lost = allLost() ? QStringLiteral("all of its chunks lost")
                                           : QStringLiteral("%1 of its chunks lost").arg(lostPayloads);
            out.message = out.message.isEmpty() ? lost : out.message + QStringLiteral("; ") + lost;
            if (allLost())
                out.status = Status::Lost;
        }
        out.verified = out.status == Status::Ok && checksummed;
        return out;
    }
};

EntryRecord recordOf(const EntryHeader &header, qint64 offset);

// A payload lost in salvage, with where it lies in the archive.
struct PayloadLoss
{
    qint64 offset = -1;
    qint64 length = 0;
    QString message;
};

// Encrypted payloads that fail this way, with none decrypting before them,
// mean a wrong password: stop before a folder of empty files grows.
constexpr int WrongKeyLimit = 4;

ExtractFailure wrongPassword();

class DamagePolicy;

// What every job of one pass shares.
struct PassContext
{
    PassContext(OutputTarget &target, const QByteArray &password, SalvageReport *report,
                const std::function<void(const EntryHeader &)> &entryDone, int jobsInFlight);
    ~PassContext();
    PassContext(const PassContext &) = delete;
    PassContext &operator=(const PassContext &) = delete;
    OutputTarget &target;
    DecoderShelf decoders;
    OutputShelf outputs;
    const QByteArray password;
    // Set by the job that stops the pipeline: completions never overlap.
    ExtractFailure outcome;
    // Salvage only; what follows is used in complete() only.
    SalvageReport *const report;
    // Told in completion order; may be empty.
    const std::function<void(const EntryHeader &)> &entryDone;
    int encryptedOk = 0;
    int wrongKeys = 0;
    bool lastEntryWhole = false;
    // What the jobs do on damage: strict, or salvage with a report.
    const std::unique_ptr<DamagePolicy> policy;

    bool salvage() const { return report != nullptr; }

    void addDamage(qint64 offset, qint64 length, const QString &message)
    {
        report->damage.append(SalvageReport::Damage{offset, length, message});
    }
    void addEntry(const EntryRecord &record)
    {
        const SalvageReport::Entry entry = record.final();
        report->add(entry);
        if (entry.status == Status::Ok || entry.status == Status::Damaged)
            report->bytesRecovered += record.bytes;
        lastEntryWhole = entry.status == Status::Ok;
    }
    // Damage that starts where an entry ends may have taken its last bytes
    // too, or its size was wrong (one shortened to a chunk boundary decodes
    // whole): only a valid header or the end marker after it proves its size.
    void damageAfterEntry(qint64 offset)
    {
        SalvageReport::Entry *last = lastEntryWhole ? report->last() : nullptr;
        lastEntryWhole = false;
        if (!last)
            return;
        SalvageReport::Entry &entry = *last;
        if (entry.offset + HeaderSize + entry.size != offset)
            return;
        entry.status = Status::Damaged;
        entry.verified = false;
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

// One payload (a chunk without its length, or a unit), decoded whole;
// `leftOver` tells of bytes after its stream, which no checksum covers.
DecodeStatus decodePayload(PassContext &pass, const ContentFormat &format,
                           const SharedBytes &payload, ByteSink &sink, QString *message, bool *leftOver);

} // namespace ExtractPass

#endif
