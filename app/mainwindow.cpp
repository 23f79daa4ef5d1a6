#include "app/mainwindow.h"

#include "app/elidinglabel.h"
#include "app/filemanager.h"
#include "app/mainwindowform.h"
#include "app/passworddialog.h"
#include "archive/backupfile.h"
#include "archive/restorearchive.h"
#include "archive/restoredestination.h"
#include "archive/restoretexts.h"
#include "base/secret.h"
#include "base/threadbudget.h"
#include "extract/extractfailure.h"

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

#include <cmath>
#include <new>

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

QString withCause(const QString &text, const QString &cause)
{
    return cause.isEmpty() ? text : text + QStringLiteral("\n\n") + cause;
}

// Why a backup without its end marker is no good: no backup at all, or
// where it was cut.
QString corruptionCause(RestoreArchive &archive, const QString &backupPath)
{
    const QString reason = archive.notBackupReason();
    if (!reason.isEmpty())
        return RestoreTexts::notBackup(RestoreTexts::shown(QFileInfo(backupPath).fileName()), reason);
    return archive.whereItEnds();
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
    // One level, as the folder chosen must be there; the folder made here
    // is removed whatever ends the run short of success, so a retry is
    // never blocked by what a failed one left.
    RestoreDestination made(QFile::encodeName(destination.path()), false);
    if (!made.make()) {
        const QString reason = made.problem() == RestoreDestination::Problem::Exists ? RestoreTexts::existsAlready()
                                                                                      : systemReason(made.error());
        warn(RestoreTexts::unableToCreateTitle(),
             withCause(RestoreTexts::unableToCreateFolder(destination.path()), reason));
        return;
    }
    try {
        extractInto(destination, made);
    } catch (const std::bad_alloc &) {
        // Whatever held memory is let go by now.
        ui->progressBar->hide();
        ui->backupNameLabel->show();
        extractionFailed(made, RestoreTexts::outOfMemory());
    }
}

bool MainWindow::askPassword(RestoreArchive &archive)
{
    // Settings that do not read fail the extraction, password or not; so
    // does a backup that is cut, which is said before anything is asked.
    if (!password.isEmpty() || !archive.endsWhole() || !archive.needsPassword())
        return true;
    // No core dump or debugger's copy of the process may hold it.
    keepSecretsFromDumps();
    PasswordDialog dialog(this);
    dialog.setWindowTitle(tr("Password Required"));
    if (dialog.exec() != QDialog::Accepted)
        return false;
    password = dialog.password();
    return true;
}

void MainWindow::extractInto(const QDir &destination, RestoreDestination &made)
{
    // The walk of the headers reads through a device of its own: the
    // extraction device's reads report progress.
    QFile walked(backupPath);
    RestoreArchive archive(walked);
    if (walked.open(QIODevice::ReadOnly) && !askPassword(archive)) {
        made.remove();
        return;
    }
    BackupFile device(backupPath, password);
    // Workers decode and write; the reading, and with it every progress and
    // error signal and the event loop's turns, stays on this thread.
    device.setDecodeThreads(decodeThreads(0));
    if (!device.open(QIODevice::ReadOnly)) {
        made.remove();
        warn(RestoreTexts::unableToOpenTitle(),
             withCause(RestoreTexts::unableToOpenForReading(backupPath), device.errorString()));
        return;
    }
    if (!walked.isOpen() || !archive.endsWhole()) {
        made.remove();
        warn(RestoreTexts::corruptedTitle(), withCause(RestoreTexts::corrupted(), corruptionCause(archive, backupPath)));
        return;
    }
    device.useArchive(archive);
    QString errorText;
    if (runOn(device, destination, errorText)) {
        showExtracted(destination);
        return;
    }
    // The cause as evizad names it; the device's own message where the
    // failure names none.
    const RestoreOutcome &outcome = device.lastOutcome();
    const QString cause = RestoreTexts::causeOf(outcome.failure, outcome.wrongPassword);
    extractionFailed(made, cause.isEmpty() ? errorText : cause);
}

bool MainWindow::runOn(BackupFile &device, const QDir &destination, QString &errorText)
{
    ui->backupNameLabel->hide();
    ui->progressBar->show();
    // No signal comes after the run: the text outlives every emission.
    connect(&device, &BackupFile::progress, this, &MainWindow::extractProgress);
    connect(&device, &BackupFile::error, this, [&errorText](const QString &errorMessage) { errorText = errorMessage; });
    const bool extracted = device.extractAll(destination);
    device.close();
    ui->progressBar->hide();
    ui->backupNameLabel->show();
    return extracted;
}

void MainWindow::extractionFailed(RestoreDestination &made, const QString &cause)
{
    forgetPassword();
    made.remove();
    warn(RestoreTexts::extractionFailedTitle(), withCause(RestoreTexts::extractionFailed(), cause));
}

void MainWindow::showExtracted(const QDir &destination)
{
    ui->backupNameLabel->setText(RestoreTexts::extracted(destination.path()), destination.path());
    ui->extractBackupButton->setEnabled(false);
    const FileManagerCommand command = fileManagerCommand(destination.path());
    if (startDetached)
        startDetached(command.program, command.arguments);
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
