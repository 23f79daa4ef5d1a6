/*
 * Drives the main window as a user would and checks what it shows, what lands on disk and which
 * program it asks to start. Each test gets a fresh temporary folder, DialogDriver and window from
 * init(); it writes real archives, queues the answers to the coming dialogs, and then calls a slot
 * or clicks a button. Those calls return after their dialogs are closed, so the queue must be
 * filled first and VERIFY_DIALOGS() comes right after. Tests with a _data function run once per
 * row. main() turns native dialogs off, because the driver works on Qt's own widgets.
 */
#include "dialogdriver.h"
#include "filetree.h"

#include "app/elidinglabel.h"
#include "app/mainwindow.h"
#include "app/passworddialog.h"
#include "wpresswriter.h"

#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

// Every scripted dialog came, and nothing else did.
#define VERIFY_DIALOGS() QVERIFY2(m_dialogs->finished(), qPrintable(m_dialogs->report()))

namespace {

// One program start that the window asked for, as init()'s process starter recorded it.
struct Started
{
    QString program;
    QStringList arguments;
};

// Opens the text of the "Extraction failed" warnings; the cause follows after a blank line.
const QString ExtractionFailedText = QStringLiteral(
    "The backup file extraction failed. The file may be corrupted or the password may be incorrect.");

// A file that cannot be opened reads as empty, so a comparison with non-empty content fails for it
// too.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Built once and shared by the tests. The sizes matter: database.sql is 32 * 40 = 1280 bytes,
// which passes the 1000 byte limit of the disk full case, and the four contents add up to 1280 +
// 11 + 70000 + 0 = 71291 bytes. An empty prefix and "." both stand for the top folder.
const QList<TestEntry> &siteEntries()
{
    static const QList<TestEntry> entries = {
        {QString(), QStringLiteral("database.sql"), QByteArray("CREATE TABLE wp_posts (id INT);\n").repeated(40)},
        {QStringLiteral("."), QStringLiteral("readme.txt"), QByteArray("at the root")},
        {QStringLiteral("wp-content/uploads/2024"), QStringLiteral("photo.bin"), QByteArray(70000, '\x5a')},
        {QStringLiteral("wp-content/themes"), QStringLiteral("empty.css"), QByteArray()},
    };
    return entries;
}

// What an extraction of siteEntries() leaves, package.json included.
QMap<QString, QByteArray> siteTree(const WriterOptions &options)
{
    // Keyed by path relative to the destination, for instance "wp-content/themes/empty.css".
    // package.json is made from the options, so a test must pass the options its archive was
    // written with.
    QMap<QString, QByteArray> tree;
    tree.insert(QStringLiteral("package.json"), metadataJson(options));
    for (const TestEntry &entry : siteEntries()) {
        const bool atRoot = entry.prefix.isEmpty() || entry.prefix == QLatin1String(".");
        tree.insert(atRoot ? entry.name : entry.prefix + QLatin1Char('/') + entry.name, entry.content);
    }
    return tree;
}

// Caps how large a file the process may write, as a full disk would;
// RLIM_INFINITY leaves the limit alone. The signal that exceeding it sends
// is ignored, so that the write fails with EFBIG instead.
class FileSizeLimit
{
public:
    // With RLIM_INFINITY the object does nothing, now or in its destructor, so a test can create
    // one in any case.
    explicit FileSizeLimit(rlim_t bytes) : m_active(bytes != RLIM_INFINITY)
    {
        if (!m_active)
            return;
        // By default this signal ends the process. It stays ignored after the object is gone; only
        // the limit is put back.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // Starting from the saved values keeps the hard limit. Only the soft one is lowered, so
        // the process may raise it again without privileges.
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Puts the old limit back at the end of the scope; later writes by the test itself depend on
    // that.
    ~FileSizeLimit()
    {
        if (m_active)
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
    }
    // A copy would lift the limit when it is destroyed, while the first object is still meant to
    // hold it.
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    const bool m_active;
    struct rlimit m_saved = {};
};

} // namespace

// QtTest calls the private slots as tests, with init() and cleanup() around each one and around
// each data row, so no row sees another row's window, files or remembered password. The plain
// members below are helpers that QtTest does not call.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startState();
    void formTree();
    void buttonsAndMenuReachTheSlots();
    void exitClosesTheWindow();
    void altOOpensTheBackupDialog();

    void openBackupReadable();
    void openBackupCancelKeepsChoice();
    void openBackupUnreadable();
    void openFromArguments_data();
    void openFromArguments();
    void longLabelKeepsTheWindowOnScreen_data();
    void longLabelKeepsTheWindowOnScreen();
    void windowShowsTheProgramsIcon();

    void extractProgress_data();
    void extractProgress();

    void extractionOutcome_data();
    void extractionOutcome();
    void successfulExtraction();

    void wrongPasswordIsForgotten();
    void rememberedPasswordIsReused();
    void promptKeepsPasswordOutOfCoreDumps();
    void rememberedPasswordSurvives_data();
    void rememberedPasswordSurvives();
    void passwordEnteredBeforeOpenFailureIsKept();
    void choosingBackupAgainForgetsPassword();
    void emptyPasswordIsAskedAgain();

private:
    // Absolute, since the temporary folder's path is: a test may change the current folder and
    // still use it.
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString makeFolder(const QString &relative) const;
    QString writeArchive(const QString &relative, const QList<TestEntry> &entries,
                         const WriterOptions &options = {}, bool withEndMarker = true) const;
    // Drives openBackup through its file dialog; true when it went as scripted.
    bool chooseBackup(const QString &backup);

    // Widgets are looked up by the object names of the form; after a renaming there these helpers
    // return null.
    QLabel *label() const { return m_window->findChild<QLabel *>(QStringLiteral("backupNameLabel")); }
    QPushButton *extractButton() const
    {
        return m_window->findChild<QPushButton *>(QStringLiteral("extractBackupButton"));
    }
    QProgressBar *progressBar() const
    {
        return m_window->findChild<QProgressBar *>(QStringLiteral("progressBar"));
    }

    // Declared before the window, so that it outlives the window even if cleanup() has not run:
    // members are destroyed in reverse order.
    QScopedPointer<QTemporaryDir> m_dir;
    // One for the whole test, so that every modal dialog meets the same script.
    QScopedPointer<DialogDriver> m_dialogs;
    QScopedPointer<MainWindow> m_window;
    // Filled by the starter that init() installs; a successful extraction adds one entry.
    QList<Started> m_started;
};

// The driver comes before the window, so that it is already polling when the window is made and
// shown. The wait at the end lets size and visibility be checked at once.
void TestMainWindow::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_started.clear();
    m_dialogs.reset(new DialogDriver);
    m_window.reset(new MainWindow);
    // Records the request instead of running it, so no file manager opens during the tests.
    m_window->setProcessStarter([this](const QString &program, const QStringList &arguments) {
        m_started.append({program, arguments});
    });
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
}

// The window goes first, while the driver can still answer a dialog and the files still exist; the
// folder goes last.
void TestMainWindow::cleanup()
{
    m_window.reset();
    m_dialogs.reset();
    m_dir.reset();
}

// Makes missing parents as well and accepts a folder that is there already.
QString TestMainWindow::makeFolder(const QString &relative) const
{
    const QString folder = path(relative);
    QDir().mkpath(folder);
    return folder;
}

