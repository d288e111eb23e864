// lockserver against clients that misbehave, as a process: idle connections, slow senders,
// oversized requests, resets in the middle of an answer, bursts of connections. A normal
// ReadCard meanwhile keeps its usual latency, and nothing is left behind afterwards.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
const std::string kRead = "<Request type=\"ReadCard\"/>";

double MedianReadMs(int port, int count)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::string answer = Exchange(port, kRead);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.find("<ResultCode>") == std::string::npos) ADD_FAILURE() << answer;
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

TEST(HostileClients, ANormalReadKeepsItsLatencyAndNothingIsLeftBehind)
{
    // The test itself holds well over a thousand sockets.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4000) GTEST_SKIP() << "needs 4,000 descriptors, the hard limit is " << limit.rlim_max;

    TempDir dir;
    const int port = FreePort();
    std::filesystem::create_directories(dir.File("sim"));
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    BackgroundProcess server(kServer, {"--headless", "--dir", dir.Path().string()},
                             dir.File("stdout.txt"), dir.File("stderr.txt"),
                             {{"QXSIM_DIR", dir.File("sim")}});
    ASSERT_TRUE(WaitForPort(port, 10000));
    const double baselineMs = MedianReadMs(port, 20);
    std::this_thread::sleep_for(3s);  // the baseline's connections finish lingering
    const int fdsBefore = OpenDescriptors(server.Pid());

    std::atomic<bool> stop{false};
    std::vector<std::thread> hostile;
    // 1,000 idle connections.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawClient>(port));
    // 50 clients sending one byte a second.
    hostile.emplace_back([&] {
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 50; ++i) slow.push_back(std::make_unique<RawClient>(port));
        while (!stop) {
            for (auto& c : slow) c->Send("<");
            std::this_thread::sleep_for(1s);
        }
    });
    // 16,385 bytes without a 0x00, over and over.
    hostile.emplace_back([&] {
        while (!stop) {
            RawClient c(port);
            c.Send(std::string(16385, 'x'));
            bool timedOut = false;
            c.ReadToEnd(5000, timedOut);
        }
    });
    // A reset in the middle of the answer: the request goes out, the client resets at once.
    hostile.emplace_back([&] {
        while (!stop) {
            RawClient c(port);
            c.Send(kRead + std::string(1, '\0'));
            c.Reset();
            std::this_thread::sleep_for(5ms);
        }
    });
    // 2,000 connections opened and dropped in a burst.
    hostile.emplace_back([&] {
        std::vector<std::unique_ptr<RawClient>> burst;
        for (int i = 0; i < 2000 && !stop; ++i) {
            try {
                burst.push_back(std::make_unique<RawClient>(port));
            } catch (const std::exception&) {
            }
        }
        burst.clear();
    });

    std::this_thread::sleep_for(2s);
    const double underAttackMs = MedianReadMs(port, 20);
    stop = true;
    for (std::thread& t : hostile) t.join();
    idle.clear();
    std::printf("ReadCard median: %.2f ms alone, %.2f ms among hostile clients\n", baselineMs, underAttackMs);
    // "Its usual latency", with room for a loaded 2-core machine.
    EXPECT_LT(underAttackMs, std::max(10 * baselineMs, 50.0));

    // Everything is let go: descriptors back to their level, and the server still serves.
    const auto deadline = Clock::now() + 10s;
    while (OpenDescriptors(server.Pid()) != fdsBefore && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(OpenDescriptors(server.Pid()), fdsBefore);
    EXPECT_NE(Exchange(port, kRead).find("<ResultCode>"), std::string::npos);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20000), 0);
}

}  // namespace
