#ifndef EVIZAD_PASS_H
#define EVIZAD_PASS_H

// The reading side of one pass. Its salvage walk lives in salvagepass.cpp,
// the rest in extraction.cpp. Internal to extract/.

#include "extract/extraction.h"
#include "extract/jobs.h"
#include "format/archivereader.h"
#include "format/archivesettings.h"
#include "pipeline/pipeline.h"

#include <QByteArray>

#include <memory>

class QIODevice;

namespace ExtractPass {

// What the reader takes at once: no more than one job may be given.
constexpr qint64 ReadBlockSize = Extraction::MaxJobInput;

// The reading side of one pass.
class Pass
{
public:
    Pass(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
         const Extraction::Options &options, OutputTarget &target, SalvageReport *report);
    ExtractFailure run();

private:
    // Small entries wait in a batch; anything else goes after them.
    bool submit(std::unique_ptr<Pipeline::Job> job);
    bool flushSmallEntries();

    // A failure met while reading: it counts only if nothing before it failed.
    void stop(ExtractFailure failure) { submit(std::make_unique<FailJob>(m_context, std::move(failure))); }

    void stopOnReader(const EntryHeader &header, bool hasEntry);

    // The reader failed inside an entry's content: the entry is left empty.
    void stopInEntry(std::unique_ptr<EntryPlan> plan);
    void stopInEntry(const std::shared_ptr<EntryStream> &entry);

    ExtractFailure readerFailure(const EntryHeader &header, bool hasEntry);
    bool stopRequested();
    void progress();

    void walk();
    bool sendEntry(std::unique_ptr<EntryPlan> plan);
    bool sendPlain(const std::shared_ptr<EntryStream> &entry);
    bool sendPayloads(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format);
    bool sendPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                     qint64 size);

    // A payload too large for a job: decoded here, once everything before
    // it has been written, straight to the entry's output.
    bool streamPayload(const std::shared_ptr<EntryStream> &entry, const ContentFormat &format,
                       qint64 size);

    // Salvage: the walk, past damage.
    void walkSalvage();
    bool sendSalvaged(EntryHeader header, qint64 offset, EntryRecord record);

    // Without settings, the first settings entry met is read on the way:
    // what it says holds from then on. False when the pass must stop.
    bool readSettingsEntry(const EntryHeader &header, EntryRecord &record);
    void noteSettingsLost(qint64 offset, qint64 length);

    // How an entry is stored: as the settings say, or, without them, as its
    // bytes say. False when nothing of it can be recovered.
    bool chooseFormat(const EntryHeader &header, EntryRecord &record, ContentFormat &format);

    // After a header that does not read: the damage is noted and the reader
    // goes on at the next plausible header. False at the end of the archive.
    bool resynchronise(const EntryHeader &header);

    // A stretch of damage, and the entry it took, in order with the rest.
    void note(qint64 offset, qint64 length, const QString &message, EntryRecord *record = nullptr,
              bool reachesBack = false);
    void finishReport();
    static ExtractFailure noPassword();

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

} // namespace ExtractPass

#endif
