#ifndef EVIZAD_OUTPUTTARGET_H
#define EVIZAD_OUTPUTTARGET_H

#include "codec/bytesink.h"
#include "extract/extractfailure.h"
#include "format/entryheader.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

// One entry on its way out, as the target planned it on the reading thread.
struct EntryPlan
{
    EntryHeader header;
    qint64 offset = -1;
    // The file's path, as the file system takes it.
    QByteArray path;
    // It repeats an earlier entry's path: it must be written in archive order.
    bool ordered = false;
    // Folders made for this entry, outermost first: undone with it.
    std::vector<QByteArray> createdFolders;
};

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
    // The system's reason for the last failure.
    QString error() const { return m_error; }

protected:
    QString m_error;
};

// Where an extraction puts entries: a folder, nowhere (a check), a stream.
class OutputTarget
{
public:
    virtual ~OutputTarget() = default;
    // Reading thread, archive order, before anything of the entry is handed
    // on: checks it against the entries before it and makes its folders.
    virtual bool prepare(EntryPlan &plan, ExtractFailure &failure) = 0;
    // Any thread; entries in archive order unless writesInParallel().
    virtual std::unique_ptr<EntryOutput> open(const EntryPlan &plan, QString *error) = 0;
    // Removes what was made for an entry handled ahead of a failure before
    // it: its file when `created`, and its folders once finishUndo() runs,
    // when whatever later entries put in them is gone too.
    virtual void undo(const EntryPlan &plan, bool created) { Q_UNUSED(plan) Q_UNUSED(created) }
    virtual void finishUndo() {}
    // Whether different entries may be opened and written at the same time.
    virtual bool writesInParallel() const = 0;
};

#endif
