#ifndef EVIZAD_COMPARISON_H
#define EVIZAD_COMPARISON_H

#include "cli/clioptions.h"
#include "extract/comparetarget.h"

#include <QByteArray>
#include <QSet>

#include <functional>

class EntrySelector;
struct EntryHeader;

// What --compare finds, told as it is found: one line per difference on
// standard output ("changed PATH", "missing PATH", with --extra "extra
// PATH"), names escaped; a file that cannot be read on standard error.
class Comparison
{
public:
    // `out` puts a line on standard output, `err` one on standard error.
    Comparison(const CliOptions &options, std::function<void(const QByteArray &line)> out,
               std::function<void(const QString &text)> err);

    // The folder can be opened; else says why and sets the status.
    bool open(int &status);
    OutputTarget &target() { return m_target; }

    // On the reading thread, every entry of the backup, chosen or not: its
    // file and folders are not extra.
    void noteHeld(const EntryHeader &header);
    // After a run that reached the end: each file below the folder that no
    // entry of the backup stands for and that `selector` chooses. False
    // when a folder could not be read (said on standard error).
    bool reportExtra(EntrySelector &selector);

    qint64 differences() const { return m_differences; }
    // Some file could not be read, so equality is not proved.
    bool incomplete() const { return m_incomplete; }

private:
    void verdict(const EntryHeader &header, CompareTarget::Difference difference, int errorNumber);

    const CliOptions &m_options;
    const std::function<void(const QByteArray &line)> m_out;
    const std::function<void(const QString &text)> m_err;
    CompareTarget m_target;
    QSet<QByteArray> m_held;
    qint64 m_differences = 0;
    bool m_incomplete = false;
};

#endif
