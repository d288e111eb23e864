// Cost of one IssueCard request against an empty record store and against one that holds a
// year of a big hotel's history (1,000,000 issue records, 10,000 rooms), in one run.
//
// usage: bench_issuecard [requests-per-store]   (default 2000)
// Exits non-zero only when something goes wrong, never because of the timings.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "BenchSupport.h"
#include "support/TestSupport.h"
#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "net/RequestConnection.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

// An encoder that answers at once.
class InstantDoorlock : public TBaseDoorlock {
public:
    bool IssueCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                   int64_t& CardNo) override
    {
        CardNo = ++next_;
        return true;
    }

private:
    int64_t next_ = 1000000;
};

class DiscardingConnection : public RequestConnection {
public:
    void Write(std::string_view bytes) override { last_ = bytes; }
    bool ClientGone() override { return false; }
    // No station in this bench: requests run on the calling thread and hold nothing.
    std::shared_ptr<RequestConnection> Hold() override
    {
        return std::shared_ptr<RequestConnection>(this, [](RequestConnection*) {});
    }
    const std::string& Last() const { return last_; }

private:
    std::string last_;
};

// One lockserver's worth of shared objects around one database.
struct Station {
    Station(const TempDir& folder, const std::string& name)
        : Log(folder.File(name + ".LOG")), Option(folder.File("Option.ini")), Store(Log), Reading(Log)
    {
        Option.UseNativeDoorlockDb = true;
        Option.SaveDoorlockRecord = true;
        Option.DelayMinutes = 30;
    }

    // Runs requests [first, first + count) and returns the seconds they took.
    double Run(int first, int count)
    {
        DiscardingConnection connection;
        auto start = std::chrono::steady_clock::now();
        for (int i = first; i < first + count; ++i) {
            int room = static_cast<int>((i * 7919LL) % kRooms);
            TDoorlockMessageHandler handler(Log, Services);
            handler.HandleRequest(connection, IssueRequestXml(room, i % 4 == 3));
            Records.WaitIdle();  // one request at a time: its answer follows its commit
            if (connection.Last().find("<ResultCode>200</ResultCode>") == std::string::npos)
                throw std::runtime_error("request " + std::to_string(i) + " failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    TLogFile Log;
    TSysOption Option;
    TDoorlockRecordManager Store;
    TDoorlockRecordManager Reading;
    TRecordCommitter Records{Reading, Store};
    InstantDoorlock Device;
    DoorlockServices Services{Option, Records, &Device, nullptr};
};

}  // namespace

int main(int argc, char** argv)
{
    try {
        const int requests = BatchedRequests(argc, argv, 2000);

        TempDir folder;
        const std::string pathA = folder.File("empty.db");
        const std::string pathB = folder.File("history.db");
        for (const std::string& path : {pathA, pathB}) {
            std::string reason = TDoorlockRecordManager::CreateDatabase(path);
            if (!reason.empty()) throw std::runtime_error(reason);
        }
        auto fillStart = std::chrono::steady_clock::now();
        FillHistory(pathB);
        std::printf("filled %d records and %d rooms in %.1f s\n", kHistoryRecords, kRooms,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count());

        Station a(folder, "empty");
        Station b(folder, "history");
        if (!a.Store.Open(pathA) || !b.Store.Open(pathB) || !a.Reading.Open(pathA) ||
            !b.Reading.Open(pathB))
            throw std::runtime_error("cannot open");

        CompareAlternating(
            requests, [&](int first, int count) { return a.Run(first, count); },
            [&](int first, int count) { return b.Run(first, count); });

        // Every request must have left its record; the store logs failures instead of throwing.
        if (CountRows(pathA, "SELECT COUNT(*) FROM T_IssueCardRecord") != requests ||
            CountRows(pathB, "SELECT COUNT(*) FROM T_IssueCardRecord") != kHistoryRecords + requests)
            throw std::runtime_error("issue records missing: see the logs");

        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_issuecard: %s\n", e.what());
        return 1;
    }
}
