// The demo window against the real encoder library and its simulated encoder.

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "Form1.h"
#include "lockdemo/LockdemoTestSupport.h"
#include "qxlocksdk.h"

namespace {

// Gives each test its own simulated encoder, data folder and window. The window's buttons work
// through the real library at kLibrary, the encoder's state is set or inspected with Sim(), and
// what the window tells the user is collected in boxes.
class Form1Test : public ::testing::Test {
protected:
    // Builds a window on the test's data folder. Tests call it again to have AuthID.txt read anew
    // or to put another library in the default's place.
    std::unique_ptr<Form1> NewForm(std::vector<std::string> candidates = {kLibrary})
    {
        return std::make_unique<Form1>(QString::fromStdString(data.Path().string()),
                                       std::move(candidates));
    }

    // Mixed states give false for either argument. That is why the tests expect
    // PortButtonsEnabled(false) to be true instead of expecting PortButtonsEnabled(true) to be
    // false, which one disabled button would satisfy.
    bool PortButtonsEnabled(bool enabled)
    {
        return form->Command2->isEnabled() == enabled && form->Command3->isEnabled() == enabled &&
               form->Command4->isEnabled() == enabled && form->Command8->isEnabled() == enabled;
    }

    // Leaves no recorded box behind, so a test's own counts start at zero. A failed ASSERT returns
    // from this helper, not from the test that called it.
    void OpenPort()
    {
        form->Command1->click();
        ASSERT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
        boxes.Shown.clear();
    }

    void FillCard(const QString& room, const QString& start, const QString& unit,
                  const QString& length, const QString& stop)
    {
        form->txtRoomNo->setText(room);
        form->txtStartTime->setText(start);
        form->txtTimeUnit->setText(unit);
        form->txtTimeLength->setText(length);
        form->txtStopFlag->setText(stop);
    }

    SimulatedEncoder encoder;
    TempDir data;
    RecordedBoxes boxes;
    // Must stay the last member: its initialiser calls NewForm(), which uses data, and being
    // destroyed first it lets the window go while the encoder, folder and recorder still exist.
    std::unique_ptr<Form1> form = NewForm();
};

// The library as the window loaded it: the same path gives the same instance, whose open port
// belongs to this process. The raw card copy needs the open port, so it tells whether it is open.
class LoadedLibrary {
public:
    // Loading a library that is already loaded gives the same handle and adds a reference, so
    // dlclose() below gives back this object's reference and leaves the window's alone.
    LoadedLibrary() : handle_(dlopen(kLibrary.c_str(), RTLD_NOW)) {}
    ~LoadedLibrary() { if (handle_) dlclose(handle_); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Returns the library's result code, which the tests expect to be 0 with the port open and 20
    // with it closed, or -1 when the function is not found.
    int32_t ReadCardBuff()
    {
        auto read = reinterpret_cast<decltype(&SDK_QXReadCardBuff)>(dlsym(handle_, "SDK_QXReadCardBuff"));
        EXPECT_NE(read, nullptr);
        char buffer[256];
        return read ? read(buffer, sizeof buffer) : -1;
    }

private:
    void* handle_;
};

TEST_F(Form1Test, OpensCentredWithItsCaptionBoxesAndButtons)
{
    EXPECT_EQ(form->objectName(), "Form1");
    EXPECT_EQ(form->windowTitle(), "门锁接口开发演示程序_H8");
    EXPECT_EQ(form->size(), QSize(575, 410));
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowCloseButtonHint);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // center() works in whole pixels, so the two centres may differ by a pixel in x and in y.
    EXPECT_LE((form->geometry().center() - screenCentre).manhattanLength(), 2);

