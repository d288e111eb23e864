// The police and member-card kinds in the window: their settings and test actions, and the
// member-card test dialog.

#include <memory>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

#include "gui/CheckPasswordFormUnit.h"
#include "gui/GuiTestSupport.h"
#include "gui/KindActionsUnit.h"
#include "gui/MainFormUnit.h"
#include "gui/MemberTestFormUnit.h"
#include "support/FakeInterfaceDevices.h"

namespace {
// Adds one fake per device kind to the window fixture. Each TLockedDevice is built on the address
// of a fake, so the fakes are declared first and destroyed last. Windows get their actions from
// the wrappers, while tests read the recorded calls straight from the fakes.
class InterfaceKindFormsTest : public MainFormFixture {
protected:
    FakeMember member;
    FakePolice police;
    TLockedDevice<TBaseMember> lockedMember{&member};
    TLockedDevice<TBasePolice> lockedPolice{&police};
};

// Tries three ways to the same option command, each with a window and driver of its own: the
// action, the menu item and the tool bar button. The driver is created before the trigger because
// the password prompt blocks inside it.
TEST_F(InterfaceKindFormsTest, OptionsReachTheKindsDeviceOnlyAfterThePassword)
{
    {
        auto form = MakeForm(InterfaceKind::Member, MemberActions(lockedMember));
        ModalDriver driver({[](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); }});
        form->OptionAction->trigger();
    }
    EXPECT_TRUE(member.Calls.empty());
    {
        auto form = MakeForm(InterfaceKind::Member, MemberActions(lockedMember));
        ModalDriver driver({Answer("secret")});
        form->OptionMenuItem->trigger();
    }
    EXPECT_EQ(member.Calls, std::vector<std::string>{"ShowOptions"});
    {
        auto form = MakeForm(InterfaceKind::Police, PoliceActions(lockedPolice));
        ModalDriver driver({Answer("secret")});
        form->OptionButton->click();
    }
    EXPECT_EQ(police.OptionsShown, 1);
    // The count is still the single call from the second block, so the police window's command
    // reached the police fake alone.
    EXPECT_EQ(member.Calls.size(), 1u);
}

TEST_F(InterfaceKindFormsTest, PoliceTestShowsTheGuestXmlInAPlainBoxWithoutAPassword)
{
    auto form = MakeForm(InterfaceKind::Police, PoliceActions(lockedPolice));
    police.Guest = SampleGuest();
    {
        // A driver without steps expects no dialog: a password prompt here would find no step, be
        // rejected after the timeout and fail the test.
        ModalDriver driver({});
        form->T1->trigger();
    }
    police.Guest.reset();
    form->TestAction->trigger();
    TPoliceGuest bad = SampleGuest();
    // The gender must convert to an integer for the XML. "F" does not, and the conversion error's
    // text comes up in a critical box instead of the guest.
    bad.GenderID = "F";
    police.Guest = bad;
    form->TestAction->trigger();

    ASSERT_EQ(boxes.Shown.size(), 3u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes.Shown[0].Title, "恒舟Hoteva公安接口");
    EXPECT_EQ(boxes.Shown[0].Text.toStdString(), BuildGuestXml(SampleGuest()));
    EXPECT_TRUE(boxes.Shown[0].Text.startsWith("<Guest><RoomNo>0101</RoomNo>"));
    EXPECT_EQ(boxes.Shown[1].Icon, QMessageBox::NoIcon);
    EXPECT_EQ(boxes.Shown[1].Text, "当前没有客人资料");
    EXPECT_EQ(boxes.Shown[2].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Shown[2].Text, "'F' is not a valid integer value");
    // Each trigger asks the device anew, also when there is no guest or the guest cannot be turned
    // into XML.
    EXPECT_EQ(police.GuestRequests, 3);
}

TEST_F(InterfaceKindFormsTest, MemberTestOpensTheMemberDialogWithoutAPassword)
{
    auto form = MakeForm(InterfaceKind::Member, MemberActions(lockedMember));
    bool opened = false;
    {
        ModalDriver driver({[&](QWidget* dialog) {
            // The type is checked inside the step, while the dialog is certain to exist; only the
            // flag is read once the trigger has returned.
            opened = qobject_cast<TMemberTestForm*>(dialog) != nullptr;
            qobject_cast<QDialog*>(dialog)->reject();
        }});
        form->T1->trigger();
    }
    EXPECT_TRUE(opened);
}

