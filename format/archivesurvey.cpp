#include "format/archivesurvey.h"

#include "base/fetchingdevice.h"
#include "format/deviceread.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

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
// The most a file's walk reads at once, where headers come close together.
constexpr qint64 MaxWindow = 256 * 1024;
// Reads that each began close after the one before: then headers come densely.
constexpr int DenseReads = 4;
// Close: the content passed over since the last read is smaller than a
// header, so reading through it costs less than the header asked for. From
// a server every byte read costs, and larger content read through adds up.
constexpr qint64 NearGap = HeaderSize;

} // namespace

ArchiveSurvey::ArchiveSurvey(QIODevice &device, HeaderTrail::Counts counts)
    : m_device(device), m_counts(std::move(counts)), m_trail(m_counts),
      m_fetching(dynamic_cast<const FetchingDevice *>(&device))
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
    const QByteArray tail = readFully(file, HeaderSize);
    return tail.size() == HeaderSize && isZeroBlock(tail.constData(), HeaderSize);
}

template <typename Done> void ArchiveSurvey::walkUntil(Done done)
{
    const PositionGuard guard(m_device);
    // Asked once a call: each ask of a file's size is a system call.
    m_size = m_device.isSequential() ? -1 : m_device.size();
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
    m_readTo = 0;
}

bool ArchiveSurvey::step()
{
    if (m_visitStopped || m_trail.stop() != HeaderTrail::Stop::Going) {
        m_settingsDone = true;
        return false;
    }
    const bool file = !m_device.isSequential();
    // A file is never read past its size: the seek there is spared.
    const qint64 left = file ? m_size - m_at : PassPiece;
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
    const char *bytes = nullptr;
    qint64 got = -1;
    // Of a header from a server, only its filled fields are read where
    // they decide it and the rest is not on its way already; its padding
    // is passed over as content is.
    if (m_fetching && file && m_trail.atHeaderStart() && left >= HeaderSize && !inWindow(m_at, HeaderSize)
        && m_fetching->aheadOf(m_at) < HeaderSize) {
        got = view(m_at, headerStartGuess(m_lastPrefixSize), bytes);
        if (got < 0)
            return false;
        if (m_trail.feedHeaderStart(bytes, got)) {
            m_at += HeaderSize;
            m_readTo = m_at;
            m_lastPrefixSize = m_trail.lastEntry().prefix.size();
            seen();
            return true;
        }
    }
    const qint64 want = std::min(passing > 0 ? passing : m_trail.headerLeft(), left);
    // What was read of a header that its start does not decide goes to the
    // trail as it is; the rest of the block comes next.
    const bool started = got > 0;
    if (file && !started) {
        got = view(m_at, want, bytes);
    } else if (!started) {
        m_piece.resize(size_t(want));
        got = m_device.read(m_piece.data(), want);
        bytes = m_piece.data();
    }
    if (got < 0)
        return false; // unreadable: the run that reads it says so
    if (got == 0) {
        m_trail.finish();
        return step();
    }
    if (passing > 0)
        m_trail.pass(got);
    else
        m_trail.feed(bytes, got);
    m_at += got;
    seen();
    return true;
}

void ArchiveSurvey::seen()
{
    if (m_trail.lastEntryOffset() > m_seenHeader) {
        m_seenHeader = m_trail.lastEntryOffset();
        const EntryHeader &header = m_trail.lastEntry();
        if (!m_settingsDone && isProbedSettingsEntry(header))
            readSettings(header, m_seenHeader);
        if (m_visit && !m_visit(header, m_seenHeader))
            m_visitStopped = true;
    }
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
    const bool file = !m_device.isSequential();
    qint64 got = 0;
    while (got < header.size) {
        qint64 n = 0;
        if (file) {
            const char *bytes = nullptr;
            n = view(m_at + got, header.size - got, bytes);
            if (n > 0)
                std::memcpy(content.data() + got, bytes, size_t(n));
        } else {
            n = m_device.read(content.data() + got, header.size - got);
        }
        if (n <= 0)
            break;
        got += n;
    }
    content.truncate(int(got));
    m_trail.pass(std::min(got, m_trail.passable()));
    m_at += got;
    m_settings = ArchiveSettings::fromEntry(offset, header.size, &content);
}

qint64 ArchiveSurvey::view(qint64 at, qint64 size, const char *&bytes)
{
    const qint64 windowEnd = m_windowAt + qint64(m_window.size());
    if (at < m_windowAt || at + size > windowEnd) {
        // Headers close after each other (many small files) come from
        // reads that grow once a few came so; past large content the walk
        // seeks, and reads no more than it is asked again, so that it does
        // not read what it passes over, nor more than a probe needs.
        const bool near = !m_window.empty() && at >= m_windowAt && at - std::max(windowEnd, m_readTo) < NearGap;
        m_nearReads = near ? m_nearReads + 1 : 0;
        m_windowSize = m_nearReads >= DenseReads ? std::min(std::max(m_windowSize * 2, qint64(HeaderSize)), MaxWindow) : 0;
        const qint64 want = std::max(size, std::min(m_windowSize, m_size - at));
        m_window.resize(size_t(want));
        qint64 got = m_device.seek(at) ? 0 : -1;
        // A device that hands out what has come so far (a server's) is
        // read on: a header cut short would be read again in another read.
        while (got >= 0 && got < want) {
            const qint64 n = m_device.read(m_window.data() + got, want - got);
            if (n <= 0) {
                got = n < 0 ? -1 : got;
                break;
            }
            got += n;
        }
        m_window.resize(size_t(std::max<qint64>(got, 0)));
        m_windowAt = at;
        if (got < 0)
            return -1;
    }
    bytes = m_window.data() + (at - m_windowAt);
    return std::max<qint64>(0, std::min(size, m_windowAt + qint64(m_window.size()) - at));
}
