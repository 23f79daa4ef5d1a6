#ifndef EVIZAD_REPORTFILE_H
#define EVIZAD_REPORTFILE_H

#include "cli/clioptions.h"
#include "extract/salvagereport.h"

#include <QByteArray>
#include <QFile>

#include <memory>

// The salvage report, made ready before the archive is read so that one
// that cannot be written fails at once rather than after a long salvage.
// It may be none of the files the run reads (the archive, the only copy of
// a damaged backup; the password file; standard input) nor anything inside
// the destination (a recovered file), told by what the names lead to, not
// by how they are written. It is written to a new file beside FILE and
// put in its place only once written whole: a run that fails first leaves
// a FILE that was there as it was.
class ReportFile
{
public:
    ReportFile() = default;
    ReportFile(const ReportFile &) = delete;
    ReportFile &operator=(const ReportFile &) = delete;
    ~ReportFile();

    // Checks the report against the inputs and, when `intoFolder`, the
    // destination (the archive by its descriptor, -1 when it has none),
    // then opens where it is written; says why on failure,
    // with `status` set.
    bool open(const CliOptions &options, int archiveDescriptor, const QByteArray &destination, bool intoFolder,
              int &status);

    bool isOpen() const { return m_file.isOpen(); }

    // Writes the report and puts it in place; says why when it cannot.
    bool write(const QByteArray &bytes);

    // The entries are written out as they come, to a file with no name
    // beside FILE, rather than kept; false when none can be made.
    bool spoolEntries();
    // Completion order, one thread at a time.
    void addEntry(const SalvageReport::Entry &entry);
    // The report with the entries spooled, or, when none were, those
    // `report` holds; put in place as write() does.
    bool write(const SalvageReport &report);

private:
    bool refused(const CliOptions &options, int archiveDescriptor, const QByteArray &destination, bool intoFolder);
    bool openTemporary(int &error);

    QFile m_file;
    QByteArray m_path;
    // Where the report goes, links followed, and the new file beside it;
    // no temporary one when FILE is no plain file (a terminal, a pipe).
    QByteArray m_target;
    QByteArray m_temporary;
    std::unique_ptr<QIODevice> m_spool;
    qint64 m_spooled = 0;
    bool m_spoolFailed = false;
    QString m_spoolError;
};

// The report as one JSON object:
// {"complete": bool, "entries": [{"path": "prefix/name" or null,
// ["path_bytes": base64,] "status": "ok"|"damaged"|"lost"|"refused",
// "verified": bool, "offset": N, "size": N or null, "message": "..."}],
// "damage": [{"offset": N, "length": N, "message": "..."}]}. A path that
// is valid UTF-8 is given as it is; one that is not is given escaped as on
// the terminal, with its exact bytes in "path_bytes".
QByteArray salvageReportJson(const SalvageReport &report);
// Its parts: the start, one entry (`first` in the list), and what follows
// the entries (`anyEntries`: some came before).
QByteArray salvageReportHead(const SalvageReport &report);
void appendSalvageEntryJson(QByteArray &out, const SalvageReport::Entry &entry, bool first);
QByteArray salvageReportTail(const SalvageReport &report, bool anyEntries);

#endif
