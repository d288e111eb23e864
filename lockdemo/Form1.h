#pragma once
// The demo window: find the encoder and open its port, read, write and clear a guest card with
// every value of the encoder library in a box, close the port. Every outcome is a message box.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "EncoderLibrary.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class Form1 : public QWidget {
    Q_OBJECT
public:
    // `dataFolder` holds "AuthID.txt"; the library is the first of `libraryCandidates` that loads.
    Form1(const QString& dataFolder, std::vector<std::string> libraryCandidates,
          QWidget* parent = nullptr);
    // The same with a Windows encoder DLL run by the encoder host.
    Form1(const QString& dataFolder, EncoderLibrary::WindowsDll dll, QWidget* parent = nullptr);

    QLabel* Label1;  // beside txtComPort, and so on in the order of the boxes below
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLineEdit* txtComPort;
    QLineEdit* txtStartTime;
    QLineEdit* txtTimeUnit;
    QLineEdit* txtStopFlag;
    QLineEdit* txtTimeLength;
    QLineEdit* txtRoomNo;
    QLineEdit* txtCardNo;
    QLineEdit* txtAuthID;
    QGroupBox* Frame1;
    QPushButton* Command1;
    QPushButton* Command2;
    QPushButton* Command3;
    QPushButton* Command8;
    QPushButton* Command4;
    QPushButton* Command6;
    QPushButton* Command5;

    QString AuthIdPath() const { return authIdPath_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Makes the boxes and buttons; called once by each constructor.
    void Build();

    void Command1Click();
    void Command2Click();
    void Command3Click();
    void Command8Click();
    void Command4Click();
    void Command5Click();
    void Command6Click();

    void LoadAuthId();
    void SaveAuthId();
    void SetPortButtons(bool enabled);
    // Hands the hotel identifier of txtAuthID to the library; false when the library lacks it.
    bool SetHotelIdentifier();
    void ShowResultCode(int32_t result);
    // The leading number of `box`, or nothing after a message when it is out of range.
    std::optional<int32_t> NumberOf(const QLineEdit* box, const QLabel* label);

    // A library function, or null after a message naming what is missing.
    template <typename Fn>
    Fn Function(const char* name);

    EncoderLibrary library_;
    QString authIdPath_;
    bool authIdWriteFailed_ = false;
};
