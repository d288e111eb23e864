// lockserver as a real process: headless start, requests through lockctl and the simulated
// encoder, the log and the database it leaves behind, and a clean stop on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/NetTestSupport.h"
#include "support/Process.h"
#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/TestSupport.h"

namespace {

const std::string kDeploy = DEPLOY_DIR;
const std::string kServer = kDeploy + "/lockserver";
const std::string kCtl = kDeploy + "/lockctl";
const std::string kSim = kDeploy + "/qxsim";

// A stay from now to two days ahead, so that the encoder accepts its length.
const TDateTime kCheckOut = *TDateTime::Parse(TDateTime::Now().AddDays(2).DateString() + " 12:00:00");

std::string IssueRequest(const std::string& room, const std::string& copy)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Request type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
           "<Building>00</Building><Floor>01</Floor><Room>" + room + "</Room>"
           "<GuestName>张三</GuestName><CheckInDate>2024-05-01</CheckInDate>"
           "<CheckInTime>14:00:00</CheckInTime><CheckOutDate>" + kCheckOut.DateString() +
           "</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime><IsCopy>" + copy + "</IsCopy></Request>";
}

const std::string kReadRequest = "<Request type=\"ReadCard\"/>";
const std::string kEraseRequest = "<Request type=\"EraseCard\"/>";

class LockServerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        simDir = dir.File("sim");
        std::filesystem::create_directories(simDir);
        // Headless needs no display and no window platform: one that cannot load proves it.
        env = {{"QXSIM_DIR", simDir}, {"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}};
    }

    void WriteOptions(const std::string& doorlockOptionExtra = "")
    {
        WriteFileBytes(dir.File("Option.ini"),
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                           "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=1A2B\r\n" +
                           doorlockOptionExtra);
    }

    std::unique_ptr<BackgroundProcess> Start()
    {
        auto p = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"), env);
        return p;
    }

    // Started as a service manager would start it: through a program that sets the limits
    // and then becomes the server (same process).
    std::unique_ptr<BackgroundProcess> StartWithDescriptorLimits(const std::string& limits)
    {
        return std::make_unique<BackgroundProcess>(
            "/usr/bin/prlimit",
            std::vector<std::string>{"--nofile=" + limits, kServer, "--headless", "--dir",
                                     dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"), env);
    }

    ProcessResult Send(const std::string& request)
    {
        return RunProgram(kCtl, {"--port", std::to_string(port), "--timeout", "10"}, request);
    }

    std::string LogText()
    {
        return GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    }

    TempDir dir;
    int port = 0;
    std::string simDir;
    std::vector<std::pair<std::string, std::string>> env;
};

std::string CardNoOf(const std::string& response)
{
    std::smatch m;
    std::regex re("<CardNo>(-?[0-9]+)</CardNo>");
    return std::regex_search(response, m, re) ? m[1].str() : "";
}

TEST_F(LockServerProcess, ServesOnItsPortLogsAndStopsCleanlyOnSigterm)
{
    WriteOptions();
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));

    // No card on the encoder: the read fails with a "500" answer.
    ProcessResult r = Send(kReadRequest);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                     "<ResultMessage>读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>");

    // An unrecognised operation is closed without any answer.
    r = Send("<Request type=\"readcard\"/>");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);
    EXPECT_EQ(ReadFileBytes(dir.File("stdout.txt")),
              "门锁接口监听服务器已经启动...\nlockserver: listening on 0.0.0.0:" + std::to_string(port) +
                  " (clients: everyone), data folder " + dir.Path().string() +
                  "/\n接口监听服务器已经停止。\n");

    std::string log = LogText();
    EXPECT_NE(log.find("收到消息: \r\n<Request type=\"ReadCard\"/>\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("执行操作->"), std::string::npos);
    EXPECT_NE(log.find("打开串口成功"), std::string::npos);
    EXPECT_NE(log.find("读卡失败：这张卡是新的用户卡！"), std::string::npos) << log;
    EXPECT_NE(log.find("关闭串口成功"), std::string::npos);
    // Without "Client.db" the store failed to open: one line at start-up, and the service ran on.
    EXPECT_NE(log.find("unable to open database file"), std::string::npos);
}

// The start says where the service listens, for whom and where its files are; a hotel
// identifier that the encoder library refuses is said at the start (standard error and the
// log), not only card by card, and the service still starts.
TEST_F(LockServerProcess, StartSaysWhereItListensAndARefusedHotelId)
{
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\nListenAddress=127.0.0.1\r\nAllowedClients=127.0.0.1, ::1\r\n"
                       "[DoorlockOption]\r\nHotelId=12ab\r\n");
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
    const std::string refusal =
        "卡机库拒绝了酒店标示HotelId=\"12ab\": 门锁接口授权错误！ 改正之前每次发卡、读卡、注销都会失败";
    EXPECT_EQ(ReadFileBytes(dir.File("stdout.txt")),
              "门锁接口监听服务器已经启动...\nlockserver: listening on 127.0.0.1:" + std::to_string(port) +
                  " (clients: 127.0.0.1, ::1), data folder " + dir.Path().string() + "/\n");
    EXPECT_NE(ReadFileBytes(dir.File("stderr.txt")).find("lockserver: " + refusal + "\n"), std::string::npos)
        << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_NE(LogText().find(refusal), std::string::npos) << LogText();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);
}

