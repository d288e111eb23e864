#pragma once
// The About box: names the interface this process serves, its version and its maker.

#include <QDialog>

#include "service/InterfaceKindUnit.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(InterfaceKind kind, QWidget* parent = nullptr);

    QLabel* Image1;
    QLabel* lblAppTitle;
    QLabel* lblVersion;
    QLabel* lblCopyright;
    QLabel* lblCompany;
    QPlainTextEdit* mmo;
    QPushButton* btnOK;
};
