#pragma once
// The member-card test dialog: the operator works the member-card reader by hand.

#include <QDialog>

#include "service/LockedDeviceUnit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TBaseMember;

class TMemberTestForm : public QDialog {
    Q_OBJECT
public:
    explicit TMemberTestForm(TLockedDevice<TBaseMember>& member, QWidget* parent = nullptr);

    // The channel of the card type box: -1 for exactly "酒店会员卡", 11 for any other text.
    static int32_t ChannelOf(const QString& cardType);

    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label3;
    QComboBox* ChannelCmb;
    QLabel* Label1;
    QLineEdit* CardNoEdit;
    QLabel* Label2;
    QLineEdit* PasswordEdit;
    QPushButton* ReadCardBtn;
    QPushButton* WriteCardBtn;

private:
    void OpenPortBtnClick();
    void beepBtnClick();
    void ClosePortBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();

    QPushButton* AddButton(const char* name, const QString& caption, int x, int y);
    QLabel* AddLabel(const char* name, const QString& text, int x, int y);
    QLineEdit* AddEdit(const char* name, int x, int y);

    TLockedDevice<TBaseMember>& member_;
};