class MemberTestFormTest : public InterfaceKindFormsTest {
protected:
    // Built on the wrapper from the base fixture, which is constructed earlier and destroyed later
    // than this member.
    TMemberTestForm form{lockedMember};
};

TEST_F(MemberTestFormTest, LaidOutAsNamedWithNoCloseButton)
{
    EXPECT_EQ(form.windowTitle(), "测试");
    EXPECT_EQ(form.size(), QSize(441, 311));
    EXPECT_EQ(form.ChannelCmb->currentText(), "酒店会员卡");
    EXPECT_EQ(form.ChannelCmb->itemText(1), "恒舟联盟卡");
    EXPECT_TRUE(form.ChannelCmb->isEditable());
    QStringList captions;
    for (QPushButton* b : form.findChildren<QPushButton*>()) captions << b->text();
    QStringList expected({"打开串口", "Beep", "关闭串口", "读卡", "写卡"});
    // Both lists are sorted, so the check does not depend on the order in which the buttons were
    // created.
    captions.sort();
    expected.sort();
    EXPECT_EQ(captions, expected);

    // Tab order from the first button round the whole dialog.
    QStringList order;
    QWidget* w = form.OpenPortBtn;
    for (int i = 0; i < 8; ++i, w = w->nextInFocusChain()) {
        // Skips whatever is not a stop of its own: widgets that take no focus, the dialog itself,
        // which has no parent, and nested widgets such as the line edit inside the editable combo
        // box, whose parent is the combo box.
        while (w->focusPolicy() == Qt::NoFocus || !w->parent() || w->parent() != &form)
            w = w->nextInFocusChain();
        order << w->objectName();
    }
    EXPECT_EQ(order, QStringList({"OpenPortBtn", "ClosePortBtn", "CardNoEdit", "PasswordEdit",
                                  "ReadCardBtn", "WriteCardBtn", "beepBtn", "ChannelCmb"}));
}

TEST_F(MemberTestFormTest, ButtonsRelayTheirCallsWithTheCardTypesChannel)
{
    form.OpenPortBtn->click();
    form.beepBtn->click();
    form.ClosePortBtn->click();
    form.CardNoEdit->setText("  M 1 ");
    form.WriteCardBtn->click();
    form.ChannelCmb->setCurrentIndex(1);
    form.WriteCardBtn->click();
    // The channel follows the exact text, not the selected index, which stays 1 from here on. With
    // the trailing space the text differs from the first item and gives 11; without it, the next
    // read gives -1.
    form.ChannelCmb->setEditText("酒店会员卡 ");  // typed, not the exact item
    form.ReadCardBtn->click();
    form.ChannelCmb->setEditText("酒店会员卡");
    form.ReadCardBtn->click();

    EXPECT_EQ(member.Calls, std::vector<std::string>({"OpenPort", "Beep", "ClosePort", "WriteCard",
                                                      "WriteCard", "ReadCard", "ReadCard"}));
    ASSERT_EQ(member.Writes.size(), 2u);
    EXPECT_EQ(member.Writes[0].CardNo, "  M 1 ");
    EXPECT_EQ(member.Writes[0].Text2 + member.Writes[0].Text3 + member.Writes[0].Text4, "");
    EXPECT_EQ(member.Writes[0].Channel, -1);
    EXPECT_EQ(member.Writes[1].Channel, 11);
    ASSERT_EQ(member.Reads.size(), 2u);
    EXPECT_EQ(member.Reads[0].Channel, 11);
    EXPECT_EQ(member.Reads[1].Channel, -1);
    EXPECT_FALSE(member.Reads[0].ReadOption);
    EXPECT_EQ(form.CardNoEdit->text(), "M-0042");
    EXPECT_EQ(form.PasswordEdit->text(), "9876");
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(MemberTestFormTest, AReadShowsWhatTheDeviceHandedBackEvenWhenItFails)
{
    form.CardNoEdit->setText("old");
    form.PasswordEdit->setText("old");
    member.ReadOk = false;
    // With a failing read and a blank card, the old text must still be replaced in both fields,
    // and no message box may appear.
    member.Card = {};
    form.ReadCardBtn->click();
    EXPECT_EQ(form.CardNoEdit->text(), "");
    EXPECT_EQ(form.PasswordEdit->text(), "");
    form.CardNoEdit->setText("");
    form.WriteCardBtn->click();
    ASSERT_EQ(member.Writes.size(), 1u);
    EXPECT_EQ(member.Writes[0].CardNo, "");
    EXPECT_TRUE(boxes.Shown.empty());
}

}  // namespace
