// The encoder host from the Linux side, with our simulator and our misbehaving DLLs under Wine:
// a crash, a hang or a dead host costs the one call, and the next call finds a fresh host with
// the port opened and the hotel identifier set again. Every case runs with the 64-bit host and
// with the 32-bit one (each with the DLLs of its width).

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "EncoderHostClient.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "support/WineSupport.h"

namespace {

using hostproto::Bit;
using hostproto::Function;

constexpr uint32_t kServerFunctions =
    Bit(Function::OpenCom) | Bit(Function::CloseCom) | Bit(Function::HotelAuthID) |
    Bit(Function::WriteGuestCard) | Bit(Function::ReadGuestCard) | Bit(Function::ClearGuestCard);
constexpr uint32_t kAllFunctions = kServerFunctions | Bit(Function::ScanReaderPort);

// The guest card on the encoder, as a read gives it back.
struct Card {
    int32_t result = -1;
    std::string room, start, cardId;
    int32_t unit = 0, length = 0, stop = 0;
};

Card Read(EncoderHostClient& host)
{
    Card card;
    char room[13] = "FFFFFFFFFFFF", start[9] = "FFFFFFFF", id[11] = "FFFFFFFFFF";
    card.unit = 1, card.length = 1, card.stop = -1;
    card.result = host.ReadGuestCard(room, start, &card.unit, &card.length, &card.stop, id);
    card.room = room, card.start = start, card.cardId = id;
    return card;
}

// The pid of the running host whose command line names dll.
pid_t HostPid(const std::string& dll)
{
    const std::string name = std::filesystem::path(dll).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (IsEncoderHostCommandLine(cmdline) && cmdline.find(name) != std::string::npos)
            return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// The parameter is the host's width: 64 or 32 bits.
class EncoderHostClientTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        if (const std::string off = WineHostOff(Bits()); !off.empty()) GTEST_SKIP() << off;
        prefix_ = SharedWinePrefix(dir_.Path().string(), Bits());
        ASSERT_FALSE(prefix_.empty());
        // The host hands this process's environment to the DLL: the simulator's state folder
        // and the misbehaving DLL's trigger file.
        setenv("QXSIM_DIR", (dir_.Path() / "sim").c_str(), 1);
    }

    int Bits() const { return GetParam(); }

    // A call's deadline, which a fresh host's start shares: qemu-user, which runs the 32-bit
    // host on a kernel without 32-bit support, starts it several times slower.
    int CallSeconds() const { return Bits() == 64 ? 4 : 8; }

    // A copy of a DLL under a name of this test's own, so that its host can be told apart.
    std::string Dll(const std::string& name) { return Dll(name, Bits()); }
    std::string Dll(const std::string& name, int bits)
    {
        const std::string copy = DllFolder() + "/" + std::to_string(::getpid()) + "-" + std::to_string(bits) + "-" + name;
        std::filesystem::copy_file(WindowsDllFolder(bits) + "/" + name, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        return copy;
    }

    EncoderHostClient::Settings SettingsFor(const std::string& dll, uint32_t required = kServerFunctions)
    {
        EncoderHostClient::Settings s;
        s.dllPath = dll;
        s.winePrefix = prefix_;
        s.wineDir = "/usr/lib/wine";
        s.hostDir = DEPLOY_DIR;
        s.callSeconds = CallSeconds();
        s.requiredFunctions = required;
        s.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_ += line + "\n";
        };
        return s;
    }

    // Opens the simulator's port and writes a guest card for hotel 1234.
    void OpenAndWrite(EncoderHostClient& host)
    {
        ASSERT_EQ(host.OpenCom(1), 0);
        ASSERT_EQ(host.HotelAuthID("1234"), 0);
        char id[11] = "FFFFFFFFFF";
        ASSERT_EQ(host.WriteGuestCard("0312", "24030514", 1, 2, 1, id), 0) << Log();
        cardId_ = id;
        ASSERT_EQ(cardId_.size(), 10u);
    }

    void SetTrigger(const std::string& line) { WriteFileBytes(Trigger(), line + "\n"); }
    void ClearTrigger() { std::filesystem::remove(Trigger()); }
    std::string Trigger() const { return (dir_.Path() / "sim" / "misbehave").string(); }
    // The DLLs and their trigger file in a folder of their own, which the host may read, beside
    // the prefix.
    std::string DllFolder() const
    {
        std::filesystem::create_directories(dir_.File("dll"));
        return dir_.File("dll");
    }

    std::string Log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    TempDir dir_;
    std::string prefix_;
    std::string cardId_;
    std::mutex mutex_;
    std::string log_;
};

