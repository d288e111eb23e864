#pragma once
// Working the card encoder by hand: port, beep, write, read and cancel a guest card.
// Every device and store call takes its turn at the encoder station, behind the requests that
// came first, off the user-interface thread: the buttons are disabled while it waits and
// runs, the window keeps repainting, and the result comes back to the window's thread.

#include <functional>

#include <QDialog>

#include "doorlockservice/DoorlockServicesUnit.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TDoorlockTestForm : public QDialog {
    Q_OBJECT
public:
    // Shown only while a door-lock device is installed (services.Doorlock is not null).
    explicit TDoorlockTestForm(const DoorlockServices& services, QWidget* parent = nullptr);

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

    // True from a click until its operation's result has come back.
    bool Busy() const { return busy_; }

signals:
    // After a station operation's result has been shown (tests wait for it).
    void OperationFinished();

private:
    // Runs work at the station's turn for the button that was pressed; the continuation it
    // returns runs afterwards on the window's thread (not at all when the station closed first
    // or the window has gone).
    void RunAtStation(QPushButton* pressed, std::function<std::function<void()>()> work);
    void SetBusy(bool busy);
    // The keyboard while an operation runs: see RunAtStation.
    void HoldKeyboard(QPushButton* pressed);
    void GiveBackKeyboard();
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

    const DoorlockServices& services_;
    bool busy_ = false;
    QPushButton* keyboardReturnsTo_ = nullptr;  // while the dialog holds the keyboard
};
