#include "app/mainwindow.h"

#include "app/elidinglabel.h"
#include "app/filemanager.h"
#include "app/mainwindowform.h"
#include "app/passworddialog.h"
#include "archive/backupfile.h"
#include "archive/restoretexts.h"
#include "base/secret.h"
#include "base/threadbudget.h"
#include "extract/directorytarget.h"
#include "format/headertrail.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/stat.h>

// Rendered from the SVG, so that no SVG plugin is needed to show it.
static QIcon applicationIcon()
{
    Q_INIT_RESOURCE(icons); // the resource sits in a static library
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/%1x%1/org.diradad.Evizad.png").arg(size), QSize(size, size));
    return icon;
}

namespace {

// The headers of the backup at `path`, walked as far as `depth` needs,
// through a device of its own: the extraction device's reads report progress.
HeaderTrail trailOf(const QString &path, HeaderTrail::Depth depth, HeaderTrail::Counts counts = {})
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return HeaderTrail();
    return HeaderTrail::ofFile(file, depth, std::move(counts));
}

// Why a backup without its end marker is no good: no backup at all, or
// where it was cut.
QString corruptionCause(const QString &backupPath)
{
    const HeaderTrail trail = trailOf(backupPath, HeaderTrail::Depth::Whole);
    const QString reason = RestoreTexts::notBackupReason(trail);
    if (!reason.isEmpty())
        return RestoreTexts::notBackup(RestoreTexts::shown(QFileInfo(backupPath).fileName()), reason);
    return RestoreTexts::whereItEnds(trail);
}

// What failed, by the entry's whole path; and when the first encrypted
// content is what failed to decode, that the password is wrong.
QString extractionCause(const QString &backupPath, const BackupFile &device)
{
    const ExtractFailure &failure = device.lastFailure();
    QString cause = RestoreTexts::failureText(failure);
    if (failure.kind == ExtractFailure::Kind::Decode && device.encrypted && failure.offset >= 0) {
        const HeaderTrail trail = trailOf(backupPath, HeaderTrail::Depth::FirstCounted, [](const EntryHeader &header) {
            return header.size > 0 && !isMetadataFile(header.name);
        });
        if (trail.firstCountedOffset() == failure.offset)
            cause += QLatin1Char('\n') + RestoreTexts::wrongPassword();
    }
    return cause;
}

QString withCause(const QString &text, const QString &cause)
{
    return cause.isEmpty() ? text : text + QStringLiteral("\n\n") + cause;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
    , startDetached([](const QString &program, const QStringList &arguments) {
        QProcess::startDetached(program, arguments);
    })
{
    ui->setupUi(this);
    setWindowIcon(applicationIcon());
    // Alt+O is also the open button's mnemonic: two window-wide owners make
    // the key ambiguous and neither fires. The button keeps it for the window;
    // the menu item keeps it while its menu has focus. Both open the backup.
    ui->actionOpenBackup->setShortcutContext(Qt::WidgetShortcut);
    ui->progressBar->hide();
}

MainWindow::~MainWindow()
{
    forgetPassword();
}

void MainWindow::forgetPassword()
{
    wipeSecret(password);
}

void MainWindow::setProcessStarter(ProcessStarter starter)
{
    startDetached = std::move(starter);
}

void MainWindow::openBackup()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a backup"), QString(),
                                                      tr("WordPress backup (*.wpress)"));
    if (path.isNull())
        return;
    openBackupFile(path);
}

void MainWindow::openBackupFile(const QString &path)
{
    backupPath = path;
    const QFileInfo info(backupPath);
    // The dialog offers only files; a folder named on the command line is no
    // backup either.
    if (info.isFile() && info.isReadable()) {
        ui->backupNameLabel->setText(info.fileName(), info.fileName());
        ui->extractBackupButton->setEnabled(true);
        forgetPassword();
    } else {
        warn(tr("Unable to open file"), tr("Unable to open file: %1").arg(backupPath));
    }
}

void MainWindow::openFromArguments(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return;
    const QString backup = QFileInfo(arguments.first()).absoluteFilePath();
    QTimer::singleShot(0, this, [this, backup] { openBackupFile(backup); });
}

