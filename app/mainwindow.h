#ifndef EVIZAD_MAINWINDOW_H
#define EVIZAD_MAINWINDOW_H

#include <QDir>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class MainWindowForm;

// The only window: choose a backup, extract it into a folder of the user's
// choice, report the outcome.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Starts a program detached; its outcome is of no interest.
    using ProcessStarter = std::function<void(const QString &program, const QStringList &arguments)>;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Replaces how the file manager is started after a successful extraction.
    void setProcessStarter(ProcessStarter starter);

    // Takes the backup at `path` as if it had been chosen in the open dialog.
    void openBackupFile(const QString &path);
    // The program's arguments, once the toolkit took its own: the first names
    // a backup (a file manager starts the program so), opened as if chosen in
    // the open dialog, which gives an absolute path. It is opened once the
    // event loop runs, so that a warning comes over the window already shown.
    void openFromArguments(const QStringList &arguments);

public slots:
    void openBackup();
    // Memory that runs out anywhere in it (ulimit -v) fails the extraction
    // as out of memory, with its folder removed.
    void extractTo();
    void extractProgress(float percent);

private:
    void extractInto(const QDir &destination, class RestoreDestination &made);
    // Asks for the password the backup needs, unless one is remembered;
    // false when the prompt was cancelled.
    bool askPassword(class RestoreArchive &archive);
    // Extracts through `device` with the progress bar shown; `errorText`
    // takes the device's last message. True when every entry was written.
    bool runOn(class BackupFile &device, const QDir &destination, QString &errorText);
    void showExtracted(const QDir &destination);
    // The password goes, and what the run made; the warning adds `cause`.
    void extractionFailed(class RestoreDestination &made, const QString &cause);
    // Overwrites the remembered password where it lies, then forgets it.
    void forgetPassword();
    void warn(const QString &title, const QString &text);

    std::unique_ptr<MainWindowForm> ui;
    QString backupPath;
    // Remembered for the chosen backup; empty when none is. Wiped, not
    // just cleared, when it is forgotten.
    QString password;
    ProcessStarter startDetached;
};

#endif