TEST_F(LockServerProcess, IssuesReadsAndCancelsACardThroughTheSimulatedEncoder)
{
    WriteOptions("SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n");
    ProcessResult init = RunProgram(kServer, {"--init-db", "--dir", dir.Path().string()});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    ASSERT_EQ(RunProgram(kSim, {"blank"}, "", env).exitCode, 0);

    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));

    ProcessResult issued = Send(IssueRequest("01", "0"));
    ASSERT_EQ(issued.exitCode, 0) << issued.err;
    EXPECT_NE(issued.out.find("<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>"),
              std::string::npos) << issued.out;
    std::string cardNo = CardNoOf(issued.out);
    ASSERT_FALSE(cardNo.empty()) << issued.out;
    ASSERT_NE(cardNo, "0") << LogText();

    ProcessResult read = Send(kReadRequest);
    EXPECT_EQ(read.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                        "<ResultMessage>读卡成功</ResultMessage><CardNo>" + cardNo +
                        "</CardNo></DoorResponse>");

    ProcessResult erased = Send(kEraseRequest);
    EXPECT_EQ(erased.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>注销卡成功 </ResultMessage><CardNo>0</CardNo></DoorResponse>");

    ProcessResult readAgain = Send(kReadRequest);
    EXPECT_NE(readAgain.out.find("<ResultCode>500</ResultCode>"), std::string::npos) << readAgain.out;

    server->Signal(SIGTERM);
    ASSERT_EQ(server->Wait(10000), 0);

    std::string log = LogText();
    EXPECT_NE(log.find("发卡成功,卡号为:" + cardNo), std::string::npos) << log;
    EXPECT_NE(log.find("房间(01)发卡成功"), std::string::npos);
    EXPECT_NE(log.find("新建房间000101"), std::string::npos);
    EXPECT_NE(log.find("读卡失败：这张卡是已注销的卡！"), std::string::npos) << log;

    // The records are in the database after the server has gone.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.File("Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT CardNo, RoomNo, CardType, IsCopy, GuestName, CheckOutTime "
                                     "FROM T_IssueCardRecord", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), cardNo);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))), "000101");
    EXPECT_EQ(sqlite3_column_int(st, 2), 1);
    EXPECT_EQ(sqlite3_column_int(st, 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 4))), "张三");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 5))), kCheckOut.ToString());
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T_Room WHERE RoomNo='000101'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Line breaks and escape sequences in a request (raw, or as XML character references that
// reach the log through a decoded value) cannot make lines that read as entries of their own.
TEST_F(LockServerProcess, RequestTextCannotWriteLinesThatReadAsLogEntries)
{
    WriteOptions();
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));

    const std::string forged = "2026-12-15 09:00:00 注销卡成功";
    const std::string requests[] = {
        kReadRequest + "\r\n" + forged,
        kReadRequest + "\n" + forged + "\x1b[2K",
        forged,
        // Decoded by the XML parser, the room holds the line break when it is logged.
        IssueRequest("01&#13;&#10;" + forged, "0"),
    };
    for (const std::string& request : requests) Send(request);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);

    const std::string log = LogText();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("\\x1b[2K"), std::string::npos) << log;
    const std::regex stamped(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::istringstream lines(log);
    int indentedForgeries = 0;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, stamped)) {
            EXPECT_EQ(line.find(forged), std::string::npos) << line;
        }
        if (line.starts_with("  " + forged)) ++indentedForgeries;
    }
    EXPECT_EQ(indentedForgeries, 4) << log;
}