void MainWindow::extractTo()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Select extract to folder"), QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (folder.isNull())
        return;

    const QDir destination(folder + QLatin1Char('/') + QFileInfo(backupPath).baseName());
    const QByteArray destinationPath = QFile::encodeName(destination.path());
    // One level, as the folder chosen must be there; the folder made here
    // is removed whatever ends the run short of success, so a retry is
    // never blocked by what a failed one left.
    if (::mkdir(destinationPath.constData(), 0777) != 0) {
        const int error = errno;
        warn(tr("Unable to create directory"),
             tr("Unable to create directory %1. Fix permissions and try again.").arg(destination.path())
                 + QStringLiteral("\n\n") + (error == EEXIST ? tr("It exists already.") : systemReason(error)));
        return;
    }
    try {
        extractInto(destination, destinationPath);
    } catch (const std::bad_alloc &) {
        // Whatever held memory is let go by now.
        ui->progressBar->hide();
        ui->backupNameLabel->show();
        forgetPassword();
        removeFolderTree(destinationPath);
        warn(tr("Extraction failed"),
             tr("The backup file extraction failed. The file may be corrupted or the password may be incorrect.")
                 + QStringLiteral("\n\n") + RestoreTexts::outOfMemory());
    }
}

void MainWindow::extractInto(const QDir &destination, const QByteArray &destinationPath)
{
    const auto removeDestination = [&destinationPath] { removeFolderTree(destinationPath); };

    // The probe only decides whether to ask for a password; its failures
    // are reported below, in the extraction device's words.
    bool encrypted = false;
    {
        BackupFile probe(backupPath, QString());
        if (probe.open(QIODevice::ReadOnly)) {
            // Settings that do not read fail the extraction below, password or not.
            if (probe.checkEndMarker())
                encrypted = probe.encrypted && !probe.settingsUnusable();
            probe.close();
        }
    }

    if (encrypted && password.isEmpty()) {
        // No core dump or debugger's copy of the process may hold it.
        keepSecretsFromDumps();
        PasswordDialog dialog(this);
        dialog.setWindowTitle(tr("Password Required"));
        if (dialog.exec() != QDialog::Accepted) {
            removeDestination();
            return;
        }
        password = dialog.password();
    }

    BackupFile device(backupPath, password);
    // Workers decode and write; the reading, and with it every progress and
    // error signal and the event loop's turns, stays on this thread.
    device.setDecodeThreads(decodeThreads(0));
    if (!device.open(QIODevice::ReadOnly)) {
        removeDestination();
        warn(tr("Unable to open file"),
             tr("Unable to open file %1 for reading. Fix permissions and try again.").arg(backupPath)
                 + QStringLiteral("\n\n") + device.errorString());
        return;
    }
    if (!device.checkEndMarker()) {
        device.close();
        removeDestination();
        warn(tr("Corrupted backup file"),
             withCause(tr("The backup file is corrupted. It is missing the end of the file."),
                       corruptionCause(backupPath)));
        return;
    }

    ui->backupNameLabel->hide();
    ui->progressBar->show();

    // Outlives every emission: the device and its connections end before it.
    QString errorText;
    connect(&device, &BackupFile::progress, this, &MainWindow::extractProgress);
    connect(&device, &BackupFile::error, this,
            [&errorText](const QString &errorMessage) { errorText = errorMessage; });

    const bool extracted = device.extractAll(destination);
    device.close();
    ui->progressBar->hide();

    if (extracted) {
        ui->backupNameLabel->setText(tr("Extracted backup in %1").arg(destination.path()), destination.path());
        ui->backupNameLabel->show();
        ui->extractBackupButton->setEnabled(false);
        const FileManagerCommand command = fileManagerCommand(destination.path());
        if (startDetached)
            startDetached(command.program, command.arguments);
        return;
    }

    ui->backupNameLabel->show();
    forgetPassword();
    removeDestination();
    // The cause as evizad names it; the device's own message where the
    // failure names none.
    const QString cause = extractionCause(backupPath, device);
    warn(tr("Extraction failed"),
         withCause(tr("The backup file extraction failed. The file may be corrupted or the password may be incorrect."),
                   cause.isEmpty() ? errorText : cause));
}

void MainWindow::extractProgress(float percent)
{
    // Values outside the bar's range leave it as it is, as the bar itself
    // would; checked before the cast, which is undefined past int's range.
    const float truncated = std::trunc(percent);
    if (!(truncated >= static_cast<float>(ui->progressBar->minimum())
          && truncated <= static_cast<float>(ui->progressBar->maximum())))
        return;
    ui->progressBar->setValue(static_cast<int>(truncated));
}

void MainWindow::warn(const QString &title, const QString &text)
{
    QMessageBox::warning(this, title, text);
}
