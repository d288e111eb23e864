/*
 * Drives the password prompt and the change-password dialog through their own widgets: text is put
 * into the edits, a button is clicked, and the outcome is read from result(), the recorded message
 * boxes and the stored password. When both dialogs are given the same SysOption, a password
 * changed in one is at once what the other checks. The tests start with "secret" as the password
 * in force. No dialog runs its own event loop here, as click() calls the handlers directly and
 * returns when they are done.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "gui/GuiTestSupport.h"
#include "gui/ChangePasswordFormUnit.h"
#include "gui/CheckPasswordFormUnit.h"

namespace {
class PasswordFormTest : public ::testing::Test {
protected:
    // Enters text into the prompt; true when the dialog closed with OK.
    bool Prompt(const QString& entry)
    {
        // A new prompt for each call, so neither an entry nor a result carries over from the last
        // one.
        TCheckPasswordForm prompt(t.SysOption, nullptr);
        prompt.edtPswd->setText(entry);
        prompt.btnOK->click();
        // A refusal leaves the prompt open, so false then stands for the untouched result 0, not
        // for a cancel.
        return prompt.result() == QDialog::Accepted;
    }

    TestContext t;
    // Collects boxes over the whole test, so the counts are totals since its start; Prompt() adds
    // one for each refusal.
    RecordedBoxes boxes;
};

TEST(TrimPasswordEntryTest, DropsBlanksAndControlCharactersAtBothEndsOnly)
{
    struct Case { QString in, out; };
    // QString::trimmed() would not satisfy these rows: it leaves U+0001 and U+001F in place, as
    // they are not whitespace to Qt, and it removes U+3000, which is. The blank inside "se cret"
    // stays.
    const Case cases[] = {
        {"secret", "secret"},
        {"  secret\t\r\n", "secret"},
        {QString(QChar(1)) + "se cret" + QChar(0x1f), "se cret"},
        {" \t ", ""},
        {QStringLiteral("\u3000secret"), QStringLiteral("\u3000secret")},  // not a blank here
    };
    for (const Case& c : cases) EXPECT_EQ(TrimPasswordEntry(c.in), c.out) << c.in.toStdString();
}

TEST_F(PasswordFormTest, ThePromptHasItsControls)
{
    TCheckPasswordForm prompt(t.SysOption, nullptr);
    EXPECT_EQ(prompt.windowTitle(), "请输入管理员密码");
    EXPECT_EQ(prompt.size(), QSize(306, 140));
    EXPECT_EQ(prompt.Image1->size(), QSize(32, 32));
    EXPECT_EQ(prompt.Label1->text(), "密码：");
    EXPECT_EQ(prompt.edtPswd->echoMode(), QLineEdit::Password);
    EXPECT_EQ(prompt.btnOK->text(), "确定");
    EXPECT_TRUE(prompt.btnOK->isDefault());
    EXPECT_EQ(prompt.btnCancel->text(), "取消");
    for (const char* name : {"Image1", "Label1", "edtPswd", "btnOK", "btnCancel"})
        EXPECT_NE(prompt.findChild<QWidget*>(name), nullptr) << name;
}

TEST_F(PasswordFormTest, ThePromptPassesTheTrimmedEntryOnly)
{
    EXPECT_TRUE(Prompt("secret"));
    EXPECT_TRUE(Prompt("  secret \t"));
    EXPECT_TRUE(boxes.Shown.empty());
    EXPECT_FALSE(Prompt("SECRET"));
    EXPECT_FALSE(Prompt(""));
    EXPECT_EQ(boxes.Shown.size(), 2u);
}

TEST_F(PasswordFormTest, AWrongEntryKeepsThePromptOpenWithTheEntryAndFocus)
{
    TCheckPasswordForm prompt(t.SysOption, nullptr);
    prompt.show();
    prompt.activateWindow();
    // Focus is moved away first; otherwise the check of focusWidget() would also hold if the
    // handler left the focus alone.
    prompt.btnOK->setFocus();
    prompt.edtPswd->setText("wrong");
    prompt.btnOK->click();
    EXPECT_TRUE(prompt.isVisible());
    EXPECT_EQ(prompt.result(), 0);
    EXPECT_EQ(prompt.edtPswd->text(), "wrong");
    EXPECT_EQ(prompt.focusWidget(), prompt.edtPswd);
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "密码错误 ！");
    EXPECT_EQ(boxes.Shown[0].Title, "提示");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
}

// The platform would show bullets; the operators know stars.
TEST_F(PasswordFormTest, EveryPasswordBoxShowsStars)
{
    TCheckPasswordForm prompt(t.SysOption, nullptr);
    TChangePasswordForm change(t.SysOption, nullptr);
    for (QLineEdit* box : {prompt.edtPswd, change.edtPswd, change.edtConfirmPswd}) {
        SCOPED_TRACE(box->objectName().toStdString());
        box->setText("pa55");
        EXPECT_EQ(box->displayText(), "****");
        EXPECT_EQ(box->text(), "pa55");
    }
}

TEST_F(PasswordFormTest, TheChangeDialogHasItsControls)
{
    TChangePasswordForm change(t.SysOption, nullptr);
    EXPECT_EQ(change.windowTitle(), "更改管理员密码");
    EXPECT_EQ(change.size(), QSize(346, 163));
    EXPECT_EQ(change.Image1->size(), QSize(48, 48));
    EXPECT_EQ(change.Label1->text(), "新密码：");
    EXPECT_EQ(change.Label2->text(), "新密码确认：");
    EXPECT_EQ(change.edtPswd->echoMode(), QLineEdit::Password);
    EXPECT_EQ(change.edtConfirmPswd->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(change.btnOK->isDefault());
    EXPECT_EQ(change.btnCancel->text(), "取消");
}

TEST_F(PasswordFormTest, DifferentEntriesChangeNothingAndStayAsTyped)
{
    TChangePasswordForm change(t.SysOption, nullptr);
    change.show();
    // The entries differ in case alone, so the comparison has to be case-sensitive to refuse them.
    change.edtPswd->setText("newpass");
    change.edtConfirmPswd->setText("NewPass");
    change.btnOK->click();
    EXPECT_TRUE(change.isVisible());
    EXPECT_EQ(change.edtPswd->text(), "newpass");
    EXPECT_EQ(change.edtConfirmPswd->text(), "NewPass");
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "您两次输入的密码不一致，请重新输入！");
    EXPECT_EQ(boxes.Shown[0].Title, "提示");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(t.SysOption.Password, "secret");
    // The refusal comes before any save, so the file is as untouched as the password in memory.
    EXPECT_TRUE(ReadFileBytes(t.Dir.File("Option.ini")).empty());
}

TEST_F(PasswordFormTest, ANewPasswordIsStoredWithoutItsBlanks)
{
    TChangePasswordForm change(t.SysOption, nullptr);
    // Both entries are trimmed before they are compared, so these two agree although the raw texts
    // differ.
    change.edtPswd->setText("  newpass ");
    change.edtConfirmPswd->setText("newpass");
    change.btnOK->click();
    EXPECT_EQ(change.result(), QDialog::Accepted);
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "管理员密码更改成功！");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Information);

    // What was saved is what a restarted program checks against.
    TSysOption reloaded(t.Dir.File("Option.ini"));
    reloaded.Load();
    EXPECT_TRUE(reloaded.VerifyPassword("newpass"));
    EXPECT_FALSE(reloaded.VerifyPassword("secret"));
    // The object in memory has to follow as well as the file, since the prompt reads t.SysOption
    // and not the reloaded one.
    EXPECT_FALSE(Prompt("secret"));
    EXPECT_TRUE(Prompt(" newpass"));
}

TEST_F(PasswordFormTest, BlankEntriesMakeTheEmptyEntryThePassword)
{
    TChangePasswordForm change(t.SysOption, nullptr);
    // One blank and no text both trim to "", so they agree, and the empty text becomes the
    // password.
    change.edtPswd->setText(" ");
    change.edtConfirmPswd->setText("");
    change.btnOK->click();
    EXPECT_EQ(change.result(), QDialog::Accepted);
    EXPECT_TRUE(Prompt(""));
    EXPECT_TRUE(Prompt("\t"));
    EXPECT_FALSE(Prompt("secret"));
}

TEST_F(PasswordFormTest, AFailedSaveIsShownAndTheDialogStaysOpen)
{
    // The folder does not exist, so the file cannot be created and the save fails after the
    // entries have been found equal.
    TSysOption unwritable(t.Dir.File("missing-folder/Option.ini"));
    TChangePasswordForm change(unwritable, nullptr);
    change.show();
    change.edtPswd->setText("newpass");
    change.edtConfirmPswd->setText("newpass");
    change.btnOK->click();
    EXPECT_TRUE(change.isVisible());
    EXPECT_EQ(change.result(), 0);
    ASSERT_EQ(boxes.Shown.size(), 1u);  // no success message after the error
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Shown[0].Text.toStdString(),
              "Unable to write to " + t.Dir.File("missing-folder/Option.ini"));
}

TEST_F(PasswordFormTest, CancelChangesNothing)
{
    TChangePasswordForm change(t.SysOption, nullptr);
    // The entries agree, so OK would have saved them; what leaves the password alone is the Cancel
    // button.
    change.edtPswd->setText("newpass");
    change.edtConfirmPswd->setText("newpass");
    change.btnCancel->click();
    EXPECT_EQ(change.result(), QDialog::Rejected);
    EXPECT_TRUE(boxes.Shown.empty());
    EXPECT_EQ(t.SysOption.Password, "secret");
}
}  // namespace
