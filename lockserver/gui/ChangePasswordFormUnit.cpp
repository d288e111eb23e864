/*
 * Runs a modal dialog that takes a new password twice and stores it through the TSysOption the
 * caller passes in. OK trims both entries, compares them and calls SetPassword; a mismatch or an
 * exception shows a message and leaves the dialog open for another try. The dialog closes as
 * accepted after the success message, and Cancel closes it with nothing stored.
 */
#include "gui/ChangePasswordFormUnit.h"

#include <exception>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "gui/CheckPasswordFormUnit.h"
#include "gui/Dialogs.h"
#include "gui/PasswordStyleUnit.h"
#include "service/SysOptionUnit.h"

// Keeps a reference to sysOption, not a copy, so the object must outlive the dialog.
TChangePasswordForm::TChangePasswordForm(TSysOption& sysOption, QWidget* parent)
    : QDialog(parent), sysOption_(sysOption)
{
    setObjectName("TChangePasswordForm");
    setWindowTitle(QStringLiteral("更改管理员密码"));
    setFixedSize(346, 163);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 20, 48, 48);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(48, 48));

    Label1 = new QLabel(QStringLiteral("新密码："), this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(80, 24, 96, 20);

    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName("edtPswd");
    edtPswd->setGeometry(176, 22, 152, 24);
    TPasswordStyle::Apply(edtPswd);
    Label1->setBuddy(edtPswd);

    Label2 = new QLabel(QStringLiteral("新密码确认："), this);
    Label2->setObjectName("Label2");
    Label2->setGeometry(80, 64, 96, 20);

    edtConfirmPswd = new QLineEdit(this);
    edtConfirmPswd->setObjectName("edtConfirmPswd");
    edtConfirmPswd->setGeometry(176, 62, 152, 24);
    TPasswordStyle::Apply(edtConfirmPswd);
    Label2->setBuddy(edtConfirmPswd);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(160, 120, 80, 28);
    // Enter in either password field then triggers OK.
    btnOK->setDefault(true);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(248, 120, 80, 28);
    // Keeps Cancel from becoming the default button when it gets the focus; OK stays the default.
    btnCancel->setAutoDefault(false);

    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TChangePasswordForm::btnOKClick()
{
    // Trimmed by the same function the password prompt uses, so what is stored here matches what
    // is checked there. The comparison also sees the trimmed texts: "abc" and "abc " count as
    // equal.
    const QString first = TrimPasswordEntry(edtPswd->text());
    const QString second = TrimPasswordEntry(edtConfirmPswd->text());
    if (first != second) {
        MessageBoxes::Error(this, QStringLiteral("您两次输入的密码不一致，请重新输入！"));
        return;
    }
    try {
        // Must come before the success message, since a failure is reported by an exception that
        // skips the rest.
        sysOption_.SetPassword(first.toStdString());
    } catch (const std::exception& e) {
        // The settings file was not written: no success message; the operator may retry or cancel.
        MessageBoxes::ShowException(this, QString::fromStdString(e.what()));
        return;
    }
    MessageBoxes::Information(this, QStringLiteral("管理员密码更改成功！"));
    accept();
}

void ChangeAdminPassword(QWidget* owner, TSysOption& sysOption)
{
    TChangePasswordForm form(sysOption, owner);
    // The result is not needed: storing and reporting both happen inside the dialog before exec
    // returns.
    form.exec();
}
