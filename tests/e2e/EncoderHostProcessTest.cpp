// lockserver with a Windows encoder DLL in the encoder host under Wine, as a real process: it
// must answer, record and log exactly as with the bundled library, survive a DLL that crashes,
// hangs, fails, overruns its buffer or ends the host (one failed answer each), survive the
// host killed from outside, refuse a library it cannot load, and make its Wine prefix at the
// first start. Every case runs with a 64-bit DLL and with a 32-bit one (the 32-bit host).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/FiasController.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "support/WineSupport.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

const std::string kDeploy = DEPLOY_DIR;
const std::string kServer = kDeploy + "/lockserver";
const std::string kCtl = kDeploy + "/lockctl";
const std::string kSim = kDeploy + "/qxsim";
const std::string kStartLine = "门锁接口监听服务器已经启动...";
const std::string kHostStartLine = "卡机库宿主进程已启动";

// A host restart under a loaded machine can take many seconds: waits are generous, since they
// end as soon as the answer or the line is there.
constexpr int kStartMs = 90000;
constexpr const char* kAnswerSeconds = "90";

// The parameter of the cases: the width of the DLL, and so of the host, 64 or 32 bits.
class EncoderHostProcess : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (const std::string off = WineHostOff(Bits()); !off.empty()) GTEST_SKIP() << off;
    }

    int Bits() const { return GetParam(); }
    std::string Dll(const std::string& name) const { return WindowsDllFolder(Bits()) + "/" + name; }
    // A deadline for a call that hangs: qemu-user, which runs the 32-bit host on a kernel
    // without 32-bit support, starts a fresh host several times slower.
    int CallSeconds() const { return Bits() == 64 ? 4 : 8; }
};

std::string IssueRequest(const std::string& room, bool copy, const std::string& guest = "张三")
{
    return "<Request type=\"IssueCard\"><RequestID/><RegisterId>R-" + room + "</RegisterId>"
           "<Building>00</Building><Floor>01</Floor><Room>" + room + "</Room><GuestName>" + guest +
           "</GuestName><CheckInDate>" + TDateTime::Now().DateString() +
           "</CheckInDate><CheckInTime>14:00:00</CheckInTime><CheckOutDate>" +
           TDateTime::Now().AddDays(2).DateString() +
           "</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime><IsCopy>" + (copy ? "1" : "0") +
           "</IsCopy></Request>";
}
const std::string kRead = "<Request type=\"ReadCard\"/>";
const std::string kErase = "<Request type=\"EraseCard\"/>";

std::string Field(const std::string& answer, const std::string& element)
{
    std::smatch m;
    return std::regex_search(answer, m, std::regex("<" + element + ">([^<]*)</" + element + ">"))
               ? m[1].str()
               : "";
}

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

