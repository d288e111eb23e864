#pragma once
// The encoder driver's settings dialog: serial port and hotel identifier.

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TOption;

class TOptionForm : public QDialog {
    Q_OBJECT
public:
    explicit TOptionForm(TOption& option, QWidget* parent = nullptr);

    QLabel* Label3;
    QComboBox* PortNameCmb;
    QLabel* lbl1;
    QLineEdit* HotelIdedt;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;

private:
    void OKBtnClick();

    TOption& option_;
};
