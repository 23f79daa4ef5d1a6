#ifndef EVIZAD_SALVAGESUMMARY_H
#define EVIZAD_SALVAGESUMMARY_H

#include <QString>
#include <QStringList>

struct SalvageReport;

// What salvage tells of the archive on standard output: the counts, then a
// line for each entry that is not whole and each stretch of damage.
// `shownFolder` is where the recovered files were kept, empty when none
// were; `outputFailed`: the run stopped at its output, which it says
// elsewhere, so the missing end is not blamed on the archive.
QStringList salvageSummary(const SalvageReport &report, const QString &shownFolder, bool outputFailed);

#endif