// Returns an empty string when the file cannot be written. With `withEndMarker` false the archive
// stops after its last entry, as one cut short would.
QString TestMainWindow::writeArchive(const QString &relative, const QList<TestEntry> &entries,
                                     const WriterOptions &options, bool withEndMarker) const
{
    const QString file = path(relative);
    QDir().mkpath(QFileInfo(file).path());
    // The third argument is the same for all archives built here; tests that need other settings
    // or damaged entries use WpressWriter directly.
    if (!writeFile(file, buildArchive(entries, options, true, withEndMarker)))
        return QString();
    return file;
}

// The answer is queued first because openBackup() does not return until its dialog is closed. A
// warning would find no step and count as unexpected, so true also means that the window took the
// file without complaint.
bool TestMainWindow::chooseBackup(const QString &backup)
{
    m_dialogs->chooseFile(backup);
    m_window->openBackup();
    // Printed here because a QVERIFY around this call shows the bare expression and not what went
    // wrong.
    if (!m_dialogs->finished())
        qWarning("openBackup: %s", qPrintable(m_dialogs->report()));
    return m_dialogs->finished();
}

// The window before any backup is chosen. The bar's value is checked although it is hidden, since
// a later run would start from it.
void TestMainWindow::startState()
{
    QCOMPARE(m_window->size(), QSize(320, 130));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Diradad EVIZAD"));
    QCOMPARE(label()->text(), QStringLiteral("Please open a backup."));
    QVERIFY(label()->isVisible());
    QVERIFY(!extractButton()->isEnabled());
    QVERIFY(!progressBar()->isVisible());
    QCOMPARE(progressBar()->value(), 0);
}

// Pins the object names, the nesting and the order of the form's parts. The other tests find
// widgets by these names, so a change in the form shows up here first.
void TestMainWindow::formTree()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));

    auto *central = m_window->findChild<QWidget *>(QStringLiteral("centralWidget"));
    QVERIFY(central);
    QCOMPARE(m_window->centralWidget(), central);
    auto *outer = central->findChild<QVBoxLayout *>(QStringLiteral("verticalLayout"));
    auto *inner = central->findChild<QVBoxLayout *>(QStringLiteral("verticalLayout_2"));
    auto *buttons = central->findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout"));
    // Stops before the lines below use a missing layout.
    QVERIFY(outer && inner && buttons);
    QCOMPARE(central->layout(), outer);
    QCOMPARE(outer->count(), 1);
    QCOMPARE(outer->itemAt(0)->layout(), inner);
    QCOMPARE(outer->contentsMargins(), QMargins(11, 11, 11, 11));

    auto *openButton = central->findChild<QPushButton *>(QStringLiteral("openBackupButton"));
    QVERIFY(openButton);
    // From top to bottom: spacer, progress bar, label, spacer and the row of buttons. The two
    // spacers enclose the bar and the label.
    QCOMPARE(inner->count(), 5);
    QVERIFY(inner->itemAt(0)->spacerItem());
    QCOMPARE(inner->itemAt(1)->widget(), progressBar());
    QCOMPARE(inner->itemAt(2)->widget(), label());
    QVERIFY(inner->itemAt(3)->spacerItem());
    QCOMPARE(inner->itemAt(4)->layout(), buttons);
    QCOMPARE(buttons->count(), 2);
    QCOMPARE(buttons->itemAt(0)->widget(), openButton);
    QCOMPARE(buttons->itemAt(1)->widget(), extractButton());
    QCOMPARE(label()->alignment(), Qt::AlignCenter);
    QCOMPARE(openButton->text(), QStringLiteral("&Open backup..."));
    QCOMPARE(extractButton()->text(), QStringLiteral("&Extract to..."));
    QCOMPARE(openButton->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(extractButton()->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The lookup by name and the window's own menuBar() must give the same object, so that the
    // menu tested is the one on show.
    auto *menuBar = m_window->findChild<QMenuBar *>(QStringLiteral("menuBar"));
    auto *fileMenu = m_window->findChild<QMenu *>(QStringLiteral("menu_File"));
    QVERIFY(menuBar && fileMenu);
    QCOMPARE(m_window->menuBar(), menuBar);
    QCOMPARE(menuBar->actions().size(), 1);
    QCOMPARE(menuBar->actions().first(), fileMenu->menuAction());
    QCOMPARE(fileMenu->title(), QStringLiteral("&File"));

    const QList<QAction *> items = fileMenu->actions();
    // The separator counts as an action, which makes two commands three items.
    QCOMPARE(items.size(), 3);
    QCOMPARE(items.at(0)->objectName(), QStringLiteral("actionOpenBackup"));
    QCOMPARE(items.at(0)->text(), QStringLiteral("&Open backup"));
    QCOMPARE(items.at(0)->shortcut(), QKeySequence(Qt::ALT | Qt::Key_O));
    QVERIFY(items.at(1)->isSeparator());
    QCOMPARE(items.at(2)->objectName(), QStringLiteral("actionE_xit"));
    QCOMPARE(items.at(2)->text(), QStringLiteral("E&xit"));
    QCOMPARE(items.at(2)->shortcut(), QKeySequence(Qt::ALT | Qt::Key_F4));
}

// Checks that button and menu item lead to the same dialog, and what each dialog asks for. Nothing
// is chosen: the steps record the dialog and cancel it.
void TestMainWindow::buttonsAndMenuReachTheSlots()
{
    // What a file dialog was opened with; the dialog is then cancelled.
    struct Seen
    {
        QString caption;
        QStringList filters;
        bool dirsOnly = false;
        bool isFileDialog = false;
    };
    // Makes a driver step that writes to the given Seen. The pointer stays valid because the local
    // outlives the click that opens the dialog. A dialog of another kind leaves isFileDialog
    // false, which the checks then catch.
    const auto record = [](Seen *seen) {
        return [seen](QWidget *modal) {
            seen->caption = modal->windowTitle();
            if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
                seen->isFileDialog = true;
                seen->filters = dialog->nameFilters();
                seen->dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
            }
            qobject_cast<QDialog *>(modal)->reject();
        };
    };

    // The button and the menu item both open the backup dialog; cancelling
    // it changes nothing.
    Seen byButton, byMenu;
    m_dialogs->add(QStringLiteral("open dialog by the button"), record(&byButton));
    m_dialogs->add(QStringLiteral("open dialog by the menu"), record(&byMenu));
    // click() comes back once the first dialog is closed, so the menu's dialog below meets the
    // second step.
    m_window->findChild<QPushButton *>(QStringLiteral("openBackupButton"))->click();
    m_window->findChild<QAction *>(QStringLiteral("actionOpenBackup"))->trigger();
    VERIFY_DIALOGS();
    // The list copies both records, which is fine here because the dialogs have already filled
    // them.
    for (const Seen &seen : {byButton, byMenu}) {
        QVERIFY(seen.isFileDialog);
        QCOMPARE(seen.caption, QStringLiteral("Open a backup"));
        QCOMPARE(seen.filters, QStringList{QStringLiteral("WordPress backup (*.wpress)")});
    }
    QCOMPARE(label()->text(), QStringLiteral("Please open a backup."));
    QVERIFY(!extractButton()->isEnabled());

    // The extract button asks for a folder.
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries());
    // The extract button is disabled until a backup is chosen, and clicking a disabled button does
    // nothing.
    QVERIFY(chooseBackup(backup));
    Seen folder;
    m_dialogs->add(QStringLiteral("folder dialog"), record(&folder));
    extractButton()->click();
    VERIFY_DIALOGS();
    QVERIFY(folder.isFileDialog);
    QCOMPARE(folder.caption, QStringLiteral("Select extract to folder"));
    QVERIFY(folder.dirsOnly);
}

