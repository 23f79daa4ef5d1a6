/*
 * Turns what a compare target finds into output lines, a count of differences and a flag for files
 * that could not be read. The target calls back into verdict(), while noteHeld() gathers the
 * backup's paths when --extra is given. reportExtra() then walks the folder against that set, so
 * it has to run after the headers are noted: a path not yet in the set would be told as extra.
 */
#include "cli/comparison.h"

#include "cli/clitexts.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/exitstatus.h"
#include "base/terminaltext.h"
#include "extract/pathregistry.h"
#include "format/entryheader.h"

Comparison::Comparison(const CliOptions &options, std::function<void(const QByteArray &line)> out,
                       std::function<void(const QString &text)> err)
    : m_options(options), m_out(std::move(out)), m_err(std::move(err)),
      m_target(options.compareFolder,
               [this](const EntryHeader &header, CompareTarget::Difference difference, int errorNumber) {
                   verdict(header, difference, errorNumber);
               })
{
}

bool Comparison::open(int &status)
{
    if (m_target.openError() == 0)
        return true;
    Console::err(CliTexts::unableToOpenFolder(m_options.compareFolder, m_target.openError()));
    status = ExitUsage;
    return false;
}

void Comparison::noteHeld(const EntryHeader &header)
{
    if (!m_options.compareExtra)
        return;
    SplitPath place;
    if (!SplitPath::of(header.prefix, header.name, place))
        return;
    m_held.insert(place.file());
    for (const QByteArray &folder : place.folders)
        m_held.insert(folder);
}

void Comparison::verdict(const EntryHeader &header, CompareTarget::Difference difference, int errorNumber)
{
    using Difference = CompareTarget::Difference;
    SplitPath place;
    SplitPath::of(header.prefix, header.name, place);
    const QByteArray shown = TerminalText::escape(place.file());
    switch (difference) {
    case Difference::Same:
        return;
    case Difference::Changed:
        m_out("changed " + shown + '\n');
        break;
    case Difference::Missing:
        m_out("missing " + shown + '\n');
        break;
    case Difference::Unreadable:
        m_err(CliTexts::cannotCompare(shown, errorNumber));
        m_incomplete = true;
        return;
    }
    // Changed and Missing get here; Unreadable has returned above, since it proves neither
    // equality nor a difference.
    ++m_differences;
}

bool Comparison::reportExtra(EntrySelector &selector)
{
    if (!m_options.compareExtra)
        return true;
    int error = 0;
    QByteArray failedAt;
    const bool walked = m_target.walkFiles(
        [&](const QByteArray &path) {
            // The set is asked first, so a path the backup holds never reaches selects() and
            // credits no pattern here.
            if (m_held.contains(path) || !selector.selects(path))
                return;
            m_out("extra " + TerminalText::escape(path) + '\n');
            ++m_differences;
        },
        error, failedAt);
    if (!walked) {
        m_err(CliTexts::cannotCompare(TerminalText::escape(failedAt.isEmpty() ? QByteArray(".") : failedAt),
                                             error));
        // Extras told before the walk failed stay counted, but the count may now fall short.
        m_incomplete = true;
    }
    return walked;
}
