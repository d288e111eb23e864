#include "gui/DoorlockTestFormUnit.h"

#include <optional>
#include <string>

#include <QCheckBox>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/CardWorkflowUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "platform/DateTime.h"
#include "gui/Dialogs.h"
#include "service/SysOptionUnit.h"

namespace {
// The conversion error of a date-time text, as the standard error display shows it.
QString NotADateTime(const QString& text)
{
    return QStringLiteral("'%1' is not a valid date and time").arg(text);
}
}

TDoorlockTestForm::TDoorlockTestForm(const DoorlockServices& services, QWidget* parent)
    : QDialog(parent), services_(services)
{
    setObjectName("TDoorlockTestForm");
    setWindowTitle(QStringLiteral("测试"));
    setFixedSize(599, 394);

    // Row 1: the port and the buzzer.
    OpenPortBtn = AddButton("OpenPortBtn", QStringLiteral("打开串口"), 40, 32);
    beepBtn = AddButton("beepBtn", QStringLiteral("Beep"), 160, 32);
    ClosePortBtn = AddButton("ClosePortBtn", QStringLiteral("关闭串口"), 280, 32);

    // Row 2: the room.
    Label1 = AddLabel("Label1", QStringLiteral("楼号:"), 40, 104, 44);
    RoomBuildingCodeTxt = AddEdit("RoomBuildingCodeTxt", QStringLiteral("00"), 88, 102, 80);
    Label2 = AddLabel("Label2", QStringLiteral("楼层:"), 200, 104, 44);
    RoomFloorCodeTxt = AddEdit("RoomFloorCodeTxt", QStringLiteral("01"), 248, 102, 80);
    Label3 = AddLabel("Label3", QStringLiteral("房号:"), 360, 104, 44);
    RoomNoTxt = AddEdit("RoomNoTxt", QStringLiteral("01"), 408, 102, 80);

    // Row 3: the stay.
    Label4 = AddLabel("Label4", QStringLiteral("起始时间："), 40, 168, 80);
    CheckInDateTimeTxt = AddEdit("CheckInDateTimeTxt", QString(), 120, 166, 168);
    Label5 = AddLabel("Label5", QStringLiteral("到"), 304, 168, 24);
    CheckOutDateTimeTxt = AddEdit("CheckOutDateTimeTxt", QString(), 336, 166, 168);

    // Row 4: write.
    IsCopyCheckBox = new QCheckBox(QStringLiteral("复制"), this);
    IsCopyCheckBox->setObjectName("IsCopyCheckBox");
    IsCopyCheckBox->setGeometry(40, 232, 80, 24);
    WriteCardBtn = AddButton("WriteCardBtn", QStringLiteral("写卡"), 160, 230);

    // Row 5: read and cancel.
    Label6 = AddLabel("Label6", QStringLiteral("卡号"), 40, 304, 40);
    CardNoTxt = AddEdit("CardNoTxt", QString(), 88, 302, 168);
    ReadCardBtn = AddButton("ReadCardBtn", QStringLiteral("读卡"), 280, 300);
    EraseCardBtn = AddButton("EraseCardBtn", QStringLiteral("销卡"), 400, 300);

    connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
    connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
    connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);
    connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
    connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);

    FormCreate();
}

QLabel* TDoorlockTestForm::AddLabel(const char* name, const QString& text, int x, int y, int width)
{
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(x, y, width, 22);
    return label;
}

QLineEdit* TDoorlockTestForm::AddEdit(const char* name, const QString& text, int x, int y,
                                      int width)
{
    auto* edit = new QLineEdit(text, this);
    edit->setObjectName(name);
    edit->setGeometry(x, y, width, 26);
    return edit;
}

QPushButton* TDoorlockTestForm::AddButton(const char* name, const QString& text, int x, int y)
{
    auto* button = new QPushButton(text, this);
    button->setObjectName(name);
    button->setGeometry(x, y, 100, 30);
    button->setAutoDefault(false);  // Enter in an edit box must not work the encoder
    return button;
}

void TDoorlockTestForm::FormCreate()
{
    const TDateTime now = services_.Now();
    CheckInDateTimeTxt->setText(QString::fromStdString(now.AddHours(-1).ToString()));
    CheckOutDateTimeTxt->setText(QString::fromStdString(now.AddDays(2).ToString()));
}

void TDoorlockTestForm::SetBusy(bool busy)
{
    busy_ = busy;
    for (QPushButton* button :
         {OpenPortBtn, beepBtn, ClosePortBtn, WriteCardBtn, ReadCardBtn, EraseCardBtn})
        button->setEnabled(!busy);
}