// The menu item's Alt+O and the button's mnemonic name the same key; the key
// must still open the backup dialog, not fall into an ambiguity.
void TestMainWindow::altOOpensTheBackupDialog()
{
    // Shortcuts go to the active window; without this the key press might not reach the menu or
    // the button.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QString caption;
    m_dialogs->add(QStringLiteral("open dialog by Alt+O"), [&caption](QWidget *modal) {
        caption = modal->windowTitle();
        qobject_cast<QDialog *>(modal)->reject();
    });
    QTest::keyClick(m_window.get(), Qt::Key_O, Qt::AltModifier);
    // Waits up to 3 s, in case the dialog is not over when keyClick() returns. If the key were
    // ambiguous no dialog would come, the step would stay queued and this line would fail.
    QTRY_VERIFY_WITH_TIMEOUT(m_dialogs->finished(), 3000);
    QCOMPARE(caption, QStringLiteral("Open a backup"));
}

// trigger() runs the connected slot directly, so the window is already hidden when it returns.
void TestMainWindow::exitClosesTheWindow()
{
    m_window->findChild<QAction *>(QStringLiteral("actionE_xit"))->trigger();
    QVERIFY(!m_window->isVisible());
}

// The label shows the file name alone, without "backups/" but with its inner dot. The base name,
// used for the destination, is a different thing: it would be "my".
void TestMainWindow::openBackupReadable()
{
    const QString backup = writeArchive(QStringLiteral("backups/my.site.wpress"), siteEntries());
    QVERIFY(chooseBackup(backup));
    QCOMPARE(label()->text(), QStringLiteral("my.site.wpress"));
    QVERIFY(label()->isVisible());
    QVERIFY(extractButton()->isEnabled());
    QVERIFY(!progressBar()->isVisible());
}

// Cancelling must leave both the label and the stored path alone. The label is checked at once;
// the path is proved by extracting and finding the first backup's files.
void TestMainWindow::openBackupCancelKeepsChoice()
{
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries());
    QVERIFY(chooseBackup(backup));

    m_dialogs->cancelFileDialog();
    m_window->openBackup();
    VERIFY_DIALOGS();
    QCOMPARE(label()->text(), QStringLiteral("site.wpress"));
    QVERIFY(extractButton()->isEnabled());

    // A later extraction still uses the earlier choice.
    const QString out = makeFolder(QStringLiteral("out"));
    m_dialogs->chooseFolder(out);
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(out + QStringLiteral("/site")), siteTree({}));
}

// A file that fails the check gives a warning and leaves label and button as they were, yet its
// path replaces the stored one: the next extraction names gone.wpress in its warning while the
// label still says good.wpress.
void TestMainWindow::openBackupUnreadable()
{
    const QString good = writeArchive(QStringLiteral("good.wpress"), siteEntries());
    const QString gone = writeArchive(QStringLiteral("gone.wpress"), siteEntries());
    QVERIFY(chooseBackup(good));

    // Chosen while it existed, gone by the time it is checked: unreadable
    // even for a superuser, whom file permissions would not stop.
    m_dialogs->add(QStringLiteral("choose a file that then vanishes"), [gone](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        // fileSelected is sent during accept(), before the window gets the name, so the dialog
        // still finds the file and the window no longer does. The connection must be made before
        // accept() below.
        connect(dialog, &QFileDialog::fileSelected, dialog, [gone] { QFile::remove(gone); });
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(gone);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept is protected
    });
    // Used for both warnings in this test; the second one overwrites the fields, so the first is
    // checked before the extraction starts.
    WarningSeen warning;
    m_dialogs->acknowledgeWarning(&warning);
    m_window->openBackup();
    VERIFY_DIALOGS();
    QCOMPARE(warning.title, QStringLiteral("Unable to open file"));
    QCOMPARE(warning.text, QStringLiteral("Unable to open file: ") + gone);
    QVERIFY(warning.okOnly);
    QCOMPARE(label()->text(), QStringLiteral("good.wpress"));
    QVERIFY(extractButton()->isEnabled());

    // The unreadable path is what the next extraction works on.
    const QString out = makeFolder(QStringLiteral("out"));
    m_dialogs->chooseFolder(out);
    m_dialogs->acknowledgeWarning(&warning);
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(warning.title, QStringLiteral("Unable to open file"));
    QCOMPARE(warning.text,
             QStringLiteral("Unable to open file %1 for reading. Fix permissions and try again.\n\n"
                            "No such file or directory")
                 .arg(gone));
    // Neither backup may leave a folder: not the missing one, and not the earlier one that the
    // label still names.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/gone")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/good")));
}

// Each row gives the arguments, the label expected afterwards and the path in the warning. Rows
// that keep the start text also expect the extract button to stay disabled.
void TestMainWindow::openFromArguments_data()
{
    // Paths are below the test's folder, which is the current one; "@" stands
    // for its absolute path.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("warning"); // the warning's %1, or empty for none

    const QString start = QStringLiteral("Please open a backup.");
    QTest::newRow("none") << QStringList() << start << QString();
    QTest::newRow("absolute") << QStringList{QStringLiteral("@/backups/site.wpress")}
                              << QStringLiteral("site.wpress") << QString();
    QTest::newRow("relative") << QStringList{QStringLiteral("backups/site.wpress")} << QStringLiteral("site.wpress")
                              << QString();
    // Further arguments are ignored: other.wpress exists and is readable, yet leaves no trace in
    // label or warning.
    QTest::newRow("the first of several")
        << QStringList{QStringLiteral("backups/site.wpress"), QStringLiteral("backups/other.wpress")}
        << QStringLiteral("site.wpress") << QString();
    // The argument is relative but the warning shows the full path, so it tells which folder was
    // searched.
    QTest::newRow("missing") << QStringList{QStringLiteral("backups/gone.wpress")} << start
                             << QStringLiteral("@/backups/gone.wpress");
    // A folder exists but is no backup file, and is turned down in the same way as a missing one.
    QTest::newRow("a folder") << QStringList{QStringLiteral("backups")} << start << QStringLiteral("@/backups");
}

