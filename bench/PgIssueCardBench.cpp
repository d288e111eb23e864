// Cost of one IssueCard request sent over TCP to a running `lockserver --headless` with the
// record store on PostgreSQL (a server started for the run on this machine, flushing every
// commit) against the same with the local SQLite "Client.db". Both stores start empty; both
// servers run at once, each on its own simulated encoder without latency; batches alternate
// between them.
//
// usage: bench_pg_issuecard [requests-per-server]   (default 1000)
// Exits non-zero only when something goes wrong, never because of the timings; without
// PostgreSQL installed it says so and exits 0.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/PgServer.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";

// The record store on, empty: recordStore empty for "Client.db", else the PostgreSQL
// connection string.
std::unique_ptr<BenchServer> StartServer(const TempDir& folder, const std::string& name,
                                         const std::string& recordStore)
{
    return std::make_unique<BenchServer>(
        kServer, folder, name,
        "DelayMinutes=30\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nRecordStore=" +
            recordStore + "\r\n",
        [name](const std::string& dir) {
            ProcessResult init = RunProgram(kServer, {"--init-db", "--dir", dir});
            if (init.exitCode != 0) throw std::runtime_error(name + ": --init-db failed: " + init.err);
        });
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const int requests = BatchedRequests(argc, argv, 1000);

        if (PgServer::BinFolder().empty()) {
            std::printf("skipped: PostgreSQL is not installed (scripts/install-deps.sh)\n");
            return 0;
        }
        PgServer pg(/*durable=*/true);  // flushes each commit, as SQLite's FULL does
        std::string error = pg.Start();
        if (!error.empty()) throw std::runtime_error(error);

        TempDir folder;
        auto a = StartServer(folder, "sqlite", "");
        auto b = StartServer(folder, "postgresql", pg.ConnectionString());

        CompareAlternating(
            requests, [&](int first, int count) { return a->IssueCards(first, count); },
            [&](int first, int count) { return b->IssueCards(first, count); }, "A SQLite:", "B PostgreSQL:");

        // Every answered request left its issue record in each store.
        if (CountRows(a->Dir + "/Client.db", "SELECT COUNT(*) FROM T_IssueCardRecord") != requests ||
            pg.Query("SELECT COUNT(*) FROM T_IssueCardRecord") !=
                PgServer::Rows{{std::to_string(requests)}})
            throw std::runtime_error("issue records missing: see the servers' logs");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pg_issuecard: %s\n", e.what());
        return 1;
    }
}