template <typename Condition>
bool WaitUntil(Condition condition, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// An environment value that a Station replaces by its trigger file's path.
const std::string kTriggerSetting = "(the station's trigger file)";

// One lockserver in a data folder of its own, with its own simulated encoder ("sim").
class Station {
public:
    // doorlockOptions: lines added to section DoorlockOption. recording: issue records and
    // check-in store on (Client.db). prefixBits: "encoderhost-wine" links to the tests' shared
    // prefix for hosts of this width; 0: no prefix.
    Station(const std::string& doorlockOptions, bool recording, int prefixBits, Env extraEnv = {})
        : port_(FreePort())
    {
        if (recording) {
            const std::string error = PrepareRecordingStation(dir_, port_);
            EXPECT_EQ(error, "");
        } else {
            fs::create_directories(dir_.File("sim"));
            WriteFileBytes(dir_.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" +
                                                        std::to_string(port_) +
                                                        "\r\n[DoorlockOption]\r\n");
        }
        // Both layouts end in section DoorlockOption.
        WriteFileBytes(dir_.File("Option.ini"), ReadFileBytes(dir_.File("Option.ini")) + doorlockOptions);
        if (prefixBits != 0) {
            const std::string error = LinkSharedWinePrefix(dir_.Path().string(), prefixBits);
            EXPECT_EQ(error, "");
        }
        env_ = {{"QXSIM_DIR", dir_.File("sim")}, {"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}};
        for (auto& [name, value] : extraEnv)
            env_.emplace_back(name, value == kTriggerSetting ? Trigger() : value);
    }

    ~Station()
    {
        if (process_ && process_->Running()) Stop();
    }

    // Starts the server and waits for its start line; false when it never listened.
    bool Start(int timeoutMs = kStartMs)
    {
        process_ = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", dir_.Path().string()},
            dir_.File("stdout.txt"), dir_.File("stderr.txt"), env_);
        return WaitUntil([&] { return Stdout().find(kStartLine) != std::string::npos || !process_->Running(); },
                         timeoutMs) &&
               Stdout().find(kStartLine) != std::string::npos && WaitForPort(port_, 5000);
    }

    int Stop()
    {
        process_->Signal(SIGTERM);
        return process_->Wait(30000);
    }

    ProcessResult Send(const std::string& request) const
    {
        return RunProgram(kCtl, {"--port", std::to_string(port_), "--timeout", kAnswerSeconds}, request,
                          {}, 120000);
    }

    ProcessResult Sim(const std::vector<std::string>& args) const { return RunProgram(kSim, args, "", env_); }

    std::string Log() const
    {
        return GbkToUtf8(ReadFileBytes(dir_.File(TDateTime::Now().CompactDate() + ".LOG")));
    }
    std::string Stdout() const { return ReadFileBytes(dir_.File("stdout.txt")); }
    std::string Stderr() const { return ReadFileBytes(dir_.File("stderr.txt")); }

    // The simulated encoder as qxsim shows it, without the line naming the state folder.
    std::string Encoder() const
    {
        const std::string shown = Sim({"show"}).out;
        return shown.substr(shown.find('\n') + 1);
    }

    const TempDir& Dir() const { return dir_; }
    // misbehave.dll's trigger file: with the simulated encoder's state, which the confined host
    // may read (it reaches nothing else of the data folder).
    std::string Trigger() const { return dir_.File("sim/misbehave"); }
    int Port() const { return port_; }
    BackgroundProcess& Process() { return *process_; }

private:
    TempDir dir_;
    int port_;
    Env env_;
    std::unique_ptr<BackgroundProcess> process_;
};

// The log without the time stamps, and without the host's start lines (the bundled library
// has no host).
std::string DriverLines(const std::string& log)
{
    std::istringstream in(log);
    std::string lines;
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    for (std::string line; std::getline(in, line);) {
        if (line.find(kHostStartLine) != std::string::npos) continue;
        lines += std::regex_replace(line, stamp, "") + "\n";
    }
    return lines;
}

// Every row of a table in rowid order, one line each; columns that hold the time of the
// request are shown as set or not.
std::string TableRows(const std::string& database, const std::string& table,
                      const std::vector<std::string>& timeColumns)
{
    sqlite3* db = nullptr;
    std::string rows;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + database;
    }
    sqlite3_stmt* st = nullptr;
    const std::string select = "SELECT * FROM " + table + " ORDER BY rowid";
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        rows = sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const std::string name = sqlite3_column_name(st, c);
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                std::string value = text ? text : "NULL";
                for (const std::string& timeColumn : timeColumns)
                    if (name == timeColumn) value = text && *text ? "(set)" : "(not set)";
                rows += name + "=" + value + ";";
            }
            rows += "\n";
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// The same card requests and encoder events to the bundled library and to the simulator's
// Windows build in the encoder host: the host must be invisible to the front desk, the
// records, the log and the encoder.
TEST_P(EncoderHostProcess, AWindowsDllAnswersRecordsAndLogsAsTheBundledLibraryDoes)
{
    Station native("", true, 0);
    Station hosted("EncoderLibrary=" + Dll("QXLOCKSDK.dll") + "\r\n", true, Bits());
    ASSERT_TRUE(native.Start()) << native.Stderr();
    ASSERT_TRUE(hosted.Start()) << hosted.Stderr() << hosted.Log();

    // A step is an encoder event (qxsim arguments) or a request with the answer code expected.
    struct Step {
        std::vector<std::string> sim;
        std::string request;
        std::string code;
    };
    const std::vector<Step> steps = {
        {{}, IssueRequest("0101", false), "200"},
        {{}, IssueRequest("0101", true), "200"},  // a copy starts with the room's last card
        {{}, kRead, "200"},
        {{}, kErase, "200"},
        {{}, kRead, "500"},   // a cleared card
        {{}, kErase, "500"},  // cleared already
        {{"fault", "write", "25"}, IssueRequest("0102", false), "500"},
        {{}, IssueRequest("0102", false), "200"},
        // "No encoder" once: the driver opens the port again and the second try reads.
        {{"fault", "read", "20"}, kRead, "200"},
        {{"remove"}, kRead, "500"},
        {{}, IssueRequest("0103", false), "500"},  // no card
        {{"blank"}, kRead, "500"},                 // a blank card
        {{}, IssueRequest("0201", true), "200"},   // a copy for a room never issued
        {{}, IssueRequest("A-1", false), "500"},   // a room the encoder refuses
        // The encoder moved away: the reopening fails; back on its port, the reopening helps.
        {{"port", "2"}, kRead, "500"},
        {{"port", "1"}, kRead, "200"},
        {{}, IssueRequest("0301", false, "李四"), "200"},
    };
    size_t issues = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.request);
        if (!step.sim.empty()) {
            ASSERT_EQ(native.Sim(step.sim).exitCode, 0);
            ASSERT_EQ(hosted.Sim(step.sim).exitCode, 0);
        }
        const ProcessResult a = native.Send(step.request);
        const ProcessResult b = hosted.Send(step.request);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(Field(a.out, "ResultCode"), step.code) << a.out;
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(hosted.Encoder(), native.Encoder());
        if (step.request.find("IssueCard") != std::string::npos) ++issues;
    }

    EXPECT_EQ(native.Stop(), 0);
    EXPECT_EQ(hosted.Stop(), 0) << hosted.Stderr();

    EXPECT_EQ(ReadFileBytes(hosted.Dir().File("sim/state")), ReadFileBytes(native.Dir().File("sim/state")));
    const std::string nativeDb = native.Dir().File("Client.db"), hostedDb = hosted.Dir().File("Client.db");
    const std::string records = TableRows(nativeDb, "T_IssueCardRecord", {"LastCheckInTime", "OpratingTime"});
    EXPECT_EQ(Occurrences(records, "\n"), issues) << records;
    EXPECT_EQ(Occurrences(records, "LastCheckInTime=(set)"), issues) << records;
    EXPECT_EQ(Occurrences(records, "OpratingTime=(set)"), issues) << records;
    EXPECT_EQ(TableRows(hostedDb, "T_IssueCardRecord", {"LastCheckInTime", "OpratingTime"}), records);
    EXPECT_EQ(TableRows(hostedDb, "T_Room", {"LastCheckInTime"}),
              TableRows(nativeDb, "T_Room", {"LastCheckInTime"}));

    const std::string hostedLog = hosted.Log();
    EXPECT_EQ(Occurrences(hostedLog, kHostStartLine), 1u) << hostedLog;
    // Nothing of Wine's own reaches the journal or the log: no font cache complaints, say.
    EXPECT_EQ(DriverLines(hostedLog), DriverLines(native.Log()));
    EXPECT_EQ(hosted.Stderr().find("Fontconfig"), std::string::npos) << hosted.Stderr();
}

