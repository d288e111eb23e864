// The notify protocol as the service manager sees it: datagrams on a socket of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/ServiceNotifierUnit.h"
#include "support/FakeNotifySocket.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ServiceNotifier, ReadyWatchdogPingsAndStoppingReachAPathOrAnAbstractSocket)
{
    TempDir dir;
    for (const std::string& name : {dir.File("notify"), "@lockserver-test-" + std::to_string(getpid())}) {
        SCOPED_TRACE(name);
        FakeNotifySocket manager(name);
        TServiceNotifier notifier(name, 400ms);
        EXPECT_EQ(notifier.PingInterval(), 200ms);

        notifier.Ready("listening on port 8886", [] { return true; });
        EXPECT_EQ(manager.Receive(1000), "READY=1\nSTATUS=listening on port 8886");

        // Pings come at half the watchdog interval (bounds wide enough for a loaded machine,
        // narrow enough to tell half from the whole interval), timed from one ping to the next.
        EXPECT_EQ(manager.Receive(1000), "WATCHDOG=1");
        const auto start = steady_clock::now();
        for (int i = 0; i < 5; ++i) EXPECT_EQ(manager.Receive(1000), "WATCHDOG=1");
        const auto perPing = duration_cast<milliseconds>(steady_clock::now() - start) / 5;
        EXPECT_GE(perPing, 160ms);
        EXPECT_LE(perPing, 320ms);

        notifier.Stopping();
        // A ping may have been on its way; after it only STOPPING=1 and then silence.
        std::optional<std::string> message = manager.Receive(1000);
        if (message == "WATCHDOG=1") message = manager.Receive(1000);
        EXPECT_EQ(message, "STOPPING=1");
        EXPECT_EQ(manager.Receive(300), std::nullopt);
    }
}

TEST(ServiceNotifier, NoPingWhileTheServiceIsNotAliveNorWithoutAWatchdog)
{
    TempDir dir;
    FakeNotifySocket manager(dir.File("notify"));
    {
        std::atomic<bool> alive = false;
        TServiceNotifier notifier(manager.Name(), 100ms);
        notifier.Ready("x", [&alive] { return alive.load(); });
        EXPECT_EQ(manager.Receive(1000), "READY=1\nSTATUS=x");
        EXPECT_EQ(manager.Receive(300), std::nullopt);
        alive = true;
        EXPECT_EQ(manager.Receive(1000), "WATCHDOG=1");
    }
    while (manager.Receive(100)) {
    }
    TServiceNotifier withoutWatchdog(manager.Name(), 0ms);
    withoutWatchdog.Ready("x", [] { return true; });
    EXPECT_EQ(manager.Receive(1000), "READY=1\nSTATUS=x");
    EXPECT_EQ(manager.Receive(300), std::nullopt);
}

TEST(ServiceNotifier, WithoutASocketNothingIsSent)
{
    TServiceNotifier notifier("", 100ms);
    EXPECT_FALSE(notifier.Send("READY=1"));
    notifier.Ready("x", [] { return true; });  // starts no pinging thread that could block
    notifier.Stopping();
    TempDir dir;
    EXPECT_FALSE(TServiceNotifier(dir.File("nobody-listens"), 0ms).Send("READY=1"));
}

// The watchdog is asked for through WATCHDOG_USEC, for the process named by WATCHDOG_PID.
TEST(ServiceNotifier, WatchdogIntervalFromTheEnvironment)
{
    struct Case {
        const char* usec;
        std::string pid;  // empty: unset
        microseconds expected;
    };
    const std::string self = std::to_string(getpid());
    const std::vector<Case> cases = {
        {"30000000", "", 30s},          {"30000000", self, 30s},  {"30000000", "1", 0us},
        {"0", "", 0us},                 {"-5", "", 0us},          {"12x", "", 0us},
        {"", "", 0us},                  {nullptr, "", 0us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
        if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1); else unsetenv("WATCHDOG_USEC");
        if (c.pid.empty()) unsetenv("WATCHDOG_PID"); else setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        EXPECT_EQ(TServiceNotifier::WatchdogFromEnvironment(), c.expected);
    }
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

}  // namespace