TEST_P(EncoderHostClientTest, CardCallsReachTheDllAndComeBackAsTheSimulatorGaveThem)
{
    using Clock = std::chrono::steady_clock;
    EncoderHostClient host;
    std::string error;
    const auto opening = Clock::now();
    ASSERT_TRUE(host.Open(SettingsFor(Dll("QXLOCKSDK.dll")), error)) << error;
    const std::chrono::duration<double> started = Clock::now() - opening;
    EXPECT_EQ(host.Functions(), kAllFunctions);
    int32_t port = 0, reserved = 0;
    EXPECT_EQ(host.ScanReaderPort(&port, &reserved), 0);
    EXPECT_EQ(port, 1);
    OpenAndWrite(host);

    const auto reading = Clock::now();
    const Card card = Read(host);
    const std::chrono::duration<double, std::milli> read = Clock::now() - reading;
    std::printf("[ measure ] %d-bit host: started in %.2f s (prefix ready), a card read through it %.1f ms\n",
                Bits(), started.count(), read.count());
    EXPECT_EQ(card.result, 0);
    EXPECT_EQ(card.room, "0312");
    EXPECT_EQ(card.start, "24030514");
    EXPECT_EQ(card.unit, 1);
    EXPECT_EQ(card.length, 2);
    EXPECT_EQ(card.stop, 1);
    EXPECT_EQ(card.cardId, cardId_);
    EXPECT_FALSE(host.LastCallLost());

    // The simulator's own codes pass through: another hotel's card is 23, a cleared one 33.
    EXPECT_EQ(host.HotelAuthID("FFFF"), 0);
    EXPECT_EQ(Read(host).result, 23);
    EXPECT_EQ(host.HotelAuthID("1234"), 0);
    EXPECT_EQ(host.ClearGuestCard(), 0);
    EXPECT_EQ(Read(host).result, 33);
    EXPECT_EQ(host.CloseCom(), 0);
    EXPECT_EQ(Read(host).result, 20);
    EXPECT_FALSE(host.LastCallLost()) << "the DLL's own 20 is no lost call";
}

TEST_P(EncoderHostClientTest, EachMisbehaviourCostsItsOneCallAndAFreshHostServesTheNext)
{
    struct Case {
        std::string action;
        int32_t result;
        bool lost;
        std::string logged;
    };
    // A crash's code depends on how the fault reaches Windows (under qemu-user an access
    // violation in 32-bit code arrives as another code): only that a code is given is checked.
    const std::vector<Case> cases = {
        {"crash", 20, true, "SDK_QXReadGuestCard中崩溃: 异常代码 0xC"},
        {"hang", 20, true, "SDK_QXReadGuestCard超过" + std::to_string(CallSeconds()) + "秒未返回"},
        {"exit 3", 20, true, "SDK_QXReadGuestCard中退出(exit status 3)"},
        {"code 25", 25, false, ""},
        {"overrun", 0, false, "SDK_QXReadGuestCard的卡号缓冲区写过了约定的长度"},
    };
    EncoderHostClient host;
    std::string error;
    ASSERT_TRUE(host.Open(SettingsFor(Dll("misbehave.dll")), error)) << error;
    OpenAndWrite(host);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        SetTrigger("SDK_QXReadGuestCard=" + c.action);
        const auto start = std::chrono::steady_clock::now();
        const Card card = Read(host);
        EXPECT_EQ(card.result, c.result);
        EXPECT_EQ(host.LastCallLost(), c.lost);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(CallSeconds() + 6));
        if (c.action == "overrun") {
            EXPECT_EQ(card.cardId, "9999999999") << "cut to its ten digits";
        }
        if (!c.logged.empty()) {
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        }

        // No port opened and no identifier set by us: the fresh host did both, or the card
        // of hotel 1234 would not read.
        ClearTrigger();
        const Card next = Read(host);
        EXPECT_EQ(next.result, 0) << Log();
        EXPECT_EQ(next.cardId, cardId_);
        EXPECT_FALSE(host.LastCallLost());
    }
}