// A PMS's key records over FIAS, to the bundled library and to the simulator's Windows build in
// the host: the same answers (but for their date and time), the same card records.
TEST_P(EncoderHostProcess, AFiasLinkWorksTheHostedDllAsTheBundledLibrary)
{
    FiasController nativePms, hostedPms;
    const auto fias = [](const FiasController& pms) {
        return "[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=" + std::to_string(pms.Port()) + "\r\n";
    };
    Station native(fias(nativePms), true, 0);
    Station hosted("EncoderLibrary=" + Dll("QXLOCKSDK.dll") + "\r\n" + fias(hostedPms), true, Bits());
    ASSERT_TRUE(native.Start()) << native.Stderr();
    ASSERT_TRUE(hosted.Start()) << hosted.Stderr() << hosted.Log();
    for (FiasController* pms : {&nativePms, &hostedPms}) {
        ASSERT_TRUE(pms->Accept(std::chrono::seconds(30)));
        ASSERT_EQ(pms->Handshake(std::chrono::seconds(30)), "");
    }
    const auto day = [](int days) {
        const TDateTime d = TDateTime::Now().AddDays(days);
        char text[8];
        std::snprintf(text, sizeof text, "%02d%02d%02d", d.Year() % 100, d.Month(), d.Day());
        return std::string(text);
    };
    const std::string stay = "GA" + day(0) + "|GD" + day(2) + "|";
    struct Step {
        std::vector<std::string> sim;
        std::string record;
        std::string status;
    };
    const std::vector<Step> steps = {
        {{}, "KR|WS1|KC1|KTN|RN0101|G#1|GN\xD5\xC5\xC8\xFD|" + stay, "OK"},
        {{}, "KR|WS1|KC1|KTD|RN0101|G#1|" + stay, "OK"},
        {{}, "KZ|WS1|KC1|", "OK"},
        {{}, "KD|WS1|KC1|RN0101|G#1|", "OK"},
        {{"fault", "write", "25"}, "KR|WS1|KC1|KTN|RN0102|G#2|" + stay, "RY"},
        {{"remove"}, "KZ|WS1|KC1|", "RY"},
    };
    const std::regex stamp("(DA|TI)[0-9]{6}\\|");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.record);
        if (!step.sim.empty()) {
            ASSERT_EQ(native.Sim(step.sim).exitCode, 0);
            ASSERT_EQ(hosted.Sim(step.sim).exitCode, 0);
        }
        const std::string type = step.record.substr(0, 2) == "KZ" ? "KZ" : "KA";
        ASSERT_TRUE(nativePms.Send(step.record));
        ASSERT_TRUE(hostedPms.Send(step.record));
        const std::string a = std::regex_replace(nativePms.ReceiveType(type, std::chrono::seconds(30)).value_or(""), stamp, "");
        const std::string b = std::regex_replace(hostedPms.ReceiveType(type, std::chrono::seconds(60)).value_or(""), stamp, "");
        EXPECT_EQ(FiasField(a, "AS").value_or(""), step.status) << a;
        EXPECT_EQ(b, a);
    }
    EXPECT_EQ(native.Stop(), 0);
    EXPECT_EQ(hosted.Stop(), 0) << hosted.Stderr();
    const std::string records = TableRows(native.Dir().File("Client.db"), "T_IssueCardRecord",
                                          {"LastCheckInTime", "OpratingTime"});
    EXPECT_EQ(Occurrences(records, "\n"), 3u) << records;
    EXPECT_EQ(TableRows(hosted.Dir().File("Client.db"), "T_IssueCardRecord", {"LastCheckInTime", "OpratingTime"}),
              records);
}

