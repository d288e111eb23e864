/*
 * Asks for a password in a modal dialog and reports to the caller whether it was right. OK trims
 * the entry and hands it to TSysOption to verify; a match accepts the dialog, anything else shows
 * an error and keeps it open. The dialog's result code carries the answer back, so
 * PromptAdminPassword needs no other state.
 */
#include "gui/CheckPasswordFormUnit.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "gui/Dialogs.h"
#include "gui/PasswordStyleUnit.h"
#include "service/SysOptionUnit.h"

// Moves two indexes inwards from the ends, so blanks inside the text stay. For a blank, "ab" and a
// tab, first stops at 1 and last at 3, and mid(1, 2) gives "ab". If everything is blank, first
// meets last and the result is empty.
QString TrimPasswordEntry(const QString& text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first].unicode() <= 0x20) ++first;
    while (last > first && text[last - 1].unicode() <= 0x20) --last;
    return text.mid(first, last - first);
}

TCheckPasswordForm::TCheckPasswordForm(TSysOption& sysOption, QWidget* parent)
    : QDialog(parent), sysOption_(sysOption)
{
    setObjectName("TCheckPasswordForm");
    setWindowTitle(QStringLiteral("请输入管理员密码"));
    setFixedSize(306, 140);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    Image1->setGeometry(16, 24, 32, 32);
    Image1->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));

    Label1 = new QLabel(QStringLiteral("密码："), this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(64, 32, 56, 20);

    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName("edtPswd");
    edtPswd->setGeometry(120, 30, 168, 24);
    TPasswordStyle::Apply(edtPswd);
    Label1->setBuddy(edtPswd);

    btnOK = new QPushButton(QStringLiteral("确定"), this);
    btnOK->setObjectName("btnOK");
    btnOK->setGeometry(120, 96, 80, 28);
    btnOK->setDefault(true);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setGeometry(208, 96, 80, 28);
    btnCancel->setAutoDefault(false);

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();

    connect(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TCheckPasswordForm::btnOKClick()
{
    const QString entry = TrimPasswordEntry(edtPswd->text());
    // toStdString yields UTF-8, the same encoding the change dialog passes to SetPassword.
    if (sysOption_.VerifyPassword(entry.toStdString())) {
        accept();
        return;
    }
    MessageBoxes::Error(this, QStringLiteral("密码错误 ！"));
    // The dialog stays open with the entry still in the field, ready to be corrected.
    edtPswd->setFocus();
}

bool PromptAdminPassword(QWidget* owner, TSysOption& sysOption)
{
    TCheckPasswordForm form(sysOption, owner);
    // Cancel, Esc and closing the window all end in Rejected, so each returns false.
    return form.exec() == QDialog::Accepted;
}
