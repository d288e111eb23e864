// What every card record store does, run against each of them: what is stored and read back,
// what is logged, transactions, and failures that are logged and swallowed. A store takes part
// through a kit that opens it and reads its tables as text; what belongs to one store alone
// (files, connection strings, reconnecting, column types) is tested in that store's own file.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "ServiceFixture.h"
#include "doorlockservice/PgRecordManagerUnit.h"
#include "support/PgDatabaseTest.h"

using Rows_t = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// A record as failure messages show it, column by column.
void PrintTo(const TIssueCardRecord& r, std::ostream* os)
{
    *os << "{" << r.RegisterId << ", " << r.CardNo << ", " << r.RoomNo << ", " << r.CardType
        << ", " << r.LastCheckInTime.ToString() << ", " << r.CheckInTime.ToString() << ", "
        << r.CheckOutTime.ToString() << ", " << r.IsCopy << ", " << r.GuestName << ", "
        << r.OpratingTime.ToString() << "}";
}

namespace {

// The local file "Client.db".
class SqliteKit : public ::testing::Test {
public:
    static constexpr const char* kName = "Sqlite";
    // Among records of equal times, the last one added is the latest.
    static constexpr bool kKeepsAddingOrder = true;

protected:
    void SetUp() override { ASSERT_EQ(TDoorlockRecordManager::CreateDatabase(path_), ""); }

    std::unique_ptr<TDoorlockRecordStore> OpenStore(TLogFile& log) { return Open(log, path_); }
    std::unique_ptr<TDoorlockRecordStore> OpenWithoutTables(TLogFile& log)
    {
        const std::string path = dir_.File("empty.db");
        WriteFileBytes(path, "");  // an empty file is a database without tables
        return Open(log, path);
    }
    std::unique_ptr<TDoorlockRecordStore> OpenUnreachable(TLogFile& log)
    {
        return Open(log, dir_.File("missing/Client.db"));
    }

    // The room rows as (RoomNo, time) and the record rows column by column, every value as
    // text: times "yyyy-MM-dd hh:mm:ss", IsCopy 0 or 1, NULL as "<null>"; both in key order.
    Rows_t Rooms() const
    {
        return Exec("SELECT RoomNo, LastCheckInTime FROM T_Room ORDER BY RoomNo");
    }
    Rows_t Records() const
    {
        return Exec("SELECT RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                    "CheckOutTime, IsCopy, GuestName, OpratingTime FROM T_IssueCardRecord "
                    "ORDER BY CardNo");
    }
    Rows_t Exec(const std::string& sql) const { return QueryRows(path_, sql); }

    static std::string MissingTable(const std::string& table) { return "no such table: " + table; }
    static std::string Normalized(const std::string& line) { return line; }

    std::string Where;  // what the store's messages name

private:
    std::unique_ptr<TDoorlockRecordStore> Open(TLogFile& log, const std::string& path)
    {
        auto store = std::make_unique<TDoorlockRecordManager>(log);
        store->Open(path);
        Where = store->DatabasePath;
        return store;
    }

    TempDir dir_;
    std::string path_ = dir_.File("Client.db");
};

// A time column as the text the SQLite file holds.
#define STORED_TIME(column) "to_char(" #column ", 'YYYY-MM-DD HH24:MI:SS')"

// A PostgreSQL database on a server started for the suite; skipped without PostgreSQL.
class PgKit : public PgDatabaseTest {
public:
    static constexpr const char* kName = "Postgres";
    // Among records of equal times, any one is the latest (PgRecordManagerUnit.cpp).
    static constexpr bool kKeepsAddingOrder = false;

protected:
    void SetUp() override
    {
        PgDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(TPgRecordManager::CreateSchema(Connection()), "");
    }

    std::unique_ptr<TDoorlockRecordStore> OpenStore(TLogFile& log) { return Open(log, Connection()); }
    std::unique_ptr<TDoorlockRecordStore> OpenWithoutTables(TLogFile& log)
    {
        return Open(log, server_->ConnectionString(server_->NewDatabase()));
    }
    // The server stops; the next test's set-up starts it again.
    std::unique_ptr<TDoorlockRecordStore> OpenUnreachable(TLogFile& log)
    {
        EXPECT_EQ(server_->Stop(), "");
        return Open(log, Connection());
    }