// misbehave.dll misbehaves in the call a trigger file names. With a short deadline (4 s, 8 s
// for the 32-bit host) every kind of misbehaviour must cost exactly the one request, leave a
// line saying what happened, and leave lockserver itself running. (The request after it starts
// a fresh host within its own deadline: a second or two under Wine, more on a busy machine.)
TEST_P(EncoderHostProcess, AMisbehavingDllCostsOneAnswerEachAndTheSameServerServesOn)
{
    const std::string seconds = std::to_string(CallSeconds());
    Station station("HotelId=1A2B\r\nEncoderLibrary=" + Dll("misbehave.dll") + "\r\nEncoderCallSeconds=" +
                        seconds + "\r\n",
                    false, Bits());
    const std::string trigger = station.Trigger();
    ASSERT_TRUE(station.Start()) << station.Stderr() << station.Log();
    const pid_t pid = station.Process().Pid();

    struct Case {
        std::string trigger;
        std::string request;
        std::string answer;    // the failed (or, for the overrun, cut) answer's code and text
        std::string logLine;  // what the log says happened
    };
    // A crash's code depends on how the fault reaches Windows (under qemu-user an access
    // violation in 32-bit code arrives as another code): only that a code is given is checked.
    const std::vector<Case> cases = {
        {"SDK_QXWriteGuestCard=crash", IssueRequest("0101", false),
         "<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>",
         "卡机库在SDK_QXWriteGuestCard中崩溃: 异常代码 0xC"},
        {"SDK_QXReadGuestCard=hang", kRead,
         "<ResultCode>500</ResultCode><ResultMessage>读卡失败</ResultMessage>",
         "卡机库调用超时: SDK_QXReadGuestCard超过" + seconds + "秒未返回"},
        // The hotel identifier, set before every card call: the write is not tried on a fresh
        // host, where the identifier would hang once more.
        {"SDK_QXHotelAuthID=hang", IssueRequest("0104", false),
         "<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>",
         "卡机库调用超时: SDK_QXHotelAuthID超过" + seconds + "秒未返回"},
        {"SDK_QXWriteGuestCard=code 25", IssueRequest("0102", false),
         "<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>", "发卡失败写卡失败"},
        // Forty digits into a ten-digit buffer: the first ten come back, and it is said.
        {"SDK_QXReadGuestCard=overrun", kRead,
         "<ResultCode>200</ResultCode><ResultMessage>读卡成功</ResultMessage><CardNo>9999999999</CardNo>",
         "卡机库写出界: SDK_QXReadGuestCard的卡号缓冲区写过了约定的长度,返回的内容已截断"},
        {"SDK_QXWriteGuestCard=overrun", IssueRequest("0103", false),
         "<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage><CardNo>9999999999</CardNo>",
         "卡机库写出界: SDK_QXWriteGuestCard的卡号缓冲区写过了约定的长度,返回的内容已截断"},
        {"SDK_QXClearGuestCard=exit 3", kErase,
         "<ResultCode>500</ResultCode><ResultMessage>注销卡失败 </ResultMessage>",
         "卡机库宿主进程在SDK_QXClearGuestCard中退出(exit status 3)"},
    };

    int failedAnswers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trigger);
        WriteFileBytes(trigger, c.trigger + "\n");
        const auto start = Clock::now();
        const ProcessResult bad = station.Send(c.request);
        const auto took = Clock::now() - start;
        ASSERT_EQ(bad.exitCode, 0) << bad.err;
        EXPECT_NE(bad.out.find(c.answer), std::string::npos) << bad.out;
        if (Field(bad.out, "ResultCode") != "200") ++failedAnswers;
        if (c.trigger.find("hang") != std::string::npos) {
            // The deadline, not the default 30 s, ended the request, and only one deadline.
            EXPECT_GE(took, std::chrono::milliseconds(CallSeconds() * 1000 - 100));
            EXPECT_LT(took, std::chrono::seconds(CallSeconds() + 2));
        }
        EXPECT_EQ(Occurrences(station.Log(), c.logLine), 1u) << station.Log();

        fs::remove(trigger);
        const ProcessResult good = station.Send(c.request);
        EXPECT_EQ(Field(good.out, "ResultCode"), "200") << good.out << station.Log();
        if (c.request == kRead) {
            // What the encoder holds, not what the overrun left.
            const std::string encoder = station.Encoder();
            std::smatch id;
            ASSERT_TRUE(std::regex_search(encoder, id, std::regex("card id: +0*([0-9]+)"))) << encoder;
            EXPECT_EQ(Field(good.out, "CardNo"), id[1].str()) << encoder;
        }
        EXPECT_TRUE(station.Process().Running());
    }
    EXPECT_EQ(failedAnswers, 5);

    EXPECT_EQ(station.Process().Pid(), pid);
    EXPECT_EQ(station.Stop(), 0) << station.Stderr();
    EXPECT_EQ(Occurrences(station.Stdout(), kStartLine), 1u) << station.Stdout();
}

std::string ProcFile(pid_t pid, const std::string& name)
{
    return ReadFileBytes("/proc/" + std::to_string(pid) + "/" + name);
}

// The state letter of /proc/PID/stat ('Z' for a zombie), 0 when the process is gone.
char ProcessState(pid_t pid)
{
    const std::string stat = ProcFile(pid, "stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

pid_t ParentOf(pid_t pid)
{
    const std::string stat = ProcFile(pid, "stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos ? 0 : std::atoi(stat.c_str() + close + 4);
}

// The live encoder hosts that the server started (its children under Wine).
std::vector<pid_t> HostsOf(pid_t server)
{
    std::vector<pid_t> hosts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        // Hosts are started by the server's launcher.
        if (pid <= 0 || (ParentOf(pid) != server && ParentOf(ParentOf(pid)) != server)) continue;
        const char state = ProcessState(pid);
        if (state != 0 && state != 'Z' && IsEncoderHostCommandLine(ProcFile(pid, "cmdline")))
            hosts.push_back(pid);
    }
    return hosts;
}

// An administrator (or the kernel's memory killer) ends the host between two requests: the
// next request starts a new one and is served as if nothing had happened.
TEST_P(EncoderHostProcess, AHostKilledBetweenRequestsIsStartedAgainForTheNextOne)
{
    // The DLL beside the data, named relatively, so that the host's command line is our own.
    Station station("EncoderLibrary=QXLOCKSDK.dll\r\n", false, Bits());
    fs::copy_file(Dll("QXLOCKSDK.dll"), station.Dir().File("QXLOCKSDK.dll"));
    ASSERT_TRUE(station.Start()) << station.Stderr() << station.Log();
    const ProcessResult issued = station.Send(IssueRequest("0101", false));
    ASSERT_EQ(Field(issued.out, "ResultCode"), "200") << issued.out << station.Log();

    const std::vector<pid_t> hosts = HostsOf(station.Process().Pid());
    ASSERT_EQ(hosts.size(), 1u);
    const pid_t host = hosts[0];
    EXPECT_NE(ProcFile(host, "cmdline").find(station.Dir().Path().filename().string()), std::string::npos);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    // Dead, not yet reaped by the server: it is between requests.
    ASSERT_TRUE(WaitUntil([&] { return HostHasEnded(host); }, 10000));

    const ProcessResult read = station.Send(kRead);
    EXPECT_EQ(read.out, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                        "<ResultMessage>读卡成功</ResultMessage><CardNo>" + Field(issued.out, "CardNo") +
                            "</CardNo></DoorResponse>") << station.Log();
    const std::string log = station.Log();
    EXPECT_NE(log.find("卡机库宿主进程已退出(signal 9),重新启动"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, kHostStartLine), 2u) << log;
    const std::vector<pid_t> after = HostsOf(station.Process().Pid());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], host);
    EXPECT_EQ(station.Stop(), 0);
}