TEST_P(EncoderHostClientTest, AHostKilledBetweenCallsIsReplacedWithoutLosingTheNextCall)
{
    const std::string dll = Dll("QXLOCKSDK.dll");
    EncoderHostClient host;
    std::string error;
    ASSERT_TRUE(host.Open(SettingsFor(dll), error)) << error;
    OpenAndWrite(host);
    const pid_t pid = HostPid(dll);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Ended (a zombie that we have not reaped yet), not merely on its way out.
    for (int i = 0; i < 1000 && !HostHasEnded(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(HostHasEnded(pid));

    const auto reading = std::chrono::steady_clock::now();
    const Card card = Read(host);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - reading;
    std::printf("[ measure ] %d-bit host: a read that starts a fresh host took %.2f s\n", Bits(), took.count());
    EXPECT_EQ(card.result, 0) << Log();
    EXPECT_EQ(card.cardId, cardId_);
    EXPECT_FALSE(host.LastCallLost());
    EXPECT_NE(Log().find("卡机库宿主进程已退出(signal 9),重新启动"), std::string::npos) << Log();
    EXPECT_NE(HostPid(dll), pid);
}

TEST_P(EncoderHostClientTest, AHostThatEndsBeforeItsHelloIsStartedAgain)
{
    // A loader that fails its first start the way Wine does when its server is shutting down.
    const std::string wineDir = dir_.File("wine/bin");
    std::filesystem::create_directories(wineDir);
    const std::string loader = Bits() == 64 ? "/wine64" : "/wine";
    // The loader runs in the host's walls: it may write, and keep what it writes, only with
    // the simulated encoder's state.
    const std::string mark = dir_.File("sim/failed-once");
    WriteFileBytes(wineDir + loader,
                   "#!/bin/sh\n"
                   "if [ ! -e '" + mark + "' ]; then\n"
                   "  touch '" + mark + "'\n"
                   "  echo 'wine client error:0: recvmsg: Connection reset by peer' >&2\n"
                   "  exit 1\n"
                   "fi\n"
                   "exec /usr/lib/wine" + loader + " \"$@\"\n");
    std::filesystem::permissions(wineDir + loader, std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);

    EncoderHostClient host;
    EncoderHostClient::Settings settings = SettingsFor(Dll("QXLOCKSDK.dll"));
    settings.wineDir = wineDir;
    std::string error;
    ASSERT_TRUE(host.Open(settings, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the first start did fail";
    OpenAndWrite(host);
}

TEST_P(EncoderHostClientTest, DecoratedStandardCallNamesAreFound)
{
    EncoderHostClient host;
    std::string error;
    ASSERT_TRUE(host.Open(SettingsFor(Dll("decorated.dll")), error)) << error;
    EXPECT_EQ(host.Functions(), kAllFunctions);
    OpenAndWrite(host);
    EXPECT_EQ(Read(host).cardId, cardId_);
}

TEST_P(EncoderHostClientTest, ADllThatCannotServeIsRefusedAtOpenWithTheReason)
{
    struct Case {
        std::string name;
        std::function<void(EncoderHostClient::Settings&)> change;
        std::string why;
    };
    const std::string text = dir_.File("text.dll");
    WriteFileBytes(text, "hello\n");
    const std::string emptyFolder = dir_.File("nohost");
    std::filesystem::create_directory(emptyFolder);
    const std::string bits = std::to_string(Bits());
    std::vector<Case> cases = {
        {"missing function", [&](auto& s) { s.dllPath = Dll("nofunction.dll"); },
         "has no function SDK_QXClearGuestCard"},
        {"missing file", [&](auto& s) { s.dllPath = dir_.File("none.dll"); }, "cannot be opened"},
        {"not a DLL", [&](auto& s) { s.dllPath = text; }, "no PE header"},
        {"no Wine", [&](auto& s) { s.wineDir = "/nonexistent"; },
         "Wine for " + bits + "-bit DLLs is not installed: no /nonexistent/" + (Bits() == 64 ? "wine64" : "wine")},
        {"no host program", [&](auto& s) { s.hostDir = emptyFolder; }, "encoderhost" + bits + ".exe is missing"},
    };
    // A 32-bit DLL asks for Wine's 32-bit loader, which a machine without wine32 does not have.
    if (Bits() == 64 && !std::filesystem::exists("/usr/lib/wine/wine"))
        cases.push_back({"32-bit DLL", [&](auto& s) { s.dllPath = Dll("QXLOCKSDK.dll", 32); },
                         "Wine for 32-bit DLLs is not installed: no /usr/lib/wine/wine"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderHostClient host;
        EncoderHostClient::Settings settings = SettingsFor(Dll("QXLOCKSDK.dll"));
        c.change(settings);
        std::string error;
        EXPECT_FALSE(host.Open(settings, error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(host.OpenCom(1), EncoderHostClient::kLost) << "nothing is served after a failed open";
    }
}

TEST_P(EncoderHostClientTest, AFunctionTheDllLacksFailsWithoutCostingTheHost)
{
    EncoderHostClient host;
    std::string error;
    ASSERT_TRUE(host.Open(SettingsFor(Dll("nofunction.dll"), 0), error)) << error;
    EXPECT_EQ(host.Functions(), kAllFunctions & ~Bit(Function::ClearGuestCard));
    EXPECT_EQ(host.ClearGuestCard(), 20);
    EXPECT_FALSE(host.LastCallLost());
    EXPECT_EQ(host.OpenCom(1), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EncoderHostClientTest, kHostBits, HostBitsName);

// The 32-bit host as a file, also where it cannot run.
TEST(EncoderHost32Test, The32BitHostIsAConsoleProgramThatNeedsOnlyWindowsOwnDlls)
{
    const ProcessResult r = RunProgram("/usr/bin/i686-w64-mingw32-objdump",
                                       {"-p", std::string(DEPLOY_DIR) + "/encoderhost32.exe"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("file format pei-i386"), std::string::npos);
    EXPECT_NE(r.out.find("(PE32)"), std::string::npos);
    EXPECT_NE(r.out.find("(Windows CUI)"), std::string::npos);
    std::vector<std::string> dlls;
    for (size_t at = r.out.find("DLL Name: "); at != std::string::npos; at = r.out.find("DLL Name: ", at + 1))
        dlls.push_back(r.out.substr(at + 10, r.out.find('\n', at) - at - 10));
    EXPECT_EQ(dlls, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
    for (const char* call : {"LoadLibraryExW", "GetProcAddress", "SetUnhandledExceptionFilter"})
        EXPECT_NE(r.out.find(call), std::string::npos) << call;
}

}  // namespace
