// The demo window with a Windows encoder DLL, run by the encoder host under Wine: the simulated
// encoder built as a DLL, a DLL without a function, and DLLs that cannot be loaded. The cases
// that start a host run with the 64-bit DLLs and with the 32-bit ones (the 32-bit host).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "Form1.h"
#include "lockdemo/LockdemoTestSupport.h"
#include "support/WineSupport.h"

namespace {

const std::string kHostLibrary = kDeploy + "/libencoderhost.so";

// What the program writes to a standard stream while alive, instead of the stream.
class CapturedStream {
public:
    explicit CapturedStream(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
    ~CapturedStream() { stream_.rdbuf(old_); }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::string Text() const { return text_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream text_;
    std::streambuf* old_;
};

// The value after "label:" in the output of qxsim show, up to the next space or line end.
std::string ShownValue(const std::string& shown, const std::string& label)
{
    std::smatch m;
    return std::regex_search(shown, m, std::regex(label + ": +([^ \n]+)")) ? m[1].str() : "";
}

// The running processes whose command line names `text`.
int ProcessesNaming(const std::string& text)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline");
        const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) ++count;
    }
    return count;
}

// A data folder whose prefix links to the shared prefix for hosts of `bits`.
class WindowsDllForm : public ::testing::Test {
protected:
    void LinkPrefix(int bits) { ASSERT_EQ(LinkSharedWinePrefix(data.Path().string(), bits), ""); }

    std::unique_ptr<Form1> NewForm(const std::string& dll,
                                   std::vector<std::string> hostLibraries = {kHostLibrary})
    {
        return std::make_unique<Form1>(
            QString::fromStdString(data.Path().string()),
            EncoderLibrary::WindowsDll{dll, data.File("encoderhost-wine"), std::move(hostLibraries)});
    }

    SimulatedEncoder encoder;
    TempDir data;
    RecordedBoxes boxes;
};

// The parameter is the width of the DLLs, and so of the host: 64 or 32 bits.
class Form1WindowsDllTest : public WindowsDllForm, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        if (const std::string off = WineHostOff(Bits()); !off.empty()) GTEST_SKIP() << off;
        LinkPrefix(Bits());
        simDll_ = WindowsDllFolder(Bits()) + "/QXLOCKSDK.dll";
        noFunctionDll_ = WindowsDllFolder(Bits()) + "/nofunction.dll";
    }

    int Bits() const { return GetParam(); }

    std::string simDll_, noFunctionDll_;
};

// Cases that start no host.
class Form1WinePrefixTest : public WindowsDllForm {
protected:
    void SetUp() override { LinkPrefix(64); }
};

TEST_P(Form1WindowsDllTest, ACardWrittenThroughTheLinuxLibraryReadsBackThroughTheDll)
{
    encoder.Sim({"port", "5"});
    {
        Form1 writer(QString::fromStdString(data.Path().string()), std::vector<std::string>{kLibrary});
        writer.txtAuthID->setText("1A2B");
        writer.Command1->click();
        writer.txtRoomNo->setText("0315");
        writer.txtStartTime->setText("26070914");
        writer.txtTimeUnit->setText("0");
        writer.txtTimeLength->setText("17");
        writer.txtStopFlag->setText("1");
        writer.Command3->click();
        ASSERT_EQ(boxes.Texts(), (QStringList{"打开读卡机通讯端口成功!", "写卡成功"}));
        boxes.Shown.clear();
    }
    const std::string shown = encoder.Sim({"show"});
    ASSERT_NE(shown.find("card: guest\n"), std::string::npos) << shown;

    CapturedStream err(std::cerr);
    auto form = NewForm(simDll_);
    form->txtAuthID->setText("1A2B");
    form->Command1->click();
    EXPECT_EQ(form->txtComPort->text(), "5");
    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), (QStringList{"打开读卡机通讯端口成功!", "读卡成功"}));
    const std::pair<const char*, QLineEdit*> values[] = {
        {"room code", form->txtRoomNo},     {"start time", form->txtStartTime},
        {"time unit", form->txtTimeUnit},   {"time length", form->txtTimeLength},
        {"stop flag", form->txtStopFlag},   {"card id", form->txtCardNo},
    };
    for (const auto& [label, box] : values)
        EXPECT_EQ(box->text().toStdString(), ShownValue(shown, label)) << label << "\n" << shown;
    EXPECT_EQ(form->txtCardNo->text().size(), 10);
    // The host's own lines go to standard error, marked as the program's.
    EXPECT_NE(err.Text().find("lockdemo: 卡机库宿主进程已启动(" + std::to_string(Bits()) + "位): " + simDll_),
              std::string::npos)
        << err.Text();
}

