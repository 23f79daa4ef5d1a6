#include "cli/commandrunner.h"

#include "archive/backupfile.h"
#include "cli/console.h"
#include "cli/entryselector.h"
#include "cli/interruptguard.h"
#include "cli/passwordsource.h"
#include "cli/progressprinter.h"
#include "cli/terminaltext.h"
#include "cli/toolkitpath.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The reader may emit `error` from a decoding thread; the message is only
// read once the walk is over.
class ReaderMessage
{
public:
    void set(const QString &text)
    {
        QMutexLocker lock(&m_mutex);
        m_text = text;
    }
    QString text()
    {
        QMutexLocker lock(&m_mutex);
        return m_text;
    }

private:
    QMutex m_mutex;
    QString m_text;
};

QString unableToOpenText(const QString &path)
{
    return QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.")
        .arg(TerminalText::escapePath(path));
}

QString unableToCreateText(const QString &path)
{
    return QStringLiteral("Unable to create directory %1. Fix permissions and try again.")
        .arg(TerminalText::escapePath(path));
}

QString corruptedText()
{
    return QStringLiteral("The backup file is corrupted. It is missing the end of the file.");
}

// Whether the file system holding `path` has (next to) no room left, which
// is the usual reason for a write that came up short.
bool fileSystemFull(const QString &path)
{
    struct statvfs info = {};
    if (statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    constexpr unsigned long long Slack = 64 * 1024;
    const unsigned long long blocks = geteuid() == 0 ? info.f_bfree : info.f_bavail;
    const unsigned long long inodes = geteuid() == 0 ? info.f_ffree : info.f_favail;
    return blocks * info.f_frsize < Slack || (info.f_files > 0 && inodes == 0);
}

// The destination as the user gave it or as it is named after the
// archive; the toolkit is handed toolkitPath() of it.
QString destinationOf(const CliOptions &options)
{
    const QString text = options.destinationGiven
        ? options.destination
        : QStringLiteral("./") + QFileInfo(toolkitPath(options.archive)).baseName();
    return QDir(text).path();
}

// The entry's folder and name joined as the archive stores them, so that
// invalid UTF-8 is shown as the bytes it is.
QByteArray rawEntryPath(const EntryHeader &header)
{
    if (header.rawPrefix.isEmpty() || header.rawPrefix == ".")
        return header.rawName;
    return header.rawPrefix + '/' + header.rawName;
}

QByteArray listingLine(const EntryHeader &header, bool verbose)
{
    QByteArray line = QByteArray::number(header.size) + '\t';
    if (verbose) {
        // Years past 9999 have no ISO 8601 form without a sign; such a time
        // is no real one either.
        const QString time = header.mtime >= 0
            ? QDateTime::fromSecsSinceEpoch(header.mtime, Qt::UTC).toString(Qt::ISODate)
            : QString();
        line += (time.isEmpty() ? QByteArrayLiteral("-") : time.toLatin1()) + '\t';
    }
    return line + TerminalText::escape(rawEntryPath(header)) + '\n';
}

} // namespace

int CommandRunner::run(const CliOptions &options)
{
    const int status = dispatch(options);
    // Output that went missing fails the run, unless a signal already
    // decided how it ends.
    if (!Console::flushOut() && status < 128) {
        Console::err(QStringLiteral("evizad: write error: %1").arg(Console::outError()));
        return ExitUsage;
    }
    return status;
}

int CommandRunner::dispatch(const CliOptions &options)
{
    switch (options.mode) {
    case CliOptions::Mode::Help:
        Console::outRaw(CliParser::helpText().toLocal8Bit());
        return ExitSuccess;
    case CliOptions::Mode::Version:
        Console::outRaw(CliParser::versionText().toLocal8Bit());
        return ExitSuccess;
    case CliOptions::Mode::List:
        return list(options);
    case CliOptions::Mode::Test:
        return verify(options);
    case CliOptions::Mode::Extract:
        break;
    }
    return extract(options);
}