// A backup named on the command line is taken as if chosen in the open
// dialog: the same label, button and warning, and the next extraction uses it.
void TestMainWindow::openFromArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, label);
    QFETCH(QString, warning);

    writeArchive(QStringLiteral("backups/site.wpress"), siteEntries());
    writeArchive(QStringLiteral("backups/other.wpress"), siteEntries());
    // The current folder belongs to the whole process; the guard puts it back even when a check
    // below returns early.
    const QString here = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const auto restore = qScopeGuard([here] { QDir::setCurrent(here); });
    for (QString &argument : arguments)
        argument.replace(QLatin1Char('@'), m_dir->path());
    warning.replace(QLatin1Char('@'), m_dir->path());

    WarningSeen seen;
    // Queued before the opening, since the warning appears as soon as the event loop runs.
    if (!warning.isEmpty())
        m_dialogs->acknowledgeWarning(&seen);
    m_window->openFromArguments(arguments);
    // Opened once the event loop runs: a warning comes over the shown window.
    QCOMPARE(this->label()->text(), QStringLiteral("Please open a backup."));
    // Needed for rows without a warning: their driver counts as finished from the start, so the
    // next line alone would not wait for the opening to happen.
    QTest::qWait(0);
    QTRY_VERIFY2_WITH_TIMEOUT(m_dialogs->finished(), qPrintable(m_dialogs->report()), 5000);
    QCOMPARE(this->label()->text(), label);
    if (!warning.isEmpty()) {
        QCOMPARE(seen.title, QStringLiteral("Unable to open file"));
        QCOMPARE(seen.text, QStringLiteral("Unable to open file: ") + warning);
        QVERIFY(seen.okOnly);
    }
    // The label tells whether the backup was taken, and the button must agree: enabled exactly
    // when the start text is gone.
    QCOMPARE(extractButton()->isEnabled(), label != QLatin1String("Please open a backup."));
    if (!extractButton()->isEnabled())
        return;

    // Taken as an absolute path: a change of folder before the extraction
    // does not lose it.
    QVERIFY(QDir::setCurrent(QDir::rootPath()));
    // Not affected by the change of folder above, because makeFolder() gives an absolute path.
    const QString out = makeFolder(QStringLiteral("out"));
    m_dialogs->chooseFolder(out);
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(this->label()->text(), QStringLiteral("Extracted backup in ") + out + QStringLiteral("/site"));
    QCOMPARE(readTree(out + QStringLiteral("/site")), siteTree({}));
}

// Both rows end with a label text wider than the screen, reached by different ways: choosing a
// backup, or finishing an extraction.
void TestMainWindow::longLabelKeepsTheWindowOnScreen_data()
{
    QTest::addColumn<bool>("longName"); // else a long destination
    QTest::newRow("backup name") << true;
    QTest::newRow("destination") << false;
}

// A name or destination wider than the screen neither widens the window nor
// holds it wide; the label keeps the whole text and shows the path shortened
// in the middle, the whole text in its tool tip.
void TestMainWindow::longLabelKeepsTheWindowOnScreen()
{
    QFETCH(bool, longName);
    auto *eliding = qobject_cast<ElidingLabel *>(label());
    QVERIFY(eliding);
    // Taken before the long text arrives. Size and minimum size are both compared later, because a
    // larger minimum would keep the user from narrowing the window even if its size had not
    // changed yet.
    const QSize startSize = m_window->size();
    const QSize startMinimum = m_window->minimumSizeHint();

    QString text;
    QString path;
    if (longName) {
        // 5 * 40 + 11 = 211 characters, which stays within the 255 byte limit that common file
        // systems set for one name.
        const QString name = QStringLiteral("site-").repeated(40) + QStringLiteral("2024.wpress");
        QVERIFY(chooseBackup(writeArchive(name, siteEntries())));
        text = path = name;
    } else {
        QVERIFY(chooseBackup(writeArchive(QStringLiteral("site.wpress"), siteEntries())));
        // No single folder name can be long enough, so twelve levels are stacked: 10 * 28 + 2 * 29
        // = 338 characters below "out".
        QString folder = QStringLiteral("out");
        for (int level = 0; level < 12; ++level)
            folder += QStringLiteral("/a-rather-long-folder-name-%1").arg(level);
        const QString out = makeFolder(folder);
        m_dialogs->chooseFolder(out);
        extractButton()->click();
        VERIFY_DIALOGS();
        path = out + QStringLiteral("/site");
        text = QStringLiteral("Extracted backup in ") + path;
    }
    // A changed label asks for a new layout through a posted event. Without handling it here the
    // size checks below would look at the window before it had a chance to grow.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();

    QCOMPARE(label()->text(), text);
    // Makes sure the case is real: on a screen wide enough for the text, the checks below would
    // prove nothing.
    QVERIFY(label()->fontMetrics().horizontalAdvance(text) > m_window->screen()->availableGeometry().width());
    QCOMPARE(m_window->size(), startSize);
    QCOMPARE(m_window->minimumSizeHint(), startMinimum);

    const QString shown = eliding->shownText();
    // U+2026 is the ellipsis that takes the place of the removed middle.
    QVERIFY2(shown.size() < text.size() && shown.contains(QChar(0x2026)), qPrintable(shown));
    // Shorter is not enough: the shown text must also fit the label's inner width in the font in
    // use.
    QVERIFY(label()->fontMetrics().horizontalAdvance(shown) <= label()->contentsRect().width());
    // Only the path is shortened; its start and end stay.
    const QString before = text.left(text.size() - path.size());
    // For the destination row `before` is "Extracted backup in " and must appear whole; for the
    // name row it is empty, and the text has to begin with "site".
    QVERIFY2(shown.startsWith(before + path.left(4)), qPrintable(shown));
    QVERIFY2(shown.endsWith(longName ? QStringLiteral("2024.wpress") : QStringLiteral("/site")), qPrintable(shown));

    // Sent straight to the label, so the test does not depend on the mouse position or on the
    // hover delay.
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label()->mapToGlobal(QPoint(2, 2)));
    QCoreApplication::sendEvent(label(), &help);
    QCOMPARE(QToolTip::text(), text);
    QToolTip::hideText();
    QTRY_VERIFY(!QToolTip::isVisible()); // it fades out

    // Widened by the user, it shows more; narrowed again, it goes back.
    m_window->resize(startSize.width() * 2, startSize.height());
    QCoreApplication::processEvents();
    // The shortening has to follow the width. A text cut once, when it was set, would pass the
    // checks above and fail here.
    QVERIFY2(eliding->shownText().size() > shown.size(), qPrintable(eliding->shownText()));
    m_window->resize(startSize);
    QCoreApplication::processEvents();
    QCOMPARE(m_window->size(), startSize);
    // The same width must give the same text again; shortening a text that was already shortened
    // would lose more each time.
    QCOMPARE(eliding->shownText(), shown);

    // A short text is shown whole, with no tool tip.
    QVERIFY(chooseBackup(writeArchive(QStringLiteral("short.wpress"), siteEntries())));
    QCOMPARE(eliding->shownText(), QStringLiteral("short.wpress"));
    // The same event as before, now with a text that fits: the label must hide nothing and
    // therefore show no tool tip.
    QCoreApplication::sendEvent(label(), &help);
    QVERIFY(!QToolTip::isVisible());
}

// The list of sizes is compared in order and in full, so a missing, additional or reordered image
// fails.
void TestMainWindow::windowShowsTheProgramsIcon()
{
    const QIcon icon = m_window->windowIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(),
             (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(64, 64), QSize(128, 128),
                           QSize(256, 256)}));
    // Not blank: the centre of the box is opaque.
    const QImage image = icon.pixmap(64).toImage();
    QCOMPARE(image.size(), QSize(64, 64));
    // The point is halfway across and three quarters down the 64 pixel image; 255 is full opacity.
    QCOMPARE(qAlpha(image.pixel(32, 48)), 255);
}

// `shown` is the value the bar must hold afterwards. A 7 means that the call changed nothing, as
// expected for values that fall outside 0 to 100.
void TestMainWindow::extractProgress_data()
{
    QTest::addColumn<float>("percent");
    QTest::addColumn<int>("shown");

    // The bar starts at 7 in every row.
    QTest::newRow("half a percent") << 0.5f << 0;
    // Rounding would give 43.
    QTest::newRow("truncated, not rounded") << 42.99f << 42;
    QTest::newRow("just below full") << 99.9f << 99;
    QTest::newRow("full") << 100.0f << 100;
    // Truncation comes before the range check: 100.5 becomes 100 and is accepted, where a check on
    // the float itself would turn it down.
    QTest::newRow("fraction past full truncates into range") << 100.5f << 100;
    QTest::newRow("past full") << 150.0f << 7;
    QTest::newRow("negative") << -1.0f << 7;
    // Too large for an int, so converting it without a check first would be undefined behaviour;
    // the bar has to keep its value.
    QTest::newRow("beyond int range") << 1e12f << 7;
}

