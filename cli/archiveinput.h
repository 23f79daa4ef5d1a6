#ifndef EVIZAD_ARCHIVEINPUT_H
#define EVIZAD_ARCHIVEINPUT_H

#include "archive/archivesource.h"
#include "archive/restorearchive.h"
#include "cli/clioptions.h"
#include "format/archivesurvey.h"
#include "format/headertrail.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class HttpRangeDevice;
class PipeSource;
class ProgressPrinter;
class StreamedArchive;
struct ArchiveSettings;

// The archive a run reads: a file, standard input (`-`), which may be a
// pipe, or a URL. Each way of opening it says why it cannot, in evizad's words, and
// sets the status to exit with. What the archive tells about itself (that
// it is no backup, where it was cut, its first encrypted entry) comes from
// one HeaderTrail either way: a walk of the file's headers, or the stream's
// own trail as it is read; a stream knows it by the time it has ended.
class ArchiveInput
{
public:
    explicit ArchiveInput(const CliOptions &options);
    ~ArchiveInput();

    QIODevice &device() { return m_source.device(); }
    // The descriptor under a file or a pipe; -1 for a source without one.
    int descriptor() const { return m_source.descriptor(); }
    // A stream is read once: its settings and its end come as it is read.
    bool isStream() const { return m_source.isStream(); }
    // A URL read through ranges, for what it fetched; null otherwise.
    const HttpRangeDevice *remote() const { return m_source.remote(); }
    // Why the URL's reads failed (its file changed on the server, no tries
    // left); empty when they did not, and for any other archive.
    QString remoteFailure() const;

    bool open(int &status);
    // The same, and an archive that is no backup at all is called so; a
    // stream is opened as stream(), its first block read.
    bool openBackup(int &status);
    // The same, and a file's settings are read and its end marker checked
    // (a stream's come as it is read).
    bool openChecked(ArchiveSettings &settings, int &status);

    // The stream, read so that a signal ends a wait on it.
    std::unique_ptr<PipeSource> pipe() const;
    // After openBackup() on a stream: the archive it carries, its trail
    // kept as it is read. Null for a file.
    StreamedArchive *stream() { return m_stream.get(); }
    // The pipe under stream(), for the bytes it has given; null for a file.
    const PipeSource *streamSource() const { return m_pipe.get(); }

    // Where a backup without its end marker stops, as lines that follow
    // the window's: for a stream, once it has ended.
    QString cutText();
    // Copies the stream whole to an unnamed file in `folder`, left at its
    // start, or as far as it held headers (and says so). Empty, or why it
    // could not, with `copy` null. `progress`, when given, makes the line
    // that shows the stream while it is copied (null: none).
    using StreamProgress = std::function<std::unique_ptr<ProgressPrinter>(const PipeSource &)>;
    QString keepWhole(const QByteArray &folder, std::unique_ptr<QIODevice> &copy,
                      const StreamProgress &progress = StreamProgress());

    // What the restore asks of the archive; null before openBackup().
    RestoreArchive *archive() { return m_archive.get(); }

    void close();

private:
    const CliOptions &m_options;
    ArchiveSource m_source;
    std::unique_ptr<PipeSource> m_pipe;
    std::unique_ptr<StreamedArchive> m_stream;
    std::unique_ptr<RestoreArchive> m_archive;
};

#endif