    struct Box { QLineEdit* box; const char* name; QLabel* label; const char* caption; const char* text; };
    const Box boxList[] = {
        {form->txtComPort, "txtComPort", form->Label1, "读卡器端口:", "3"},
        {form->txtStartTime, "txtStartTime", form->Label2, "起始时间:", ""},
        {form->txtTimeUnit, "txtTimeUnit", form->Label3, "时间单位:", ""},
        {form->txtStopFlag, "txtStopFlag", form->Label4, "挂失标志:", ""},
        {form->txtTimeLength, "txtTimeLength", form->Label5, "时间长度:", ""},
        {form->txtRoomNo, "txtRoomNo", form->Label6, "房间门锁编码:", ""},
        {form->txtCardNo, "txtCardNo", form->Label7, "卡片ID号:", ""},
        {form->txtAuthID, "txtAuthID", form->Label8, "酒店标识:", "FFFF"},
    };
    // Must come before the geometry checks: without it the children are not visible, and the loop
    // over them at the end would skip them all.
    form->show();
    for (const Box& b : boxList) {
        EXPECT_EQ(b.box->objectName(), b.name);
        EXPECT_EQ(form->findChild<QLineEdit*>(b.name), b.box);
        EXPECT_EQ(b.box->text(), b.text) << b.name;
        EXPECT_EQ(b.label->text(), b.caption) << b.name;
        // The label sits on the box's left, on its row.
        EXPECT_LT(b.label->geometry().right(), b.box->geometry().left()) << b.name;
        EXPECT_EQ(b.label->geometry().center().y(), b.box->geometry().center().y()) << b.name;
    }
    // Two columns, each top to bottom in its order.
    const QLineEdit* left[] = {form->txtComPort, form->txtStopFlag, form->txtRoomNo, form->txtAuthID};
    const QLineEdit* right[] = {form->txtStartTime, form->txtTimeUnit, form->txtTimeLength, form->txtCardNo};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(left[row]->x(), left[0]->x());
        EXPECT_EQ(right[row]->x(), right[0]->x());
        EXPECT_LT(left[row]->geometry().right(), right[row]->x());
        EXPECT_EQ(left[row]->y(), right[row]->y());
        if (row > 0) {
            EXPECT_GT(left[row]->y(), left[row - 1]->y());
        }
    }

