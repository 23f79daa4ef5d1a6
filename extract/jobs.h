#ifndef EVIZAD_JOBS_H
#define EVIZAD_JOBS_H

// The pipeline jobs of a pass: each decodes on a worker in run() and
// writes or reports in complete(), in archive order. Internal to extract/.

#include "extract/passcontext.h"
#include "extract/payloadsalvage.h"

#include <memory>
#include <vector>

namespace ExtractPass {

class FailJob final : public Pipeline::Job
{
public:
    FailJob(PassContext &pass, ExtractFailure failure) : m_pass(pass), m_failure(std::move(failure)) {}
    bool complete() override;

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
             EntryRecord record = EntryRecord());
    void run() override;
    bool complete() override;
    void discard() override;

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

    void salvageInto(Item &item, ByteSink &sink);

    // Salvage: only a failure to store bytes stops the pass; the rest is reported.
    bool completeSalvaged(Item &item);
    void store(Item &item);
    static void fail(Item &item, Kind kind, const QString &message);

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
    bool complete() override;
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
    bool complete() override;
    void discard() override { m_pass.target.undo(*m_entry->plan, false); }
};

class CloseJob final : public EntryStreamJob
{
public:
    using EntryStreamJob::EntryStreamJob;
    bool complete() override;
};

class WriteJob final : public EntryStreamJob
{
public:
    WriteJob(PassContext &pass, std::shared_ptr<EntryStream> entry, const SharedBytes &bytes)
        : EntryStreamJob(pass, std::move(entry)), m_bytes(bytes)
    {
    }
    bool complete() override;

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

    void run() override;
    bool complete() override;

private:
    bool completeSalvaged();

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
    bool complete() override;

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
    bool complete() override;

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
    bool complete() override;

private:
    const PayloadLoss m_loss;
    const int m_decrypted;
    const bool m_countsAsPayload;
};

} // namespace ExtractPass

#endif
