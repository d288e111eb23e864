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

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "net/RequestConnection.h"
#include "shell/LogFileUnit.h"
#include "shell/ServerContext.h"
#include "shell/SysOptionUnit.h"

namespace {

constexpr int kRooms = 10000;
constexpr int kHistoryRecords = 1000000;
constexpr int kBatch = 100;  // requests per store before switching to the other

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "issuebench-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a scratch folder");
        path_ = templ;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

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
    const std::string& Last() const { return last_; }

private:
    std::string last_;
};

std::string RoomKey(int room)
{
    char key[16];
    std::snprintf(key, sizeof key, "01%02d%02d", room / 100 % 100, room % 100);
    return key;
}

std::string IssueRequestXml(int room, bool copy)
{
    std::string key = RoomKey(room);
    return "<DoorRequest type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>REG" +
           std::to_string(room) + "</RegisterId><BuildNo>" + key.substr(0, 2) + "</BuildNo><FloorNo>" +
           key.substr(2, 2) + "</FloorNo><RoomNo>" + key.substr(4, 2) +
           "</RoomNo><GuestName>张三</GuestName><CheckInDate>2024-05-01</CheckInDate>"
           "<CheckInTime>14:00:00</CheckInTime><CheckOutDate>2024-05-03</CheckOutDate>"
           "<CheckOutTime>12:00:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

void Check(sqlite3* db, int rc, int expected = SQLITE_OK)
{
    if (rc != expected) throw std::runtime_error(std::string("filling: ") + sqlite3_errmsg(db));
}

// Fills the store with the rooms and the history in one transaction.
void FillHistory(const std::string& path)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    Check(db.get(), rc);
    Check(db.get(), sqlite3_exec(db.get(), "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr));

    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        Check(db.get(), sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr));
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>(s, sqlite3_finalize);
    };
    auto room = prepare("INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES (?1, ?2)");
    for (int i = 0; i < kRooms; ++i) {
        std::string key = RoomKey(i);
        sqlite3_bind_text(room.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(room.get(), 2, "2024-04-30 12:00:00", -1, SQLITE_STATIC);
        Check(db.get(), sqlite3_step(room.get()), SQLITE_DONE);
        sqlite3_reset(room.get());
    }
    auto record = prepare(
        "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
        "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
        "VALUES (?1, ?2, ?3, 1, '2024-04-30 12:00:00', '2024-04-30 12:00:00', "
        "'2024-05-02 12:00:00', ?4, '张三', '2024-04-30 12:05:00')");
    for (int i = 0; i < kHistoryRecords; ++i) {
        std::string reg = "REG" + std::to_string(i);
        std::string card = std::to_string(500000 + i);
        std::string key = RoomKey(i % kRooms);
        sqlite3_bind_text(record.get(), 1, reg.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(record.get(), 2, card.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(record.get(), 3, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(record.get(), 4, i % 4 == 0);
        Check(db.get(), sqlite3_step(record.get()), SQLITE_DONE);
        sqlite3_reset(record.get());
    }
    room.reset();
    record.reset();
    Check(db.get(), sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr));
}

// One lockserver's worth of shared objects around one database.
struct Station {
    Station(const ScratchFolder& folder, const std::string& name)
        : Log(folder.File(name + ".LOG")), Option(folder.File("Option.ini")), Store(Log)
    {
        Option.UseNativeDoorlockDb = true;
        Option.SaveDoorlockRecord = true;
        Option.DelayMinutes = 30;
        Context.Log = &Log;
        Context.SysOption = &Option;
        Context.RecordStore = &Store;
        Context.CurrentDoorlock = &Device;
    }

    // Runs requests [first, first + count) and returns the seconds they took.
    double Run(int first, int count)
    {
        DiscardingConnection connection;
        auto start = std::chrono::steady_clock::now();
        for (int i = first; i < first + count; ++i) {
            int room = static_cast<int>((i * 7919LL) % kRooms);
            TDoorlockMessageHandler handler(Context);
            handler.HandleRequest(connection, IssueRequestXml(room, i % 4 == 3));
            if (connection.Last().find("<ResultCode>200</ResultCode>") == std::string::npos)
                throw std::runtime_error("request " + std::to_string(i) + " failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    TLogFile Log;
    TSysOption Option;
    TDoorlockRecordManager Store;
    InstantDoorlock Device;
    ServerContext Context;
};

int CountRows(const std::string& path, const char* sql)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    Check(db.get(), rc);
    sqlite3_stmt* s = nullptr;
    Check(db.get(), sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(s, sqlite3_finalize);
    Check(db.get(), sqlite3_step(s), SQLITE_ROW);
    return sqlite3_column_int(s, 0);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
        if (requests < kBatch) requests = kBatch;
        requests -= requests % kBatch;

        ScratchFolder folder;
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
        if (!a.Store.Open(pathA) || !b.Store.Open(pathB)) throw std::runtime_error("cannot open");

        // Batches alternate between the stores, and which goes first alternates too, so that
        // drift of the machine's load reaches both alike.
        std::vector<double> perRequestA, perRequestB;
        double totalA = 0, totalB = 0;
        for (int first = 0; first < requests; first += kBatch) {
            bool aFirst = (first / kBatch) % 2 == 0;
            double secondsA = 0, secondsB = 0;
            if (aFirst) secondsA = a.Run(first, kBatch);
            secondsB = b.Run(first, kBatch);
            if (!aFirst) secondsA = a.Run(first, kBatch);
            perRequestA.push_back(secondsA / kBatch);
            perRequestB.push_back(secondsB / kBatch);
            totalA += secondsA;
            totalB += secondsB;
        }

        // Every request must have left its record; the store logs failures instead of throwing.
        if (CountRows(pathA, "SELECT COUNT(*) FROM T_IssueCardRecord") != requests ||
            CountRows(pathB, "SELECT COUNT(*) FROM T_IssueCardRecord") != kHistoryRecords + requests)
            throw std::runtime_error("issue records missing: see the logs");

        double meanA = totalA / requests * 1e6, meanB = totalB / requests * 1e6;
        double medianA = Median(perRequestA) * 1e6, medianB = Median(perRequestB) * 1e6;
        std::printf("requests per store: %d (batches of %d)\n", requests, kBatch);
        std::printf("A empty store:   mean %8.1f us/request, median batch %8.1f us/request\n",
                    meanA, medianA);
        std::printf("B 1M records:    mean %8.1f us/request, median batch %8.1f us/request\n",
                    meanB, medianB);
        std::printf("ratio B/A:       mean %.2f, median %.2f\n", meanB / meanA, medianB / medianA);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_issuecard: %s\n", e.what());
        return 1;
    }
}
