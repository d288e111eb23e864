// Requests per second of `lockserver --headless` (simulated encoder without latency, log on)
// against the floor of the protocol (floor_server: accept, read, fixed answer, close), for
// ReadCard and for IssueCard with the record store on, with 1, 16 and 64 concurrent clients.
// Runs alternate between the two servers and the table gives the medians. Then each server's
// start: the time from its start to a listening port, and its resident memory at that moment.
//
// usage: bench_throughput [seconds-per-run [rounds]]   (default 2 and 5)
// With LOCKSERVER_BEFORE=path/to/lockserver, that build is measured too, in the same rounds
// (scripts/bench-before.sh builds the one before the record store's one-transaction change).
// Exits non-zero only when something goes wrong, never because of the figures.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SyscallCount.h"
#include "support/LoadGenerator.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "platform/DateTime.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "qxlocksdk.h"
#include "service/LogFileUnit.h"

namespace {

// The floor server, stopped when the benchmark ends.
struct Running {
    Running(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
            int port, const std::vector<std::pair<std::string, std::string>>& env = {})
        : Process(std::make_unique<BackgroundProcess>(program, args, dir + "/stdout.txt",
                                                      dir + "/stderr.txt", env))
    {
        if (!WaitForPort(port, 20000)) throw std::runtime_error(program + " did not start");
    }
    ~Running()
    {
        Process->Signal(SIGTERM);
        if (Process->Wait(10000) == -2) Process->Signal(SIGKILL);
    }
    std::unique_ptr<BackgroundProcess> Process;
};

std::string ReadRequest(int, int64_t) { return "<Request type=\"ReadCard\"/>"; }

std::string IssueRequest(int client, int64_t n)
{
    return IssueRequestXml(static_cast<int>((client * 7919LL + n) % kRooms), n % 4 == 3);
}

bool Answered200(const std::string& answer)
{
    return answer.find("<ResultCode>200</ResultCode>") != std::string::npos;
}

struct Row {
    const char* operation;
    int clients;
    double floorRate, serverRate;
    double p50, p99, max;
};

Row Measure(const char* operation, int clients, int floorPort, int serverPort, double seconds,
            int rounds, const std::function<std::string(int, int64_t)>& request)
{
    std::vector<double> floorRates, serverRates;
    LoadResult all;
    for (int r = 0; r < rounds; ++r) {
        // Which side goes first alternates, so that drift of the machine reaches both alike.
        for (int side = 0; side < 2; ++side) {
            const bool floor = (side == 0) == (r % 2 == 0);
            LoadResult result = RunLoad(floor ? floorPort : serverPort, clients, seconds,
                                        floor ? ReadRequest : request,
                                        floor ? [](const std::string&) { return true; } : Answered200);
            if (result.Failures > 0)
                throw std::runtime_error(std::string(operation) + ": " +
                                         std::to_string(result.Failures) + " requests failed");
            (floor ? floorRates : serverRates).push_back(result.RequestsPerSecond());
            if (!floor) all.LatencyUs.insert(all.LatencyUs.end(), result.LatencyUs.begin(), result.LatencyUs.end());
        }
    }
    return {operation, clients, Median(floorRates), Median(serverRates), all.PercentileUs(0.5),
            all.PercentileUs(0.99), all.PercentileUs(1.0)};
}

double MicrosecondsSince(std::chrono::steady_clock::time_point start, int calls)
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
           calls;
}

// What a ReadCard costs in-process, outside the server's own code: the two library calls of
// the simulated encoder (hotel identifier, read) and the request's log lines.
struct InProcessCosts {
    double encoderUs = 0, logUs = 0;
};