    struct Button { QPushButton* button; const char* name; const char* caption; int row; bool enabled; };
    const Button buttons[] = {
        {form->Command1, "Command1", "获取读卡机端口", 1, true},
        {form->Command2, "Command2", "读客人开门卡", 1, false},
        {form->Command3, "Command3", "写客人开门卡", 1, false},
        {form->Command8, "Command8", "清客人卡", 1, false},
        {form->Command4, "Command4", "关闭卡机端口", 2, false},
        {form->Command6, "Command6", "帮助", 2, true},
        {form->Command5, "Command5", "退出程序", 2, true},
    };
    // The table lists the buttons of a row from left to right, so a button is compared with its
    // predecessor except where a new row starts.
    for (size_t i = 0; i < std::size(buttons); ++i) {
        const Button& b = buttons[i];
        EXPECT_EQ(b.button->objectName(), b.name);
        EXPECT_EQ(b.button->parentWidget(), form->Frame1) << b.name;
        EXPECT_EQ(b.button->text(), b.caption) << b.name;
        EXPECT_EQ(b.button->isEnabled(), b.enabled) << b.name;
        EXPECT_EQ(b.button->y(), (b.row == 1 ? form->Command1 : form->Command4)->y()) << b.name;
        if (i > 0 && buttons[i - 1].row == b.row) {
            EXPECT_GT(b.button->x(), buttons[i - 1].button->x());
        }
    }
    EXPECT_GT(form->Command4->y(), form->Command1->y());
    EXPECT_GT(form->Frame1->y(), form->txtAuthID->geometry().bottom());
    // Everything inside the window.
    for (QWidget* child : form->findChildren<QWidget*>()) {
        if (!child->isVisible()) continue;
        // A child's own geometry is relative to its parent, and the buttons sit in Frame1, so the
        // corner is mapped to the window first.
        const QRect inForm(child->mapTo(form.get(), QPoint(0, 0)), child->size());
        EXPECT_TRUE(form->rect().contains(inForm)) << child->objectName().toStdString();
    }
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(Form1Test, ScanAndOpenEnableThePortButtonsAndAFailedOpenDisablesThem)
{
    encoder.Sim({"port", "5"});
    form->Command1->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
    EXPECT_EQ(form->txtComPort->text(), "5");
    EXPECT_TRUE(PortButtonsEnabled(true));

    boxes.Shown.clear();
    // The scan still works and the open after it fails. The fault is used up by this one click:
    // the next succeeds without it being withdrawn.
    encoder.Sim({"fault", "open", "20"});
    form->Command1->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口失败!"});
    EXPECT_TRUE(PortButtonsEnabled(false));
    // The scan reaches the encoder whatever the box says.
    form->txtComPort->setText("9");
    boxes.Shown.clear();
    form->Command1->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
    EXPECT_EQ(form->txtComPort->text(), "5");
    EXPECT_TRUE(PortButtonsEnabled(true));
    for (const auto& box : boxes.Shown) {
        EXPECT_EQ(box.Title, "门锁接口开发演示程序_H8");
        EXPECT_EQ(box.Icon, QMessageBox::NoIcon);
    }
}

TEST_F(Form1Test, AScanThatFindsNothingChangesNothing)
{
    OpenPort();
    // Had the scan's port been taken over, the box would show 7. It keeps the 1 that OpenPort()
    // put there in place of the initial 3.
    encoder.Sim({"port", "7"});
    encoder.Sim({"fault", "scan", "26"});
    form->Command1->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"没有找到读卡机"});
    EXPECT_EQ(form->txtComPort->text(), "1");
    EXPECT_TRUE(PortButtonsEnabled(true));
}

TEST_F(Form1Test, AWrittenCardReadsBackWithTheValuesWritten)
{
    OpenPort();
    // Entries that need cleaning: " 1" is read as 1, "2.5" rounds to the even 2, and "1 (lost)"
    // gives its leading 1. The read further down returns these cleaned values.
    FillCard("0101", "26121514", " 1", "2.5", "1 (lost)");
    form->txtAuthID->setText(" 1A2B ");
    form->Command3->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"写卡成功"});
    EXPECT_EQ(form->txtCardNo->text(), "0000000001");
    const std::string shown = encoder.Sim({"show"});
    EXPECT_NE(shown.find("time length: 2\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("hotel id:    1A2B\n"), std::string::npos) << shown;

    // Junk in the boxes makes sure that the values checked next come from the card and are not
    // left over from the write.
    FillCard("x", "x", "x", "x", "x");
    form->txtCardNo->setText("x");
    boxes.Shown.clear();
    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"读卡成功"});
    EXPECT_EQ(form->txtRoomNo->text(), "0101");
    EXPECT_EQ(form->txtStartTime->text(), "26121514");
    EXPECT_EQ(form->txtTimeUnit->text(), "1");
    EXPECT_EQ(form->txtTimeLength->text(), "2");
    EXPECT_EQ(form->txtStopFlag->text(), "1");
    EXPECT_EQ(form->txtCardNo->text(), "0000000001");

    // Written for hotel 1A2B; read as any other hotel it is refused and the boxes stay empty.
    form->txtAuthID->setText("123");  // not 4 characters: FFFF
    boxes.Shown.clear();
    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"比对卡片密码错误"});
    // The read before had filled these six, so a refused read has to clear them, or the earlier
    // card's values would still be on screen.
    for (QLineEdit* box : {form->txtRoomNo, form->txtStartTime, form->txtTimeUnit,
                           form->txtTimeLength, form->txtStopFlag, form->txtCardNo})
        EXPECT_TRUE(box->text().isEmpty()) << box->objectName().toStdString();
}