// How often a text occurs in another.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// On a file system with under 100 MiB free, the requests are answered and their texts left out.
TEST_F(LockServerProcess, OnAFullingDiskRequestTextsAreLeftOutOfTheLogAndAnswered)
{
    const std::string small = dir.File("small");
    TmpfsMount mount(small, "16m");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    WriteFileBytes(small + "/Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                              "\r\n[DoorlockOption]\r\nPortName=COM1\r\n");
    auto server = std::make_unique<BackgroundProcess>(
        kServer, std::vector<std::string>{"--headless", "--dir", small}, dir.File("stdout.txt"),
        dir.File("stderr.txt"), env);
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));

    const std::string request = "<Request type=\"ReadCard\"/><!-- marker -->";
    for (int i = 0; i < 2; ++i) {
        ProcessResult r = Send(request);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("<ResultMessage>读卡失败</ResultMessage>"), std::string::npos) << r.out;
    }
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);

    const std::string log =
        GbkToUtf8(ReadFileBytes(small + "/" + TDateTime::Now().CompactDate() + ".LOG"));
    EXPECT_EQ(log.find("marker"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "磁盘空间不足,请求内容不再记入日志"), 1u) << log;
    // Each arrival entry is followed at once by the next entry's stamp.
    EXPECT_EQ(Occurrences(log, "收到消息: \r\n20"), 2u) << log;
}

// A service manager must see that the service could not start: the error on standard error
// and a non-zero exit status, while the first one serves on.
TEST_F(LockServerProcess, PortInUseEndsTheHeadlessProgramWithAnError)
{
    WriteOptions();
    auto first = Start();
    ASSERT_TRUE(WaitForPort(port, 10000));

    TempDir otherDir;
    WriteFileBytes(otherDir.File("Option.ini"), ReadFileBytes(dir.File("Option.ini")));
    ProcessResult second =
        RunProgram(kServer, {"--headless", "--dir", otherDir.Path().string()}, "", env, 20000);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("Could not bind socket. Address and port are already in use.\n"),
              std::string::npos) << second.err;
    // The first one still serves.
    EXPECT_EQ(Send(kReadRequest).exitCode, 0);

    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(10000), 0);
}

// Each stop signal ends the program in order: the listener stops, the running request runs
// to its end, then the encoder's port is closed; exit status 0. With the window no password
// is asked (nobody could answer it here).
TEST_F(LockServerProcess, StopSignalsEndTheProgramInOrderWithOrWithoutTheWindow)
{
    struct Case {
        bool window;
        int signal;
    } cases[] = {{false, SIGHUP}, {true, SIGTERM}, {true, SIGINT}};
    WriteOptions();
    ASSERT_EQ(RunProgram(kSim, {"latency", "2000"}, "", env).exitCode, 0);
    WriteFileBytes(dir.File("read.xml"), kReadRequest);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window ? "window " : "headless ") + strsignal(c.signal));
        std::filesystem::remove(dir.File(TDateTime::Now().CompactDate() + ".LOG"));
        auto windowEnv = env;
        windowEnv.push_back({"QT_QPA_PLATFORM", "offscreen"});  // the later value wins
        std::vector<std::string> args{"--dir", dir.Path().string()};
        if (!c.window) args.insert(args.begin(), "--headless");
        BackgroundProcess server(kServer, args, dir.File("stdout.txt"), dir.File("stderr.txt"),
                                 c.window ? windowEnv : env);
        ASSERT_TRUE(WaitForPort(port, 20000)) << ReadFileBytes(dir.File("stderr.txt"));

        BackgroundProcess client(kCtl, {"--port", std::to_string(port), "--timeout", "20", dir.File("read.xml")},
                                 dir.File("client.out"), dir.File("client.err"), env);
        // Stopping closes every connection, so the client hears no answer; the request itself
        // runs to its end before the port is closed.
        // The signal comes while the slow encoder is inside its call: the request has been
        // handed to the station, and the station takes it well within half a second (a request
        // still queued when the connections close is skipped, as for any client gone).
        for (int i = 0; i < 200 && LogText().find("执行操作->") == std::string::npos; ++i) usleep(50000);
        ASSERT_NE(LogText().find("执行操作->"), std::string::npos);
        usleep(500000);
        server.Signal(c.signal);
        EXPECT_EQ(server.Wait(30000), 0) << ReadFileBytes(dir.File("stderr.txt"));
        EXPECT_NE(client.Wait(10000), -2);
        const std::string log = LogText();
        const size_t answered = log.find("读卡失败");
        const size_t closed = log.find("关闭串口成功");
        EXPECT_NE(answered, std::string::npos) << log;
        EXPECT_NE(closed, std::string::npos) << log;
        EXPECT_LT(answered, closed) << log;
    }
}

