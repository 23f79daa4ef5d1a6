#ifndef EVIZAD_REPORTFILE_H
#define EVIZAD_REPORTFILE_H

#include "cli/clioptions.h"

#include <QByteArray>
#include <QFile>

// The salvage report, opened before the archive is read so that one that
// cannot be written fails at once rather than after a long salvage. It
// may be neither the archive (the only copy of a damaged backup) nor a
// file inside the destination (a recovered file). A report that this run
// created and never wrote is removed again.
class ReportFile
{
public:
    ~ReportFile();

    // Opens the report, refusing the archive and any place inside
    // `destination` when `intoFolder`; says why on failure, with `status` set.
    bool open(const CliOptions &options, QFile &archive, const QByteArray &destination, bool intoFolder,
              int &status);

    bool isOpen() const { return m_file.isOpen(); }

    // Says why when the bytes cannot be written.
    bool write(const QByteArray &bytes);

private:
    QFile m_file;
    QByteArray m_path;
    bool m_created = false;
    bool m_written = false;
};

#endif