InProcessCosts MeasureInProcess(const TempDir& dir)
{
    const std::string simDir = dir.File("inprocess-sim");
    std::filesystem::create_directories(simDir);
    ::setenv("QXSIM_DIR", simDir.c_str(), 1);
    char cardId[21] = "";
    if (SDK_QXOpenCom(1) != 0 || SDK_QXHotelAuthID("1A2B") != 0 ||
        SDK_QXWriteGuestCard("0101", "26121512", 1, 2, 0, cardId) != 0)
        throw std::runtime_error("the in-process encoder could not be set up");
    constexpr int kCalls = 20000;
    InProcessCosts costs;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        char room[21], startTime[21], id[21];
        int32_t unit = 0, length = 0, stop = 0;
        SDK_QXHotelAuthID("1A2B");
        if (SDK_QXReadGuestCard(room, startTime, &unit, &length, &stop, id) != 0)
            throw std::runtime_error("the in-process card could not be read");
    }
    costs.encoderUs = MicrosecondsSince(start, kCalls);
    SDK_QXCloseCom();

    TLogFile log(TLogFile::DailyFileName(dir.File("inprocess-log/"), TDateTime::Now()));
    std::filesystem::create_directories(dir.File("inprocess-log"));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {  // the entries of one successful ReadCard, as it writes them
        log.WriteRequest("<Request type=\"ReadCard\"/>", {"执行操作->"});
        log.WriteLog("读卡成功,卡号为:1");
        log.WriteLog({"读卡成功，卡号为：1", "完成一次操作"});
    }
    costs.logUs = MicrosecondsSince(start, kCalls);
    return costs;
}

// A lockserver with the record store on and an empty "Client.db", a guest card on its encoder
// so that every ReadCard succeeds.
std::unique_ptr<BenchServer> StartServer(const std::string& program, const TempDir& dir,
                                         const std::string& name)
{
    auto server = std::make_unique<BenchServer>(
        program, dir, name, "UseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
        [](const std::string& serverDir) {
            std::string reason = TDoorlockRecordManager::CreateDatabase(serverDir + "/Client.db");
            if (!reason.empty()) throw std::runtime_error(reason);
        });
    if (!Answered200(Exchange(server->Port, IssueRequest(0, 0))))
        throw std::runtime_error(program + ": the first card could not be issued");
    return server;
}

struct StartRow {
    double listeningMs;  // from the start of the program to its port taking connections
    double residentMiB;  // then
};

// Resident memory of a process, from /proc.
double ResidentMiB(pid_t pid)
{
    const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    if (at == std::string::npos) throw std::runtime_error("no VmRSS for " + std::to_string(pid));
    return std::atof(status.c_str() + at + 6) / 1024.0;
}

