// The client against hosts that misbehave in ways no DLL can make them: a native fake host
// (fakehost/FakeEncoderHost.cpp) stands where Wine would be. Whatever the host does, a call
// ends within its one deadline, covering a fresh host's start, the replay of the port and the
// hotel identifier, and the call itself; a call abandoned from another thread ends at once.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EncoderHostClient.h"
#include "support/TestSupport.h"
#include "support/WineSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using hostproto::Function;

constexpr int kDeadlineSeconds = 2;
// Killing and reaping a native process, on a busy machine.
constexpr auto kMargin = std::chrono::milliseconds(1000);
constexpr auto kLimit = std::chrono::seconds(kDeadlineSeconds) + kMargin;
// The fake Wine runs as the host's user (nobody, when the tests run as root).
constexpr auto kRunnable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                           std::filesystem::perms::others_exec;

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class MisbehavingHostTest : public ::testing::Test {
protected:
    // As in the programs that use the client: a host that is gone must not end this process
    // in the middle of a write.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // A client whose "Wine" is the fake host, started with these behaviours (one per start).
    std::unique_ptr<EncoderHostClient> Open(const std::string& behaviours, int callSeconds = kDeadlineSeconds)
    {
        // A prefix that says it is ready is taken as it is: no Wine is run to make it.
        const std::string prefix = dir_.File("prefix");
        std::filesystem::create_directories(prefix + "/dosdevices");
        WriteFileBytes(prefix + "/encoderhost-ready", "");
        // The fake host counts its starts where a confined host may write and the count stays:
        // with the simulated encoder's state (the prefix's writes are gone with its launcher).
        std::filesystem::create_directories(dir_.File("sim"));
        setenv("QXSIM_DIR", dir_.File("sim").c_str(), 1);
        // The host is confined as under Wine: the fake host sits where Wine's files would, and
        // counts its starts in the prefix.
        const std::string wineDir = dir_.File("wine/bin");
        std::filesystem::create_directories(wineDir);
        std::filesystem::copy_file(FAKE_ENCODER_HOST, wineDir + "/fakeencoderhost",
                                   std::filesystem::copy_options::overwrite_existing);
        WriteFileBytes(wineDir + "/wine64", "#!/bin/sh\nexec '" + wineDir + "/fakeencoderhost' '" + Counter() +
                                                "' '" + behaviours + "' \"$@\"\n");
        std::filesystem::permissions(wineDir + "/wine64", kRunnable);
        // Any Windows DLL: the fake host only pretends to load it.
        const std::string dll = dir_.File("encoder.dll");
        std::filesystem::copy_file(WindowsDllFolder(64) + "/QXLOCKSDK.dll", dll,
                                   std::filesystem::copy_options::overwrite_existing);

        EncoderHostClient::Settings s;
        s.dllPath = dll;
        s.winePrefix = prefix;
        s.wineDir = wineDir;
        s.hostDir = DEPLOY_DIR;
        s.callSeconds = callSeconds;
        s.log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            log_ += line + "\n";
        };
        auto host = std::make_unique<EncoderHostClient>();
        std::string error;
        EXPECT_TRUE(host->Open(s, error)) << error;
        return host;
    }

    std::string Counter() const { return dir_.File("sim/starts"); }
    int Starts() const { return std::stoi(ReadFileBytes(Counter())); }

    std::string Log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

    TempDir dir_;
    std::mutex mutex_;
    std::string log_;
};

// Each case: the hosts' behaviours, the calls that lead up to the trouble, and the call that
// meets it, made until it fails (at most 200 times): each must end within the one deadline.
TEST_F(MisbehavingHostTest, ACallEndsWithinItsDeadlineWhateverTheHostDoes)
{
    const std::string longId(hostproto::kMaxText, '7');
    char cardId[11] = "FFFFFFFFFF";
    struct Case {
        std::string name;
        std::string behaviours;
        std::function<void(EncoderHostClient&)> before;
        std::function<int32_t(EncoderHostClient&)> call;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"output closed, host alive", "closeout", [](EncoderHostClient&) {},
         [](EncoderHostClient& h) { return h.OpenCom(1); }, "SDK_QXOpenCom超过2秒未返回"},
        // Its input fills up after some sixty calls: the next write must not wait for good.
        {"input never read", "deaf", [](EncoderHostClient&) {},
         [&](EncoderHostClient& h) { return h.HotelAuthID(longId.c_str()); },
         "SDK_QXHotelAuthID超过2秒未返回"},
        // The first host hangs; the one that replaces it never says hello.
        {"slow start", "hang,silent",
         [](EncoderHostClient& h) { EXPECT_EQ(h.OpenCom(1), EncoderHostClient::kLost); },
         [](EncoderHostClient& h) { return h.OpenCom(1); }, "卡机库宿主进程无法启动"},
        // The hotel identifier hangs; the fresh host takes most of the deadline to open the
        // port again, and then the identifier hangs once more.
        {"hung HotelAuthID replayed", "slow:0,slow:1600",
         [](EncoderHostClient& h) {
             EXPECT_EQ(h.OpenCom(1), 0);
             EXPECT_EQ(h.HotelAuthID("1234"), EncoderHostClient::kLost);
         },
         [&](EncoderHostClient& h) { return h.WriteGuestCard("0101", "24030514", 1, 1, 1, cardId); },
         "SDK_QXHotelAuthID超过2秒未返回"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Counter());
        log_.clear();
        std::unique_ptr<EncoderHostClient> host = Open(c.behaviours);
        c.before(*host);
        int32_t result = 0;
        for (int i = 0; i < 200 && result != EncoderHostClient::kLost; ++i) {
            const auto start = Clock::now();
            result = c.call(*host);
            const auto took = Clock::now() - start;
            EXPECT_LT(took, kLimit) << "call " << i << " took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                    << " ms\n" << Log();
            if (took >= kLimit) break;
        }
        EXPECT_EQ(result, EncoderHostClient::kLost);
        EXPECT_TRUE(host->LastCallLost());
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
}