void TestMainWindow::extractProgress()
{
    QFETCH(float, percent);
    QFETCH(int, shown);

    // Sets a value that no accepted row produces, so that "left alone" can be told from "set to 0"
    // or "set to 100".
    m_window->extractProgress(7.0f);
    QCOMPARE(progressBar()->value(), 7);
    m_window->extractProgress(percent);
    QCOMPARE(progressBar()->value(), shown);
}

// What goes wrong around the archive during a run; what is wrong inside the archive is told by
// Archive.
enum class Setup {
    CancelFolder,       // the folder dialog is cancelled
    FileSizeLimit,      // files may not grow past 1000 bytes: the disk is full, as far as the run knows
    FolderExists,       // the destination is there already, with a file in it
    BackupDeleted,      // the backup vanishes after it was chosen
    CancelPassword,     // encrypted archive, prompt cancelled
    None,
};
// What the destination must look like afterwards: not there, as it was before the run, or holding
// the whole site.
enum class Folder { Absent, Untouched, Extracted };
// Which backup extractionOutcome() writes. Site, Encrypted and HiddenName are well formed; the
// others are damaged, hostile, unsupported or no backup at all.
enum class Archive {
    Site,
    Encrypted,
    NoEndMarker,
    Empty,
    Html,
    RefusedEntry,
    Conflict,
    UndecodableEntry,
    HiddenName,
    UnknownCompression
};

// These let the enums be data columns; they stand outside the class and before the functions that
// use them.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Folder)
Q_DECLARE_METATYPE(Archive)

void TestMainWindow::extractionOutcome_data()
{
    // Each row pairs an archive with a setup and gives the warning, the state of the destination
    // and whether the run counts as a success. An empty title means that no warning may appear;
    // the driver would report one as unexpected.
    QTest::addColumn<Archive>("archive");
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("title");
    // %1: the destination; %2: the backup path. Empty: no warning.
    QTest::addColumn<QString>("text");
    QTest::addColumn<Folder>("folder");
    QTest::addColumn<bool>("succeeded");

    const QString fixPermissions = QStringLiteral(" Fix permissions and try again.");

    QTest::newRow("folder dialog cancelled")
        << Archive::Site << Setup::CancelFolder << QString() << QString() << Folder::Absent << false;
    // The advice about permissions does not fit this cause, so the reason that follows it is part
    // of the expected text.
    const QString existsAlready = QStringLiteral("\n\nIt exists already.");
    QTest::newRow("folder exists")
        << Archive::Site << Setup::FolderExists << QStringLiteral("Unable to create directory")
        << QStringLiteral("Unable to create directory %1.") + fixPermissions + existsAlready << Folder::Untouched
        << false;
    // The base name of ".wpress" is empty, so the destination is the chosen folder, which exists.
    // The file in it must survive the refusal.
    QTest::newRow("name without base: the chosen folder itself")
        << Archive::HiddenName << Setup::None << QStringLiteral("Unable to create directory")
        << QStringLiteral("Unable to create directory %1.") + fixPermissions + existsAlready << Folder::Untouched
        << false;
    // Cancelling is no failure: no warning, and no folder left behind.
    QTest::newRow("password prompt cancelled")
        << Archive::Encrypted << Setup::CancelPassword << QString() << QString() << Folder::Absent << false;
    // The backup is removed after openBackup() has accepted it, so this is the check made at
    // extraction time.
    QTest::newRow("extraction device does not open")
        << Archive::Site << Setup::BackupDeleted << QStringLiteral("Unable to open file")
        << QStringLiteral("Unable to open file %2 for reading.") + fixPermissions
               + QStringLiteral("\n\nNo such file or directory")
        << Folder::Absent << false;
    // Whatever the failure, the folder made for the run goes, so that the
    // next attempt is not refused for it; the cause follows the window's words.
    const QString corrupted = QStringLiteral("The backup file is corrupted. It is missing the end of the file.\n\n");
    // The offset counts the whole file up to the cut: 71291 bytes of content, and the rest for the
    // entry headers and package.json. It changes when siteEntries() or the settings do.
    QTest::newRow("end marker missing: where the backup was cut")
        << Archive::NoEndMarker << Setup::None << QStringLiteral("Corrupted backup file")
        << corrupted + QStringLiteral("It ends at byte 93241, after file 'wp-content/themes/empty.css'.")
        << Folder::Absent << false;
    QTest::newRow("empty file")
        << Archive::Empty << Setup::None << QStringLiteral("Corrupted backup file")
        << corrupted + QStringLiteral("site.2024-01-01.wpress is not a .wpress backup: it is empty.") << Folder::Absent
        << false;
    // The page is 60 * 200 = 12000 bytes long, longer than an entry header, so it is refused for
    // what it holds and not for being too short.
    QTest::newRow("a web page saved in place of the backup")
        << Archive::Html << Setup::None << QStringLiteral("Corrupted backup file")
        << corrupted
               + QStringLiteral("site.2024-01-01.wpress is not a .wpress backup: it does not begin with an entry header.")
        << Folder::Absent << false;
    // A valid entry comes before the refused one, so files may have been written by then; the
    // folder must be gone all the same.
    QTest::newRow("hostile entry")
        << Archive::RefusedEntry << Setup::None << QStringLiteral("Extraction failed")
        << ExtractionFailedText
               + QStringLiteral("\n\nRefused file '../escape/x': it would be written outside the destination. "
                                "The backup is hostile.")
        << Folder::Absent << false;
    // The first entry makes "clash" a file, the second needs it as a folder. The text blames the
    // second one.
    QTest::newRow("file and folder conflict")
        << Archive::Conflict << Setup::None << QStringLiteral("Extraction failed")
        << ExtractionFailedText
               + QStringLiteral("\n\nFile 'clash/inner.txt' conflicts with an existing file or folder: a folder of its "
                                "path is a file of an earlier entry.")
        << Folder::Absent << false;
    // database.sql would be 1280 bytes and the limit is 1000. "File too large" is the system's
    // text for EFBIG; a disk that is really full gives another one.
    QTest::newRow("disk full")
        << Archive::Site << Setup::FileSizeLimit << QStringLiteral("Extraction failed")
        << ExtractionFailedText + QStringLiteral("\n\nUnable to write file 'database.sql': File too large")
        << Folder::Absent << false;
    // The expected text is only the beginning; extractionOutcome() also demands that something
    // follows it.
    QTest::newRow("damage named by the entry's whole path")
        << Archive::UndecodableEntry << Setup::None << QStringLiteral("Extraction failed")
        << ExtractionFailedText + QStringLiteral("\n\nError processing file 'wp-content/broken.bin': ") << Folder::Absent
        << false;
    // Encrypted, but no password is asked: nothing could be decoded anyway.
    QTest::newRow("settings name an unknown compression")
        << Archive::UnknownCompression << Setup::None << QStringLiteral("Extraction failed")
        << ExtractionFailedText
               + QStringLiteral("\n\nThe settings entry at offset 0 names a compression this program does not "
                                "know: lzma.")
        << Folder::Absent << false;
    QTest::newRow("extraction succeeded")
        << Archive::Site << Setup::None << QString() << QString() << Folder::Extracted << true;
}

