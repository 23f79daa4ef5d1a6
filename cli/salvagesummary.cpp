/*
 * Turns a finished salvage report into lines of text, without printing them. The counts come
 * first, then the entries that are not whole, the damaged stretches, and last the notes on
 * unverified entries and a missing end. Names are escaped and messages go through
 * CliTexts::shown() before they enter a line.
 */
#include "cli/salvagesummary.h"

#include "cli/clitexts.h"
#include "base/terminaltext.h"
#include "extract/salvagereport.h"

QStringList salvageSummary(const SalvageReport &report, const QString &shownFolder, bool outputFailed)
{
    using Status = SalvageReport::Status;
    // Chained arg() calls are fine here: the values are numbers and bring in no new place markers.
    const QString counts = QStringLiteral("%1 whole, %2 damaged, %3 lost, %4 refused; %5 bytes recovered")
                               .arg(report.count(Status::Ok))
                               .arg(report.count(Status::Damaged))
                               .arg(report.count(Status::Lost))
                               .arg(report.count(Status::Refused))
                               .arg(report.bytesRecovered);
    // Both values go into one arg() call, so a folder called "%2" is shown as it is and not
    // replaced by the counts.
    QStringList lines{shownFolder.isEmpty() ? QStringLiteral("Salvage: %1").arg(counts)
                                            : QStringLiteral("Salvaged backup in %1: %2").arg(shownFolder, counts)};
    for (const SalvageReport::Entry &entry : report.entries) {
        if (entry.status == Status::Ok)
            continue;
        const QString name = entry.named
            ? QStringLiteral("'%1'").arg(QString::fromUtf8(TerminalText::escape(entry.rawPath)))
            : QStringLiteral("an unnamed entry");
        // One pass: a name holding "%3" is not a place for the offset.
        lines << QStringLiteral("%1 %2 at offset %3: %4")
                     .arg(SalvageReport::statusName(entry.status), name, QString::number(entry.offset),
                          CliTexts::shown(entry.message));
    }
    for (const SalvageReport::Damage &damage : report.damage)
        lines << QStringLiteral("damage at offset %1, %2 bytes: %3")
                     .arg(QString::number(damage.offset), QString::number(damage.length),
                          CliTexts::shown(damage.message));
    // These entries are already among the whole ones counted in the first line.
    if (report.unverified() > 0)
        lines << QStringLiteral("%1 of the whole entries could not be verified: no checksum covers content "
                                "stored plain or only encrypted.")
                     .arg(report.unverified());
    if (!report.endMarkerFound && !outputFailed)
        lines << QStringLiteral("The end of the backup is missing.");
    return lines;
}