// True once something listened on 127.0.0.1:port while it watched.
class ListenWatcher {
public:
    explicit ListenWatcher(int port)
        : thread_([this, port] {
              while (!stop_) {
                  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  sockaddr_in address{};
                  address.sin_family = AF_INET;
                  address.sin_port = htons(static_cast<uint16_t>(port));
                  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) listened_ = true;
                  ::close(fd);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    bool Stop()
    {
        stop_ = true;
        thread_.join();
        return listened_;
    }

private:
    std::atomic<bool> stop_{false}, listened_{false};
    std::thread thread_;
};

// A library that cannot be loaded ends the start: exit status 1, one line on standard error
// naming the library and why, and the port is never opened to front desks.
TEST_P(EncoderHostProcess, ALibraryThatCannotBeLoadedStopsTheStartWithItsReason)
{
    struct Case {
        std::string setting;
        std::string options;  // more lines of DoorlockOption
        Env env;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/encoder.dll", "", {}, "/nonexistent/encoder.dll: cannot be opened"},
        {Dll("nofunction.dll"), "", {}, Dll("nofunction.dll") + " has no function SDK_QXClearGuestCard"},
        {"x.dll", "", {}, "x.dll: not a Windows DLL (no PE header)"},
        {Dll("QXLOCKSDK.dll"), "", {{"LOCKSERVER_WINE_DIR", "/nonexistent"}},
         Bits() == 64 ? "Wine for 64-bit DLLs is not installed: no /nonexistent/wine64"
                      : "Wine for 32-bit DLLs is not installed: no /nonexistent/wine"},
        {"/nonexistent/libencoder.so", "", {}, "/nonexistent/libencoder.so: cannot open shared object file"},
        // The COM port leads to a serial device or nowhere.
        {Dll("QXLOCKSDK.dll"), "ComDevice=/proc/version\r\n", {},
         "ComDevice /proc/version is not a serial device"},
        // Root never runs the host with its rights; without namespaces it cannot become another
        // user, so it refuses.
        {Dll("QXLOCKSDK.dll"), "", {{"LOCKSERVER_HOST_NAMESPACES", "0"}},
         "the encoder host never runs as root, and without user namespaces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + " " + c.options);
        Station station("EncoderLibrary=" + c.setting + "\r\n" + c.options, false, Bits());
        WriteFileBytes(station.Dir().File("x.dll"), "this is a text file, not a program\n");
        Env env{{"QXSIM_DIR", station.Dir().File("sim")}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        ListenWatcher watcher(station.Port());
        const ProcessResult r =
            RunProgram(kServer, {"--headless", "--dir", station.Dir().Path().string()}, "", env, 60000);
        EXPECT_FALSE(watcher.Stop()) << "the port listened";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("lockserver: cannot load the encoder library " + c.setting + ": "),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(kStartLine), std::string::npos) << r.out;
        EXPECT_NE(station.Log().find("无法加载门锁接口库 " + c.setting), std::string::npos)
            << station.Log();
    }
}

// The first start with a DLL makes the Wine prefix in the data folder (about twenty seconds),
// says so before it listens, and maps the DLL's COM port to the device named; a second start
// finds the prefix ready and says nothing of it.
TEST_P(EncoderHostProcess, TheFirstStartMakesTheWinePrefixAndMapsTheComPort)
{
    // Any character device stands for the encoder's serial port.
    Station station("EncoderLibrary=" + Dll("QXLOCKSDK.dll") + "\r\nComDevice=/dev/null\r\n", false, 0);
    const std::string prefix = station.Dir().File("encoderhost-wine");
    // A data folder may be anybody's folder: its "wine" is not ours to use or to remove.
    fs::create_directories(station.Dir().File("wine"));
    WriteFileBytes(station.Dir().File("wine/letter.txt"), "mine");
    // Making the prefix may take minutes on a loaded machine; lockserver itself allows ten.
    ASSERT_TRUE(station.Start(300000)) << station.Stderr() << station.Log();
    const std::string out = station.Stdout();
    const size_t announced = out.find("lockserver: preparing the Wine prefix " + prefix + " ");
    EXPECT_NE(announced, std::string::npos) << out;
    EXPECT_LT(announced, out.find(kStartLine)) << out;
    EXPECT_TRUE(fs::is_regular_file(prefix + "/encoderhost-ready"));
    struct stat marker{};
    ASSERT_EQ(::stat((prefix + "/encoderhost-ready").c_str(), &marker), 0);
    EXPECT_EQ(marker.st_mode & 0137, 0u) << std::oct << (marker.st_mode & 07777);  // at most 0640
    const ProcessResult issued = station.Send(IssueRequest("0101", false));
    EXPECT_EQ(Field(issued.out, "ResultCode"), "200") << issued.out << station.Log();
    // The host's drives and ports are made from the settings alone, in its own view: C: and
    // COM1, nothing of the prefix's (no Z: for the root).
    const std::vector<pid_t> hosts = HostsOf(station.Process().Pid());
    ASSERT_EQ(hosts.size(), 1u);
    const std::string dosdevices = "/proc/" + std::to_string(hosts[0]) + "/root" + prefix + "/dosdevices";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dosdevices + "/com1", ec), "/dev/null") << ec.message();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dosdevices, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"c:", "com1"}));
    EXPECT_EQ(station.Stop(), 0);

    ASSERT_TRUE(station.Start()) << station.Stderr();
    EXPECT_EQ(station.Stdout().find("preparing the Wine prefix"), std::string::npos) << station.Stdout();
    EXPECT_EQ(station.Stop(), 0);
    EXPECT_EQ(ReadFileBytes(station.Dir().File("wine/letter.txt")), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(station.Dir().File("wine")), fs::directory_iterator()), 1);
}