// Builds the archive, chooses it, applies the setup, queues the dialogs and runs one extraction,
// then compares warning, disk, label, button and program starts with the row. The setup comes
// after the choice, because the window checks the file when it is chosen.
void TestMainWindow::extractionOutcome()
{
    QFETCH(Archive, archive);
    QFETCH(Setup, setup);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(Folder, folder);
    QFETCH(bool, succeeded);

    // The base name stops at the first dot.
    QString backupName = QStringLiteral("backups/site.2024-01-01.wpress");
    QString backup;
    switch (archive) {
    case Archive::Site:
        backup = writeArchive(backupName, siteEntries());
        break;
    case Archive::HiddenName:
        backupName = QStringLiteral("backups/.wpress");
        backup = writeArchive(backupName, siteEntries());
        break;
    // Only used with the cancelled prompt, so the password is never entered; it just has to make
    // the archive an encrypted one.
    case Archive::Encrypted: {
        WriterOptions options;
        options.encrypted = true;
        options.password = QStringLiteral("secret");
        backup = writeArchive(backupName, siteEntries(), options);
        break;
    }
    case Archive::NoEndMarker:
        backup = writeArchive(backupName, siteEntries(), {}, false);
        break;
    // These two are no archives, so they are written as plain bytes and not through the writer.
    case Archive::Empty:
    case Archive::Html:
        backup = path(backupName);
        QDir().mkpath(QFileInfo(backup).path());
        QVERIFY(writeFile(backup, archive == Archive::Empty
                                      ? QByteArray()
                                      : QByteArray("<!DOCTYPE html><html><body>Log in to download</body></html>\n")
                                            .repeated(200)));
        break;
    // The order of the entries makes the conflict: the file has to be extracted before the entry
    // that needs a folder of that name.
    case Archive::Conflict:
        backup = writeArchive(backupName, {{QString(), QStringLiteral("clash"), "a file"},
                                           {QStringLiteral("clash"), QStringLiteral("inner.txt"), "needs a folder"}});
        break;
    case Archive::RefusedEntry:
        backup = writeArchive(backupName, {siteEntries().at(0), {QStringLiteral("../escape"), QStringLiteral("x"), "x"}});
        break;
    // The settings are written by hand to name a compression the writer does not offer. No
    // password step is queued for this row, so a prompt would fail it.
    case Archive::UnknownCompression: {
        WriterOptions options;
        options.encrypted = true;
        options.password = QStringLiteral("secret");
        backup = path(backupName);
        QDir().mkpath(QFileInfo(backup).path());
        // Lives in the case's own block: the file is closed, and its buffer written out, before
        // the window reads the archive.
        QFile file(backup);
        QVERIFY(file.open(QIODevice::WriteOnly));
        WpressWriter writer(&file, options);
        QVERIFY(writer.addMetadataJson(R"({"Encrypted":true,"Compression":{"Enabled":true,"Type":"lzma"}})"));
        QVERIFY(writer.addFile(QString(), QStringLiteral("secret.txt"), "stored encrypted"));
        QVERIFY(writer.addEndMarker());
        break;
    }
    case Archive::UndecodableEntry: {
        backup = path(backupName);
        QDir().mkpath(QFileInfo(backup).path());
        QFile file(backup);
        QVERIFY(file.open(QIODevice::WriteOnly));
        WriterOptions options;
        options.compression = 1;
        WpressWriter writer(&file, options);
        QVERIFY(writer.addMetadata());
        QVERIFY(writer.addFile(QString(), QStringLiteral("fine.txt"), "decoded before the failure"));
        // The chunk's frame is in order but its payload is no zlib stream, so the entry is found
        // and only its decoding fails, after fine.txt has been extracted.
        QVERIFY(writer.addStored(QStringLiteral("wp-content"), QStringLiteral("broken.bin"),
                                 frameChunk("not a zlib stream")));
        QVERIFY(writer.addEndMarker());
        break;
    }
    }
    // Catches a failed writeArchive(), which returns an empty path.
    QVERIFY(!backup.isEmpty());
    QVERIFY(chooseBackup(backup));
    const QString nameShown = QFileInfo(backup).fileName();
    QCOMPARE(label()->text(), nameShown);

    const QString out = makeFolder(QStringLiteral("out"));
    // "site.2024-01-01.wpress" gives "site" below the chosen folder; ".wpress" gives nothing to
    // add, which leaves the folder itself.
    const QString destination = archive == Archive::HiddenName ? out : out + QStringLiteral("/site");
    const QString keeper = destination + QStringLiteral("/keep.txt");
    // The file inside shows afterwards that a refused run neither emptied nor replaced a folder it
    // had not made.
    if (setup == Setup::FolderExists || archive == Archive::HiddenName) {
        QDir().mkpath(destination);
        QVERIFY(writeFile(keeper, "was here before"));
    }
    if (setup == Setup::BackupDeleted)
        QVERIFY(QFile::remove(backup));

    // Queued in the order in which the window asks: folder, then password, then warning.
    if (setup == Setup::CancelFolder)
        m_dialogs->cancelFileDialog();
    else
        m_dialogs->chooseFolder(out);
    if (setup == Setup::CancelPassword)
        m_dialogs->answerPassword(QString(), false);
    WarningSeen warning;
    if (!title.isEmpty())
        m_dialogs->acknowledgeWarning(&warning);

    {
        // Only while the run writes: the suite's own files are small too.
        const FileSizeLimit limit(setup == Setup::FileSizeLimit ? 1000 : RLIM_INFINITY);
        // Inside the block, so that the limit ends with the run and does not touch the checks
        // below.
        extractButton()->click();
    }
    VERIFY_DIALOGS();

    if (!title.isEmpty()) {
        QCOMPARE(warning.title, title);
        // replace() and not arg(): arg() fills the lowest marker it finds, so a text that holds
        // only %2 would receive the destination in place of the backup path.
        const QString expected = QString(text).replace(QLatin1String("%1"), destination)
                                     .replace(QLatin1String("%2"), backup);
        if (archive == Archive::UndecodableEntry) {
            // The reader's own words follow the entry's name.
            QVERIFY2(warning.text.startsWith(expected) && warning.text.size() > expected.size(),
                     qPrintable(warning.text));
        } else {
            QCOMPARE(warning.text, expected);
        }
        QVERIFY(warning.okOnly);
    }

    switch (folder) {
    case Folder::Absent:
        QVERIFY(!QFileInfo::exists(destination));
        break;
    case Folder::Untouched:
        // The one key shows that the run added nothing, and the content below that it changed
        // nothing.
        QCOMPARE(readTree(destination).keys(), QStringList{QStringLiteral("keep.txt")});
        QCOMPARE(readAll(keeper), QByteArray("was here before"));
        break;
    case Folder::Extracted:
        QCOMPARE(readTree(destination), siteTree({}));
        break;
    }
    // From out/site, "../escape/x" would land in out/escape. Checked for all rows, as no archive
    // may write there.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/escape")));

    QVERIFY(label()->isVisible());
    QVERIFY(!progressBar()->isVisible());
    // Success disables the button and starts one program; any other end leaves the window ready
    // for another try with the same backup.
    if (succeeded) {
        QCOMPARE(label()->text(), QStringLiteral("Extracted backup in %1").arg(destination));
        QVERIFY(!extractButton()->isEnabled());
        QCOMPARE(m_started.size(), 1);
    } else {
        QCOMPARE(label()->text(), nameShown);
        QVERIFY(extractButton()->isEnabled());
        QVERIFY(m_started.isEmpty());
    }
}

