#pragma once
// The administrator password prompt that guards closing, the settings and the password change.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

// Drops leading and trailing blanks and control characters (everything up to U+0020).
QString TrimPasswordEntry(const QString& text);

class TCheckPasswordForm : public QDialog {
    Q_OBJECT
public:
    TCheckPasswordForm(TSysOption& sysOption, QWidget* parent);

    QLabel* Image1;
    QLabel* Label1;
    QLineEdit* edtPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void btnOKClick();

    TSysOption& sysOption_;
};

// Shows the prompt modally over owner; true only when a correct password was entered.
bool PromptAdminPassword(QWidget* owner, TSysOption& sysOption);
