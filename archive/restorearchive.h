#ifndef EVIZAD_RESTOREARCHIVE_H
#define EVIZAD_RESTOREARCHIVE_H

#include "format/archivesurvey.h"
#include "format/headertrail.h"

#include <QString>

#include <memory>

class QIODevice;
class StreamedArchive;
struct ArchiveSettings;
struct ExtractFailure;

// What a restore asks of its archive around the run: is it a backup at all,
// its settings, whether a password is needed, where a cut one ends, whether
// a failure means the password is wrong. A file answers from the one walk of
// its headers, made as far as each question needs; a stream from the trail
// it keeps as it is read, which knows its end once it has ended.
class RestoreArchive
{
public:
    // The entries the run decodes with content: the first of them is where
    // a wrong password shows first. None given: every file but the settings.
    using Decoded = HeaderTrail::Counts;

    RestoreArchive(QIODevice &file, Decoded decoded = Decoded());
    explicit RestoreArchive(StreamedArchive &stream);
    ~RestoreArchive();

    bool isStream() const { return m_stream != nullptr; }
    // Why the archive is no backup at all (an empty download, a web page
    // saved in its place); empty when it begins as a backup does. A stream
    // tells after its first block is read.
    QString notBackupReason();
    // A file's settings; a stream's come as it is read.
    const ArchiveSettings &settings();
    // A file ends with the end marker.
    bool endsWhole();
    // A stream, read to its end now, ended without its end marker; never a
    // file, whose end is checked before the run. False when the stream fails.
    bool streamWasCut();
    // A password is asked only for content that can be decoded with one.
    bool needsPassword();
    // Where a backup without its end marker stops, as one line.
    QString whereItEnds();
    // `failure` is the first encrypted content the run decoded: nothing
    // encrypted decrypted with the password.
    bool showsWrongPassword(const ExtractFailure &failure, bool encrypted);
    // The failure's cause by the entry's whole path, and the line that says
    // the password is wrong when that is what the failure shows.
    QString causeOf(const ExtractFailure &failure, bool encrypted);

    // A file's walk, for a first look at its headers; null for a stream.
    ArchiveSurvey *survey() { return m_survey.get(); }

private:
    const HeaderTrail &trailToEnd();

    std::unique_ptr<ArchiveSurvey> m_survey;
    QIODevice *m_file = nullptr;
    StreamedArchive *m_stream = nullptr;
};

#endif
