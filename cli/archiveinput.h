#ifndef EVIZAD_ARCHIVEINPUT_H
#define EVIZAD_ARCHIVEINPUT_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

class PipeSource;
struct ArchiveSettings;

// The archive a run reads: a file, or standard input (`-`), which may be a
// pipe. Each way of opening it says why it cannot, in evizad's words, and
// sets the status to exit with.
class ArchiveInput
{
public:
    explicit ArchiveInput(const CliOptions &options) : m_options(options) {}

    QFile &file() { return m_file; }
    // A stream is read once: its settings and its end come as it is read.
    bool isStream() const { return m_file.isSequential(); }

    bool open(int &status);
    // The same, and a file that is no backup at all is called so.
    bool openBackup(int &status);
    // The same, and a file's settings are read and its end marker checked
    // (a stream's come as it is read).
    bool openChecked(ArchiveSettings &settings, int &status);

    // The stream, read so that a signal ends a wait on it.
    std::unique_ptr<PipeSource> pipe() const;
    // Copies the stream whole to an unnamed file in `folder`, left at its
    // start. False with `reason` empty when the stream failed, or the
    // spool's reason.
    bool keepWhole(const QByteArray &folder, std::unique_ptr<QIODevice> &copy, QString &reason);

    // The offset of the first entry with encrypted content that the run
    // decodes, in a file; -1 when there is none. When that is the entry
    // that failed, nothing encrypted decrypted with the password.
    qint64 firstEncryptedOffset();

    void close() { m_file.close(); }

private:
    const CliOptions &m_options;
    QFile m_file;
};

#endif