int CommandRunner::extract(const CliOptions &options)
{
    InterruptGuard interrupts;
    int status = ExitSuccess;

    bool encrypted = false;
    if (!probeEncrypted(options, encrypted, status))
        return status;

    // Nothing is created before the archive has passed its checks, and no
    // password is asked for a destination that is bound to be refused.
    const QString destination = destinationOf(options);
    const QFileInfo existing(toolkitPath(destination));
    if (existing.exists() || existing.isSymLink()) {
        Console::err(unableToCreateText(destination));
        return ExitUsage;
    }

    QByteArray password;
    if (!obtainPassword(options, encrypted, password, status))
        return status;

    BackupFile file(archivePath(options), passwordText(password));
    if (!openChecked(file, options, status))
        return status;

    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    const QString destinationPath = toolkitPath(destination);
    if (!QDir().mkdir(destinationPath)) {
        Console::err(unableToCreateText(destination));
        return ExitUsage;
    }

    QString readerMessage;
    const QDir target(destinationPath);
    const bool ok = walk(file, options, [&file, &target] { return file.extractAll(target); }, readerMessage);
    file.close();
    const QString shown = TerminalText::escapePath(destination);
    if (ok) {
        Console::out(QStringLiteral("Extracted backup in %1").arg(shown));
        return ExitSuccess;
    }

    // Signals that come while the folder is removed are absorbed by the
    // guard, so the removal always runs to its end.
    const bool full = readerMessage.isEmpty() && !InterruptGuard::interrupted() && fileSystemFull(destinationPath);
    const bool removed = QDir(destinationPath).removeRecursively();
    if (InterruptGuard::interrupted()) {
        Console::err(removed ? QStringLiteral("Interrupted; removed %1").arg(shown)
                             : QStringLiteral("Interrupted; unable to remove %1").arg(shown));
        return interruptedStatus();
    }
    QString text = extractionFailedText(full ? QString::fromLocal8Bit(std::strerror(ENOSPC)) : readerMessage);
    if (!removed)
        text += QStringLiteral("\nUnable to remove directory %1.").arg(shown);
    Console::err(text);
    return ExitFailed;
}

int CommandRunner::verify(const CliOptions &options)
{
    InterruptGuard interrupts;
    int status = ExitSuccess;

    bool encrypted = false;
    if (!probeEncrypted(options, encrypted, status))
        return status;
    QByteArray password;
    if (!obtainPassword(options, encrypted, password, status))
        return status;

    BackupFile file(archivePath(options), passwordText(password));
    if (!openChecked(file, options, status))
        return status;

    QString readerMessage;
    const bool ok = walk(file, options, [&file] { return file.verifyAll(); }, readerMessage);
    file.close();
    if (ok) {
        Console::out(QStringLiteral("Backup is intact"));
        return ExitSuccess;
    }
    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    Console::err(extractionFailedText(readerMessage));
    return ExitFailed;
}

int CommandRunner::list(const CliOptions &options)
{
    InterruptGuard interrupts;
    BackupFile file(archivePath(options), QString());
    if (!file.open(QIODevice::ReadOnly)) {
        Console::err(unableToOpenText(options.archive));
        return ExitUsage;
    }

    // Header by header, skipping content, with the signals and the output
    // looked at before each one: a listing of a huge backup must stop on
    // Ctrl-C, and one that cannot be written must not run on.
    EntrySelector selector(options.patterns, options.excludes);
    bool complete = false;
    while (!InterruptGuard::interrupted() && !Console::outFailed()) {
        EntryHeader header;
        if (!file.readHeader(header))
            break;
        if (header.isEnd) {
            complete = true;
            break;
        }
        if (selector.selects(EntrySelector::entryPath(header.prefix, header.name)))
            Console::outRaw(listingLine(header, options.verbose));
        if (header.size > file.size() - file.pos() || !file.seek(file.pos() + header.size) || file.atEnd())
            break;
    }
    file.close();

    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    if (!Console::flushOut())
        return ExitUsage; // run() says why
    if (!complete) {
        Console::err(corruptedText());
        return ExitUsage;
    }
    const QStringList unmatched = selector.unmatchedPatterns();
    for (const QString &pattern : unmatched)
        Console::err(QStringLiteral("No entry matches %1.").arg(TerminalText::escapePath(pattern)));
    return unmatched.isEmpty() ? ExitSuccess : ExitFailed;
}

