/*
 * Counts a program's system calls by running it under strace and parsing the summary table.
 * SyscallCount::run collects the table through a scratch file and hands the text to parse, which
 * sets `measured` only when it meets the total row.
 */
#include "syscallcount.h"

#include "childrun.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

// A call missing from the table was not made, so it counts as 0.
qint64 SyscallCount::calls(const QString &name) const
{
    for (const auto &[call, count] : byCall) {
        if (call == name)
            return count;
    }
    return 0;
}

SyscallCount SyscallCount::parse(const QString &text)
{
    // % time  seconds  usecs/call  calls  [errors]  syscall; the errors
    // column is blank for calls that never failed.
    SyscallCount count;
    // In "45.00 0.000900 9 100 4 openat" the groups catch 100 and openat, and the optional part
    // skips the 4 errors. The heading and the dashed lines do not match.
    static const QRegularExpression row(
        QStringLiteral("^\\s*[\\d.]+\\s+[\\d.]+\\s+\\d+\\s+(\\d+)\\s+(?:\\d+\\s+)?(\\S+)\\s*$"));
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            continue;
        const qint64 calls = match.captured(1).toLongLong();
        const QString name = match.captured(2);
        if (name == QLatin1String("total")) {
            count.total = calls;
            count.measured = true;
        } else {
            count.byCall.emplace_back(name, calls);
        }
    }
    // Stable, so calls with equal counts keep strace's order.
    std::stable_sort(count.byCall.begin(), count.byCall.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return count;
}

SyscallCount SyscallCount::run(const QString &strace, const QString &program, const QStringList &arguments,
                               const QString &scratchDirectory, QString *error)
{
    const QString output = scratchDirectory + QStringLiteral("/strace-count.txt");
    const ChildUsage usage = ChildRun::run(
        strace, QStringList{QStringLiteral("-f"), QStringLiteral("-c"), QStringLiteral("-o"), output, program} + arguments,
        {}, scratchDirectory);
    QFile file(output);
    QString text;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        text = QString::fromLocal8Bit(file.readAll());
    // Removed before the result is checked, so a failed run leaves no count file behind.
    file.remove();
    if (!usage.succeeded()) {
        *error = QStringLiteral("strace of %1 %2 failed (exit %3): %4")
                     .arg(program, arguments.join(QLatin1Char(' ')))
                     .arg(usage.exitCode)
                     .arg(QString::fromLocal8Bit(usage.standardError.right(2000)).trimmed());
        return {};
    }
    const SyscallCount count = parse(text);
    // An unreadable or empty count file also ends here, since parse then finds no total row.
    if (!count.measured)
        *error = QStringLiteral("no summary in the strace output for %1").arg(program);
    return count;
}
