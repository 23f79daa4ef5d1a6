/*
 * Exercises a modal password prompt from the outside: first its fixed look, then the ways to
 * answer it. The answer test runs table rows through a real exec() loop. Because exec() blocks,
 * the typing and the click or key press sit in a callback given to the driver beforehand, and the
 * dialog result, the driver's report and the stored password are compared once the loop has ended.
 */
#include "dialogdriver.h"

#include "app/passworddialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

class TestPasswordDialog : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void answers_data();
    void answers();
};

void TestPasswordDialog::layout()
{
    QWidget parent;
    PasswordDialog dialog(&parent);
    QCOMPARE(dialog.parentWidget(), &parent);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Enter Password"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumWidth(), 300);

    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first()->text(),
             QStringLiteral("This backup file is password protected.\nPlease enter the password:"));

    auto *edit = dialog.findChild<QLineEdit *>();
    QVERIFY(edit);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->placeholderText(), QStringLiteral("Password"));

    // findChildren walks the object tree in child order, so the index checks below also pin OK
    // ahead of Cancel.
    const QList<QPushButton *> buttons = dialog.findChildren<QPushButton *>();
    QCOMPARE(buttons.size(), 2);
    QCOMPARE(buttons.at(0)->text(), QStringLiteral("OK"));
    QCOMPARE(buttons.at(1)->text(), QStringLiteral("Cancel"));
    QVERIFY(buttons.at(0)->isDefault());
    QVERIFY(dialog.password().isEmpty());
}

enum class Answer { OkButton, ReturnKey, CancelButton, EscapeKey, CloseWindow };
// Makes the enum a meta type, which the addColumn and QFETCH calls for it rely on; it has to stand
// before their first use.
Q_DECLARE_METATYPE(Answer)

void TestPasswordDialog::answers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("password");

    const QString padded = QStringLiteral("  s3cr et ");
    QTest::newRow("OK keeps spaces") << padded << Answer::OkButton << int(QDialog::Accepted) << padded;
    QTest::newRow("Return keeps spaces") << padded << Answer::ReturnKey << int(QDialog::Accepted) << padded;
    // Accepted with an empty password: an empty text alone does not tell a caller that the prompt
    // was cancelled, the dialog result does.
    QTest::newRow("OK with nothing typed") << QString() << Answer::OkButton << int(QDialog::Accepted) << QString();
    QTest::newRow("Cancel") << padded << Answer::CancelButton << int(QDialog::Rejected) << QString();
    QTest::newRow("Escape") << padded << Answer::EscapeKey << int(QDialog::Rejected) << QString();
    QTest::newRow("close button") << padded << Answer::CloseWindow << int(QDialog::Rejected) << QString();
}

void TestPasswordDialog::answers()
{
    QFETCH(QString, typed);
    QFETCH(Answer, answer);
    QFETCH(int, result);
    QFETCH(QString, password);

    QWidget parent;
    PasswordDialog dialog(&parent);
    QString shown;
    DialogDriver driver;
    // Registered before exec(), which does not return until the dialog closes. The lambda holds
    // the locals by reference, and a failed check inside it leaves the lambda, not answers().
    driver.add(QStringLiteral("password prompt"), [&](QWidget *modal) {
        QCOMPARE(modal, &dialog);
        dialog.activateWindow();
        // Without an active window there is no focus widget, and the check that the field has the
        // focus from the start would fail.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        auto *edit = dialog.findChild<QLineEdit *>();
        QCOMPARE(QApplication::focusWidget(), edit);
        QTest::keyClicks(edit, typed);
        // displayText() gives what the field paints, so under Password echo mode this collects
        // mask characters, one for each character typed.
        shown = edit->displayText();
        switch (answer) {
        case Answer::OkButton:
            QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("okButton")), Qt::LeftButton);
            break;
        case Answer::ReturnKey:
            QTest::keyClick(edit, Qt::Key_Return);
            break;
        case Answer::CancelButton:
            QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
            break;
        case Answer::EscapeKey:
            QTest::keyClick(edit, Qt::Key_Escape);
            break;
        case Answer::CloseWindow:
            dialog.close();
            break;
        }
    });

    QCOMPARE(dialog.exec(), result);
    QVERIFY2(driver.finished(), qPrintable(driver.report()));
    QCOMPARE(dialog.password(), password);
    // Masked: nothing typed shows in clear.
    QCOMPARE(shown.size(), typed.size());
    // Every string contains the empty one, so the row with nothing typed would fail here. For the
    // padded text the search is for "s", since trimming drops the spaces first.
    if (!typed.isEmpty())
        QVERIFY(!shown.contains(typed.trimmed().left(1)));
}

int main(int argc, char **argv)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication app(argc, argv);
    TestPasswordDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_passworddialog.moc"
