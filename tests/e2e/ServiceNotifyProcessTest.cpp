// lockserver --headless under a service manager: a fake NOTIFY_SOCKET sees READY=1 only once
// the port listens, watchdog pings at half of WATCHDOG_USEC, and STOPPING=1 on SIGTERM.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/FakeNotifySocket.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono;

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";

bool Connects(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

class ServiceNotify : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    }

    std::unique_ptr<BackgroundProcess> Start(const std::string& watchdogUsec)
    {
        return std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"),
            std::vector<std::pair<std::string, std::string>>{
                {"QXSIM_DIR", dir.File("sim")}, {"NOTIFY_SOCKET", manager.Name()},
                {"WATCHDOG_USEC", watchdogUsec}, {"QT_QPA_PLATFORM", "no-such-platform"}});
    }

    TempDir dir;
    int port = 0;
    FakeNotifySocket manager{dir.File("notify")};
};

TEST_F(ServiceNotify, ReadyOnceListeningThenPingsAtHalfTheWatchdogIntervalAndStopping)
{
    auto server = Start("1000000");
    const std::optional<std::string> ready = manager.Receive(10000);
    // Checked right away: when READY=1 arrives, the port takes connections already.
    const bool listening = Connects(port);
    ASSERT_TRUE(ready) << ReadFileBytes(dir.File("stderr.txt"));
    EXPECT_EQ(*ready, "READY=1\nSTATUS=listening on port " + std::to_string(port));
    EXPECT_TRUE(listening);

    // Half of the one-second watchdog interval, told apart from the whole of it. Timed from one
    // ping to the next: the time before the first ping depends on when this thread got here.
    ASSERT_EQ(manager.Receive(3000), "WATCHDOG=1");
    const auto start = steady_clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(manager.Receive(3000), "WATCHDOG=1") << i;
    const auto perPing = duration_cast<milliseconds>(steady_clock::now() - start) / 4;
    EXPECT_GE(perPing, milliseconds(400));
    EXPECT_LE(perPing, milliseconds(750));

    server->Signal(SIGTERM);
    std::optional<std::string> message;
    do message = manager.Receive(5000);
    while (message == "WATCHDOG=1");
    EXPECT_EQ(message, "STOPPING=1");
    EXPECT_EQ(server->Wait(10000), 0);
}

TEST_F(ServiceNotify, NeverReadyWhenThePortCannotBeBound)
{
    // Our own listener holds the port.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    auto server = Start("400000");
    for (int i = 0; i < 100 && ReadFileBytes(dir.File("stderr.txt")).empty(); ++i) usleep(50000);
    EXPECT_NE(ReadFileBytes(dir.File("stderr.txt")), "");
    // Neither READY=1 nor a ping, so the manager's start times out or the service fails.
    EXPECT_EQ(manager.Receive(1500), std::nullopt);
    server->Signal(SIGTERM);
    server->Wait(10000);
    close(holder);
}

}  // namespace
