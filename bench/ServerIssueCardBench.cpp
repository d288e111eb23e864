// Cost of one IssueCard request sent over TCP to a running `lockserver --headless`, with the
// record store switched on, against an empty "Client.db" and against one holding 1,000,000
// issue records and 10,000 rooms. Both servers run at once, each on its own simulated encoder
// without latency; batches alternate between them so that the machine's drift hits both alike.
//
// usage: bench_server_issuecard [requests-per-server]   (default 1000)
// Exits non-zero only when something goes wrong, never because of the timings.


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "support/TestSupport.h"

namespace {

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";

// The record store on, an empty "Client.db", filled with a year of history when asked.
std::unique_ptr<BenchServer> StartServer(const TempDir& folder, const std::string& name, bool history)
{
    return std::make_unique<BenchServer>(
        kServer, folder, name, "DelayMinutes=30\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n",
        [history](const std::string& dir) {
            std::string reason = TDoorlockRecordManager::CreateDatabase(dir + "/Client.db");
            if (!reason.empty()) throw std::runtime_error(reason);
            if (history) FillHistory(dir + "/Client.db");
        });
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const int requests = BatchedRequests(argc, argv, 1000);

        TempDir folder;
        auto fillStart = std::chrono::steady_clock::now();
        auto a = StartServer(folder, "empty", false);
        auto b = StartServer(folder, "history", true);
        std::printf("prepared an empty store and one with %d records and %d rooms in %.1f s\n",
                    kHistoryRecords, kRooms,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count());

        CompareAlternating(
            requests, [&](int first, int count) { return a->IssueCards(first, count); },
            [&](int first, int count) { return b->IssueCards(first, count); });

        // Every answered request left its issue record.
        if (CountRows(a->Dir + "/Client.db", "SELECT COUNT(*) FROM T_IssueCardRecord") != requests ||
            CountRows(b->Dir + "/Client.db", "SELECT COUNT(*) FROM T_IssueCardRecord") !=
                kHistoryRecords + requests)
            throw std::runtime_error("issue records missing: see the servers' logs");

        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_server_issuecard: %s\n", e.what());
        return 1;
    }
}
