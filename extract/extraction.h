#ifndef EVIZAD_EXTRACTION_H
#define EVIZAD_EXTRACTION_H

#include "extract/extractfailure.h"
#include "extract/outputtarget.h"
#include "extract/salvagereport.h"
#include "format/archivesettings.h"

#include <QByteArray>

#include <atomic>
#include <functional>

class QIODevice;

// One pass over an archive: reader, framing, decoding on the pipeline's
// workers, output in archive order. With one thread everything happens on
// the calling thread, through the same jobs.
class Extraction
{
public:
    struct Options
    {
        // Threads that decode and write beside the calling thread, which
        // reads; 1 does everything on the calling thread.
        int threads = 1;
        // Raised by another party (an interrupt handler): the pass stops.
        const std::atomic_bool *stop = nullptr;
        // Entries it refuses are passed over by seeking, never decoded.
        std::function<bool(const EntryHeader &)> select;
        // The archive offset reached, after every piece read.
        std::function<void(qint64)> progress;
        // Each entry once its output is closed whole (written, checked or
        // compared), in archive order, one call at a time, on whichever
        // thread completes it (tar -v). Salvage tells the entries it keeps.
        std::function<void(const EntryHeader &)> entryDone;
        // Keeps going past damage, recovering every entry and every chunk
        // it can; what became of each goes in the report given to run().
        bool salvage = false;
        // Every byte read costs a transfer (a server's file): the walk asks
        // for no more than it needs, and the device reads ahead itself.
        bool exactReads = false;
    };

    // Payloads of compressed or encrypted content up to this size are
    // decoded whole by one job; larger ones part by part, in order.
    static constexpr qint64 MaxJobInput = 1024 * 1024;
    // What one batch of jobs may decode into memory; a payload that
    // inflates further (a bomb) is decoded again in order, straight to its
    // output.
    static constexpr qint64 MaxJobOutput = 1024 * 1024;

    // Reads `archive` from its current position, which must be at a header.
    Extraction(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password,
               const Options &options);
    Extraction(QIODevice &archive, const ArchiveSettings &settings, const QByteArray &password)
        : Extraction(archive, settings, password, Options())
    {
    }

    // Every entry to the end marker; the first failure in archive order.
    ExtractFailure run(OutputTarget &target);
    // With Options::salvage: damage does not fail the pass, it goes in
    // `report`. What fails it still is what no entry is to blame for: the
    // output (CreateFolder aside, Write), an unreadable device, an
    // interruption, a missing password or a wrong one (WrongPassword: the
    // caller removes what was made).
    ExtractFailure run(OutputTarget &target, SalvageReport &report);

private:
    // A server's file keeps less fetched ahead where decoders need the room.
    void fitReadAhead();

    QIODevice &m_archive;
    const ArchiveSettings m_settings;
    const QByteArray m_password;
    const Options m_options;
};

#endif