// Sockets connected to the port without sending anything; a refused or stalled one is dropped.
std::vector<int> OpenIdleClients(int port, int count)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5000);
    }
    return fds;
}

int OpenDescriptors(pid_t pid)
{
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

// Raises this test's own soft limit on descriptors to its hard limit, so that it can hold
// `needed` of them; false when the hard limit is lower. `own` receives the limits as they were.
bool RaiseOwnDescriptorLimit(rlim_t needed, rlimit& own)
{
    if (getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < needed) return false;
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// With the usual service limit of 1,024 open files (soft) the server still answers while
// 1,100 idle clients are connected, because it raises the soft limit to the hard one. With the
// hard limit at 1,024 it cannot take them all; it tells so once and serves again once they
// have gone.
TEST_F(LockServerProcess, IdleClientsBeyondTheDescriptorLimitStopNoService)
{
    constexpr int kIdle = 1100;
    rlimit own{};
    if (!RaiseOwnDescriptorLimit(2 * kIdle + 100, own))
        GTEST_SKIP() << "the test needs " << 2 * kIdle + 100 << " descriptors";
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
    // Raising a hard limit above one's own takes the privilege to do so (root outside a
    // restricted container); otherwise the highest allowed stands in.
    const std::string hard = RunProgram("/usr/bin/prlimit", {"--nofile=1024:65536", "/bin/true"}).exitCode == 0
                                 ? "65536"
                                 : std::to_string(own.rlim_max);
    WriteOptions();
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    {
        auto server = StartWithDescriptorLimits("1024:" + hard);
        ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
        std::vector<int> idle = OpenIdleClients(port, kIdle);
        EXPECT_EQ(idle.size(), static_cast<size_t>(kIdle));
        for (int i = 0; i < 100 && OpenDescriptors(server->Pid()) < kIdle; ++i) usleep(50000);
        const int held = OpenDescriptors(server->Pid());
        EXPECT_GE(held, kIdle);
        const auto start = Clock::now();
        ProcessResult r = Send(kReadRequest);
        const auto took = Clock::now() - start;
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("<ResultCode>"), std::string::npos);
        std::cout << "[ figures  ] limits 1024:" << hard << ", " << idle.size()
                  << " idle clients, server holds " << held << " descriptors: ReadCard answered in "
                  << ms(took) << " ms (lockctl exit " << r.exitCode << ")\n";
        for (int fd : idle) close(fd);
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(10000), 0);
        EXPECT_EQ(ReadFileBytes(dir.File("stderr.txt")).find("Cannot accept"), std::string::npos);
    }
    {
        auto server = StartWithDescriptorLimits("1024:1024");
        ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
        std::vector<int> idle = OpenIdleClients(port, kIdle);
        for (int i = 0; i < 100 && OpenDescriptors(server->Pid()) < 1000; ++i) usleep(50000);
        const int held = OpenDescriptors(server->Pid());
        auto start = Clock::now();
        ProcessResult during = RunProgram(kCtl, {"--port", std::to_string(port), "--timeout", "2"}, kReadRequest);
        const auto duringTook = Clock::now() - start;
        for (int fd : idle) close(fd);
        start = Clock::now();
        ProcessResult after = Send(kReadRequest);
        const auto afterTook = Clock::now() - start;
        EXPECT_EQ(after.exitCode, 0) << after.err;
        EXPECT_NE(after.out.find("<ResultCode>"), std::string::npos);
        std::cout << "[ figures  ] limits 1024:1024, " << idle.size() << " idle clients, server holds "
                  << held << " descriptors: ReadCard meanwhile: lockctl exit " << during.exitCode
                  << " after " << ms(duringTook) << " ms; once they left: answered in "
                  << ms(afterTook) << " ms (exit " << after.exitCode << ")\n";
        server->Signal(SIGTERM);
        EXPECT_EQ(server->Wait(10000), 0);
        // Told once per episode on standard error (the log may have no descriptor to spare).
        const std::string err = ReadFileBytes(dir.File("stderr.txt"));
        const std::string told = "lockserver: Cannot accept connections (Too many open files)";
        EXPECT_NE(err.find(told), std::string::npos) << err;
        EXPECT_EQ(err.find(told), err.rfind(told)) << err;
        EXPECT_NE(err.find("lockserver: Accepting connections again."), std::string::npos) << err;
    }
}