TEST_F(Form1Test, FailedCardCallsShowTheirResultCode)
{
    OpenPort();
    form->Command2->click();  // a blank card
    FillCard("0101", "26131514", "1", "2", "0");  // month 13
    form->Command3->click();
    // 40 has no text of its own, so the box shows the number. The card is taken away next, before
    // the clear, which then finds none.
    encoder.Sim({"fault", "read", "40"});
    form->Command2->click();
    encoder.Sim({"remove"});
    form->Command8->click();
    EXPECT_EQ(boxes.Texts(), (QStringList{"这张卡是新的用户卡", "传入的日期时间格式错误",
                                          "不知道的错误,错误代码:40", "没有找到可用的卡片"}));
    EXPECT_EQ(form->txtCardNo->text(), "");
}

TEST_F(Form1Test, ClearCancelsTheGuestCard)
{
    OpenPort();
    FillCard("0101", "26121514", "0", "3", "0");
    form->Command3->click();
    form->Command8->click();
    // A cleared card is not a blank one: this read reports a cancelled card, whereas an untouched
    // card is reported as a new one.
    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), (QStringList{"写卡成功", "退卡成功", "这张卡是已注销的卡"}));
}

TEST_F(Form1Test, ANumberOutsideThe32BitRangeIsRefusedAndNothingIsWritten)
{
    OpenPort();
    // 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, an ordinary length, and the card
    // would be written with it. The -1 for the unit is within the range and is not what gets
    // refused.
    FillCard("0101", "26121514", "-1", "4294967297", "0");
    form->Command3->click();
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_TRUE(boxes.Shown[0].Text.startsWith("时间长度超出范围: 4294967297")) << boxes.Shown[0].Text.toStdString();
    EXPECT_EQ(form->txtCardNo->text(), "");
    EXPECT_NE(encoder.Sim({"show"}).find("card: blank"), std::string::npos);
}

TEST_F(Form1Test, CloseAndExitCloseTheOpenPort)
{
    // Held through the whole test, so that the library and its port state stay loaded even if the
    // window lets go of its own reference.
    LoadedLibrary library;
    OpenPort();
    EXPECT_EQ(library.ReadCardBuff(), 0);
    form->Command4->click();
    EXPECT_TRUE(PortButtonsEnabled(false));
    EXPECT_EQ(library.ReadCardBuff(), 20);

    OpenPort();
    // Shown first, since a window that was never shown would pass the isVisible() check without
    // Command5 doing anything.
    form->show();
    form->Command5->click();
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(PortButtonsEnabled(false));
    EXPECT_EQ(library.ReadCardBuff(), 20);
    EXPECT_TRUE(boxes.Shown.empty());
}

TEST_F(Form1Test, HelpShowsSixLinesWithTheInformationIcon)
{
    form->Command6->click();
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Information);
    EXPECT_EQ(boxes.Shown[0].Title, "门锁接口开发演示程序_H8");
    const QStringList lines = boxes.Shown[0].Text.split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(lines[0], "挂失标志：1.挂失客人卡,0-不挂失客人卡");
    EXPECT_EQ(lines[1], "房间编码：2.房间号的门锁编码");
    EXPECT_EQ(lines[2], "起始时间：3.开门的有效起始时间");
    EXPECT_EQ(lines[3], "时间单位：4.-1-无效，0-小时，1-天，2-月，3-年");
    EXPECT_EQ(lines[4], "时间长度：5.时间单位=小时或天,时间长度就为1-63,时间单位为月时，时间长度就为1-15,"
                        "时间单位为年时，时间长度就为1-3");
    EXPECT_EQ(lines[5], "卡片ID:   6.唯一的开门卡卡片ID号,此ID号由接口自动完成,用户无需生成，"
                        "但建议在应用程序中要管理起来");
}

