#ifndef EVIZAD_BACKUPFILE_H
#define EVIZAD_BACKUPFILE_H

#include "archive/restoreoutcome.h"
#include "extract/extractfailure.h"
#include "format/archivesettings.h"
#include "format/entryheader.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <memory>

class RestoreArchive;

// A .wpress archive, as the window uses it: a front over the restore's
// parts (the walk of its headers, the run that evizad makes too). Every byte read from it passes
// through readData, which counts it, reports progress and keeps the event
// loop turning, so a window stays live through a long extraction on its
// own thread.
class BackupFile : public QFile
{
    Q_OBJECT

public:
    BackupFile(const QString &path, const QString &password);
    // The password's bytes as they are, UTF-8 or not. They are wiped when
    // the file goes, in every copy that shares them: the caller's too.
    BackupFile(const QString &path, const QByteArray &password);
    ~BackupFile() override;

    // Reads the next header at the current position.
    bool readHeader(EntryHeader &out);
    // Probes the settings, then checks that the file ends with the end
    // marker; on success the device stands at byte 0.
    bool checkEndMarker();
    // Sets `encrypted` and `compression` from the first metadata entry;
    // leaves the device as it found it.
    void probeOptions();
    // The walk of the same file's headers, made on a device of its own:
    // its settings are taken instead of a probe, and the run's end is read
    // from it. It must outlive every extractAll. Without one, the file
    // walks its headers on a device of its own when a run's end asks.
    void useArchive(RestoreArchive &archive);
    // Writes every entry below `destination`, which must exist. True only
    // when the end marker was reached.
    bool extractAll(QDir destination);
    // How the last extractAll ended, and why it failed.
    const RestoreOutcome &lastOutcome() const { return m_outcome; }
    const ExtractFailure &lastFailure() const { return m_outcome.failure; }

    // Threads that decode and write beside the caller's, which reads; 1
    // does everything on the caller's.
    void setDecodeThreads(int threads);

    // The last probe met a settings entry that does not read, or that names
    // a compression this program does not know: extraction then fails
    // before writing anything, and asking for a password is pointless.
    bool settingsUnusable() const { return m_settings.unusable(); }

    bool encrypted = false;
    int compression = CompressionNone;

signals:
    void progress(float percent);
    void error(QString errorMessage);

protected:
    qint64 readData(char *data, qint64 maxSize) override;

    // One pass over the entries into `target`; emits `error` as extractAll
    // does. Open to tests, which check archives without writing them.
    bool walk(class OutputTarget &target);

    qint64 bytesRead = 0;
    // A flag another party may raise: the walk then stops and fails.
    const std::atomic_bool *m_stopFlag = nullptr;

private:
    void useSettings(const ArchiveSettings &settings);
    RestoreArchive &restoreArchive();
    void reportError();

    // Shared by the extraction's copies, all gone before it: wiped with it.
    QByteArray password;
    int m_decodeThreads = 1;
    RestoreOutcome m_outcome;
    RestoreArchive *m_archive = nullptr;
    // The walk made when none was given: its reads are not this file's,
    // so they count for no progress.
    std::unique_ptr<QFile> m_ownWalkFile;
    std::unique_ptr<RestoreArchive> m_ownArchive;
    // What the last probe found, beyond `encrypted` and `compression`.
    ArchiveSettings m_settings;
    bool m_settingsKnown = false;
};

#endif