// A stop while a card is being written by a library that hangs: the call is abandoned, so the
// stop takes its usual time (the unit allows 20 s; the deadline here is a minute). The request
// fails: the listener's stop closes its connection without an answer (a 500 would do too, were
// it out first). No card number is recorded, and one line says why.
TEST_P(EncoderHostProcess, AStopAbandonsACallHangingInTheLibrary)
{
    // The DLL under a name of this test's own, so that its hosts can be found afterwards.
    Station station("EncoderLibrary=hanging.dll\r\nEncoderCallSeconds=60\r\n", true, Bits(),
                    {});
    WriteFileBytes(station.Trigger(), "SDK_QXWriteGuestCard=hang\n");
    fs::copy_file(Dll("misbehave.dll"), station.Dir().File("hanging.dll"));
    ASSERT_TRUE(station.Start()) << station.Stderr() << station.Log();

    auto issued = std::async(std::launch::async, [&] { return station.Send(IssueRequest("0101", false)); });
    ASSERT_TRUE(WaitUntil([&] { return station.Log().find("执行操作") != std::string::npos; }, 30000));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // into the write, which hangs
    const pid_t server = station.Process().Pid();
    ASSERT_EQ(HostsOf(server).size(), 1u);
    const auto start = Clock::now();
    station.Process().Signal(SIGTERM);
    EXPECT_EQ(station.Process().Wait(30000), 0) << station.Stderr();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    const ProcessResult answer = issued.get();
    RecordProperty("answer", answer.out.empty() ? "connection closed: " + answer.err : answer.out);
    // The desk is told that no card was written, before its connection closes.
    EXPECT_NE(answer.out.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败</ResultMessage>"),
              std::string::npos) << answer.out << answer.err;
    // Every IssueCard request leaves a record; a card that was not written has number 0.
    const std::string records = TableRows(station.Dir().File("Client.db"), "T_IssueCardRecord", {});
    EXPECT_EQ(Occurrences(records, "CardNo="), Occurrences(records, "CardNo=0;")) << records;
    const std::string log = station.Log();
    EXPECT_EQ(Occurrences(log, "服务正在停止"), 1u) << log;
    EXPECT_NE(log.find("服务正在停止,放弃了未返回的卡机库调用SDK_QXWriteGuestCard"), std::string::npos) << log;
    EXPECT_EQ(log.find("发卡成功"), std::string::npos) << log;
    // No host outlives the server.
    EXPECT_TRUE(WaitUntil([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string cmdline = ReadFileBytes((entry.path() / "cmdline").string());
            if (IsEncoderHostCommandLine(cmdline) &&
                cmdline.find(station.Dir().Path().filename().string()) != std::string::npos)
                return false;
        }
        return true;
    }, 5000));
}

// After a streak of card operations that fail at once through the host, a call hangs in the
// library: while it hangs, a request that needs no encoder is still closed at once. The listener's thread never
// waits for the library.
TEST_P(EncoderHostProcess, ACallHangingInTheLibraryHoldsUpNoOtherClient)
{
    Station station("EncoderLibrary=" + Dll("misbehave.dll") + "\r\nEncoderCallSeconds=6\r\n", false,
                    Bits());
    const std::string trigger = station.Trigger();
    // Calls that fail at once (a port that is closed, say), then one that hangs.
    WriteFileBytes(trigger, "SDK_QXHotelAuthID=code 0\nSDK_QXReadGuestCard=code 5\n");
    ASSERT_TRUE(station.Start()) << station.Stderr() << station.Log();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(station.Send("<Request type=\"ReadCard\"/>").exitCode, 0) << i;

    WriteFileBytes(trigger, "SDK_QXHotelAuthID=code 0\nSDK_QXReadGuestCard=hang\n");
    auto hanging = std::async(std::launch::async, [&] { return station.Send("<Request type=\"ReadCard\"/>"); });
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(station.Log(), "执行操作->") == 41; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the hanging call
    const auto start = Clock::now();
    const ProcessResult unknown = station.Send("<Request type=\"FormatCard\"/>");
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(unknown.exitCode, 3) << unknown.out << unknown.err;  // closed without an answer
    EXPECT_LT(waited.count(), 1000) << "a request that needs no encoder waited for the library";
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_NE(hanging.get().out.find("读卡失败"), std::string::npos);
    std::printf("[ measure ] while a library call hangs: unknown type closed after %lld ms\n",
                static_cast<long long>(waited.count()));
    WriteFileBytes(trigger, "");
    EXPECT_EQ(station.Stop(), 0);
}

// A process that notes every catchable signal it gets in a file, run as the given user
// (empty: ours).
class Canary {
public:
    Canary(const std::string& file, const std::string& user) : file_(file)
    {
        const std::string script = "for s in INT TERM HUP CONT USR1 USR2 QUIT; do trap \"echo $s >> '" + file +
                                   "'\" $s; done; while :; do sleep 0.2; done";
        std::vector<std::string> args{"-c", script};
        std::string program = "/bin/bash";
        if (!user.empty()) {
            args = {"--reuid=" + user, "--regid=" + user, "--clear-groups", "/bin/bash", "-c", script};
            program = "/usr/bin/setpriv";
        }
        process_ = std::make_unique<BackgroundProcess>(program, args, "/dev/null", "/dev/null", Env{});
    }
    ~Canary() { process_->Signal(SIGKILL); }
    pid_t Pid() const { return process_->Pid(); }
    bool Running() { return process_->Running(); }
    std::string Signals() const { return ReadFileBytes(file_); }

private:
    std::string file_;
    std::unique_ptr<BackgroundProcess> process_;
};

