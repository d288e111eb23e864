// What only the SQLite store does, on a real file: what the file holds, texts that are no
// time, two rows for one room in an older file, a file it cannot open, other connections, and
// creating the file. What every store does is in RecordStoreContractTest.cpp.

#include <chrono>
#include <filesystem>
#include <thread>

#include "ServiceFixture.h"

using Rows_t = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

namespace {

// A second connection, as the sqlite3 shell or a backup would hold one.
class OtherConnection {
public:
    explicit OtherConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
    }
    ~OtherConnection() { sqlite3_close(db_); }
    void Exec(const std::string& sql)
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace

class DoorlockRecordManagerTest : public ServiceFixture {
protected:
    void AddRecord(TDoorlockRecordManager& store)
    {
        store.AddIssueCardRecord("R1", "77", "000101", 1, At("2024-05-01 13:30:00"),
                                 At("2024-05-01 13:30:00"), At("2024-05-03 13:00:00"), true,
                                 "张三", At("2024-05-01 15:00:00"));
    }
};

TEST_F(DoorlockRecordManagerTest, StoredTimesThatAreNoTimeReadAsZero)
{
    OtherConnection other(DbPath);
    other.Exec("INSERT INTO T_Room VALUES ('empty', ''), ('null', NULL), ('junk', 'yesterday'),"
               " ('number', 45000), ('short', '2024-5-1 1:00:00')");
    for (const char* key : {"empty", "null", "junk", "number", "short", "missing"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(Store.GetLastCheckInTime(key).IsZero());
    }
    EXPECT_FALSE(std::filesystem::exists(Log.FileName));
}

TEST_F(DoorlockRecordManagerTest, TwoRowsForOneKey)
{
    OtherConnection other(DbPath);
    other.Exec("INSERT INTO T_Room VALUES ('000101', '2024-01-01 10:00:00'),"
               " ('000101', '2024-02-02 10:00:00')");
    EXPECT_EQ(Store.GetLastCheckInTime("000101"), At("2024-01-01 10:00:00"));
    Store.UpdateLastCheckInTime("000101", At("2024-03-03 10:00:00"));
    EXPECT_EQ(Rows("SELECT LastCheckInTime FROM T_Room"),
              (Rows_t{{"2024-03-03 10:00:00"}, {"2024-03-03 10:00:00"}}));
    EXPECT_FALSE(std::filesystem::exists(Log.FileName));  // no insert, nothing logged
}

TEST_F(DoorlockRecordManagerTest, IssueRecordColumns)
{
    AddRecord(Store);
    EXPECT_EQ(Rows("SELECT RegisterId, CardNo, RoomNo, CardType, typeof(CardType), "
                   "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                   "FROM T_IssueCardRecord"),
              (Rows_t{{"R1", "77", "000101", "1", "integer", "2024-05-01 13:30:00",
                       "2024-05-01 13:30:00", "2024-05-03 13:00:00", "1", "张三",
                       "2024-05-01 15:00:00"}}));
}

TEST_F(DoorlockRecordManagerTest, FileThatCannotBeOpenedFailsEveryOperation)
{
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        const char* message;
    };
    const Case cases[] = {
        {"missing", "", "unable to open database file"},
        {"not a database", std::string(4096, 'x'), "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Log.FileName);
        std::string path = Dir.File(std::string(c.name) + ".db");
        if (!c.content.empty()) WriteFileBytes(path, c.content);

        TDoorlockRecordManager store(Log);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(store.Open(path));
        EXPECT_EQ(store.DatabasePath, path);
        EXPECT_TRUE(store.GetLastCheckInTime("000101").IsZero());
        store.UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00"));
        store.InsertRoom("000101", At("2024-05-01 13:30:00"));
        AddRecord(store);
        // The opening names the file; each operation then gives the reason.
        Lines expected(5, c.message);
        expected[0] = path + ": " + c.message;
        EXPECT_EQ(LogEntries(), expected);
        // Only the first failure reaches standard error.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "lockserver: card record store " + path + ": " + c.message + "\n");
        EXPECT_EQ(std::filesystem::exists(path), !c.content.empty());
    }
}

TEST_F(DoorlockRecordManagerTest, StoreNeverOpenedReportsItCannotOpen)
{
    TDoorlockRecordManager store(Log);
    EXPECT_TRUE(store.GetLastCheckInTime("000101").IsZero());
    EXPECT_EQ(LogEntries(), (Lines{"unable to open database file"}));
}

TEST_F(DoorlockRecordManagerTest, ReadOnlyDatabaseFailsWritesButStillReads)
{
    Store.InsertRoom("000101", At("2024-05-01 13:30:00"));
    std::filesystem::remove(Log.FileName);

    // Tests may run as root, for whom file permissions change nothing: ask SQLite itself
    // for a read-only connection.
    TDoorlockRecordManager store(Log);
    if (!store.Open("file:" + DbPath + "?mode=ro"))
        GTEST_SKIP() << "this SQLite does not take URI file names";
    EXPECT_EQ(store.GetLastCheckInTime("000101"), At("2024-05-01 13:30:00"));
    store.UpdateLastCheckInTime("000101", At("2024-06-01 00:00:00"));
    store.InsertRoom("000102", At("2024-06-01 00:00:00"));
    AddRecord(store);
    EXPECT_EQ(LogEntries(), Lines(3, "attempt to write a readonly database"));
    EXPECT_EQ(Rows("SELECT RoomNo, LastCheckInTime FROM T_Room"),
              (Rows_t{{"000101", "2024-05-01 13:30:00"}}));
}

TEST_F(DoorlockRecordManagerTest, OtherConnectionsDoNotMakeWritesFail)
{
    Store.InsertRoom("000101", At("2024-05-01 13:30:00"));
    std::filesystem::remove(Log.FileName);

    // A reader in the middle of a read transaction.
    OtherConnection reader(DbPath);
    reader.Exec("BEGIN; SELECT COUNT(*) FROM T_Room; SELECT COUNT(*) FROM T_IssueCardRecord;");
    Store.UpdateLastCheckInTime("000101", At("2024-06-01 00:00:00"));
    AddRecord(Store);
    reader.Exec("COMMIT");

    // A writer that holds the write lock for a moment: the store waits for it.
    OtherConnection writer(DbPath);
    writer.Exec("BEGIN IMMEDIATE; INSERT INTO T_Room VALUES ('x', '');");
    std::thread release([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer.Exec("COMMIT");
    });
    Store.InsertRoom("000102", At("2024-06-01 00:00:00"));
    release.join();

    EXPECT_EQ(LogEntries(), (Lines{"新建房间000102"}));
    EXPECT_EQ(Rows("SELECT RoomNo, LastCheckInTime FROM T_Room ORDER BY RoomNo"),
              (Rows_t{{"000101", "2024-06-01 00:00:00"}, {"000102", "2024-06-01 00:00:00"}, {"x", ""}}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_IssueCardRecord"), (Rows_t{{"1"}}));
    EXPECT_EQ(Rows("PRAGMA journal_mode"), (Rows_t{{"wal"}}));
}

TEST(CreateDatabaseTest, CreatesBothTablesOnlyWhenMissing)
{
    TempDir dir;
    std::string path = dir.File("Client.db");
    EXPECT_EQ(TDoorlockRecordManager::CreateDatabase(path), "");
    // Exactly the tables and index of the files already in use.
    EXPECT_EQ(QueryRows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name"),
              (Rows_t{{"index", "IX_Room_RoomNo", "CREATE INDEX IX_Room_RoomNo ON T_Room (RoomNo)"},
                      {"table", "T_IssueCardRecord",
                       "CREATE TABLE T_IssueCardRecord (\n"
                       "    RegisterId      TEXT,\n"
                       "    CardNo          TEXT,\n"
                       "    RoomNo          TEXT,\n"
                       "    CardType        INTEGER,\n"
                       "    LastCheckInTime TEXT,\n"
                       "    CheckInTime     TEXT,\n"
                       "    CheckOutTime    TEXT,\n"
                       "    IsCopy          INTEGER,\n"
                       "    GuestName       TEXT,\n"
                       "    OpratingTime    TEXT\n"
                       ")"},
                      {"table", "T_Room",
                       "CREATE TABLE T_Room (\n"
                       "    RoomNo          TEXT,\n"
                       "    LastCheckInTime TEXT\n"
                       ")"}}));

    // An existing file, database or not, stays exactly as it is.
    WriteFileBytes(path, "not mine to touch");
    EXPECT_EQ(TDoorlockRecordManager::CreateDatabase(path), "");
    EXPECT_EQ(ReadFileBytes(path), "not mine to touch");

    // Nothing but the database itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Client.db"});
}

TEST(CreateDatabaseTest, MissingFolderGivesReason)
{
    TempDir dir;
    std::string path = dir.File("no/such/Client.db");
    EXPECT_NE(TDoorlockRecordManager::CreateDatabase(path), "");
    EXPECT_FALSE(std::filesystem::exists(path));
}
