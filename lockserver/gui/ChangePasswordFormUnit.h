#pragma once
// The dialog that sets a new administrator password.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class TSysOption;

class TChangePasswordForm : public QDialog {
    Q_OBJECT
public:
    TChangePasswordForm(TSysOption& sysOption, QWidget* parent);

    QLabel* Image1;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* edtPswd;
    QLineEdit* edtConfirmPswd;
    QPushButton* btnOK;
    QPushButton* btnCancel;

private:
    void btnOKClick();

    TSysOption& sysOption_;
};

// Shows the change dialog modally over owner.
void ChangeAdminPassword(QWidget* owner, TSysOption& sysOption);