    Rows_t Rooms() const
    {
        return Exec("SELECT RoomNo, " STORED_TIME(LastCheckInTime) " FROM T_Room ORDER BY RoomNo");
    }
    Rows_t Records() const
    {
        return Exec("SELECT RegisterId, CardNo, RoomNo, CardType, " STORED_TIME(LastCheckInTime) ", "
                    STORED_TIME(CheckInTime) ", " STORED_TIME(CheckOutTime) ", IsCopy::int, GuestName, "
                    STORED_TIME(OpratingTime) " FROM T_IssueCardRecord ORDER BY CardNo");
    }
    Rows_t Exec(const std::string& sql) const { return Query(sql); }

    static std::string MissingTable(const std::string& table)
    {
        std::string name;
        for (char c : table) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "ERROR: relation \"" + name + "\" does not exist";
    }
    // The server's message goes on with the statement and a caret under the failing word.
    static std::string Normalized(const std::string& line)
    {
        return line.substr(0, line.find(" LINE 1: "));
    }

    std::string Where;

private:
    std::unique_ptr<TDoorlockRecordStore> Open(TLogFile& log, const std::string& connection)
    {
        auto store = std::make_unique<TPgRecordManager>(log);
        store->Open(connection);
        Where = store->DatabaseName;
        return store;
    }
};

#undef STORED_TIME

struct KitNames {
    template <class Kit>
    static std::string GetName(int) { return Kit::kName; }
};

}  // namespace

template <class Kit>
class RecordStoreContractTest : public Kit {
protected:
    void SetUp() override
    {
        Kit::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        Store = this->OpenStore(Log);
    }

    // The log's entries, each store's message in the form the expectations use.
    Lines LogEntries() const
    {
        if (!std::filesystem::exists(Log.FileName)) return {};
        Lines lines = ReadLogEntries(Log.FileName);
        for (std::string& line : lines) line = Kit::Normalized(line);
        return lines;
    }
    void ClearLog() { std::filesystem::remove(Log.FileName); }

    // The reason in a line that may name the store first ("<store>: <reason>").
    std::string ReasonIn(const std::string& line) const
    {
        const std::string named = this->Where + ": ";
        return line.rfind(named, 0) == 0 ? line.substr(named.size()) : line;
    }

    static bool AddRecord(TDoorlockRecordStore& store, const std::string& cardNo = "77")
    {
        return store.AddIssueCardRecord("R1", cardNo, "000101", 1, At("2024-05-01 13:30:00"),
                                 At("2024-05-01 13:30:00"), At("2024-05-03 13:00:00"), true,
                                 "张三", At("2024-05-01 15:00:00"));
    }

    TempDir LogDir;
    TLogFile Log{LogDir.File("20240501.LOG")};
    std::unique_ptr<TDoorlockRecordStore> Store;
};

using RecordStores = ::testing::Types<SqliteKit, PgKit>;
TYPED_TEST_SUITE(RecordStoreContractTest, RecordStores, KitNames);

// Keys are values, never SQL; texts and times come back as they went in.
TYPED_TEST(RecordStoreContractTest, RoomTimesRoundTripForAnyKey)
{
    TDoorlockRecordStore& store = *this->Store;
    const std::pair<const char*, const char*> rooms[] = {
        {"000101", "2024-02-29 23:59:59"},
        {"O'Brien", "1999-12-31 00:00:00"},
        {"1'; DROP TABLE T_Room; --", "2038-01-19 03:14:08"},
        {"张'楼", "2024-05-01 13:30:00"},
    };
    for (const auto& [key, time] : rooms) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(store.GetLastCheckInTime(key).IsZero());
        store.InsertRoom(key, At(time));
        EXPECT_EQ(store.GetLastCheckInTime(key), At(time));
        store.UpdateLastCheckInTime(key, At("2024-06-02 08:00:05"));
        EXPECT_EQ(store.GetLastCheckInTime(key), At("2024-06-02 08:00:05"));
    }
    EXPECT_EQ(this->Rooms(), (Rows_t{{"000101", "2024-06-02 08:00:05"},
                                     {"1'; DROP TABLE T_Room; --", "2024-06-02 08:00:05"},
                                     {"O'Brien", "2024-06-02 08:00:05"},
                                     {"张'楼", "2024-06-02 08:00:05"}}));
    EXPECT_EQ(this->LogEntries(), (Lines{"新建房间000101", "新建房间O'Brien",
                                         "新建房间1'; DROP TABLE T_Room; --", "新建房间张'楼"}));
}