// Disabling the button that has the keyboard would make Qt hand it to the next control in the
// tab chain, a text box, where the next Space meant to repeat the operation would overwrite a
// field (the building code, say). The dialog holds the keyboard meanwhile, where Space and
// letters do nothing, and gives it back to the pressed button when the operation ends, unless
// the user went to another control in between.
void TDoorlockTestForm::HoldKeyboard(QPushButton* pressed)
{
    keyboardReturnsTo_ = nullptr;
    if (!qobject_cast<QPushButton*>(focusWidget())) return;
    keyboardReturnsTo_ = pressed;
    setFocus(Qt::OtherFocusReason);
}

void TDoorlockTestForm::GiveBackKeyboard()
{
    // Enabled by now: a disabled button cannot take the focus.
    if (keyboardReturnsTo_ && focusWidget() == this) keyboardReturnsTo_->setFocus(Qt::OtherFocusReason);
    keyboardReturnsTo_ = nullptr;
}

void TDoorlockTestForm::RunAtStation(QPushButton* pressed,
                                     std::function<std::function<void()>()> work)
{
    HoldKeyboard(pressed);
    SetBusy(true);
    QPointer<TDoorlockTestForm> self(this);
    // Station thread (or the closing thread); only the application object is touched there,
    // and the window only back on its own thread, when it still exists.
    auto deliver = [self](std::function<void()> then) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, then = std::move(then)] {
                if (!self) return;
                if (then) then();
                self->SetBusy(false);
                self->GiveBackKeyboard();
                emit self->OperationFinished();
            },
            Qt::QueuedConnection);
    };
    auto operation = [work = std::move(work), deliver](StationTurn turn) {
        std::function<void()> then;
        if (turn == StationTurn::Run) then = work();
        deliver(std::move(then));
    };
    if (services_.Station)
        services_.Station->Post(std::move(operation));
    else
        operation(StationTurn::Run);
}

void TDoorlockTestForm::OpenPortBtnClick()
{
    TBaseDoorlock* device = services_.Doorlock;
    RunAtStation(OpenPortBtn, [device]() -> std::function<void()> {
        device->OpenPort();
        return {};
    });
}

void TDoorlockTestForm::beepBtnClick()
{
    TBaseDoorlock* device = services_.Doorlock;
    RunAtStation(beepBtn, [device]() -> std::function<void()> {
        device->Beep();
        return {};
    });
}

void TDoorlockTestForm::ClosePortBtnClick()
{
    TBaseDoorlock* device = services_.Doorlock;
    RunAtStation(ClosePortBtn, [device]() -> std::function<void()> {
        device->ClosePort();
        return {};
    });
}

void TDoorlockTestForm::WriteCardBtnClick()
{
    const std::optional<TDateTime> checkIn = TDateTime::Parse(CheckInDateTimeTxt->text().toStdString());
    if (!checkIn) {
        MessageBoxes::ShowException(this, NotADateTime(CheckInDateTimeTxt->text()));
        return;
    }
    const std::optional<TDateTime> checkOut = TDateTime::Parse(CheckOutDateTimeTxt->text().toStdString());
    if (!checkOut) {
        MessageBoxes::ShowException(this, NotADateTime(CheckOutDateTimeTxt->text()));
        return;
    }
    TIssueCardOrder order;
    order.RegisterId = "";
    order.BuildingCode = RoomBuildingCodeTxt->text().toStdString();
    order.FloorCode = RoomFloorCodeTxt->text().toStdString();
    order.RoomNo = RoomNoTxt->text().toStdString();
    order.GuestName = "Test";
    order.CheckIn = *checkIn;
    order.CheckOut = *checkOut;
    order.IsCopy = IsCopyCheckBox->isChecked();
    order.ApplyMargins = false;  // the typed stay goes to the device as it is

    const DoorlockServices* services = &services_;
    RunAtStation(WriteCardBtn, [services, order]() -> std::function<void()> {
        TCardWorkflow(services->SysOption, services->Records, services->Doorlock, services->Now)
            .IssueCard(order);
        return {};
    });
}

void TDoorlockTestForm::ReadCardBtnClick()
{
    TBaseDoorlock* device = services_.Doorlock;
    RunAtStation(ReadCardBtn, [this, device]() -> std::function<void()> {
        int64_t cardNo = 0;
        device->ReadCard(cardNo);
        // Runs on the window's thread, only while the window exists.
        return [this, cardNo] { CardNoTxt->setText(QString::number(cardNo)); };
    });
}

void TDoorlockTestForm::EraseCardBtnClick()
{
    TBaseDoorlock* device = services_.Doorlock;
    RunAtStation(EraseCardBtn, [device]() -> std::function<void()> {
        device->EraseCard();
        return {};
    });
}
