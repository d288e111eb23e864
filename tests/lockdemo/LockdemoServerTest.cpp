// The demo window and lockserver on one simulated encoder: a card written in the window is read
// by lockserver over TCP, and a card lockserver issues is read in the window.

#include <signal.h>

#include <memory>
#include <regex>

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "Form1.h"
#include "lockdemo/LockdemoTestSupport.h"
#include "support/Process.h"

namespace {

const std::string kServer = kDeploy + "/lockserver";
const std::string kCtl = kDeploy + "/lockctl";

// Returns the number inside the first CardNo element, with its minus sign if it has one, or an
// empty string when there is none or it is not a whole number. The caller has to check for the
// empty string, since std::stoll would throw on it.
std::string CardNoOf(const std::string& response)
{
    std::smatch m;
    return std::regex_search(response, m, std::regex("<CardNo>(-?[0-9]+)</CardNo>")) ? m[1].str() : "";
}

class LockdemoServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port has to be picked first, because it is written into the Option.ini that
        // lockserver reads when it starts.
        port = FreePort();
        WriteFileBytes(server.File("Option.ini"),
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                           "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=1A2B\r\n");
        // The child gets the same QXSIM_DIR that the encoder object set in this process, which is
        // what puts lockserver and the window on one card.
        auto env = encoder.Env();
        env.insert(env.end(), {{"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}});
        process = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", server.Path().string()},
            server.File("stdout.txt"), server.File("stderr.txt"), env);
        // Sending before the port answers would fail the test for a reason that has nothing to do
        // with cards.
        ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(server.File("stderr.txt"));

        // The same ID as HotelId in the ini file above, so that both programs work for one hotel.
        form->txtAuthID->setText("1A2B");
        form->Command1->click();
        ASSERT_EQ(boxes.Texts(), QStringList{"打开读卡机通讯端口成功!"});
        // Drops the box about the opened port, so the tests compare only the boxes they cause
        // themselves.
        boxes.Shown.clear();
    }

    void TearDown() override
    {
        // googletest calls TearDown even after a fatal failure in SetUp. The process is created
        // before the first assertion there, so the pointer is set by now. The server must also end
        // with code 0 on SIGTERM.
        process->Signal(SIGTERM);
        EXPECT_EQ(process->Wait(10000), 0);
    }

    ProcessResult Send(const std::string& request)
    {
        return RunProgram(kCtl, {"--port", std::to_string(port), "--timeout", "10"}, request);
    }

    // The order of the members matters: the encoder sets its variable before the server and the
    // form exist, and the recorder is in place before the form. Destruction runs the other way, so
    // the form goes first and the encoder last.
    SimulatedEncoder encoder;
    TempDir server;
    TempDir data;
    int port = 0;
    std::unique_ptr<BackgroundProcess> process;
    RecordedBoxes boxes;
    std::unique_ptr<Form1> form = std::make_unique<Form1>(
        QString::fromStdString(data.Path().string()), std::vector<std::string>{kLibrary});
};

TEST_F(LockdemoServerTest, ACardWrittenInTheWindowIsReadByLockserverAndClearedForIt)
{
    form->txtRoomNo->setText("0202");
    form->txtStartTime->setText("26030112");
    form->txtTimeUnit->setText("1");
    form->txtTimeLength->setText("3");
    form->txtStopFlag->setText("0");
    form->Command3->click();
    ASSERT_EQ(boxes.Texts(), QStringList{"写卡成功"});
    const std::string cardId = form->txtCardNo->text().toStdString();
    ASSERT_EQ(cardId.size(), 10u);

    ProcessResult read = Send("<Request type=\"ReadCard\"/>");
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_NE(read.out.find("<ResultCode>200</ResultCode>"), std::string::npos) << read.out;
    // The window shows ten characters and the response a plain number, so leading zeros are
    // dropped before comparing: 0000001234 becomes 1234.
    EXPECT_EQ(CardNoOf(read.out), std::to_string(std::stoll(cardId))) << read.out;

    form->Command8->click();
    // The list was not cleared after the write, so its box still comes first.
    EXPECT_EQ(boxes.Texts(), (QStringList{"写卡成功", "退卡成功"}));
    // The window has cleared the card, so lockserver must now fail to read it.
    read = Send("<Request type=\"ReadCard\"/>");
    EXPECT_NE(read.out.find("<ResultCode>500</ResultCode>"), std::string::npos) << read.out;
}

TEST_F(LockdemoServerTest, ACardIssuedByLockserverIsReadInTheWindow)
{
    ProcessResult issued = Send(
        "<Request type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
        "<Building>00</Building><Floor>01</Floor><Room>01</Room><GuestName>张三</GuestName>"
        "<CheckInDate>2026-03-01</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
        "<CheckOutDate>2026-03-03</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
        "<IsCopy>0</IsCopy></Request>");
    ASSERT_EQ(issued.exitCode, 0) << issued.err;
    ASSERT_NE(issued.out.find("<ResultCode>200</ResultCode>"), std::string::npos) << issued.out;
    const std::string cardNo = CardNoOf(issued.out);
    ASSERT_FALSE(cardNo.empty());

    form->Command2->click();
    EXPECT_EQ(boxes.Texts(), QStringList{"读卡成功"});
    EXPECT_EQ(std::stoll(form->txtCardNo->text().toStdString()), std::stoll(cardNo));
    EXPECT_EQ(form->txtCardNo->text().size(), 10);
    // The window shows what lockserver put on the card.
    const std::string shown = encoder.Sim({"show"});
    // The labels carry the padding of the qxsim listing. Checking what follows the value keeps a 3
    // from matching a line that says 30.
    for (const auto& [label, box] : {std::pair{"room code:   ", form->txtRoomNo},
                                     std::pair{"start time:  ", form->txtStartTime},
                                     std::pair{"time unit:   ", form->txtTimeUnit},
                                     std::pair{"time length: ", form->txtTimeLength},
                                     std::pair{"stop flag:   ", form->txtStopFlag}}) {
        // The value ends its line or is followed by its meaning in brackets.
        const std::string line = label + box->text().toStdString();
        EXPECT_TRUE(shown.find(line + "\n") != std::string::npos ||
                    shown.find(line + " (") != std::string::npos)
            << line << "\n" << shown;
    }
    EXPECT_EQ(form->txtRoomNo->text(), "01");
    // Year, month and day of the check-in, 2026-03-01, as two digits each; the rest of the field
    // is not compared here.
    EXPECT_EQ(form->txtStartTime->text().left(6), "260301");
}

}  // namespace
