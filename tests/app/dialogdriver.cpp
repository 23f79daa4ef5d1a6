/*
 * Answers modal dialogs from a timer while the code under test waits in a dialog's own event loop.
 * Scripted steps queue up in m_steps; poll() looks for the active modal widget, takes the oldest
 * step off the queue and hands it the widget. A dialog of the wrong kind, or one without a step,
 * is noted in m_problems and closed, so that the waiting call can return. Steps must therefore be
 * queued before the call that opens the dialogs.
 */
#include "dialogdriver.h"

#include "app/passworddialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {

// In milliseconds. With StuckLimit at 250 polls, a dialog has about 250 * 20 ms = 5 s to go away
// after its step.
constexpr int PollInterval = 20;
// A handled dialog that is still up after this many polls did not take its answer.
constexpr int StuckLimit = 250;

// A message box reads as `QMessageBox "title": text`; other widgets give class and title alone.
QString describe(QWidget *widget)
{
    QString text = QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" \"")
        + widget->windowTitle() + QLatin1Char('"');
    if (auto *box = qobject_cast<QMessageBox *>(widget))
        text += QStringLiteral(": ") + box->text();
    return text;
}

// Fills the file name field as a user would type it. selectFile() would not
// touch the field while it has the focus.
void typeInto(QFileDialog *dialog, const QString &path)
{
    // The object name is that of the field in Qt's own file dialog. Without such a child nothing
    // is typed, and the caller's accept() works on what the dialog held before.
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (edit)
        edit->setText(path);
}

// Rejecting ends a dialog's exec() as a cancel would; a modal widget that is no QDialog is closed
// instead.
void closeDialog(QWidget *widget)
{
    if (auto *dialog = qobject_cast<QDialog *>(widget))
        dialog->reject();
    else
        widget->close();
}

} // namespace

DialogDriver::DialogDriver()
{
    m_timer.setInterval(PollInterval);
    connect(&m_timer, &QTimer::timeout, this, &DialogDriver::poll);
    m_timer.start();
}

void DialogDriver::add(const QString &what, Step step)
{
    m_steps.append({what, std::move(step)});
}

void DialogDriver::chooseFile(const QString &path)
{
    add(QStringLiteral("file dialog, choose ") + path, [this, path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            m_problems << QStringLiteral("expected a file dialog, got ") + describe(modal);
            closeDialog(modal);
            return;
        }
        typeInto(dialog, path);
        // The cast changes the access only: accept() is virtual, so the file dialog still checks
        // the typed name itself.
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept is protected
    });
}

void DialogDriver::chooseFolder(const QString &path)
{
    add(QStringLiteral("folder dialog, choose ") + path, [this, path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            m_problems << QStringLiteral("expected a folder dialog, got ") + describe(modal);
            closeDialog(modal);
            return;
        }
        typeInto(dialog, path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept is protected
    });
}

void DialogDriver::cancelFileDialog()
{
    add(QStringLiteral("file dialog, cancel"), [this](QWidget *modal) {
        if (!qobject_cast<QFileDialog *>(modal))
            m_problems << QStringLiteral("expected a file dialog, got ") + describe(modal);
        closeDialog(modal);
    });
}

// `titleSeen` is written when the prompt comes up, so its target must live until then; null skips
// it. The button is matched by its exact text, and the text is typed even when the prompt is then
// cancelled.
void DialogDriver::answerPassword(const QString &text, bool accept, QString *titleSeen)
{
    add(QStringLiteral("password prompt"), [this, text, accept, titleSeen](QWidget *modal) {
        auto *dialog = qobject_cast<PasswordDialog *>(modal);
        if (!dialog) {
            m_problems << QStringLiteral("expected the password prompt, got ") + describe(modal);
            closeDialog(modal);
            return;
        }
        if (titleSeen)
            *titleSeen = dialog->windowTitle();
        dialog->findChild<QLineEdit *>()->setText(text);
        const QString buttonText = accept ? QStringLiteral("OK") : QStringLiteral("Cancel");
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (button->text() == buttonText) {
                button->click();
                return;
            }
        }
        m_problems << QStringLiteral("password prompt has no button ") + buttonText;
        closeDialog(modal);
    });
}

void DialogDriver::acknowledgeWarning(WarningSeen *seen)
{
    add(QStringLiteral("warning box"), [this, seen](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            m_problems << QStringLiteral("expected a warning box, got ") + describe(modal);
            closeDialog(modal);
            return;
        }
        // Read before the click below, which closes the box; `seen` must outlive the queued step.
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->buttonCount = box->buttons().size();
        seen->okOnly = box->standardButtons() == QMessageBox::Ok && box->icon() == QMessageBox::Warning;
        box->button(QMessageBox::Ok)->click();
    });
}

QString DialogDriver::report() const
{
    QStringList lines = m_problems;
    for (const Pending &pending : m_steps)
        lines << QStringLiteral("never shown: ") + pending.what;
    return lines.join(QStringLiteral("; "));
}

void DialogDriver::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;

    if (m_handled.contains(modal)) {
        // The count starts again when another handled dialog is in front. Testing for equality
        // with the limit reports a stuck dialog once, not on each later poll.
        if (modal != m_stuck) {
            m_stuck = modal;
            m_stuckTicks = 0;
        }
        if (++m_stuckTicks == StuckLimit) {
            m_problems << QStringLiteral("did not close after its answer: ") + describe(modal);
            closeDialog(modal);
        }
        return;
    }

    // Noted before the step runs, so that a dialog still closing does not use up the next step. A
    // QPointer turns null when its widget dies, so a new dialog at the same address counts as new.
    m_handled.append(modal);
    if (m_steps.isEmpty()) {
        m_problems << QStringLiteral("unexpected ") + describe(modal);
        closeDialog(modal);
        return;
    }
    const Pending pending = m_steps.takeFirst();
    pending.step(modal);
}
