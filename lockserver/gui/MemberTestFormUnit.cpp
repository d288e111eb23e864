/*
 * Lays out a fixed-size dialog and turns each button click into one call on the locked member-card
 * reader. Reading and writing first translate the card type box into a channel number. A read
 * collects its results in local strings and copies the card number and password into their boxes
 * right after Use returns, so it relies on the call having finished by then.
 */
#include "gui/MemberTestFormUnit.h"

#include <string>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "member/BaseMemberUnit.h"

TMemberTestForm::TMemberTestForm(TLockedDevice<TBaseMember>& member, QWidget* parent)
    : QDialog(parent), member_(member)
{
    setObjectName("TMemberTestForm");
    setWindowTitle(QStringLiteral("测试"));
    setFixedSize(441, 311);

    OpenPortBtn = AddButton("OpenPortBtn", QStringLiteral("打开串口"), 32, 24);
    beepBtn = AddButton("beepBtn", QStringLiteral("Beep"), 168, 24);
    ClosePortBtn = AddButton("ClosePortBtn", QStringLiteral("关闭串口"), 304, 24);

    Label3 = AddLabel("Label3", QStringLiteral("类型"), 32, 90);
    ChannelCmb = new QComboBox(this);
    ChannelCmb->setObjectName("ChannelCmb");
    // The operator may type a text of their own besides the two entries; ChannelOf decides what it
    // counts as.
    ChannelCmb->setEditable(true);
    ChannelCmb->addItems({QStringLiteral("酒店会员卡"), QStringLiteral("恒舟联盟卡")});
    ChannelCmb->setCurrentIndex(0);
    ChannelCmb->setGeometry(104, 86, 200, 28);

    Label1 = AddLabel("Label1", QStringLiteral("卡号"), 32, 144);
    CardNoEdit = AddEdit("CardNoEdit", 104, 140);
    Label2 = AddLabel("Label2", QStringLiteral("密码:"), 32, 198);
    PasswordEdit = AddEdit("PasswordEdit", 104, 194);

    ReadCardBtn = AddButton("ReadCardBtn", QStringLiteral("读卡"), 104, 256);
    WriteCardBtn = AddButton("WriteCardBtn", QStringLiteral("写卡"), 240, 256);

    // Each call places its second control directly after its first, so the pairs form one chain
    // that ends at the card type box. A new control is put in by changing the pair it falls
    // between into two pairs.
    setTabOrder(OpenPortBtn, ClosePortBtn);
    setTabOrder(ClosePortBtn, CardNoEdit);
    setTabOrder(CardNoEdit, PasswordEdit);
    setTabOrder(PasswordEdit, ReadCardBtn);
    setTabOrder(ReadCardBtn, WriteCardBtn);
    setTabOrder(WriteCardBtn, beepBtn);
    setTabOrder(beepBtn, ChannelCmb);

    connect(OpenPortBtn, &QPushButton::clicked, this, &TMemberTestForm::OpenPortBtnClick);
    connect(beepBtn, &QPushButton::clicked, this, &TMemberTestForm::beepBtnClick);
    connect(ClosePortBtn, &QPushButton::clicked, this, &TMemberTestForm::ClosePortBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TMemberTestForm::WriteCardBtnClick);
    connect(ReadCardBtn, &QPushButton::clicked, this, &TMemberTestForm::ReadCardBtnClick);
}

// The comparison is exact: the hotel card's caption with one space added already gives
// kAllianceCard, as does an empty box. The caption here must stay the same as the first entry
// added to ChannelCmb.
int32_t TMemberTestForm::ChannelOf(const QString& cardType)
{
    return cardType == QStringLiteral("酒店会员卡") ? TBaseMember::kHotelCard
                                                     : TBaseMember::kAllianceCard;
}

QPushButton* TMemberTestForm::AddButton(const char* name, const QString& caption, int x, int y)
{
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    button->setGeometry(x, y, 105, 32);
    // Buttons in a dialog are auto-default unless told otherwise, and Enter in an edit box would
    // then press one and could start a card operation.
    button->setAutoDefault(false);
    return button;
}

QLabel* TMemberTestForm::AddLabel(const char* name, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(x, y, 64, 22);
    return label;
}

QLineEdit* TMemberTestForm::AddEdit(const char* name, int x, int y)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setGeometry(x, y, 200, 28);
    return edit;
}

// Each button relays one call to the reader; the reader's lock keeps requests out meanwhile.
void TMemberTestForm::OpenPortBtnClick()
{
    member_.Use([](TBaseMember& member) { member.OpenPort(); });
}

void TMemberTestForm::beepBtnClick()
{
    member_.Use([](TBaseMember& member) { member.Beep(); });
}

void TMemberTestForm::ClosePortBtnClick()
{
    member_.Use([](TBaseMember& member) { member.ClosePort(); });
}

void TMemberTestForm::WriteCardBtnClick()
{
    // The boxes are read before Use, so the reader is held only for the device call. The three
    // texts between card number and channel are passed empty.
    const std::string cardNo = CardNoEdit->text().toStdString();
    const int32_t channel = ChannelOf(ChannelCmb->currentText());
    member_.Use([&](TBaseMember& member) {
        member.WriteCard(cardNo, std::string(), std::string(), std::string(), channel);
    });
}

void TMemberTestForm::ReadCardBtnClick()
{
    const int32_t channel = ChannelOf(ChannelCmb->currentText());
    // ReadCard fills these through references. Score, guest name and expiry date are received
    // because the call has them, but not shown. A string that is not filled stays empty and so
    // clears its box, which keeps an earlier card's data from lingering.
    std::string cardNo, score, guestName, expireDate, password;
    member_.Use([&](TBaseMember& member) {
        member.ReadCard(false, cardNo, channel, score, guestName, expireDate, password);
    });
    CardNoEdit->setText(QString::fromStdString(cardNo));
    PasswordEdit->setText(QString::fromStdString(password));
}