// A room is stored once: inserting it again (another request, another station) keeps its row
// and its time, and logs nothing.
TYPED_TEST(RecordStoreContractTest, InsertingAnExistingRoomKeepsItsRowAndTime)
{
    TDoorlockRecordStore& store = *this->Store;
    store.InsertRoom("000101", At("2024-05-01 13:30:00"));
    store.InsertRoom("000101", At("2024-05-09 09:00:00"));
    store.UpdateLastCheckInTime("000102", At("2024-05-02 10:00:00"));
    store.InsertRoom("000102", At("2024-05-09 09:00:00"));
    EXPECT_EQ(store.GetLastCheckInTime("000101"), At("2024-05-01 13:30:00"));
    EXPECT_EQ(store.GetLastCheckInTime("000102"), At("2024-05-02 10:00:00"));
    EXPECT_EQ(this->Rooms(), (Rows_t{{"000101", "2024-05-01 13:30:00"},
                                     {"000102", "2024-05-02 10:00:00"}}));
    EXPECT_EQ(this->LogEntries(), (Lines{"新建房间000101", "新建房间000102"}));
}

TYPED_TEST(RecordStoreContractTest, UpdateWithoutRowInsertsItOnce)
{
    TDoorlockRecordStore& store = *this->Store;
    store.UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00"));
    store.UpdateLastCheckInTime("000101", At("2024-05-02 13:30:00"));
    EXPECT_EQ(store.GetLastCheckInTime("000101"), At("2024-05-02 13:30:00"));
    EXPECT_EQ(this->Rooms(), (Rows_t{{"000101", "2024-05-02 13:30:00"}}));
    EXPECT_EQ(this->LogEntries(), (Lines{"新建房间000101"}));
}

TYPED_TEST(RecordStoreContractTest, RoomWithoutStoredTimeReadsAsZero)
{
    this->Exec("INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES ('null', NULL)");
    for (const char* key : {"null", "missing", ""}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(this->Store->GetLastCheckInTime(key).IsZero());
    }
    EXPECT_EQ(this->LogEntries(), Lines{});
}

TYPED_TEST(RecordStoreContractTest, IssueRecordsKeepEveryValue)
{
    TDoorlockRecordStore& store = *this->Store;
    store.AddIssueCardRecord("R1", "1", "000101", 1, At("2024-05-01 13:30:00"),
                             At("2024-05-01 14:00:00"), At("2024-05-03 12:00:00"), true, "张三",
                             At("2024-05-01 15:00:00"));
    store.AddIssueCardRecord("", "2", "O'Brien", 0, At("1999-12-31 23:59:59"),
                             At("2024-02-29 00:00:00"), At("2038-01-19 03:14:08"), false,
                             "1'; DROP TABLE T_IssueCardRecord; --", At("2024-05-01 15:00:01"));
    store.AddIssueCardRecord("注册号", "3", "张'楼", 2147483647, At("2024-05-01 13:30:00"),
                             At("2024-05-01 13:30:00"), At("2024-05-01 13:30:00"), false, "",
                             At("2024-05-01 13:30:00"));
    EXPECT_EQ(this->Records(),
              (Rows_t{{"R1", "1", "000101", "1", "2024-05-01 13:30:00", "2024-05-01 14:00:00",
                       "2024-05-03 12:00:00", "1", "张三", "2024-05-01 15:00:00"},
                      {"", "2", "O'Brien", "0", "1999-12-31 23:59:59", "2024-02-29 00:00:00",
                       "2038-01-19 03:14:08", "0", "1'; DROP TABLE T_IssueCardRecord; --",
                       "2024-05-01 15:00:01"},
                      {"注册号", "3", "张'楼", "2147483647", "2024-05-01 13:30:00",
                       "2024-05-01 13:30:00", "2024-05-01 13:30:00", "0", "",
                       "2024-05-01 13:30:00"}}));
    EXPECT_EQ(this->LogEntries(), Lines{});
}

