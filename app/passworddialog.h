#ifndef EVIZAD_PASSWORDDIALOG_H
#define EVIZAD_PASSWORDDIALOG_H

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// Asks for the password of an encrypted backup. Takes the text as typed:
// no trimming, no judgement.
class PasswordDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PasswordDialog(QWidget *parent);
    // Typed and not taken (cancelled, closed): wiped where the line edit holds it.
    ~PasswordDialog() override;

    // What was typed when the dialog was accepted; empty otherwise. It
    // shares the line edit's characters: whoever keeps it wipes it.
    QString password() const;

private slots:
    void onOkClicked();
    void onCancelClicked();

private:
    QLineEdit *passwordEdit;
    QPushButton *okButton;
    QPushButton *cancelButton;
    QString m_password;
};

#endif
