#include "format/archivesurvey.h"

#include <QIODevice>

#include <algorithm>

namespace {

// Puts a file back where a call found it, on every way out. A stream
// cannot go back: it stays where the walk stopped.
class PositionGuard
{
public:
    explicit PositionGuard(QIODevice &device) : m_device(device), m_position(device.pos()) {}
    ~PositionGuard()
    {
        if (!m_device.isSequential())
            m_device.seek(m_position);
    }
    PositionGuard(const PositionGuard &) = delete;
    PositionGuard &operator=(const PositionGuard &) = delete;

private:
    QIODevice &m_device;
    const qint64 m_position;
};

// What a stream's content is read into and dropped: large enough for few reads.
constexpr qint64 PassPiece = 256 * 1024;

} // namespace

ArchiveSurvey::ArchiveSurvey(QIODevice &device, HeaderTrail::Counts counts)
    : m_device(device), m_counts(std::move(counts)), m_trail(m_counts)
{
}

bool ArchiveSurvey::hasEndMarker(QIODevice &file)
{
    if (file.isSequential())
        return false;
    const PositionGuard guard(file);
    const qint64 size = file.size();
    // A negative position would fail the seek anyway; this spares the warning.
    if (size < HeaderSize || !file.seek(size - HeaderSize))
        return false;
    const QByteArray tail = file.read(HeaderSize);
    return tail.size() == HeaderSize && isZeroBlock(tail.constData(), HeaderSize);
}

template <typename Done> void ArchiveSurvey::walkUntil(Done done)
{
    const PositionGuard guard(m_device);
    while (!done() && step()) {
    }
}

HeaderTrail::Start ArchiveSurvey::start()
{
    walkUntil([this] { return m_trail.start() != HeaderTrail::Start::Unknown; });
    return m_trail.start();
}

const ArchiveSettings &ArchiveSurvey::settings()
{
    walkUntil([this] { return m_settingsDone; });
    return m_settings;
}

qint64 ArchiveSurvey::firstCountedOffset()
{
    walkUntil([this] { return m_trail.firstCountedOffset() >= 0; });
    return m_trail.firstCountedOffset();
}

const HeaderTrail &ArchiveSurvey::whole()
{
    walkUntil([] { return false; });
    return m_trail;
}

bool ArchiveSurvey::visitAll(const Visit &visit)
{
    if (m_seenHeader >= 0 && !m_device.isSequential())
        restart();
    m_visit = visit;
    whole();
    m_visit = Visit();
    return !m_visitStopped && m_trail.stop() == HeaderTrail::Stop::EndMarker;
}

void ArchiveSurvey::restart()
{
    m_trail = HeaderTrail(m_counts);
    m_at = 0;
    m_seenHeader = -1;
    m_settingsDone = false;
    m_settings = ArchiveSettings();
    m_visitStopped = false;
}

bool ArchiveSurvey::step()
{
    if (m_visitStopped || m_trail.stop() != HeaderTrail::Stop::Going) {
        m_settingsDone = true;
        return false;
    }
    const bool file = !m_device.isSequential();
    // A file is never read past its size: the seek there is spared.
    const qint64 left = file ? m_device.size() - m_at : PassPiece;
    if (file && left <= 0) {
        m_trail.finish();
        return step();
    }
    const qint64 passing = std::min(m_trail.passable(), left);
    if (passing > 0 && file) {
        m_trail.pass(passing);
        m_at += passing;
        return true;
    }
    m_piece.resize(size_t(passing > 0 ? passing : m_trail.headerLeft()));
    if (file && !m_device.seek(m_at))
        return false;
    const qint64 got = m_device.read(m_piece.data(), std::min<qint64>(qint64(m_piece.size()), left));
    if (got < 0)
        return false; // unreadable: the run that reads it says so
    if (got == 0) {
        m_trail.finish();
        return step();
    }
    if (passing > 0)
        m_trail.pass(got);
    else
        m_trail.feed(m_piece.data(), got);
    m_at += got;
    if (m_trail.lastEntryOffset() > m_seenHeader) {
        m_seenHeader = m_trail.lastEntryOffset();
        const EntryHeader &header = m_trail.lastEntry();
        if (!m_settingsDone && isProbedSettingsEntry(header))
            readSettings(header, m_seenHeader);
        if (m_visit && !m_visit(header, m_seenHeader))
            m_visitStopped = true;
    }
    return true;
}

void ArchiveSurvey::readSettings(const EntryHeader &header, qint64 offset)
{
    m_settingsDone = true;
    if (header.size > ArchiveSettings::MaxEntrySize) {
        m_settings = ArchiveSettings::fromEntry(offset, header.size, nullptr);
        return;
    }
    // The content is read here and passed, as the trail would pass it.
    QByteArray content(int(header.size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < header.size) {
        const qint64 n = m_device.read(content.data() + got, header.size - got);
        if (n <= 0)
            break;
        got += n;
    }
    content.truncate(int(got));
    m_trail.pass(std::min(got, m_trail.passable()));
    m_at += got;
    m_settings = ArchiveSettings::fromEntry(offset, header.size, &content);
}
