/*
 * Prepares and times card-issue requests so that two sides can be compared. A SQLite store is
 * bulk-filled with rooms and old issue records, a server process is started on its own folder and
 * port, and its requests are timed in batches that alternate between the sides. One key builder
 * serves the stored rooms, the stored records and the requests, so a request names a room that a
 * filled store already holds. A failed step or answer throws, which ends the comparison before its
 * figures are printed.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "platform/DateTime.h"
#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// The message is read from db, so the handle must still be open here. Inserts pass SQLITE_DONE as
// expected and a query that must yield a row passes SQLITE_ROW.
void Check(sqlite3* db, int rc, int expected = SQLITE_OK)
{
    if (rc != expected) throw std::runtime_error(std::string("filling: ") + sqlite3_errmsg(db));
}

}  // namespace

std::string RoomKey(int room)
{
    char key[16];
    // Room 1234 gives "011234". Keys are unique only below 10000: room 10000 would wrap to
    // "010000", the key of room 0.
    std::snprintf(key, sizeof key, "01%02d%02d", room / 100 % 100, room % 100);
    return key;
}

std::string IssueRequestXml(int room, bool copy)
{
    // A stay that starts today: the encoder refuses periods longer than 63 days.
    static const std::string today = TDateTime::Now().DateString();
    // Both dates are computed on the first call and then reused, so later requests carry the same
    // stay and spend no time on the clock.
    static const std::string dayAfterTomorrow = TDateTime::Now().AddDays(2).DateString();
    std::string key = RoomKey(room);
    return "<DoorRequest type=\"IssueCard\"><RequestID>1</RequestID><RegisterId>REG" +
           std::to_string(room) + "</RegisterId><BuildNo>" + key.substr(0, 2) + "</BuildNo><FloorNo>" +
           key.substr(2, 2) + "</FloorNo><RoomNo>" + key.substr(4, 2) +
           "</RoomNo><GuestName>张三</GuestName><CheckInDate>" + today + "</CheckInDate>"
           "<CheckInTime>14:00:00</CheckInTime><CheckOutDate>" + dayAfterTomorrow + "</CheckOutDate>"
           "<CheckOutTime>12:00:00</CheckOutTime><IsCopy>" +
           (copy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

// Fills the store with the rooms and the history in one transaction.
void FillHistory(const std::string& path)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it is owned before the check,
    // which reads its message and may throw.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    Check(db.get(), rc);
    Check(db.get(), sqlite3_exec(db.get(), "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr));

    // The statements are declared after db and so are finalized before it on a throw;
    // sqlite3_close refuses a connection that still has statements.
    auto prepare = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        Check(db.get(), sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr));
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>(s, sqlite3_finalize);
    };
    // Rooms checked in yesterday, so that copies carry a period the encoder accepts.
    const std::string yesterday = TDateTime::Now().AddDays(-1).ToString();
    auto room = prepare("INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES (?1, ?2)");
    for (int i = 0; i < kRooms; ++i) {
        std::string key = RoomKey(i);
        // The key dies with each pass, so SQLite must copy it; yesterday outlives the statement
        // and can be bound without a copy.
        sqlite3_bind_text(room.get(), 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(room.get(), 2, yesterday.c_str(), -1, SQLITE_STATIC);
        Check(db.get(), sqlite3_step(room.get()), SQLITE_DONE);
        // A stepped statement must be reset before it accepts new bindings.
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
        // Records go round the rooms, 100 for each: record 10001 gets card 510001 and room 1.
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
    // A throw before this point leaves the transaction open, and closing the connection rolls it
    // back, so the store gets all the rows or none.
    Check(db.get(), sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr));
}

int CountRows(const std::string& path, const char* sql)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    Check(db.get(), rc);
    sqlite3_stmt* s = nullptr;
    Check(db.get(), sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(s, sqlite3_finalize);
    // Only the first column of the first row is used; a query without rows throws.
    Check(db.get(), sqlite3_step(s), SQLITE_ROW);
    return sqlite3_column_int(s, 0);
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; for an even count
// the upper middle value is taken, the 16th smallest of 30.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}


int BatchedRequests(int argc, char** argv, int fallback)
{
    // 250 becomes 200, while 30 or text that is no number is raised to one full batch of 100.
    const int requests = std::max(argc > 1 ? std::atoi(argv[1]) : fallback, kBatch);
    return requests - requests % kBatch;
}

void CompareAlternating(int requests, const BatchRun& runA, const BatchRun& runB,
                        const char* labelA, const char* labelB)
{
    std::vector<double> perRequestA, perRequestB;
    double totalA = 0, totalB = 0;
    // requests must be a multiple of kBatch, because the means divide by it while the loop runs
    // whole batches.
    for (int first = 0; first < requests; first += kBatch) {
        bool aFirst = (first / kBatch) % 2 == 0;
        double secondsA = 0, secondsB = 0;
        // B's call stands between two conditional calls of A, so exactly one of them runs, before
        // B in even batches and after it in odd ones. Both sides get the same request numbers.
        if (aFirst) secondsA = runA(first, kBatch);
        secondsB = runB(first, kBatch);
        if (!aFirst) secondsA = runA(first, kBatch);
        perRequestA.push_back(secondsA / kBatch);
        perRequestB.push_back(secondsB / kBatch);
        totalA += secondsA;
        totalB += secondsB;
    }
    double meanA = totalA / requests * 1e6, meanB = totalB / requests * 1e6;
    double medianA = Median(perRequestA) * 1e6, medianB = Median(perRequestB) * 1e6;
    std::printf("requests per side: %d (batches of %d)\n", requests, kBatch);
    std::printf("%-16s mean %8.1f us/request, median batch %8.1f us/request\n", labelA, meanA, medianA);
    std::printf("%-16s mean %8.1f us/request, median batch %8.1f us/request\n", labelB, meanB, medianB);
    std::printf("ratio B/A:       mean %.2f, median %.2f\n", meanB / meanA, medianB / medianA);
}

BenchServer::BenchServer(const std::string& program, const TempDir& folder, const std::string& name,
                         const std::string& doorlockOptions,
                         const std::function<void(const std::string& dir)>& prepare)
    : Dir(folder.File(name)), Port(FreePort())
{
    // Creates Dir as well, which the option file and prepare need.
    std::filesystem::create_directories(Dir + "/sim");
    WriteFileBytes(Dir + "/Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(Port) +
                                            "\r\n[DoorlockOption]\r\n" + doorlockOptions);
    if (prepare) prepare(Dir);
    process_ = std::make_unique<BackgroundProcess>(
        program, std::vector<std::string>{"--headless", "--dir", Dir}, Dir + "/stdout.txt",
        Dir + "/stderr.txt", std::vector<std::pair<std::string, std::string>>{{"QXSIM_DIR", Dir + "/sim"}});
    // Returning only once the port answers keeps the start-up out of the timed requests.
    if (!WaitForPort(Port, 20000)) throw std::runtime_error(name + ": " + program + " did not start");
}

BenchServer::~BenchServer()
{
    process_->Signal(SIGTERM);
    // SIGKILL follows only when Wait returns -2; any other result ends the stop here.
    if (process_->Wait(10000) == -2) process_->Signal(SIGKILL);
}

double BenchServer::IssueCards(int first, int count) const
{
    auto start = std::chrono::steady_clock::now();
    for (int i = first; i < first + count; ++i) {
        // 7919 shares no factor with 10000, so 10000 consecutive requests hit each room once:
        // request 1 takes room 7919, request 2 room 5838. The LL keeps the product from
        // overflowing int once i passes about 271,000.
        int room = static_cast<int>((i * 7919LL) % kRooms);
        std::string answer = Exchange(Port, IssueRequestXml(room, i % 4 == 3));
        if (answer.find("<ResultCode>200</ResultCode>") == std::string::npos)
            throw std::runtime_error("request " + std::to_string(i) + " failed: " + answer);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

pid_t BenchServer::Pid() const { return process_->Pid(); }
