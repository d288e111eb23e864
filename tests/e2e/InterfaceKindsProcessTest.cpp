// The three interface kinds as real processes, side by side, each on its own port and data
// folder, with and without the simulated member and police devices.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// Runs the deployed lockserver as separate processes and checks what can be seen from outside:
// answers through lockctl, exit codes, console output, the log and the libraries it has mapped. A
// Station writes its own Option.ini, starts one server on a free port, and then sends requests,
// stops the process and reads its log. The tests wait for a station's port before the first
// request, and stop the process before they compare its complete output. The last two tests run
// the program directly, to look at start-ups that must fail.
const std::string kDeploy = DEPLOY_DIR;
const std::string kServer = kDeploy + "/lockserver";
const std::string kCtl = kDeploy + "/lockctl";

// One lockserver process of a kind, in a data folder of its own.
struct Station {
    // Option.ini is complete before the process starts. portKey lands in [SysOption], so extraIni
    // has to open a section of its own: for member the file reads [SysOption],
    // MemberPortNo=<port>, [MemberOption], Device=simulated. The constructor returns without
    // waiting for the server, so callers need WaitForPort before they send.
    Station(const std::string& kind, const std::string& portKey, const std::string& extraIni,
            const std::string& simDir)
        : port(FreePort())
    {
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\n" + portKey + "=" +
                                                   std::to_string(port) + "\r\n" + extraIni);
        process = std::make_unique<BackgroundProcess>(
            kServer,
            std::vector<std::string>{"--headless", "--kind", kind, "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"),
            std::vector<std::pair<std::string, std::string>>{
                {"QXSIM_DIR", simDir}, {"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}});
    }

    ProcessResult Send(const std::string& request) const
    {
        return RunProgram(kCtl, {"--port", std::to_string(port), "--timeout", "10"}, request);
    }

    // Returns the exit status, 0 after an orderly stop; the wait is limited to 10 s.
    int Stop()
    {
        process->Signal(SIGTERM);
        return process->Wait(10000);
    }

    // The log is named after the current day and written in GBK; converting it lets the tests
    // search it with the UTF-8 literals used here.
    std::string Log() const
    {
        return GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    }

    // Order matters: dir must exist before the constructor writes into it, and process, declared
    // last, is destroyed first, while the folder is still there.
    TempDir dir;
    int port;
    std::unique_ptr<BackgroundProcess> process;
};

const std::string kWrite =
    "<MemberRequest type=\"WriteMemberCard\"><RequestID/><CardNo>VIP-8</CardNo><Password>123</Password>"
    "<ExpireDate>2028-06-30</ExpireDate><GuestName>孙七</GuestName><Channel>11</Channel></MemberRequest>";
const std::string kRead =
    "<MemberRequest type=\"ReadMemberCard\"><RequestID/><ReadOption>1</ReadOption>"
    "<Channel>11</Channel></MemberRequest>";

TEST(InterfaceKindsProcess, ThreeKindsSideBySideEachAnswerTheirProtocol)
{
    TempDir sim;
    // The stations share the sim folder, but each has its own data folder, so logs and card files
    // cannot mix.
    Station door("door", "DoorlockPortNo", "", sim.Path().string());
    Station member("member", "MemberPortNo", "[MemberOption]\r\nDevice=simulated\r\n",
                   sim.Path().string());
    Station police("police", "PolicePortNo", "[PoliceOption]\r\nDevice=simulated\r\n",
                   sim.Path().string());
    for (Station* s : {&door, &member, &police})
        ASSERT_TRUE(WaitForPort(s->port, 10000)) << ReadFileBytes(s->dir.File("stderr.txt"));
    // Headless, no kind loads Qt, without a PostgreSQL store none loads libpq, and without a
    // FIAS link none loads OpenSSL: the window part, PostgreSQL support and the FIAS link are
    // modules of their own.
    for (Station* s : {&door, &member, &police}) {
        // Taken after the ports opened and before the first request, so it shows what start-up
        // alone has loaded.
        const std::string maps = ReadFileBytes("/proc/" + std::to_string(s->process->Pid()) + "/maps");
        // An unreadable maps file would give an empty text, in which the absence checks below
        // would all pass.
        EXPECT_NE(maps.find("libsqlite3"), std::string::npos);  // the maps were read
        for (const char* absent : {"libQt6", "liblockserver-window", "libpq", "liblockserver-pg",
                                  "liblockserver-fias", "libssl", "libcrypto"})
            EXPECT_EQ(maps.find(absent), std::string::npos) << absent;
    }

    // Door lock: the fresh simulated encoder holds a blank card.
    ProcessResult r = door.Send("<Request type=\"ReadCard\"/>");
    // lockctl exits with 0 because an answer arrived; that the read failed shows only in the
    // ResultCode.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("<ResultCode>500</ResultCode>"), std::string::npos) << r.out;

    // Member card: written, then read back through the simulated reader's card file.
    r = member.Send(kWrite);
    // A write answer fills in the card number alone: expiry date, guest and password stay empty
    // although the request carried them.
    EXPECT_EQ(r.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                     "<ResultMessage>写卡成功</ResultMessage><CardNo>VIP-8</CardNo><ExpireDate>"
                     "</ExpireDate><GuestName></GuestName><Score></Score><Password></Password>"
                     "</DoorResponse>");
    r = member.Send(kRead);
    // Depends on the write above. The values sent in kWrite come back, and Score, which was never
    // sent, reads 0.
    EXPECT_EQ(r.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                     "<ResultMessage>读卡成功</ResultMessage><CardNo>VIP-8</CardNo><ExpireDate>"
                     "2028-06-30</ExpireDate><GuestName>孙七</GuestName><Score>0</Score>"
                     "<Password>123</Password></DoorResponse>");
    EXPECT_TRUE(std::filesystem::exists(member.dir.File("MemberCard.txt")));

    // Police: no guest file yet, then the guest an integrator wrote by hand.
    r = police.Send("anything");
    // The request text plays no part in the answer: "anything" here and the empty request below
    // are both answered.
    EXPECT_EQ(r.out, "<PoliceResponse></PoliceResponse>");
    // Written while the server runs, so the next answer shows that the guest file is picked up
    // without a restart.
    WriteFileBytes(police.dir.File("PoliceGuest.txt"), "RoomNo=0808\nName=周八\nGenderID=2\n");
    r = police.Send("");
    // Fields the file leaves out come back as empty elements, except IdCardTypeID and
    // SalutationID, which carry 11 and 3.
    EXPECT_EQ(r.out, "<PoliceResponse><Guest><RoomNo>0808</RoomNo><EnterTime></EnterTime>"
                     "<IdCardTypeID>11</IdCardTypeID><IdCardNo></IdCardNo><Name>周八</Name>"
                     "<Nationality></Nationality><GenderID>2</GenderID><SalutationID>3"
                     "</SalutationID><CountryCode></CountryCode><ProvinceCode></ProvinceCode>"
                     "<Address></Address><Birthday></Birthday></Guest></PoliceResponse>");

    // All three must have ended before their output is compared, since the closing line is printed
    // only on stopping.
    EXPECT_EQ(door.Stop(), 0);
    EXPECT_EQ(member.Stop(), 0);
    EXPECT_EQ(police.Stop(), 0);
    // Each says where it listens, for whom, and where its files are.
    const auto listening = [](const Station& s) {
        return "lockserver: listening on 0.0.0.0:" + std::to_string(s.port) +
               " (clients: everyone), data folder " + s.dir.Path().string() + "/\n";
    };
    EXPECT_EQ(ReadFileBytes(door.dir.File("stdout.txt")),
              "门锁接口监听服务器已经启动...\n" + listening(door) + "接口监听服务器已经停止。\n");
    EXPECT_EQ(ReadFileBytes(member.dir.File("stdout.txt")),
              "会员卡接口监听服务器已经启动...\n" + listening(member) + "接口监听服务器已经停止。\n");
    EXPECT_EQ(ReadFileBytes(police.dir.File("stdout.txt")),
              "公安接口监听服务器已经启动...\n" + listening(police) + "接口监听服务器已经停止。\n");
    // Only the door-lock kind opens the encoder's port and "Client.db" (absent here).
    for (const Station* s : {&door, &member, &police}) {
        const bool isDoor = s == &door;
        // Comparing with isDoor checks both directions: the door station must have the entry, the
        // other two must not.
        EXPECT_EQ(s->Log().find("打开串口") != std::string::npos, isDoor) << s->Log();
        EXPECT_EQ(s->Log().find("unable to open database") != std::string::npos, isDoor) << s->Log();
    }
    EXPECT_NE(member.Log().find("写卡成功,卡号为:VIP-8"), std::string::npos);
    // Only the second answer can match, as the first one had no Guest element.
    EXPECT_NE(police.Log().find("返回结果: \r\n<PoliceResponse><Guest>"), std::string::npos);
}

// Covers two ways of having no device: an empty name for member and an unknown one for police.
// Both servers still start and answer.
TEST(InterfaceKindsProcess, WithoutDevicesMemberAnswers500AndPoliceTheEmptyResponse)
{
    TempDir sim;
    Station member("member", "MemberPortNo", "[MemberOption]\r\nDevice=\r\n", sim.Path().string());
    Station police("police", "PolicePortNo", "[PoliceOption]\r\nDevice=laser\r\n",
                   sim.Path().string());
    ASSERT_TRUE(WaitForPort(member.port, 10000));
    ASSERT_TRUE(WaitForPort(police.port, 10000));
    EXPECT_NE(member.Send(kWrite).out.find("<ResultCode>500</ResultCode><ResultMessage>写卡失败"
                                           "</ResultMessage><CardNo>VIP-8</CardNo>"),
              std::string::npos);
    EXPECT_NE(member.Send(kRead).out.find("<ResultCode>500</ResultCode>"), std::string::npos);
    // The same answer as with a working device and no guest file; only the log entry checked below
    // tells the cause.
    EXPECT_EQ(police.Send("x").out, "<PoliceResponse></PoliceResponse>");
    EXPECT_EQ(member.Stop(), 0);
    EXPECT_EQ(police.Stop(), 0);
    EXPECT_NE(police.Log().find("未知的公安设备: laser"), std::string::npos);
}

TEST(InterfaceKindsProcess, AnUnknownKindIsRefused)
{
    ProcessResult r = RunProgram(kServer, {"--kind", "parking", "--headless"});
    // Status 2 stands for a command line that is refused, 1 for a start that fails, as in the next
    // test.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("unknown interface kind 'parking'"), std::string::npos);
    r = RunProgram(kServer, {"--help"});
    EXPECT_NE(r.out.find("--kind KIND"), std::string::npos);
}

TEST(InterfaceKindsProcess, WithoutItsWindowModuleTheProgramSaysSoAndItsOtherCommandsStillWork)
{
    TempDir copy;
    // The modules are left behind in the deploy folder, so loading them from the copy fails.
    for (const char* file : {"lockserver", "libqxlocksdk.so"})
        std::filesystem::copy_file(kDeploy + "/" + file, copy.File(file));
    // Qt's offscreen platform needs no display, so a missing display cannot be the reason for the
    // failure.
    const std::vector<std::pair<std::string, std::string>> env = {{"QT_QPA_PLATFORM", "offscreen"}};
    ProcessResult r = RunProgram(copy.File("lockserver"), {"--dir", copy.File("data")}, "", env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("lockserver: cannot load the window part ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("liblockserver-window.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--headless runs without it"), std::string::npos) << r.err;
    r = RunProgram(copy.File("lockserver"), {"--init-db", "--dir", copy.File("data")}, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // A station whose records go to PostgreSQL does not start without PostgreSQL support.
    WriteFileBytes(copy.File("data/Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                       "\r\n[DoorlockOption]\r\nRecordStore=host=127.0.0.1 dbname=locks\r\n");
    // The failure comes from loading the module, so no PostgreSQL server has to run at that
    // address.
    r = RunProgram(copy.File("lockserver"), {"--headless", "--dir", copy.File("data")}, "", env, 10000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("lockserver: RecordStore: PostgreSQL support cannot be loaded: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("liblockserver-pg.so"), std::string::npos) << r.err;
    // The same command succeeded above; the RecordStore entry written since then makes it need the
    // PostgreSQL module.
    r = RunProgram(copy.File("lockserver"), {"--init-db", "--dir", copy.File("data")}, "", env, 10000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("PostgreSQL support cannot be loaded"), std::string::npos) << r.err;
}

}  // namespace
