#ifndef EVIZAD_STREAMEDARCHIVE_H
#define EVIZAD_STREAMEDARCHIVE_H

#include "base/blocksource.h"
#include "format/archivesettings.h"
#include "format/entryheader.h"
#include "format/headertrail.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>

// An archive on a device that cannot seek (a pipe), read once, front to
// back. Its settings entry may stand anywhere, yet how every entry is
// stored must be known before the first one is decoded: readSettings()
// reads ahead to it, keeping the bytes it passes, and the device then
// hands out the archive from its first byte: those kept bytes, then the
// rest of the source. The settings entry and the header after the lookahead
// stopped are kept in memory; the entries before the settings entry in a
// spool that the caller provides, only when there are any, so an archive
// whose settings come first is not written anywhere twice.
//
// A source that hands out blocks (BlockSource) is handed on so, once the
// kept bytes are out.
class StreamedArchive final : public QIODevice, public BlockSource
{
public:
    // A fresh, empty device, open for reading and writing, to keep the
    // bytes read ahead; null with `error` set when none can be made.
    using SpoolFactory = std::function<std::unique_ptr<QIODevice>(QString &error)>;

    // `source` is open for reading; the device opens itself. `counts`
    // chooses the entries of the trail's firstCountedOffset().
    explicit StreamedArchive(QIODevice &source, HeaderTrail::Counts counts = HeaderTrail::Counts());
    ~StreamedArchive() override;

    // Reads the first header block, and no more: whether the stream
    // begins as a backup does is then in trail().start().
    void readFirstBlock();
    // Reads ahead to the first settings entry and reads it, with the
    // findings of ArchiveSettings::probe on the same bytes in a file. False
    // only when the spool fails (`error` says why); the source failing or
    // ending early is met again, and reported, by whoever reads the device.
    bool readSettings(const SpoolFactory &spool, ArchiveSettings &settings, QString &error);

    // Bytes taken from the source so far.
    qint64 sourceBytes() const { return m_sourceBytes; }
    // Reads what is left of the source and drops it: only there is a cut
    // archive told from a whole one. False when the source fails.
    bool drain();
    // The source has ended on a block of zeros, as a whole archive does.
    bool endsWithEndMarker() const { return m_sourceEnded && m_trailingZeros >= HeaderSize; }
    // The chain of headers of what has been read of the source: by the
    // time it has ended, what a walk of the same bytes in a file finds.
    const HeaderTrail &trail() const { return m_trail; }

    bool isSequential() const override { return true; }

    bool handsOutBlocks() override;
    int blocksAhead() const override;
    Got nextPiece(const std::shared_ptr<BufferPool> &pool, Piece &piece, qint64 wanted = 1) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    // Every read of the source: counts, and follows the zeros at its end.
    qint64 readSource(char *data, qint64 maxSize);
    void sourceGave(const char *data, qint64 size);
    void sourceEnded();
    // Reads until `size` bytes came or the source ended; -1 on failure.
    qint64 readSourceFully(char *data, qint64 size);
    // Reads `size` bytes onto what is held; false when fewer came.
    bool keepRead(qint64 size);
    // Moves what is held to the spool, then `size` bytes of the source.
    bool spoolEntry(qint64 size, const SpoolFactory &spool, QString &error);

    QIODevice &m_source;
    BlockSource *const m_blocks;
    std::unique_ptr<QIODevice> m_spool;
    qint64 m_spoolLeft = 0;
    QByteArray m_held;
    int m_heldAt = 0;
    qint64 m_sourceBytes = 0;
    qint64 m_trailingZeros = 0;
    HeaderTrail m_trail;
    bool m_sourceEnded = false;
    // The first header block is held, not looked at by readSettings yet.
    bool m_firstHeld = false;
};

#endif