bool CommandRunner::openChecked(BackupFile &file, const CliOptions &options, int &status)
{
    if (!file.open(QIODevice::ReadOnly)) {
        Console::err(unableToOpenText(options.archive));
        status = ExitUsage;
        return false;
    }
    if (!file.checkEndMarker()) {
        Console::err(corruptedText());
        status = ExitUsage;
        return false;
    }
    return true;
}

bool CommandRunner::probeEncrypted(const CliOptions &options, bool &encrypted, int &status)
{
    BackupFile probe(archivePath(options), QString());
    if (!openChecked(probe, options, status))
        return false;
    encrypted = probe.encrypted;
    return true;
}

bool CommandRunner::obtainPassword(const CliOptions &options, bool encrypted, QByteArray &password, int &status)
{
    password.clear();
    if (!encrypted)
        return true;
    QString message;
    switch (PasswordSource(options.passwordFrom, options.passwordFile).read(password, message)) {
    case PasswordSource::Result::Ok:
        return true;
    case PasswordSource::Result::Interrupted:
        Console::err(QStringLiteral("Interrupted"));
        status = interruptedStatus();
        return false;
    case PasswordSource::Result::Unavailable:
        break;
    }
    Console::err(message);
    status = ExitUsage;
    return false;
}

bool CommandRunner::walk(BackupFile &file, const CliOptions &options, const std::function<bool()> &work,
                         QString &readerMessage)
{
    file.setStopFlag(InterruptGuard::stopFlag());
    file.setDecodeThreads(options.threads > 0 ? options.threads : qMax(1, QThread::idealThreadCount()));

    ReaderMessage message;
    QObject::connect(&file, &BackupFile::error, &file,
                     [&message](const QString &text) { message.set(text); }, Qt::DirectConnection);

    std::unique_ptr<ProgressPrinter> printer;
    QObject receiver;
    if (!options.quiet && isatty(STDERR_FILENO)) {
        // Checking the end marker already read part of the file; the walk
        // starts again from its first byte.
        const qint64 baseline = file.totalBytesRead();
        printer = std::make_unique<ProgressPrinter>(STDERR_FILENO, file.size());
        ProgressPrinter *bar = printer.get();
        QObject::connect(&file, &BackupFile::progress, &receiver,
                         [bar, &file, baseline](float) { bar->update(file.totalBytesRead() - baseline); });
    }

    const bool ok = work();
    QObject::disconnect(&file, nullptr, &receiver, nullptr);
    QObject::disconnect(&file, &BackupFile::error, nullptr, nullptr);
    if (printer)
        printer->finish();
    readerMessage = message.text();
    return ok;
}

QString CommandRunner::archivePath(const CliOptions &options)
{
    return toolkitPath(options.archive);
}

QString CommandRunner::passwordText(const QByteArray &password)
{
    // The reader still takes the password as text and encodes it as UTF-8
    // again: bytes that are not UTF-8 do not survive the trip. The whole
    // array, as a first byte may be NUL.
    return QString::fromUtf8(password.constData(), password.size());
}

int CommandRunner::interruptedStatus()
{
    return 128 + InterruptGuard::signalNumber();
}

QString CommandRunner::extractionFailedText(const QString &readerMessage)
{
    QString text = QStringLiteral(
        "The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
    // The reader's message quotes the entry's name.
    if (!readerMessage.isEmpty())
        text += QStringLiteral("\n\n") + QString::fromUtf8(TerminalText::escape(readerMessage.toUtf8()));
    return text;
}