// Follows one good run closely: what the window shows while it works, what it leaves on disk, and
// what it starts afterwards.
void TestMainWindow::successfulExtraction()
{
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries());
    QVERIFY(chooseBackup(backup));
    const QString out = makeFolder(QStringLiteral("out"));

    // While the reader works the window keeps processing events: sample
    // what it shows in the middle of the run.
    bool sawRunning = false;
    bool sawBoth = false;
    // With interval 0 it fires whenever the event loop has nothing else to do. If the window
    // stopped handling events during the run, the sampler would see nothing and sawRunning would
    // stay false.
    QTimer sampler;
    sampler.setInterval(0);
    connect(&sampler, &QTimer::timeout, this, [&] {
        // Bar and label take turns: during the run the bar alone is visible. A moment with both
        // would make the window's content jump, and sawBoth catches it.
        if (progressBar()->isVisible() && !label()->isVisible())
            sawRunning = true;
        if (progressBar()->isVisible() && label()->isVisible())
            sawBoth = true;
    });
    sampler.start();

    m_dialogs->chooseFolder(out);
    extractButton()->click();
    // Stopped before the checks, so that it samples the run and not what comes later.
    sampler.stop();
    VERIFY_DIALOGS();

    QVERIFY(sawRunning);
    QVERIFY(!sawBoth);
    QVERIFY(!progressBar()->isVisible());
    // Above 0 means that progress did reach the bar; the exact last value is left open.
    QVERIFY(progressBar()->value() > 0 && progressBar()->value() <= 100);

    const QString destination = out + QStringLiteral("/site");
    QCOMPARE(label()->text(), QStringLiteral("Extracted backup in ") + destination);
    QCOMPARE(readTree(destination), siteTree({}));

    QCOMPARE(m_started.size(), 1);
#ifdef Q_OS_WIN
    QCOMPARE(m_started.first().program, QStringLiteral("explorer"));
#else
    QCOMPARE(m_started.first().program, QStringLiteral("xdg-open"));
#endif
    // The path is made canonical, because the temporary folder may be reached through a link and
    // the window passes on the resolved path.
    QCOMPARE(m_started.first().arguments,
             QStringList{QDir::toNativeSeparators(QFileInfo(destination).canonicalFilePath())});

    // Only choosing a backup again enables the button again.
    QVERIFY(!extractButton()->isEnabled());
    QVERIFY(chooseBackup(backup));
    QVERIFY(extractButton()->isEnabled());
}

namespace {

// For the tests that go through the password prompt. Since package.json depends on the options,
// the expected tree is built from the same call.
WriterOptions encryptedOptions(const QString &password)
{
    WriterOptions options;
    options.encrypted = true;
    options.password = password;
    // Compressed as well, so that a wrong password can never slip through
    // on a padding that happens to look valid.
    options.compression = 1;
    return options;
}

} // namespace

// A wrong password fails the run, removes the folder and is dropped, so the second run must ask
// again; if it did not, its queued answer would be reported as never shown.
void TestMainWindow::wrongPasswordIsForgotten()
{
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(),
                                        encryptedOptions(QStringLiteral("right")));
    QVERIFY(chooseBackup(backup));
    const QString out = makeFolder(QStringLiteral("out"));

    // The three steps match one click: folder dialog, password prompt, then the warning.
    m_dialogs->chooseFolder(out);
    QString promptTitle;
    m_dialogs->answerPassword(QStringLiteral("wrong"), true, &promptTitle);
    WarningSeen warning;
    m_dialogs->acknowledgeWarning(&warning);
    extractButton()->click();
    VERIFY_DIALOGS();

    QCOMPARE(promptTitle, QStringLiteral("Password Required"));
    QCOMPARE(warning.title, QStringLiteral("Extraction failed"));
    const QString lead = ExtractionFailedText + QStringLiteral("\n\nError processing file 'database.sql': ");
    // The start and the end are fixed; the decoder's own words stand between them and are not
    // compared.
    QVERIFY2(warning.text.startsWith(lead), qPrintable(warning.text));
    QVERIFY2(warning.text.endsWith(QStringLiteral("\nThe password is wrong: no encrypted content decrypts with it.")),
             qPrintable(warning.text));
    // Also what makes the second run possible, since a folder left here would be refused as
    // existing.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/site")));
    QCOMPARE(label()->text(), QStringLiteral("site.wpress"));
    QVERIFY(extractButton()->isEnabled());

    // Forgotten: the next run asks again.
    m_dialogs->chooseFolder(out);
    m_dialogs->answerPassword(QStringLiteral("right"));
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(out + QStringLiteral("/site")), siteTree(encryptedOptions(QStringLiteral("right"))));
}

// The spaces at both ends and the non-ASCII letters have to reach the decryption unchanged:
// trimming or another encoding would give a different key and fail the first run.
void TestMainWindow::rememberedPasswordIsReused()
{
    const QString password = QStringLiteral(" pässwörd ");
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(), encryptedOptions(password));
    QVERIFY(chooseBackup(backup));
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));

    m_dialogs->chooseFolder(first);
    m_dialogs->answerPassword(password);
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(first + QStringLiteral("/site")), siteTree(encryptedOptions(password)));

    // No prompt the second time.
    m_dialogs->chooseFolder(second);
    // Called directly, because the button is disabled after a success. With no password step
    // queued, a prompt would be closed and reported as unexpected.
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(second + QStringLiteral("/site")), siteTree(encryptedOptions(password)));
}