// The median of `runs` starts of a program in a fresh folder each.
StartRow MeasureStart(const std::string& program, const std::function<std::vector<std::string>(const std::string& dir, int port)>& args,
                      const TempDir& folder, const std::string& name, int runs)
{
    std::vector<double> times, memory;
    for (int i = 0; i < runs; ++i) {
        const std::string dir = folder.File(name + "-start-" + std::to_string(i));
        std::filesystem::create_directories(dir);
        const int port = FreePort();
        const auto start = std::chrono::steady_clock::now();
        BackgroundProcess process(program, args(dir, port), dir + "/stdout.txt", dir + "/stderr.txt",
                                  {{"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}});
        // Poll every 100 us: the figure is only as fine as that.
        if (!WaitForPort(port, 20000, std::chrono::microseconds(100))) throw std::runtime_error(program + " did not start");
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        memory.push_back(ResidentMiB(process.Pid()));
        process.Signal(SIGTERM);
        if (process.Wait(10000) == -2) process.Signal(SIGKILL);
    }
    return {Median(times), Median(memory)};
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
        // Another build of lockserver (an older commit, say) measured against the same floor.
        const char* before = std::getenv("LOCKSERVER_BEFORE");
        TempDir dir;
        const std::string floorDir = dir.File("floor");
        std::filesystem::create_directories(floorDir);
        const int floorPort = FreePort();
        Running floor(std::string(BENCH_DIR) + "/floor_server", {std::to_string(floorPort)}, floorDir,
                      floorPort);
        auto server = StartServer(std::string(DEPLOY_DIR) + "/lockserver", dir, "server");
        const int serverPort = server->Port;
        std::unique_ptr<BenchServer> beforeServer;
        if (before && *before) beforeServer = StartServer(before, dir, "before");
        const int beforePort = beforeServer ? beforeServer->Port : 0;

        std::vector<Row> rows;
        struct Operation {
            const char* name;
            const char* beforeName;
            std::function<std::string(int, int64_t)> request;
        };
        const Operation operations[] = {
            {"ReadCard", "ReadCard, LOCKSERVER_BEFORE", ReadRequest},
            {"IssueCard (store on)", "IssueCard (store on), LOCKSERVER_BEFORE", IssueRequest}};
        for (const Operation& operation : operations) {
            for (int clients : {1, 16, 64}) {
                rows.push_back(Measure(operation.name, clients, floorPort, serverPort, seconds,
                                       rounds, operation.request));
                if (beforePort)
                    rows.push_back(Measure(operation.beforeName, clients, floorPort, beforePort,
                                           seconds, rounds, operation.request));
            }
        }

        // The steady measure beside the rates: system calls per request, one client.
        const int traced = 1000;
        const auto sequential = [&](int port, const std::function<std::string(int, int64_t)>& request) {
            return [port, request, traced] {
                for (int n = 0; n < traced; ++n)
                    if (Exchange(port, request(0, 100000 + n)).empty())
                        throw std::runtime_error("no answer while counting system calls");
            };
        };
        struct Counted {
            const char* name;
            SyscallCount count;
        };
        const Counted counted[] = {
            {"floor", CountSyscalls(floor.Process->Pid(), traced, sequential(floorPort, ReadRequest), floorDir)},
            {"ReadCard", CountSyscalls(server->Pid(), traced, sequential(serverPort, ReadRequest), server->Dir)},
            {"IssueCard (store on)",
             CountSyscalls(server->Pid(), traced, sequential(serverPort, IssueRequest), server->Dir)},
        };

        std::printf("| operation | clients | floor req/s | lockserver req/s | ratio | lockserver p50 / p99 / max (ms) |\n");
        std::printf("|---|---|---|---|---|---|\n");
        for (const Row& r : rows)
            std::printf("| %s | %d | %.0f | %.0f | %.2f | %.2f / %.2f / %.2f |\n", r.operation, r.clients,
                        r.floorRate, r.serverRate, r.serverRate / r.floorRate, r.p50 / 1000,
                        r.p99 / 1000, r.max / 1000);
        std::printf("\n| system calls per request (strace, %d requests, 1 client) | all threads | busiest thread |\n"
                    "|---|---|---|\n", traced);
        for (const Counted& c : counted) std::printf("| %s | %.1f | %.1f |\n", c.name, c.count.All, c.count.Busiest);
        for (const Counted& c : counted) {
            std::printf("\n%s, busiest thread: %s\n", c.name, c.count.BusiestCalls.c_str());
            for (const auto& [perRequest, calls] : c.count.OtherThreads)
                std::printf("%s, another thread (%.1f): %s\n", c.name, perRequest, calls.c_str());
        }
        const int starts = 15;
        const StartRow floorStart = MeasureStart(
            std::string(BENCH_DIR) + "/floor_server",
            [](const std::string&, int port) { return std::vector<std::string>{std::to_string(port)}; },
            dir, "floor", starts);
        const StartRow serverStart = MeasureStart(
            std::string(DEPLOY_DIR) + "/lockserver",
            [](const std::string& serverDir, int port) {
                WriteFileBytes(serverDir + "/Option.ini",
                               "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
                return std::vector<std::string>{"--headless", "--dir", serverDir};
            },
            dir, "server", starts);
        std::printf("\n| start (median of %d) | floor | lockserver --headless |\n|---|---|---|\n", starts);
        std::printf("| start to listening (ms) | %.1f | %.1f |\n", floorStart.listeningMs, serverStart.listeningMs);
        std::printf("| resident memory then (MiB) | %.1f | %.1f |\n", floorStart.residentMiB,
                    serverStart.residentMiB);

        // The part of a ReadCard at one client that is neither the protocol's floor nor the
        // simulated encoder nor the log: thread hand-overs, parsing, the answer, the linger.
        const InProcessCosts costs = MeasureInProcess(dir);
        const double perRequestUs = 1e6 / rows[0].serverRate;
        const double floorUs = 1e6 / rows[0].floorRate;
        std::printf("\nReadCard at 1 client, per request: %.0f us; floor %.0f us; of the rest, "
                    "simulated encoder %.0f us (%.0f%%), log lines %.0f us (%.0f%%), the server's "
                    "own %.0f us (%.0f%%)\n",
                    perRequestUs, floorUs, costs.encoderUs,
                    100 * costs.encoderUs / (perRequestUs - floorUs), costs.logUs,
                    100 * costs.logUs / (perRequestUs - floorUs),
                    perRequestUs - floorUs - costs.encoderUs - costs.logUs,
                    100 * (perRequestUs - floorUs - costs.encoderUs - costs.logUs) / (perRequestUs - floorUs));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_throughput: %s\n", e.what());
        return 1;
    }
}
