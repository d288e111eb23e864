#pragma once
// The encoder driver's settings dialog: serial port and hotel identifier.

#include <string>

#include <QDialog>

#include "gui/LockWindowUnit.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TOption;

class TOptionForm : public QDialog {
    Q_OBJECT
public:
    // check, when given, tries the typed hotel identifier on the encoder before it is saved.
    explicit TOptionForm(TOption& option, HotelIdCheck check = {}, QWidget* parent = nullptr);

    QLabel* Label3;
    QComboBox* PortNameCmb;
    QLabel* lbl1;
    QLineEdit* HotelIdedt;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

private:
    void OKBtnClick();
    // The encoder's word on the identifier (empty: taken, or not asked), waited for without
    // freezing the window.
    std::string AskEncoder(const std::string& hotelId);

    TOption& option_;
    HotelIdCheck check_;
};