// While the prompt is up, and from then on, the process is not dumpable
// and makes no core file: a crash cannot write the password to disk.
void TestMainWindow::promptKeepsPasswordOutOfCoreDumps()
{
    // As a process starts: an earlier prompt of this run changed it.
    QCOMPARE(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    // Raises the soft limit as far as the hard one allows, so that a zero seen during the prompt
    // is the window's doing wherever the hard limit leaves room.
    rlimit core = {};
    QCOMPARE(::getrlimit(RLIMIT_CORE, &core), 0);
    core.rlim_cur = core.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_CORE, &core), 0);

    const WriterOptions options = encryptedOptions(QStringLiteral("secret"));
    QVERIFY(chooseBackup(writeArchive(QStringLiteral("site.wpress"), siteEntries(), options)));
    const QString out = makeFolder(QStringLiteral("out"));
    // Starts with values that fail the checks below, so a step that did not run cannot pass for a
    // protected process.
    int dumpable = -1;
    rlimit coreDuringPrompt = {1, 1};
    m_dialogs->chooseFolder(out);
    m_dialogs->add(QStringLiteral("password prompt"), [&dumpable, &coreDuringPrompt](QWidget *modal) {
        auto *dialog = qobject_cast<PasswordDialog *>(modal);
        QVERIFY(dialog);
        // Read inside the step, while the prompt is still open: reading after the run would not
        // show that the protection came before the typing.
        dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        ::getrlimit(RLIMIT_CORE, &coreDuringPrompt);
        dialog->findChild<QLineEdit *>()->setText(QStringLiteral("secret"));
        // Return confirms the prompt from the field, which is another way than the OK button used
        // by answerPassword().
        QTest::keyClick(dialog->findChild<QLineEdit *>(), Qt::Key_Return);
    });
    extractButton()->click();
    VERIFY_DIALOGS();
    QCOMPARE(dumpable, 0);
    QCOMPARE(qint64(coreDuringPrompt.rlim_cur), qint64(0));
    QCOMPARE(readTree(out + QStringLiteral("/site")), siteTree(options));
    // Still off after the run, as the password stays remembered in memory.
    QCOMPARE(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

// The ways in which a later run can end before it has put the remembered password to use.
enum class Interruption { CancelFolder, FolderExists, BackupDeleted, EndMarkerMissing };
Q_DECLARE_METATYPE(Interruption)

void TestMainWindow::rememberedPasswordSurvives_data()
{
    QTest::addColumn<Interruption>("interruption");
    QTest::newRow("folder dialog cancelled") << Interruption::CancelFolder;
    QTest::newRow("folder exists") << Interruption::FolderExists;
    QTest::newRow("extraction device does not open") << Interruption::BackupDeleted;
    QTest::newRow("end marker missing") << Interruption::EndMarkerMissing;
}

// A password that worked is kept when a later run ends for another reason. Three runs show it: one
// with the prompt, one interrupted, and one that must succeed without asking.
void TestMainWindow::rememberedPasswordSurvives()
{
    QFETCH(Interruption, interruption);

    const WriterOptions options = encryptedOptions(QStringLiteral("secret"));
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(), options);
    // Kept so that the backup can be put back byte for byte without choosing it again, which would
    // drop the password.
    const QByteArray original = readAll(backup);
    QVERIFY(chooseBackup(backup));
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));

    m_dialogs->chooseFolder(first);
    m_dialogs->answerPassword(QStringLiteral("secret"));
    m_window->extractTo();
    VERIFY_DIALOGS();

    // A run that ends early, before the extraction itself.
    WarningSeen warning;
    switch (interruption) {
    case Interruption::CancelFolder:
        m_dialogs->cancelFileDialog();
        break;
    case Interruption::FolderExists:
        // first/site is there from the first run, so choosing the same folder again is enough to
        // be refused.
        m_dialogs->chooseFolder(first);
        m_dialogs->acknowledgeWarning(&warning);
        break;
    case Interruption::BackupDeleted:
        QVERIFY(QFile::remove(backup));
        m_dialogs->chooseFolder(second);
        m_dialogs->acknowledgeWarning(&warning);
        break;
    case Interruption::EndMarkerMissing:
        // The end marker takes up the last WriterHeaderSize bytes, so cutting those leaves all
        // entries whole.
        QVERIFY(writeFile(backup, original.left(original.size() - WriterHeaderSize)));
        m_dialogs->chooseFolder(second);
        m_dialogs->acknowledgeWarning(&warning);
        break;
    }
    m_window->extractTo();
    VERIFY_DIALOGS();

    // Restored, the backup extracts without a prompt.
    QVERIFY(writeFile(backup, original));
    // Starts from an empty folder, so that nothing from the interrupted run can be taken for a
    // result.
    QVERIFY(QDir(second).removeRecursively() && QDir().mkpath(second));
    m_dialogs->chooseFolder(second);
    // No password step is queued: a forgotten password would bring up a prompt and fail the next
    // line.
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(second + QStringLiteral("/site")), siteTree(options));
}

// Here the password was typed but not yet tried when the run failed. The failure says nothing
// against the password, so the next run must use it without asking.
void TestMainWindow::passwordEnteredBeforeOpenFailureIsKept()
{
    const WriterOptions options = encryptedOptions(QStringLiteral("secret"));
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(), options);
    const QByteArray original = readAll(backup);
    QVERIFY(chooseBackup(backup));
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));

    // The backup disappears while the prompt is up.
    m_dialogs->chooseFolder(first);
    m_dialogs->add(QStringLiteral("password prompt, backup removed meanwhile"), [backup](QWidget *modal) {
        auto *dialog = qobject_cast<PasswordDialog *>(modal);
        QVERIFY(dialog);
        // Removed before the prompt is confirmed: the window could still read the archive to learn
        // that it is encrypted, but can no longer open it to extract.
        QFile::remove(backup);
        dialog->findChild<QLineEdit *>()->setText(QStringLiteral("secret"));
        QTest::keyClick(dialog->findChild<QLineEdit *>(), Qt::Key_Return);
    });
    WarningSeen warning;
    m_dialogs->acknowledgeWarning(&warning);
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(warning.title, QStringLiteral("Unable to open file"));
    // The run ended before anything was extracted, and no folder may be left from it.
    QVERIFY(!QFileInfo::exists(first + QStringLiteral("/site")));

    QVERIFY(writeFile(backup, original));
    m_dialogs->chooseFolder(second);
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(second + QStringLiteral("/site")), siteTree(options));
}

// Choosing a backup drops the remembered password, even for the same path, as the file there may
// be another one by now.
void TestMainWindow::choosingBackupAgainForgetsPassword()
{
    const WriterOptions options = encryptedOptions(QStringLiteral("secret"));
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(), options);
    QVERIFY(chooseBackup(backup));
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));

    m_dialogs->chooseFolder(first);
    m_dialogs->answerPassword(QStringLiteral("secret"));
    m_window->extractTo();
    VERIFY_DIALOGS();

    QVERIFY(chooseBackup(backup));
    m_dialogs->chooseFolder(second);
    // Must be used up: without a second prompt this step would be reported as never shown.
    m_dialogs->answerPassword(QStringLiteral("secret"));
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(second + QStringLiteral("/site")), siteTree(options));
}

void TestMainWindow::emptyPasswordIsAskedAgain()
{
    // Encrypted without compression: an empty password would write the
    // ciphertext as the files. The run fails, the folder goes, the password
    // is forgotten and the next run asks again.
    WriterOptions options;
    // No compression is set here, unlike in encryptedOptions(), so no failing decompression can
    // reveal that the content was not decrypted.
    options.encrypted = true;
    options.password = QStringLiteral("secret");
    const QString backup = writeArchive(QStringLiteral("site.wpress"), siteEntries(), options);
    QVERIFY(chooseBackup(backup));
    const QString first = makeFolder(QStringLiteral("first"));
    const QString second = makeFolder(QStringLiteral("second"));

    WarningSeen warning;
    m_dialogs->chooseFolder(first);
    // Typed as nothing but confirmed with OK, which is different from cancelling: the run goes on
    // and ends with a warning.
    m_dialogs->answerPassword(QString());
    m_dialogs->acknowledgeWarning(&warning);
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(warning.title, QStringLiteral("Extraction failed"));
    QCOMPARE(warning.text,
             QStringLiteral("The backup file extraction failed. The file may be corrupted or the password may be "
                            "incorrect.\n\nThe backup is encrypted and no password was given."));
    // The folder is checked as well as the warning, because files holding ciphertext would be the
    // real damage.
    QVERIFY(!QFileInfo::exists(first + QStringLiteral("/site")));

    m_dialogs->chooseFolder(second);
    m_dialogs->answerPassword(QStringLiteral("secret"));
    m_window->extractTo();
    VERIFY_DIALOGS();
    QCOMPARE(readTree(second + QStringLiteral("/site")), siteTree(options));
}

// Written out instead of using a QtTest macro, so that the attribute is set before the application
// object exists. Native file dialogs would not show up as Qt widgets, the driver could not find
// their name field, and the tests would hang in them.
int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
