/*
 * Edits the encoder driver's serial port and hotel identifier, and stores them only if the encoder
 * library does not refuse the identifier. OK asks the library through AskEncoder when a check was
 * given, then sets both values and saves them, putting the old ones back if saving throws. The
 * dialog is accepted only after a successful save; a refusal or an error leaves it open with the
 * typed values.
 */
#include "gui/OptionFormUnit.h"

#include <exception>
#include <memory>
#include <optional>

#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "doorlock/OptionUnit.h"
#include "gui/Dialogs.h"

TOptionForm::TOptionForm(TOption& option, HotelIdCheck check, QWidget* parent)
    : QDialog(parent), option_(option), check_(std::move(check))
{
    setObjectName("TOptionForm");
    setWindowTitle(QStringLiteral("H8门锁接口配置"));
    setFixedSize(324, 221);

    Label3 = new QLabel(QStringLiteral("端    口:"), this);
    Label3->setObjectName("Label3");
    Label3->setGeometry(40, 32, 80, 22);

    PortNameCmb = new QComboBox(this);
    PortNameCmb->setObjectName("PortNameCmb");
    PortNameCmb->setGeometry(128, 30, 156, 26);
    PortNameCmb->setEditable(false);
    for (int i = 1; i <= 8; ++i) PortNameCmb->addItem(QStringLiteral("COM%1").arg(i));
    Label3->setBuddy(PortNameCmb);

    lbl1 = new QLabel(QStringLiteral("酒店标示："), this);
    lbl1->setObjectName("lbl1");
    lbl1->setGeometry(40, 84, 80, 22);

    HotelIdedt = new QLineEdit(this);
    HotelIdedt->setObjectName("HotelIdedt");
    HotelIdedt->setGeometry(128, 82, 156, 26);
    lbl1->setBuddy(HotelIdedt);

    OKBtn = new QPushButton(QStringLiteral("确定"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(116, 164, 80, 28);
    OKBtn->setDefault(true);

    CancelBtn = new QPushButton(QStringLiteral("取消"), this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(204, 164, 80, 28);
    CancelBtn->setAutoDefault(false);

    connect(OKBtn, &QPushButton::clicked, this, &TOptionForm::OKBtnClick);
    // Cancel needs no undo: edits stay in the widgets and reach the option object only in
    // OKBtnClick.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    // A stored name in another letter case still picks its entry; an unknown one picks none.
    PortNameCmb->setCurrentIndex(PortNameCmb->findText(QString::fromStdString(option_.PortName()),
                                                       Qt::MatchFixedString));
    HotelIdedt->setText(QString::fromStdString(option_.HotelId()));
}

std::string TOptionForm::AskEncoder(const std::string& hotelId)
{
    // Shared with the answer, which comes on the station's thread and may outlive this wait
    // when the application quits meanwhile.
    struct Wait {
        // Without a value no answer has come yet; an empty text is an answer, meaning no refusal.
        std::optional<std::string> refusal;
        // Becomes null when the loop on the stack is destroyed, so a late answer finds nothing to
        // quit.
        QPointer<QEventLoop> loop;
    };
    auto wait = std::make_shared<Wait>();
    QEventLoop loop;
    wait->loop = &loop;
    // The nested loop goes on delivering events, so the dialog is disabled to keep a second OK or
    // a Cancel from running during the wait.
    setEnabled(false);
    check_(hotelId, [wait](std::string refusal) {
        // Posts the answer to the application object's thread, the one that runs the window. The
        // fields of Wait are thus read and written on that thread alone and need no lock.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [wait, refusal = std::move(refusal)] {
                wait->refusal = refusal;
                if (wait->loop) wait->loop->quit();
            },
            Qt::QueuedConnection);
    });
    // An answer given before this line is still a queued event and is delivered once the loop
    // runs, so its quit is not lost. The test covers an answer delivered while check_ itself was
    // running.
    if (!wait->refusal) loop.exec();
    setEnabled(true);
    return wait->refusal.value_or(std::string());
}

void TOptionForm::OKBtnClick()
{
    // Every card fails with an identifier the library refuses: it is not saved.
    if (check_) {
        const std::string typed = HotelIdedt->text().toStdString();
        const std::string refusal = AskEncoder(typed);
        if (!refusal.empty()) {
            MessageBoxes::Error(this, QString::fromStdString("卡机库拒绝了酒店标示\"" + typed + "\": " +
                                                             refusal + "\n设置未保存。"));
            return;
        }
    }
    // Taken before the setters run, since these change the option object at once and Save may
    // still fail.
    const std::string oldPortName = option_.PortName();
    const std::string oldHotelId = option_.HotelId();
    option_.SetPortName(PortNameCmb->currentText().toStdString());
    option_.SetHotelId(HotelIdedt->text().toStdString());
    try {
        option_.Save();
    } catch (const std::exception& e) {
        // Keep what is in force and what is on disk the same; the operator may retry or cancel.
        option_.SetPortName(oldPortName);
        option_.SetHotelId(oldHotelId);
        MessageBoxes::ShowException(this, QString::fromStdString(e.what()));
        return;
    }
    // Reached only when Save did not throw; the new values take effect at the next start, which is
    // why the operator is told to restart.
    MessageBoxes::Information(this, QStringLiteral("请重新启动程序,以启用设置的参数！"));
    accept();
}