// A stop abandons the call in flight: the host is ended, the call fails as lost, one line
// says why, and no host is started for calls made after it.
TEST_F(MisbehavingHostTest, AnAbandonedCallEndsAtOnceAndNoHostStartsAfterIt)
{
    std::unique_ptr<EncoderHostClient> host = Open("hang", 30);
    auto call = std::async(std::launch::async, [&] {
        char cardId[11] = "FFFFFFFFFF";
        return host->WriteGuestCard("0101", "24030514", 1, 1, 1, cardId);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    host->Abandon();
    ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready) << Log();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(call.get(), EncoderHostClient::kLost);
    EXPECT_TRUE(host->LastCallLost());
    EXPECT_EQ(Occurrences(Log(), "服务正在停止"), 1u) << Log();
    EXPECT_NE(Log().find("SDK_QXWriteGuestCard"), std::string::npos) << Log();

    EXPECT_EQ(host->OpenCom(1), EncoderHostClient::kLost);
    EXPECT_TRUE(host->LastCallLost());
    EXPECT_EQ(Starts(), 1) << "a host was started after the stop";
    EXPECT_EQ(Occurrences(Log(), "服务正在停止"), 1u) << Log();
}

// Ending a host never waits for Wine's server, which stays with the launcher: a server that
// never ends costs a fresh host nothing, and a stop still cuts a call short at once.
TEST_F(MisbehavingHostTest, AWineServerThatNeverEndsHoldsNoCallUp)
{
    const std::string server = dir_.File("wine/bin/wineserver");
    std::filesystem::create_directories(dir_.File("wine/bin"));
    WriteFileBytes(server, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(server, kRunnable);
    std::unique_ptr<EncoderHostClient> host = Open("hang,serve,hang");
    EXPECT_EQ(host->OpenCom(1), EncoderHostClient::kLost);  // the first host hangs and is ended

    auto start = Clock::now();
    EXPECT_EQ(host->OpenCom(1), 0) << Log();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << Log();
    EXPECT_EQ(Starts(), 2);

    host->Abandon();
    start = Clock::now();
    EXPECT_EQ(host->CloseCom(), 0);  // the running host closes the port at the stop
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << Log();
}

// With no call in flight, a stop costs nothing: the running host still closes the port.
TEST_F(MisbehavingHostTest, AStopWithNoCallInFlightLeavesTheRunningHostServing)
{
    std::unique_ptr<EncoderHostClient> host = Open("serve");
    ASSERT_EQ(host->OpenCom(1), 0);
    host->Abandon();
    EXPECT_EQ(host->CloseCom(), 0);
    EXPECT_FALSE(host->LastCallLost());
    EXPECT_EQ(Log().find("服务正在停止"), std::string::npos) << Log();
}

// Overrun bits are read only for the output texts a call has: a host that sets them all for
// a call without any says nothing that could mislead.
TEST_F(MisbehavingHostTest, OnlyTheOutputsACallHasAreReportedOverrun)
{
    struct Case {
        std::string name;
        std::function<int32_t(EncoderHostClient&)> call;
        std::vector<std::string> buffers;
    };
    char room[13] = "FFFFFFFFFFFF", start[9] = "FFFFFFFF", id[11] = "FFFFFFFFFF";
    int32_t unit = 1, length = 1, stop = -1;
    const std::vector<Case> cases = {
        {"SDK_QXHotelAuthID", [](EncoderHostClient& h) { return h.HotelAuthID("1234"); }, {}},
        {"SDK_QXOpenCom", [](EncoderHostClient& h) { return h.OpenCom(1); }, {}},
        {"SDK_QXWriteGuestCard",
         [&](EncoderHostClient& h) { return h.WriteGuestCard("0101", "24030514", 1, 1, 1, id); }, {"卡号"}},
        {"SDK_QXReadGuestCard",
         [&](EncoderHostClient& h) { return h.ReadGuestCard(room, start, &unit, &length, &stop, id); },
         {"房号", "起始时间", "卡号"}},
    };
    std::unique_ptr<EncoderHostClient> host = Open("overrun");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(c.call(*host), 0);
        EXPECT_EQ(Occurrences(Log(), "卡机库写出界"), c.buffers.size()) << Log();
        for (const std::string& buffer : c.buffers)
            EXPECT_NE(Log().find(c.name + "的" + buffer + "缓冲区"), std::string::npos) << Log();
    }
}

}  // namespace
