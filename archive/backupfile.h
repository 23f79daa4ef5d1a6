#ifndef EVIZAD_BACKUPFILE_H
#define EVIZAD_BACKUPFILE_H

#include "archive/entryheader.h"
#include "decode/contentdecoder.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <functional>

// A .wpress archive. Every byte read from it passes through readData, which
// counts it, reports progress and keeps the event loop turning, so a window
// stays live through a long extraction on its own thread.
class BackupFile : public QFile
{
    Q_OBJECT

public:
    BackupFile(const QString &path, const QString &password);
    ~BackupFile() override;

    // Reads the next header at the current position.
    bool readHeader(EntryHeader &out);
    // Probes the settings, then checks that the file ends with the end
    // marker; on success the device stands at byte 0.
    bool checkEndMarker();
    // Sets `encrypted` and `compression` from the first metadata entry;
    // leaves the device as it found it.
    void probeOptions();
    // Writes every entry below `destination`, which must exist. True only
    // when the end marker was reached.
    bool extractAll(QDir destination);
    // Decodes every entry exactly as extractAll does, writing nothing.
    bool verifyAll();
    // Reads every header, skipping content; true when the end marker was reached.
    bool listEntries(const std::function<void(const EntryHeader &)> &visit);

    // Decoding threads for extractAll and verifyAll; 1 decodes inline.
    void setDecodeThreads(int threads);
    int decodeThreads() const { return m_decodeThreads; }

    // A flag another party may raise (an interrupt handler, say): the walk
    // then stops after the current block and fails.
    void setStopFlag(const std::atomic_bool *flag) { m_stopFlag = flag; }

    qint64 totalBytesRead() const { return bytesRead; }

    bool encrypted = false;
    int compression = CompressionNone;

signals:
    void progress(float percent);
    void error(QString errorMessage);

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    friend class EntryWalker;

    qint64 bytesRead = 0;
    const QByteArray endMarker;
    const QString password;
    int m_decodeThreads = 1;
    const std::atomic_bool *m_stopFlag = nullptr;
};

#endif
