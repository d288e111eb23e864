/*
 * Builds a fixed-size dialog whose widgets are all children of the form, which deletes them with
 * itself. The constructor does all the work: it places the widgets at absolute positions, then
 * fills in the texts, the title from the interface kind and the rest from constants. OK closes the
 * dialog through accept.
 */
#include "gui/AboutFormUnit.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "gui/AppIconUnit.h"
#include "service/InterfaceKindUnit.h"

TAboutForm::TAboutForm(InterfaceKind kind, QWidget* parent) : QDialog(parent)
{
    setObjectName("TAboutForm");
    setFixedSize(413, 262);

    Image1 = new QLabel(this);
    Image1->setObjectName("Image1");
    // Ends at x = 12 + 132 = 144, which leaves a 12-pixel gap before the text column at 156.
    Image1->setGeometry(12, 12, 132, 238);
    Image1->setAlignment(Qt::AlignCenter);
    // The picture fills the width of its area; the area is taller than wide.
    Image1->setPixmap(AppPicture(QSize(120, 120)));

    lblAppTitle = new QLabel(this);
    lblAppTitle->setObjectName("lblAppTitle");
    lblAppTitle->setGeometry(156, 16, 245, 20);

    lblVersion = new QLabel(this);
    lblVersion->setObjectName("lblVersion");
    lblVersion->setGeometry(156, 42, 245, 20);

    lblCopyright = new QLabel(this);
    lblCopyright->setObjectName("lblCopyright");
    lblCopyright->setGeometry(156, 68, 245, 20);

    lblCompany = new QLabel(this);
    lblCompany->setObjectName("lblCompany");
    lblCompany->setGeometry(156, 94, 245, 20);

    mmo = new QPlainTextEdit(this);
    mmo->setObjectName("mmo");
    mmo->setGeometry(156, 124, 245, 84);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Disabled, so the box takes neither typing nor keyboard focus.
    mmo->setEnabled(false);

    btnOK = new QPushButton(QStringLiteral("确定(&O)"), this);
    btnOK->setObjectName("btnOK");
    // Right edge at 321 + 80 = 401, in line with the text column's 156 + 245.
    btnOK->setGeometry(321, 222, 80, 28);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    const QString title = QString::fromStdString(InterfaceTitle(kind));
    setWindowTitle(QStringLiteral("关于 ") + title);
    lblAppTitle->setText(title);
    lblVersion->setText(QStringLiteral("版本 1.0.0.0"));
    lblCopyright->setText(QStringLiteral("Copyright © 2026 恒舟Hoteva"));
    lblCompany->setText(QStringLiteral("恒舟Hoteva"));
}