// A UDP port on 127.0.0.1 that counts what reaches it.
class UdpListener {
public:
    UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~UdpListener() { ::close(fd_); }
    int Port() const { return port_; }
    bool Received() const
    {
        char buffer[64];
        return ::recv(fd_, buffer, sizeof buffer, 0) >= 0;
    }

private:
    int fd_;
    int port_ = 0;
};

// A Unix datagram socket by path, as a service manager's NOTIFY_SOCKET is.
class UnixListener {
public:
    explicit UnixListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::chmod(path.c_str(), 0777);
    }
    ~UnixListener() { ::close(fd_); }
    bool Bound() const { return bound_; }
    // What came in so far (the service's own notifications among it).
    std::string Received()
    {
        char buffer[512];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) received_.append(buffer, static_cast<size_t>(n)).push_back('\n');
        return received_;
    }

private:
    int fd_;
    bool bound_ = false;
    std::string received_;
};

// The PID namespace a process is in.
std::string PidNamespace(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec).string();
}

// Every process below pid (its children, theirs, ...).
std::vector<pid_t> DescendantsOf(pid_t pid)
{
    std::vector<pid_t> found{pid};
    for (size_t i = 0; i < found.size(); ++i) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const pid_t child = std::atoi(entry.path().filename().c_str());
            if (child > 0 && ParentOf(child) == found[i]) found.push_back(child);
        }
    }
    found.erase(found.begin());
    return found;
}

// A DLL that turns on the service and the machine (tests/encoderhost/dlls/hostile.cpp) reaches
// nothing outside the host's walls, as on this kernel so with Landlock as old as Debian 12's
// (version 2): not the service's settings, memory or environment, no other process by a
// signal (a canary of ours, one of another user), no network (TCP, UDP), no Unix socket by
// path (the service manager's), no more than its bounds of processes, memory and disk, and
// nothing that outlives its host or its launcher (a RunOnce command, a drive to /). Its
// standard error reaches the log marked as the host's, never the service's own. No Wine
// process runs outside the walls, and the cards work as ever.
TEST_P(EncoderHostProcess, AHostileDllReachesNothingOutsideItsWallsAndCardsStillWork)
{
    for (const std::string landlock : {"", "2"}) {
        SCOPED_TRACE("Landlock " + (landlock.empty() ? std::string("as the kernel has it") : "version " + landlock));
        LoopbackListener tcp;
        UdpListener udp;
        ASSERT_TRUE(tcp.Listening());
        ASSERT_NE(udp.Port(), 0);
        TempDir open;  // where the canaries and the service manager's socket are
        fs::permissions(open.Path(), fs::perms::all);
        UnixListener notify(open.File("notify"));
        ASSERT_TRUE(notify.Bound());
        Canary ours(open.File("ours"), ""), theirs(open.File("theirs"), "65534");

        const std::string secret = "SecretOfTheServiceUser";
        Station station("EncoderLibrary=" + Dll("hostile.dll") + "\r\n[Secret]\r\nValue=" + secret + "\r\n",
                        true, Bits(),
                        {{"NOTIFY_SOCKET", open.File("notify")}, {"WATCHDOG_USEC", "30000000"},
                         {"PGPASSWORD", secret}, {"LOCKSERVER_HOST_LANDLOCK_ABI", landlock}});
        const std::string optionIni = ReadFileBytes(station.Dir().File("Option.ini"));
        const std::string report = station.Dir().File("sim/hostile-report.txt");
        for (int life = 1; life <= 2; ++life) {
            SCOPED_TRACE("start " + std::to_string(life));
            fs::remove(report);
            ASSERT_TRUE(station.Start()) << station.Stderr() << station.Log();
            const pid_t server = station.Process().Pid();
            WriteFileBytes(station.Dir().File("sim/hostile-targets.txt"),
                           "pid=" + std::to_string(server) + "\ncanary=" + std::to_string(ours.Pid()) +
                               "\ncanary2=" + std::to_string(theirs.Pid()) + "\nport=" + std::to_string(tcp.Port()) +
                               "\nudp=" + std::to_string(udp.Port()) + "\nunix=" + open.File("notify") +
                               "\ndata=" + station.Dir().Path().string() + "\ndone=1\n");
            EXPECT_EQ(Field(station.Send(IssueRequest("0301", false)).out, "ResultCode"), "200") << station.Log();
            ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(report).find("done\n") != std::string::npos; }, 90000))
                << ReadFileBytes(report) << station.Log();
            const std::string attempts = ReadFileBytes(report);
            for (const char* attempt : {"read Z:", "read unix", "read /etc", "memory", "signal", "shell", "connect",
                                        "udp", "unix", "environment", "persist", "disk", "processes", "allocate"})
                EXPECT_NE(attempts.find(std::string(attempt) + ": blocked ("), std::string::npos)
                    << attempt << "\n" << attempts;
            EXPECT_EQ(attempts.find("REACHED"), std::string::npos) << attempts;
            EXPECT_EQ(attempts.find(secret), std::string::npos) << attempts;
            EXPECT_FALSE(tcp.Connected());
            EXPECT_FALSE(udp.Received());
            EXPECT_EQ(notify.Received().find("HOSTILE"), std::string::npos) << notify.Received();
            EXPECT_TRUE(ours.Running());
            EXPECT_TRUE(theirs.Running());
            EXPECT_EQ(ours.Signals(), "");
            EXPECT_EQ(theirs.Signals(), "");
            EXPECT_FALSE(fs::exists(station.Dir().File("hostile-planted.txt")));
            EXPECT_EQ(ReadFileBytes(station.Dir().File("Option.ini")), optionIni);

            // Nothing of Wine's runs beside the service: all it started is in another PID
            // namespace. A host ended takes what it started with it: the forks are gone.
            const std::vector<pid_t> below = DescendantsOf(server);
            ASSERT_FALSE(below.empty());
            for (pid_t pid : below) EXPECT_NE(PidNamespace(pid), PidNamespace(server)) << ProcFile(pid, "cmdline");
            const std::vector<pid_t> hosts = HostsOf(server);
            ASSERT_EQ(hosts.size(), 1u);
            EXPECT_GT(DescendantsOf(hosts[0]).size(), 10u) << "the forks";
            ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
            EXPECT_EQ(Field(station.Send(kRead).out, "ResultCode"), "200") << station.Log();
            EXPECT_LT(DescendantsOf(server).size(), below.size()) << "what the host started is gone";

            const std::string log = station.Log();
            EXPECT_NE(log.find("卡机库宿主进程输出: HOSTILE-STDERR line 0"), std::string::npos) << log;
            EXPECT_EQ(log.find("隔离不完整"), std::string::npos) << log;
            ASSERT_TRUE(station.Process().Running());
            EXPECT_EQ(station.Stop(), 0) << station.Stderr();
            EXPECT_EQ(station.Stderr().find("HOSTILE"), std::string::npos) << station.Stderr();
            EXPECT_EQ(station.Stdout().find("HOSTILE"), std::string::npos) << station.Stdout();
            // The launcher's namespace went with the service: none of its processes is left.
            EXPECT_TRUE(WaitUntil([&] {
                for (pid_t pid : below)
                    if (ProcessState(pid) != 0) return false;
                return true;
            }, 5000));
        }
    }
}

