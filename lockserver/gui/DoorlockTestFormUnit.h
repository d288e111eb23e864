#pragma once
// Working the card encoder by hand: port, beep, write, read and cancel a guest card.
// Every device and store call holds the station lock, since request threads share the device.

#include <QDialog>

struct ServerContext;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    // Shown only while a door-lock device is installed.
    explicit TDoorlockTestForm(ServerContext& context, QWidget* parent = nullptr);

    QPushButton* OpenPortBtn;
    QPushButton* beepBtn;
    QPushButton* ClosePortBtn;
    QLabel* Label1;
    QLineEdit* RoomBuildingCodeTxt;
    QLabel* Label2;
    QLineEdit* RoomFloorCodeTxt;
    QLabel* Label3;
    QLineEdit* RoomNoTxt;
    QLabel* Label4;
    QLineEdit* CheckInDateTimeTxt;
    QLabel* Label5;
    QLineEdit* CheckOutDateTimeTxt;
    QCheckBox* IsCopyCheckBox;
    QPushButton* WriteCardBtn;
    QLabel* Label6;
    QLineEdit* CardNoTxt;
    QPushButton* ReadCardBtn;
    QPushButton* EraseCardBtn;

private:
    void FormCreate();
    void OpenPortBtnClick();
    void beepBtnClick();
    void ClosePortBtnClick();
    void WriteCardBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();

    QLabel* AddLabel(const char* name, const QString& text, int x, int y, int width);
    QLineEdit* AddEdit(const char* name, const QString& text, int x, int y, int width);
    QPushButton* AddButton(const char* name, const QString& text, int x, int y);

    ServerContext& context_;
};
