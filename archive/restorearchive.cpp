/*
 * Answers questions about an archive from one of two sources, fixed by the constructor: a survey
 * over a file, or the trail of a stream. Exactly one of m_survey and m_stream is set, and each
 * method picks its branch by that, so m_file may be used only when there is no stream.
 */
#include "archive/restorearchive.h"

#include "archive/restoretexts.h"
#include "extract/extractfailure.h"
#include "format/archivesettings.h"
#include "format/streamedarchive.h"

namespace {

bool decodedByDefault(const EntryHeader &header)
{
    return header.size > 0 && !isMetadataFile(header.name);
}

// What a stream's settings are before it is read: none.
const ArchiveSettings &noSettings()
{
    // Static, because settings() hands out a reference that must outlive the call.
    static const ArchiveSettings none;
    return none;
}

} // namespace

RestoreArchive::RestoreArchive(QIODevice &file, Decoded decoded)
    : m_survey(std::make_unique<ArchiveSurvey>(file, decoded ? std::move(decoded) : Decoded(decodedByDefault)))
    , m_file(&file)
{
}

RestoreArchive::RestoreArchive(StreamedArchive &stream) : m_stream(&stream) {}

RestoreArchive::~RestoreArchive() = default;

QString RestoreArchive::notBackupReason()
{
    if (m_stream)
        return RestoreTexts::notBackupReason(m_stream->trail());
    // The survey's trail is looked at only after the walk has been started.
    m_survey->start();
    return RestoreTexts::notBackupReason(m_survey->trail());
}

const ArchiveSettings &RestoreArchive::settings()
{
    return m_survey ? m_survey->settings() : noSettings();
}

bool RestoreArchive::endsWhole()
{
    return m_stream ? m_stream->endsWithEndMarker() : ArchiveSurvey::hasEndMarker(*m_file);
}

bool RestoreArchive::streamWasCut()
{
    // The order matters: a file stops at the null stream, and the end marker is asked for only
    // after the drain succeeded.
    return m_stream && m_stream->drain() && !m_stream->endsWithEndMarker();
}

bool RestoreArchive::needsPassword()
{
    return settings().encrypted && !settings().unusable();
}

const HeaderTrail &RestoreArchive::trailToEnd()
{
    return m_stream ? m_stream->trail() : m_survey->whole();
}

QString RestoreArchive::whereItEnds()
{
    return RestoreTexts::whereItEnds(trailToEnd());
}

bool RestoreArchive::showsWrongPassword(const ExtractFailure &failure, bool encrypted)
{
    if (failure.kind != ExtractFailure::Kind::Decode || !encrypted || failure.offset < 0)
        return false;
    // A wrong password shows at the first counted entry. If that stands at 5000, a decode failure
    // at 5000 points to the password; one at 9000 does not, as a counted entry came before it.
    const qint64 first = m_stream ? m_stream->trail().firstCountedOffset() : m_survey->firstCountedOffset();
    return first == failure.offset;
}

QString RestoreArchive::causeOf(const ExtractFailure &failure, bool encrypted)
{
    return RestoreTexts::causeOf(failure, showsWrongPassword(failure, encrypted));
}