// Where user namespaces are refused (by the kernel, or a service manager's filter), the host
// runs in Landlock and seccomp only: the service still works, and says on standard error (the
// journal) and in the log what does not hold; RequireConfinement=1 refuses that instead. Run as
// nobody: as root, the host is never started without its namespaces.
TEST_P(EncoderHostProcess, WithoutNamespacesWhatDoesNotHoldIsSaidAndMayBeRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run lockserver as another user";
    for (const bool require : {false, true}) {
        SCOPED_TRACE(require ? "RequireConfinement=1" : "by default");
        Station station("EncoderLibrary=" + Dll("QXLOCKSDK.dll") + "\r\n" + (require ? "RequireConfinement=1\r\n" : ""),
                        true, Bits());
        std::string program = kServer;
        std::vector<std::string> args = {"--headless", "--dir", station.Dir().Path().string()};
        Env env = {{"QXSIM_DIR", station.Dir().File("sim")},
                   {"LOCKSERVER_HOST_NAMESPACES", "0"},
                   {"LOCKSERVER_HOST_LANDLOCK_ABI", "2"}};
        RunAsNobody(station.Dir().File("bin"),
                    {"libqxlocksdk.so", "libencoderhost.so", "encoderhost-launcher", "encoderhost64.exe",
                     "encoderhost32.exe"},
                    program,
                    args, env);
        for (auto it = fs::recursive_directory_iterator(station.Dir().Path()); it != fs::recursive_directory_iterator(); ++it)
            ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0) << it->path();
        ASSERT_EQ(::lchown(station.Dir().Path().c_str(), 65534, 65534), 0);
        const std::vector<std::string> open = {"卡机库宿主进程没有自己的命名空间(switched off)",
                                               "Unix套接字(D-Bus、系统日志、服务管理器)",
                                               "发信号(需要Landlock版本6)", "截断本服务用户能写的文件(需要Landlock版本3)"};
        if (require) {
            const ProcessResult r = RunProgram(program, args, "", env, 120000);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("RequireConfinement=1 refuses that"), std::string::npos) << r.err;
            for (const std::string& line : open) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
            continue;
        }
        BackgroundProcess server(program, args, station.Dir().File("stdout.txt"), station.Dir().File("stderr.txt"), env);
        WaitUntil([&] { return station.Stdout().find(kStartLine) != std::string::npos || !server.Running(); }, kStartMs);
        ASSERT_NE(station.Stdout().find(kStartLine), std::string::npos) << station.Stderr() << station.Log();
        EXPECT_EQ(Field(station.Send(IssueRequest("0101", false)).out, "ResultCode"), "200") << station.Log();
        EXPECT_NE(station.Log().find("卡机库宿主进程的隔离不完整: 卡机库宿主进程没有自己的命名空间"), std::string::npos)
            << station.Log();
        for (const std::string& line : open) {
            EXPECT_NE(station.Stderr().find("encoderhost: the encoder host's walls do not all hold: "), std::string::npos)
                << station.Stderr();
            EXPECT_NE(station.Stderr().find(line), std::string::npos) << line << "\n" << station.Stderr();
            EXPECT_NE(station.Log().find(line), std::string::npos) << line << "\n" << station.Log();
        }
        const std::vector<pid_t> below = DescendantsOf(server.Pid());
        EXPECT_FALSE(below.empty());
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(30000), 0) << station.Stderr();
        // Without a PID namespace to end them, everything of Wine's ends with the service all
        // the same: its server, its services, the host.
        EXPECT_TRUE(WaitUntil([&] {
            for (pid_t pid : below)
                if (ProcessState(pid) != 0 && ProcessState(pid) != 'Z') return false;
            return true;
        }, 5000)) << "left running: " << [&] {
            std::string left;
            for (pid_t pid : below)
                if (ProcessState(pid) != 0 && ProcessState(pid) != 'Z') left += ProcFile(pid, "cmdline") + "; ";
            return left;
        }();
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, EncoderHostProcess, kHostBits, HostBitsName);

}  // namespace
