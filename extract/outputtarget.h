#ifndef EVIZAD_OUTPUTTARGET_H
#define EVIZAD_OUTPUTTARGET_H

#include "codec/bytesink.h"
#include "extract/extractfailure.h"
#include "format/entryheader.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// One entry's output, opened once, written in order, closed once.
class EntryOutput : public ByteSink
{
public:
    // Bytes that are all there is to write at this point: not worth gathering.
    virtual bool writeWhole(const char *data, qint64 size) { return write(data, size); }
    // Flushes and closes; false when the bytes could not be stored.
    virtual bool close() = 0;
    // The content failed to decode: the entry is left empty.
    virtual void abandon() = 0;
    // Salvage: nothing of the entry was recovered; closes, leaving the file
    // as it was before the entry (an earlier copy of its path keeps its bytes).
    virtual void leave() { abandon(); }
    // Salvage: drops what was written from `size` on, the output of a
    // payload that failed once some of it was out; false when it cannot.
    virtual bool rewind(qint64 size)
    {
        Q_UNUSED(size)
        return false;
    }
    // Plain content taken straight from the archive's file `archive`:
    // `size` bytes from `offset` on, which moves on with what was copied.
    // Short when the file ends first (cut while read), Unreadable when it
    // cannot be read, Unwritable when the bytes cannot be stored.
    enum class Copied { Whole, Short, Unreadable, Unwritable };
    virtual Copied copyFrom(int archive, qint64 &offset, qint64 size);
    // The system's error number for the last failure, and its reason.
    int errorNumber() const { return m_errorNumber; }
    QString error() const { return systemReason(m_errorNumber); }

protected:
    int m_errorNumber = 0;
};

// One entry on its way out, as the target planned it on the reading thread.
struct EntryPlan
{
    EntryHeader header;
    qint64 offset = -1;
    // It repeats an earlier entry's path: it must be written in archive order.
    bool ordered = false;
    // Made by prepare(): the file itself, or what open() needs to make it
    // (fileLater).
    std::unique_ptr<EntryOutput> output;
    // What prepare() or open() made for the entry, for undo(): the file did
    // not exist before, and the folders made for it, outermost first (their
    // paths below the destination).
    bool createdFile = false;
    std::vector<QByteArray> createdFolders;
    // Set by the pass: prepare() may leave making the file, and the folders
    // above it, to open(), on the thread that writes it; a failure is then
    // told by open().
    bool fileLater = false;
    // With fileLater, the folders above it no thread made yet too.
    bool foldersLater = false;
    // Why open() gave no output, when the system's reason says less, and
    // what it could not make: the file, or a folder above it.
    QString openFailure;
    ExtractFailure::Kind openFailed = ExtractFailure::Kind::CreateFile;
    // Set by the pass (salvage): a later copy of a path an earlier entry
    // wrote is written aside, and takes that one's place in copyDone()
    // only when it is whole or the earlier one is not.
    bool keepsWholeCopy = false;
};

// Where an extraction puts entries: a folder, nowhere (a check), a stream.
class OutputTarget
{
public:
    virtual ~OutputTarget() = default;
    // Reading thread, archive order, before anything of the entry is handed
    // on: checks it against the entries before it, makes its folders and,
    // for a folder, its file, or (fileLater) all open() needs to make them.
    virtual bool prepare(EntryPlan &plan, ExtractFailure &failure) = 0;
    // Any thread: the entry's output, taken from the plan where prepare()
    // made it, its file made now if prepare() left it (null, with the
    // system's error number and maybe plan.openFailure, when there is
    // none). Entries in archive order unless writesInParallel().
    virtual std::unique_ptr<EntryOutput> open(EntryPlan &plan, int *errorNumber) = 0;
    // Any thread: what was made for an entry handled ahead of a failure
    // before it is to go. It goes once finishUndo() runs on the reading
    // thread, when whatever later entries put in its folders is gone too.
    virtual void undo(const EntryPlan &plan) { Q_UNUSED(plan) }
    virtual void finishUndo() {}
    // In archive order, one at a time, any thread: the entry's output was
    // closed whole.
    virtual void entryDone(const EntryPlan &plan) { Q_UNUSED(plan) }
    // Salvage, in archive order, one at a time, any thread: what came of a
    // copy (keepsWholeCopy) whose output is closed or left.
    enum class Copy { Whole, Damaged, Lost };
    virtual void copyDone(const EntryPlan &plan, EntryOutput &output, Copy copy)
    {
        Q_UNUSED(plan)
        Q_UNUSED(output)
        Q_UNUSED(copy)
    }
    // After a run that succeeded, on the calling thread: what the run put
    // aside (files that replace ones that were there) takes its place. A
    // failure says which entry's file could not, once what could be put
    // back is.
    virtual ExtractFailure commit() { return ExtractFailure(); }
    // Whether different entries may be written at the same time.
    virtual bool writesInParallel() const = 0;
    // Whether plain content is better copied by its outputs from the
    // archive's file (EntryOutput::copyFrom) than read for them.
    virtual bool copiesFromArchive() const { return false; }
    // The memory its record of the paths so far holds (on the reading
    // thread): it grows with the entries, and what reads ahead makes room.
    virtual qint64 pathsMemory() const { return 0; }
};

#endif