TEST_F(Form1Test, TheHotelIdentifierComesFromAuthIdTxtAndIsSavedAfterEveryKey)
{
    const std::string path = data.File("AuthID.txt");
    // Two lines, to show that the identifier comes from the last one and not from the first.
    WriteFileBytes(path, "1111\n2B3C\n");
    form = NewForm();
    EXPECT_EQ(form->txtAuthID->text(), "2B3C");

    // Sends real key events, which setText() would not. The box's whole text replaces the file's
    // former two lines and is not held to four characters.
    QTest::keyClicks(form->txtAuthID, "7E");
    EXPECT_EQ(ReadFileBytes(path), "2B3C7E\n");
    QTest::keyClick(form->txtAuthID, Qt::Key_Backspace);
    EXPECT_EQ(ReadFileBytes(path), "2B3C7\n");
    EXPECT_TRUE(boxes.Shown.empty());

    // A file made by the form is no more open than 0640; one rewritten keeps its mode.
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    QTest::keyClicks(form->txtAuthID, "1");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(path);
    QTest::keyClicks(form->txtAuthID, "2");
    EXPECT_EQ(ReadFileBytes(path), "2B3C712\n");
    // Masks out the bits of 0640; what is left must be none, so a stricter umask passes as well.
    EXPECT_EQ(fs::status(path).permissions() & ~(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read),
              fs::perms::none);

    WriteFileBytes(path, "");
    form = NewForm();
    EXPECT_EQ(form->txtAuthID->text(), "FFFF");
}

TEST_F(Form1Test, AnAuthIdTxtThatCannotBeWrittenIsReported)
{
    std::filesystem::create_directory(data.File("AuthID.txt"));  // a folder in the file's place
    form = NewForm();
    QTest::keyClicks(form->txtAuthID, "12");
    ASSERT_EQ(boxes.Shown.size(), 1u) << "one message, not one for every key";
    EXPECT_TRUE(boxes.Shown[0].Text.contains("AuthID.txt")) << boxes.Shown[0].Text.toStdString();

    // Once it can be written again, it is, and a new failure is reported again.
    std::filesystem::remove(data.File("AuthID.txt"));
    QTest::keyClicks(form->txtAuthID, "3");
    // The save writes the whole box, so the "12" typed while saving failed is not lost.
    EXPECT_EQ(ReadFileBytes(data.File("AuthID.txt")), "FFFF123\n");
    std::filesystem::remove(data.File("AuthID.txt"));
    std::filesystem::create_directory(data.File("AuthID.txt"));
    // The successful save in between is what lets a second failure be reported, making two boxes
    // in all.
    QTest::keyClicks(form->txtAuthID, "4");
    EXPECT_EQ(boxes.Shown.size(), 2u);
}

TEST_F(Form1Test, WithoutTheLibraryTheWindowOpensAndAButtonNamesWhatIsMissing)
{
    form = NewForm({data.File("libqxlocksdk.so")});
    form->show();
    EXPECT_TRUE(form->isVisible());
    // The library is first needed here, so opening the window above raises no box; the one counted
    // next is from this click.
    form->Command1->click();
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_TRUE(boxes.Shown[0].Text.contains("libqxlocksdk.so")) << boxes.Shown[0].Text.toStdString();
    // The loader's reason, once.
    EXPECT_EQ(boxes.Shown[0].Text.count("cannot open shared object file"), 1) << boxes.Shown[0].Text.toStdString();
    EXPECT_EQ(form->txtComPort->text(), "3");
    EXPECT_TRUE(PortButtonsEnabled(false));

    // A library without the function: the message names the function.
    boxes.Shown.clear();
    // The C math library loads, so the failure moves on from the library to the first function the
    // button asks for.
    form = NewForm({"libm.so.6"});
    form->Command1->click();
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_TRUE(boxes.Shown[0].Text.contains("SDK_QXScanReaderPort")) << boxes.Shown[0].Text.toStdString();
}

}  // namespace