// A card read shows the card's latest record with every value as stored: the latest
// OpratingTime whatever the order the records were added in, a missing time older than any,
// and among equal times the one added last (or any of them, where the store cannot tell).
TYPED_TEST(RecordStoreContractTest, LastIssueCardRecordIsTheCardsLatest)
{
    TDoorlockRecordStore& store = *this->Store;
    const TIssueCardRecord earlier{"R1", "77", "000101", 1, At("2024-05-01 13:30:00"),
                                   At("2024-05-01 14:00:00"), At("2024-05-03 12:00:00"), false,
                                   "张三", At("2024-05-01 15:00:00")};
    const TIssueCardRecord later{"注册号", "77", "张'楼", 2147483647, At("1999-12-31 23:59:59"),
                                 At("2024-02-29 00:00:00"), At("2038-01-19 03:14:08"), true,
                                 "李四 O'Brien", At("2024-05-01 15:00:01")};
    TIssueCardRecord sameTime = later;
    sameTime.RegisterId = "R2";
    sameTime.OpratingTime = earlier.OpratingTime;
    TIssueCardRecord otherCard = later;
    otherCard.CardNo = "78";
    otherCard.OpratingTime = At("2024-06-01 00:00:00");
    // A row of card 77 that another program wrote with nothing else: every other value NULL.
    const TIssueCardRecord bare{"", "77", "", 0, {}, {}, {}, false, "", {}};

    struct Case {
        const char* name;
        std::vector<TIssueCardRecord> added;  // in this order
        bool bareRow;                         // then the bare row
        std::optional<TIssueCardRecord> expected;
        bool tied = false;  // the records added share their time; expected was added last
    };
    const Case cases[] = {
        {"no record", {}, false, std::nullopt},
        {"only another card's", {otherCard}, false, std::nullopt},
        {"the later one added last", {earlier, later}, false, later},
        {"the later one added first", {later, earlier}, false, later},
        {"another card's later one", {earlier, otherCard}, false, earlier},
        {"equal times", {earlier, sameTime}, false, sameTime, true},
        {"equal times the other way", {sameTime, earlier}, false, earlier, true},
        {"a time and none", {earlier}, true, earlier},
        {"nothing but the card number", {}, true, bare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        this->Exec("DELETE FROM T_IssueCardRecord");
        for (const TIssueCardRecord& r : c.added)
            ASSERT_TRUE(store.AddIssueCardRecord(r.RegisterId, r.CardNo, r.RoomNo, r.CardType,
                                                 r.LastCheckInTime, r.CheckInTime,
                                                 r.CheckOutTime, r.IsCopy, r.GuestName,
                                                 r.OpratingTime));
        if (c.bareRow) this->Exec("INSERT INTO T_IssueCardRecord (CardNo) VALUES ('77')");

        const std::optional<TIssueCardRecord> read = store.LastIssueCardRecord("77");
        if (c.tied && !TypeParam::kKeepsAddingOrder) {
            ASSERT_TRUE(read);
            EXPECT_NE(std::find(c.added.begin(), c.added.end(), *read), c.added.end());
        } else {
            EXPECT_EQ(read, c.expected);
        }
    }
    EXPECT_EQ(this->LogEntries(), Lines{});
}

// A committed transaction keeps every write, and no other connection sees them before.
// One not committed keeps none; the store is then ready for the next one.
TYPED_TEST(RecordStoreContractTest, TransactionKeepsBothOrNeither)
{
    TDoorlockRecordStore& store = *this->Store;
    {
        TDoorlockRecordStore::Transaction transaction(store);
        store.UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00"));
        this->AddRecord(store, "1");
        EXPECT_EQ(this->Exec("SELECT COUNT(*) FROM T_IssueCardRecord"), (Rows_t{{"0"}}));
        EXPECT_EQ(this->Exec("SELECT COUNT(*) FROM T_Room"), (Rows_t{{"0"}}));
        transaction.Commit();
    }
    {
        TDoorlockRecordStore::Transaction transaction(store);
        store.UpdateLastCheckInTime("000101", At("2024-06-01 10:00:00"));
        store.InsertRoom("000102", At("2024-06-01 10:00:00"));
        this->AddRecord(store, "2");
    }  // not committed
    EXPECT_EQ(store.GetLastCheckInTime("000101"), At("2024-05-01 13:30:00"));
    EXPECT_TRUE(store.GetLastCheckInTime("000102").IsZero());
    {
        TDoorlockRecordStore::Transaction transaction(store);
        this->AddRecord(store, "3");
        EXPECT_TRUE(transaction.Commit());
    }
    EXPECT_EQ(this->Exec("SELECT CardNo FROM T_IssueCardRecord ORDER BY CardNo"),
              (Rows_t{{"1"}, {"3"}}));
    EXPECT_EQ(this->Rooms(), (Rows_t{{"000101", "2024-05-01 13:30:00"}}));
    // A room is new once its transaction commits: 000102 was rolled back, and never was.
    EXPECT_EQ(this->LogEntries(), (Lines{"新建房间000101"}));
}

// Without the tables every operation logs why and goes on; the first failure also reaches
// standard error. An update that failed inserts nothing.
TYPED_TEST(RecordStoreContractTest, MissingTablesAreLoggedAndSwallowed)
{
    testing::internal::CaptureStderr();
    auto store = this->OpenWithoutTables(this->Log);
    const std::string room = this->MissingTable("T_Room");
    const std::string records = this->MissingTable("T_IssueCardRecord");

    EXPECT_TRUE(store->GetLastCheckInTime("000101").IsZero());
    EXPECT_EQ(this->LogEntries(), Lines{room});
    this->ClearLog();
    EXPECT_FALSE(store->UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00")));
    EXPECT_EQ(this->LogEntries(), Lines{room});
    this->ClearLog();
    EXPECT_FALSE(store->InsertRoom("000101", At("2024-05-01 13:30:00")));
    EXPECT_EQ(this->LogEntries(), Lines{room});
    this->ClearLog();
    EXPECT_FALSE(this->AddRecord(*store));
    EXPECT_EQ(this->LogEntries(), Lines{records});
    this->ClearLog();
    EXPECT_FALSE(store->LastIssueCardRecord("77"));
    EXPECT_EQ(this->LogEntries(), Lines{records});

    // One line, naming the store.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    err.pop_back();
    EXPECT_EQ(this->Normalized(err), "lockserver: card record store " + this->Where + ": " + room);
}

// A store it cannot reach: opening it logs why (naming the store where the reason does not),
// and so does every operation after it, each answering as if nothing were stored.
TYPED_TEST(RecordStoreContractTest, UnreachableStoreFailsEveryOperation)
{
    testing::internal::CaptureStderr();
    auto store = this->OpenUnreachable(this->Log);
    const Lines opened = this->LogEntries();
    ASSERT_EQ(opened.size(), 1u);
    const std::string reason = this->ReasonIn(opened[0]);
    EXPECT_NE(reason, "");
    this->ClearLog();

    EXPECT_TRUE(store->GetLastCheckInTime("000101").IsZero());
    EXPECT_FALSE(store->UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00")));
    EXPECT_FALSE(store->InsertRoom("000102", At("2024-05-01 13:30:00")));
    EXPECT_FALSE(this->AddRecord(*store));
    EXPECT_FALSE(store->LastIssueCardRecord("77"));
    EXPECT_EQ(this->LogEntries(), Lines(5, reason));
    // Only the first failure reaches standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lockserver: card record store " + this->Where + ": " + reason + "\n");
}