TEST_P(Form1WindowsDllTest, TheEncoderHostEndsWithTheWindow)
{
    // A copy of the DLL in this test's folder, so that its host is told apart from others.
    const std::string dll = data.File("closing.dll");
    std::filesystem::copy_file(simDll_, dll);
    const std::string mark = data.Path().filename().string() + "\\closing.dll";
    auto form = NewForm(dll);
    form->Command1->click();
    ASSERT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
    EXPECT_EQ(ProcessesNaming(mark), 1);
    form.reset();
    EXPECT_EQ(ProcessesNaming(mark), 0);
}

TEST_P(Form1WindowsDllTest, AFunctionTheDllDoesNotExportIsReportedByName)
{
    auto form = NewForm(noFunctionDll_);
    form->Command1->click();
    ASSERT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
    boxes.Shown.clear();
    form->Command8->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"门锁接口库 nofunction.dll 中没有函数 SDK_QXClearGuestCard"});
    // libencoderhost.so has every SDK_ name; the DLL's own functions still work.
    boxes.Shown.clear();
    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"读卡成功"});
}

TEST_P(Form1WindowsDllTest, ALoadFailureNamesItsCauseAndTheNextButtonTriesAgain)
{
    WriteFileBytes(data.File("notes.dll"), "room list\n");
    struct Case {
        const char* name;
        std::string dll;
        std::vector<std::string> hostLibraries;
        const char* cause;
    };
    const Case cases[] = {
        {"missing DLL", data.File("absent.dll"), {kHostLibrary}, "absent.dll: cannot be opened"},
        {"not a DLL", data.File("notes.dll"), {kHostLibrary}, "notes.dll: not a Windows DLL"},
        {"no host library", simDll_, {data.File("libencoderhost.so")},
         "libencoderhost.so: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        boxes.Shown.clear();
        auto form = NewForm(c.dll, c.hostLibraries);
        form->show();
        form->Command1->click();
        ASSERT_EQ(boxes.Shown.size(), 1u) << c.name;
        const QString text = boxes.Shown[0].Text;
        const QString name = QString::fromStdString(std::filesystem::path(c.dll).filename().string());
        EXPECT_TRUE(text.startsWith("无法加载门锁接口库 " + name + ":\n")) << text.toStdString();
        EXPECT_TRUE(text.contains(c.cause)) << c.name << ": " << text.toStdString();
        EXPECT_TRUE(form->isVisible()) << c.name;
        EXPECT_FALSE(form->Command2->isEnabled()) << c.name;
    }

    // Once the DLL is in place, the next button loads it.
    boxes.Shown.clear();
    auto form = NewForm(data.File("late.dll"));
    form->Command1->click();
    std::filesystem::copy_file(simDll_, data.File("late.dll"));
    form->Command1->click();
    ASSERT_EQ(boxes.Shown.size(), 2u);
    EXPECT_TRUE(boxes.Shown[0].Text.contains("late.dll: cannot be opened")) << boxes.Shown[0].Text.toStdString();
    EXPECT_EQ(boxes.Shown[1].Text, "打开读卡机通讯端口成功!");
}

TEST_F(Form1WinePrefixTest, TheFirstLoadWithoutAWinePrefixSaysThatOneIsPrepared)
{
    // A missing DLL fails before a prefix would be made, so none is made here.
    TempDir fresh;
    const std::string line = "lockdemo: preparing the Wine prefix " + fresh.File("encoderhost-wine") + " for " +
                             fresh.File("absent.dll") + " (first use, this takes a minute)\n";
    struct Case {
        const char* name;
        const TempDir& folder;
        bool said;
    };
    for (const Case& c : {Case{"no prefix", fresh, true}, Case{"linked prefix", data, false}}) {
        Form1 form(QString::fromStdString(c.folder.Path().string()),
                   EncoderLibrary::WindowsDll{c.folder.File("absent.dll"), c.folder.File("encoderhost-wine"),
                                              {kHostLibrary}});
        CapturedStream out(std::cout);
        form.Command1->click();
        EXPECT_EQ(out.Text(), c.said ? line : std::string()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(fresh.File("encoderhost-wine")));
    EXPECT_EQ(boxes.Shown.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, Form1WindowsDllTest, kHostBits, HostBitsName);

}  // namespace
