/*
 * Checks the option dialog against a real settings file in a temporary folder. Store() writes the
 * file and loads it, the dialog is then built from the loaded settings, and after a click the
 * tests compare the settings in memory, the file on disk and the recorded message boxes. The
 * dialog takes its values when it is constructed, so Store() has to come first. The last test adds
 * a check of the hotel id that is answered from another thread.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

#include "gui/OptionFormUnit.h"
#include "gui/GuiTestSupport.h"

namespace {
class OptionFormTest : public ::testing::Test {
protected:
    // Settings loaded from a file that holds the given port name and hotel id.
    void Store(const std::string& portName, const std::string& hotelId)
    {
        // Replaces the whole file. The [SysOption] key is not the dialog's own; it is there so
        // that a test can see it survive a save.
        WriteFileBytes(path, "[SysOption]\r\nDoorlockPortNo=8886\r\n[DoorlockOption]\r\nPortName=" +
                                 portName + "\r\nHotelId=" + hotelId + "\r\n");
        option.Load();
    }
    std::string StoredPortName() const
    {
        // Reads the file through a second object, so the result shows what was saved and not what
        // the first object remembers.
        TOption reloaded(path);
        reloaded.Load();
        return reloaded.PortName();
    }

    TempDir dir;
    // The order of these members matters: the path needs the folder and the settings need the
    // path.
    std::string path = dir.File("Option.ini");
    TOption option{path};
    RecordedBoxes boxes;
};

TEST_F(OptionFormTest, HasItsControls)
{
    TOptionForm form(option);
    EXPECT_EQ(form.windowTitle(), "H8门锁接口配置");
    EXPECT_EQ(form.size(), QSize(324, 221));
    EXPECT_EQ(form.Label3->text(), "端    口:");
    EXPECT_EQ(form.lbl1->text(), "酒店标示：");
    // Not editable, so the operator can choose only from the eight listed ports.
    EXPECT_FALSE(form.PortNameCmb->isEditable());
    QStringList ports;
    for (int i = 0; i < form.PortNameCmb->count(); ++i) ports << form.PortNameCmb->itemText(i);
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}));
    EXPECT_EQ(form.OKBtn->text(), "确定");
    EXPECT_TRUE(form.OKBtn->isDefault());
    EXPECT_EQ(form.CancelBtn->text(), "取消");
}

TEST_F(OptionFormTest, SelectsTheStoredPortInAnyCaseAndStoresTheListText)
{
    // The stored name is matched to the list without regard to case, and the list's spelling is
    // saved: "com3" selects index 2 and is stored as "COM3". A name that is not listed, such as
    // "COM9", leaves index -1.
    struct Case { std::string stored; int index; std::string saved; };
    const Case cases[] = {
        {"COM1", 0, "COM1"},
        {"com3", 2, "COM3"},
        {"Com8", 7, "COM8"},
        {"COM9", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Written anew for each case, because OK in the previous pass has changed both the file
        // and the settings.
        Store(c.stored, "1234");
        TOptionForm form(option);
        EXPECT_EQ(form.PortNameCmb->currentIndex(), c.index);
        EXPECT_EQ(form.HotelIdedt->text(), "1234");
        form.OKBtn->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(option.PortName(), c.saved);
        EXPECT_EQ(StoredPortName(), c.saved);
    }
}

TEST_F(OptionFormTest, OkStoresTheHotelIdAsTypedAndAsksForARestart)
{
    Store("COM2", "FFFF");
    TOptionForm form(option);
    // Index 4 is the fifth entry, COM5.
    form.PortNameCmb->setCurrentIndex(4);
    // The spaces and mixed case must come back unchanged, since the dialog stores the id without
    // trimming it.
    form.HotelIdedt->setText(" 0A1b ");
    form.OKBtn->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(option.PortName(), "COM5");
    EXPECT_EQ(option.HotelId(), " 0A1b ");
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text, "请重新启动程序,以启用设置的参数！");
    EXPECT_EQ(boxes.Shown[0].Title, "提示");
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Information);
    // The system settings' keys in the same file stay where they were.
    EXPECT_NE(ReadFileBytes(path).find("DoorlockPortNo=8886"), std::string::npos);
}

TEST_F(OptionFormTest, CancelAndEscapeSaveNothing)
{
    Store("COM2", "FFFF");
    // Comparing the complete bytes also catches a save that rewrites the same values.
    const std::string before = ReadFileBytes(path);
    {
        TOptionForm form(option);
        form.PortNameCmb->setCurrentIndex(6);
        form.HotelIdedt->setText("9999");
        form.CancelBtn->click();
        EXPECT_EQ(form.result(), QDialog::Rejected);
    }
    {
        TOptionForm form(option);
        // Shown first, because a dialog that was never visible would pass the check below without
        // Escape doing anything.
        form.show();
        form.HotelIdedt->setText("9999");
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
    }
    EXPECT_EQ(ReadFileBytes(path), before);
    EXPECT_EQ(option.PortName(), "COM2");
    EXPECT_EQ(option.HotelId(), "FFFF");
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(OptionFormTest, AFailedSaveIsShownAndLeavesTheSettingsAsTheyWere)
{
    // The folder does not exist, so the save must fail. Nothing is loaded either, so the settings
    // hold their defaults.
    TOption unwritable(dir.File("missing-folder/Option.ini"));
    TOptionForm form(unwritable);
    form.show();
    form.PortNameCmb->setCurrentIndex(3);
    form.HotelIdedt->setText("1234");
    form.OKBtn->click();
    EXPECT_TRUE(form.isVisible());
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Shown[0].Text.toStdString(),
              "Unable to write to " + dir.File("missing-folder/Option.ini"));
    // The choices were COM4 and 1234. After the failed save the object in memory still has the
    // defaults, so it does not run ahead of the file.
    EXPECT_EQ(unwritable.PortName(), "COM1");
    EXPECT_EQ(unwritable.HotelId(), "FFFF");
}
// The identifier is tried on the encoder (whose answer comes on the station's thread) before
// it is saved: one the library refuses is shown and not saved, and the dialog stays open.
TEST_F(OptionFormTest, OkTriesTheHotelIdOnTheEncoderAndSavesOnlyOneItTakes)
{
    Store("COM2", "FFFF");
    std::vector<std::string> asked;
    std::vector<std::thread> answering;
    const HotelIdCheck check = [&](const std::string& hotelId, HotelIdAnswer answer) {
        asked.push_back(hotelId);
        // The thread outlives this call, so it takes the id by value and the answer by move.
        answering.emplace_back([hotelId, answer = std::move(answer)] {
            answer(hotelId == "12ab" ? "门锁接口授权错误！" : "");
        });
    };
    {
        TOptionForm form(option, check);
        form.show();
        form.HotelIdedt->setText("12ab");
        // The checks follow directly, without processing events, so the click has to wait for the
        // answer from the other thread before it returns.
        form.OKBtn->click();
        EXPECT_TRUE(form.isVisible());
        // The dialog must accept input again after a refusal, so that the operator can correct the
        // id.
        EXPECT_TRUE(form.isEnabled());
        ASSERT_EQ(boxes.Shown.size(), 1u);
        EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(boxes.Shown[0].Text, "卡机库拒绝了酒店标示\"12ab\": 门锁接口授权错误！\n设置未保存。");
        EXPECT_EQ(option.HotelId(), "FFFF");
        EXPECT_NE(ReadFileBytes(path).find("HotelId=FFFF"), std::string::npos);

        form.HotelIdedt->setText("1A2B");
        form.OKBtn->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(option.HotelId(), "1A2B");
        ASSERT_EQ(boxes.Shown.size(), 2u);
        EXPECT_EQ(boxes.Shown[1].Text, "请重新启动程序,以启用设置的参数！");
    }
    // Destroying a std::thread that is still joinable ends the process, so each is joined before
    // the vector goes.
    for (std::thread& t : answering) t.join();
    // Each OK asks exactly once, with the id as typed.
    EXPECT_EQ(asked, (std::vector<std::string>{"12ab", "1A2B"}));
}
}  // namespace