// Clients that connect and say nothing cannot keep the service from others for longer than
// the request time limit: with 1,100 of them holding every descriptor of a 1,024-descriptor
// service, a read sent meanwhile is answered once the limit has closed them, and the log says
// so once for their address.
TEST_F(LockServerProcess, IdleClientsHoldingEveryDescriptorAreClosedAfterTheRequestTimeout)
{
    constexpr int kIdle = 1100;
    rlimit own{};
    if (!RaiseOwnDescriptorLimit(2 * kIdle + 100, own))
        GTEST_SKIP() << "the test needs " << 2 * kIdle + 100 << " descriptors";
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                               "\r\nRequestTimeoutSeconds=2\r\n"
                                               "[DoorlockOption]\r\nPortName=COM1\r\nHotelId=1A2B\r\n");
    using Clock = std::chrono::steady_clock;
    auto server = StartWithDescriptorLimits("1024:1024");
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
    const auto opened = Clock::now();
    std::vector<int> idle = OpenIdleClients(port, kIdle);
    for (int i = 0; i < 100 && OpenDescriptors(server->Pid()) < 1000; ++i) usleep(50000);
    EXPECT_GE(OpenDescriptors(server->Pid()), 1000);

    const ProcessResult r = RunProgram(kCtl, {"--port", std::to_string(port), "--timeout", "15"}, kReadRequest);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("<ResultCode>"), std::string::npos) << r.out;
    // Every idle client is closed by the server, the last ones once they were taken in.
    size_t closed = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        if (poll(&p, 1, 10000) == 1 && recv(fd, &byte, 1, 0) <= 0) ++closed;
        close(fd);
    }
    EXPECT_EQ(closed, idle.size());
    std::cout << "[ figures  ] limits 1024:1024, " << idle.size()
              << " idle clients, request time limit 2 s: ReadCard answered " << took.count()
              << " ms after they connected\n";
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);
    const std::string log = LogText();
    const std::string line = "Closed a connection from 127.0.0.1: no whole request within 2 s";
    EXPECT_NE(log.find(line), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST(LockServerCommandLine, HelpVersionInitDbAndBadArguments)
{
    ProcessResult help = RunProgram(kServer, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--headless"), std::string::npos);
    EXPECT_NE(help.out.find("--dir"), std::string::npos);

    ProcessResult version = RunProgram(kServer, {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "lockserver 1.0.0.0\n");

    ProcessResult bad = RunProgram(kServer, {"--bogus"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("--bogus"), std::string::npos);

    // --init-db creates the database once and never touches an existing file.
    TempDir dir;
    ASSERT_EQ(RunProgram(kServer, {"--init-db", "--dir", dir.Path().string()}).exitCode, 0);
    ASSERT_TRUE(std::filesystem::exists(dir.File("Client.db")));
    WriteFileBytes(dir.File("Client.db"), "not a database");
    EXPECT_EQ(RunProgram(kServer, {"--init-db", "--dir", dir.Path().string()}).exitCode, 0);
    EXPECT_EQ(ReadFileBytes(dir.File("Client.db")), "not a database");
}

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start).count();
}

// On the real program: the encoder is slow (`qxsim latency 2000`:
// every library call takes 2 s, so a card 4 s); while the first desk's card is being written,
// five more desks send their IssueCard, wait 3 s, give up and close their connections. None
// of the five gets a card or an issue record.
TEST_F(LockServerProcess, FiveDesksThatGiveUpGetNoCards)
{
    WriteOptions("SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n");
    ASSERT_EQ(RunProgram(kServer, {"--init-db", "--dir", dir.Path().string()}).exitCode, 0);
    ASSERT_EQ(RunProgram(kSim, {"blank"}, "", env).exitCode, 0);
    ASSERT_EQ(RunProgram(kSim, {"latency", "2000"}, "", env).exitCode, 0);
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 15000)) << ReadFileBytes(dir.File("stderr.txt"));

    auto waitForArrivals = [&](size_t count) {
        const auto start = std::chrono::steady_clock::now();
        while (Occurrences(LogText(), "执行操作->") < count && MsSince(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Occurrences(LogText(), "执行操作->") >= count;
    };
    LoopbackClient first(port);
    ASSERT_TRUE(first.Send(IssueRequest("01", "0") + '\0'));
    ASSERT_TRUE(waitForArrivals(1));
    const auto firstAtEncoder = std::chrono::steady_clock::now();
    {
        std::vector<std::unique_ptr<LoopbackClient>> desks;
        for (int i = 0; i < 5; ++i) {
            desks.push_back(std::make_unique<LoopbackClient>(port));
            ASSERT_TRUE(desks.back()->Send(IssueRequest("1" + std::to_string(i), "0") + '\0'));
        }
        ASSERT_TRUE(waitForArrivals(6));
        std::this_thread::sleep_for(std::chrono::milliseconds(3000) -
                                    (std::chrono::steady_clock::now() - firstAtEncoder));
        for (auto& desk : desks) EXPECT_TRUE(desk->StillOpen());  // no answer yet: they give up
        EXPECT_EQ(Occurrences(LogText(), "发卡成功,卡号为:"), 0u) << "the first card was too fast";
    }
    EXPECT_NE(first.ReadToEnd().bytes.find("发卡成功"), std::string::npos);

    // Wait until the station has come to each of the five.
    const auto start = std::chrono::steady_clock::now();
    while (Occurrences(LogText(), "客户端已断开,未执行IssueCard") < 5 && MsSince(start) < 15000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = LogText();
    // The five desks asked for rooms 10 to 14; the handler logs every card it attempts.
    const size_t written = Occurrences(log, "房间(1");
    EXPECT_EQ(Occurrences(log, "客户端已断开,未执行IssueCard"), 5u) << log;
    EXPECT_EQ(written, 0u) << log;
    EXPECT_EQ(Occurrences(log, "发卡成功,卡号为:"), 1u) << log;  // the first desk's card only

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("Client.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T_IssueCardRecord", -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    const int records = sqlite3_column_int(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    EXPECT_EQ(records, 1);  // the first desk's card only
    std::printf("[ measure ] five desks gave up: cards written for them %zu, issue records %d "
                "(first desk's included)\n", written, records);
}

// On the real program: twenty issues wait for a slow encoder (each
// card 300 ms), more than the listener has workers; a request that needs no encoder is closed
// at once.
TEST_F(LockServerProcess, ARequestThatNeedsNoEncoderIsServedAtOnceBehindTwentyQueuedIssues)
{
    WriteOptions("UseNativeDoorlockDb=1\r\n");
    ASSERT_EQ(RunProgram(kSim, {"blank"}, "", env).exitCode, 0);
    ASSERT_EQ(RunProgram(kSim, {"latency", "150"}, "", env).exitCode, 0);
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 15000)) << ReadFileBytes(dir.File("stderr.txt"));

    std::vector<std::unique_ptr<LoopbackClient>> desks;
    for (int i = 0; i < 20; ++i) {
        desks.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(desks.back()->Send(IssueRequest(std::to_string(10 + i), "0") + '\0'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto start = std::chrono::steady_clock::now();
    LoopbackClient unknown(port);
    ASSERT_TRUE(unknown.Send(std::string("<Request type=\"FormatCard\"/>") + '\0'));
    const LoopbackClient::Reply closed = unknown.ReadToEnd();
    const long long waitedMs = MsSince(start);
    EXPECT_TRUE(closed.closed);  // closed without an answer
    EXPECT_EQ(closed.bytes, "");
    EXPECT_LT(waitedMs, 1000);
    const size_t issuedBefore = Occurrences(LogText(), "发卡成功,卡号为:");
    EXPECT_LT(issuedBefore, 15u) << "the queue was not long while the request waited";
    for (auto& desk : desks) {
        std::string answer;
        for (int round = 0; round < 4 && answer.find('\0') == std::string::npos; ++round) {
            const LoopbackClient::Reply reply = desk->ReadToEnd();  // 5 s a round at most
            answer += reply.bytes;
            if (reply.closed) break;
        }
        EXPECT_NE(answer.find("发卡成功"), std::string::npos) << answer;
    }
    std::printf("[ measure ] unknown type with %zu of 20 slow issues done: closed after %lld ms\n",
                issuedBefore, waitedMs);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
}

// On the real program: after a streak of quick card operations (reads that fail at once, no
// card on the encoder) the encoder turns slow. While a slow read is in the library, a request
// that needs no encoder is closed at once and a silent client is dropped at its time limit: the
// listener's thread never waits for the encoder.
TEST_F(LockServerProcess, ASlowCardOperationAfterQuickOnesHoldsUpNoOtherClient)
{
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\nRequestTimeoutSeconds=2\r\n[DoorlockOption]\r\nPortName=COM1\r\n"
                       "HotelId=1A2B\r\n");
    ASSERT_EQ(RunProgram(kSim, {"remove"}, "", env).exitCode, 0);
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 15000)) << ReadFileBytes(dir.File("stderr.txt"));
    for (int i = 0; i < 40; ++i) {
        LoopbackClient quick(port);
        ASSERT_TRUE(quick.Send(kReadRequest + '\0'));
        ASSERT_NE(quick.ReadToEnd().bytes.find("读卡失败"), std::string::npos) << i;
    }
    ASSERT_EQ(RunProgram(kSim, {"latency", "2500"}, "", env).exitCode, 0);

    LoopbackClient slow(port);
    ASSERT_TRUE(slow.Send(kReadRequest + '\0'));
    const auto inLibrary = std::chrono::steady_clock::now();
    while (Occurrences(LogText(), "执行操作->") < 41 && MsSince(inLibrary) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto start = std::chrono::steady_clock::now();
    LoopbackClient unknown(port);
    ASSERT_TRUE(unknown.Send(std::string("<Request type=\"FormatCard\"/>") + '\0'));
    const LoopbackClient::Reply closed = unknown.ReadToEnd();
    const long long unknownMs = MsSince(start);
    EXPECT_TRUE(closed.closed);
    EXPECT_LT(unknownMs, 1000) << "a request that needs no encoder waited for it";

    start = std::chrono::steady_clock::now();
    LoopbackClient silent(port);
    const LoopbackClient::Reply dropped = silent.ReadToEnd();
    const long long silentMs = MsSince(start);
    EXPECT_TRUE(dropped.closed);
    EXPECT_GE(silentMs, 1800);
    EXPECT_LT(silentMs, 3500) << "a silent client outlived its time limit";

    std::string answer;
    for (int round = 0; round < 3 && answer.find('\0') == std::string::npos; ++round) {
        const LoopbackClient::Reply reply = slow.ReadToEnd();
        answer += reply.bytes;
        if (reply.closed) break;
    }
    EXPECT_NE(answer.find("读卡失败"), std::string::npos) << answer;
    std::printf("[ measure ] during a slow read: unknown type closed after %lld ms, silent client "
                "after %lld ms (limit 2 s)\n", unknownMs, silentMs);
    ASSERT_EQ(RunProgram(kSim, {"latency", "0"}, "", env).exitCode, 0);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(15000), 0);
}

}  // namespace
