#include "cli/commandrunner.h"

#include "archive/backupfile.h"
#include "cli/console.h"
#include "cli/interruptguard.h"
#include "cli/passwordsource.h"
#include "cli/progressprinter.h"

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
    return QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.").arg(path);
}

QString unableToCreateText(const QString &path)
{
    return QStringLiteral("Unable to create directory %1. Fix permissions and try again.").arg(path);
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

QString destinationOf(const CliOptions &options)
{
    const QString text = options.destinationGiven
        ? options.destination
        : QStringLiteral("./") + QFileInfo(options.archive).baseName();
    return QDir(text).path();
}

} // namespace

int CommandRunner::run(const CliOptions &options)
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
    const QFileInfo existing(destination);
    if (existing.exists() || existing.isSymLink()) {
        Console::err(unableToCreateText(destination));
        return ExitUsage;
    }

    QString password;
    if (!obtainPassword(options, encrypted, password, status))
        return status;

    BackupFile file(options.archive, password);
    if (!openChecked(file, status))
        return status;

    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    if (!QDir().mkdir(destination)) {
        Console::err(unableToCreateText(destination));
        return ExitUsage;
    }

    QString readerMessage;
    const QDir target(destination);
    const bool ok = walk(file, options, [&file, &target] { return file.extractAll(target); }, readerMessage);
    file.close();
    if (ok) {
        Console::out(QStringLiteral("Extracted backup in %1").arg(destination));
        return ExitSuccess;
    }

    const bool full = readerMessage.isEmpty() && !InterruptGuard::interrupted() && fileSystemFull(destination);
    const bool removed = QDir(destination).removeRecursively();
    if (InterruptGuard::interrupted()) {
        Console::err(removed ? QStringLiteral("Interrupted; removed %1").arg(destination)
                             : QStringLiteral("Interrupted; unable to remove %1").arg(destination));
        return interruptedStatus();
    }
    QString text = extractionFailedText(full ? QString::fromLocal8Bit(std::strerror(ENOSPC)) : readerMessage);
    if (!removed)
        text += QStringLiteral("\nUnable to remove directory %1.").arg(destination);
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
    QString password;
    if (!obtainPassword(options, encrypted, password, status))
        return status;

    BackupFile file(options.archive, password);
    if (!openChecked(file, status))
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
    BackupFile file(options.archive, QString());
    if (!file.open(QIODevice::ReadOnly)) {
        Console::err(unableToOpenText(options.archive));
        return ExitUsage;
    }
    file.setStopFlag(InterruptGuard::stopFlag());

    const bool complete = file.listEntries([](const EntryHeader &header) {
        const bool atRoot = header.prefix.isEmpty() || header.prefix == QLatin1String(".");
        const QString path = atRoot ? header.name : header.prefix + QLatin1Char('/') + header.name;
        // Entry names are UTF-8 in the archive and go out as they came in.
        Console::outRaw(QByteArray::number(header.size) + '\t' + path.toUtf8() + '\n');
    });
    file.close();
    if (complete)
        return ExitSuccess;
    if (InterruptGuard::interrupted()) {
        Console::err(QStringLiteral("Interrupted"));
        return interruptedStatus();
    }
    Console::err(corruptedText());
    return ExitFailed;
}

bool CommandRunner::openChecked(BackupFile &file, int &status)
{
    if (!file.open(QIODevice::ReadOnly)) {
        Console::err(unableToOpenText(file.fileName()));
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
    BackupFile probe(options.archive, QString());
    if (!openChecked(probe, status))
        return false;
    encrypted = probe.encrypted;
    return true;
}

bool CommandRunner::obtainPassword(const CliOptions &options, bool encrypted, QString &password, int &status)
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

int CommandRunner::interruptedStatus()
{
    return 128 + InterruptGuard::signalNumber();
}

QString CommandRunner::extractionFailedText(const QString &readerMessage)
{
    QString text = QStringLiteral(
        "The backup file extraction failed. The file may be corrupted or the password may be incorrect.");
    if (!readerMessage.isEmpty())
        text += QStringLiteral("\n\n") + readerMessage;
    return text;
}
