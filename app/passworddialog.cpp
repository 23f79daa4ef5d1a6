/*
 * Prompts for a password and hands it over only on acceptance. OK and Return copy the text to
 * m_password and Cancel leaves that empty, so the caller checks the result of exec() and then
 * reads password() while the dialog still exists.
 */
#include "app/passworddialog.h"

#include "base/secret.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PasswordDialog::PasswordDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Enter Password"));
    setModal(true);
    setMinimumWidth(300);

    auto *layout = new QVBoxLayout(this);

    auto *label = new QLabel(tr("This backup file is password protected.\nPlease enter the password:"), this);
    layout->addWidget(label);

    passwordEdit = new QLineEdit(this);
    passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(tr("Password"));
    layout->addWidget(passwordEdit);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch(0);
    okButton = new QPushButton(tr("OK"), this);
    cancelButton = new QPushButton(tr("Cancel"), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    okButton->setDefault(true);
    okButton->setAutoDefault(true);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);

    connect(okButton, &QPushButton::clicked, this, &PasswordDialog::onOkClicked);
    connect(cancelButton, &QPushButton::clicked, this, &PasswordDialog::onCancelClicked);
    connect(passwordEdit, &QLineEdit::returnPressed, this, &PasswordDialog::onOkClicked);
}

PasswordDialog::~PasswordDialog()
{
    // An accepted password shares its characters with the caller's copy, so wiping it here would
    // destroy the one about to be used.
    if (result() == QDialog::Accepted)
        return;
    // text() shares the line edit's characters, which is how the wipe reaches them.
    QString typed = passwordEdit->text();
    wipeSecret(typed);
}

QString PasswordDialog::password() const
{
    return m_password;
}

void PasswordDialog::onOkClicked()
{
    // Taken before accept(), which ends the caller's exec().
    m_password = passwordEdit->text();
    accept();
}

void PasswordDialog::onCancelClicked()
{
    reject();
}
