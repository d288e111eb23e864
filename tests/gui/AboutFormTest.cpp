/*
 * Checks the About box without showing it: the constructor alone must fill in the texts for the
 * interface kind, the sizes and the state of the memo. Both tests read the form's public widgets
 * directly.
 */
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui/GuiTestSupport.h"
#include "gui/AboutFormUnit.h"

namespace {
TEST(AboutFormTest, NamesTheInterfaceOfEachKind)
{
    struct Case { InterfaceKind kind; QString title; };
    const Case cases[] = {
        {InterfaceKind::Doorlock, "恒舟Hoteva门锁接口"},
        {InterfaceKind::Police, "恒舟Hoteva公安接口"},
        {InterfaceKind::Member, "恒舟Hoteva会员卡接口"},
    };
    for (const Case& c : cases) {
        TAboutForm about(c.kind);
        EXPECT_EQ(about.windowTitle(), "关于 " + c.title);
        EXPECT_EQ(about.lblAppTitle->text(), c.title);
        EXPECT_EQ(about.lblVersion->text(), "版本 1.0.0.0");
        EXPECT_FALSE(about.lblCopyright->text().isEmpty());
        EXPECT_FALSE(about.lblCompany->text().isEmpty());
    }
}

TEST(AboutFormTest, TheMemoStaysEmptyAndOutOfReach)
{
    TAboutForm about(InterfaceKind::Doorlock);
    EXPECT_EQ(about.size(), QSize(413, 262));
    EXPECT_EQ(about.Image1->size(), QSize(132, 238));
    EXPECT_TRUE(about.mmo->toPlainText().isEmpty());
    EXPECT_FALSE(about.mmo->isEnabled());
    EXPECT_EQ(about.mmo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(about.btnOK->text(), "确定(&O)");
    about.btnOK->click();
    // The dialog was never run with exec(), so its result starts as Rejected; only the click can
    // have made it Accepted.
    EXPECT_EQ(about.result(), QDialog::Accepted);
}
}  // namespace
