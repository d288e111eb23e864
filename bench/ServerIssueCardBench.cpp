// Cost of one IssueCard request sent over TCP to a running `lockserver --headless`, with the
// record store switched on, against an empty "Client.db" and against one holding 1,000,000
// issue records and 10,000 rooms. Both servers run at once, each on its own simulated encoder
// without latency; batches alternate between them so that the machine's drift hits both alike.
//
// usage: bench_server_issuecard [requests-per-server]   (default 1000)
// Exits non-zero only when something goes wrong, never because of the timings.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/LoadGenerator.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";

struct Server {
    Server(const TempDir& folder, const std::string& name, bool history)
        : Dir(folder.File(name)), Port(FreePort())
    {
        std::filesystem::create_directories(Dir + "/sim");
        WriteFileBytes(Dir + "/Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                           "\r\n[DoorlockOption]\r\nDelayMinutes=30\r\nUseNativeDoorlockDb=1\r\n"
                           "SaveDoorlockRecord=1\r\n");
        std::string reason = TDoorlockRecordManager::CreateDatabase(Dir + "/Client.db");
        if (!reason.empty()) throw std::runtime_error(reason);
        if (history) FillHistory(Dir + "/Client.db");
        Process = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", Dir}, Dir + "/stdout.txt",
            Dir + "/stderr.txt", std::vector<std::pair<std::string, std::string>>{{"QXSIM_DIR", Dir + "/sim"}});
        if (!WaitForPort(Port, 20000)) throw std::runtime_error(name + " server did not start");
    }

    ~Server()
    {
        Process->Signal(SIGTERM);
        Process->Wait(10000);
    }

    double Run(int first, int count)
    {
        auto start = std::chrono::steady_clock::now();
        for (int i = first; i < first + count; ++i) {
            int room = static_cast<int>((i * 7919LL) % kRooms);
            std::string answer = Exchange(Port, IssueRequestXml(room, i % 4 == 3));
            if (answer.find("<ResultCode>200</ResultCode>") == std::string::npos)
                throw std::runtime_error("request " + std::to_string(i) + " failed: " + answer);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    std::string Dir;
    int Port;
    std::unique_ptr<BackgroundProcess> Process;
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
        if (requests < kBatch) requests = kBatch;
        requests -= requests % kBatch;

        TempDir folder;
        auto fillStart = std::chrono::steady_clock::now();
        Server a(folder, "empty", false);
        Server b(folder, "history", true);
        std::printf("prepared an empty store and one with %d records and %d rooms in %.1f s\n",
                    kHistoryRecords, kRooms,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count());

        CompareAlternating(
            requests, [&](int first, int count) { return a.Run(first, count); },
            [&](int first, int count) { return b.Run(first, count); });

        // Every answered request left its issue record.
        if (CountRows(a.Dir + "/Client.db", "SELECT COUNT(*) FROM T_IssueCardRecord") != requests ||
            CountRows(b.Dir + "/Client.db", "SELECT COUNT(*) FROM T_IssueCardRecord") !=
                kHistoryRecords + requests)
            throw std::runtime_error("issue records missing: see the servers' logs");

        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server_issuecard: %s\n", e.what());
        return 1;
    }
}
