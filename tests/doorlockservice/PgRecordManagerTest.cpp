// What only the PostgreSQL store does, on a real server started for these tests: column types,
// the schema, several stations at once, the database going away and coming back, and the
// connection string. What every store does is in RecordStoreContractTest.cpp.

#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "ServiceFixture.h"
#include "doorlockservice/PgRecordManagerUnit.h"
#include "support/PgDatabaseTest.h"
#include "support/PrivateNetwork.h"

using Rows_t = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

class PgRecordManagerTest : public PgDatabaseTest {
protected:
    void SetUp() override
    {
        PgDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Conn = Connection();
        ASSERT_EQ(TPgRecordManager::CreateSchema(Conn), "");
    }

    // A connected store with its own log.
    std::unique_ptr<TPgRecordManager> OpenStore(TLogFile& log)
    {
        auto store = std::make_unique<TPgRecordManager>(log);
        store->Open(Conn);
        return store;
    }

    bool AddRecord(TDoorlockRecordStore& store, const std::string& cardNo = "77")
    {
        return store.AddIssueCardRecord("R1", cardNo, "000101", 1, At("2024-05-01 13:30:00"),
                                 At("2024-05-01 13:30:00"), At("2024-05-03 13:00:00"), true,
                                 "张三", At("2024-05-01 15:00:00"));
    }

    Rows_t Rows(const std::string& sql) const { return Query(sql); }
    Lines LogEntries() const { return ReadLogEntries(Log.FileName); }

    std::string Conn;
    TempDir Dir;
    TLogFile Log{Dir.File("20240501.LOG")};
};

TEST_F(PgRecordManagerTest, IssueRecordColumnsAndTheirTypes)
{
    auto store = OpenStore(Log);
    AddRecord(*store);
    EXPECT_EQ(Rows("SELECT RegisterId, CardNo, RoomNo, CardType, pg_typeof(CardType), "
                   "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                   "FROM T_IssueCardRecord"),
              (Rows_t{{"R1", "77", "000101", "1", "integer", "2024-05-01 13:30:00",
                       "2024-05-01 13:30:00", "2024-05-03 13:00:00", "t", "张三",
                       "2024-05-01 15:00:00"}}));
}

TEST_F(PgRecordManagerTest, CreatingTheSchemaAgainKeepsTheData)
{
    auto store = OpenStore(Log);
    store->UpdateLastCheckInTime("000101", At("2024-05-01 13:30:00"));
    AddRecord(*store);
    EXPECT_EQ(TPgRecordManager::CreateSchema(Conn), "");
    EXPECT_EQ(TPgRecordManager::CreateSchema(Conn), "");
    EXPECT_EQ(Rows("SELECT (SELECT COUNT(*) FROM T_Room), (SELECT COUNT(*) FROM T_IssueCardRecord)"),
              (Rows_t{{"1", "1"}}));
    // The room key is unique: a second row for a room is refused by the database itself.
    EXPECT_THROW(Rows("INSERT INTO T_Room VALUES ('000101', NULL)"), std::runtime_error);
}

// The tables as the server holds them: typed times, a true boolean, a unique room key that is
// never NULL, and no index but that one.
TEST_F(PgRecordManagerTest, SchemaColumnsAndIndexes)
{
    EXPECT_EQ(Rows("SELECT table_name, column_name, data_type, datetime_precision, is_nullable "
                   "FROM information_schema.columns WHERE table_schema = current_schema() "
                   "ORDER BY table_name, ordinal_position"),
              (Rows_t{{"t_issuecardrecord", "registerid", "text", "<null>", "YES"},
                      {"t_issuecardrecord", "cardno", "text", "<null>", "YES"},
                      {"t_issuecardrecord", "roomno", "text", "<null>", "YES"},
                      {"t_issuecardrecord", "cardtype", "integer", "<null>", "YES"},
                      {"t_issuecardrecord", "lastcheckintime", "timestamp without time zone", "0", "YES"},
                      {"t_issuecardrecord", "checkintime", "timestamp without time zone", "0", "YES"},
                      {"t_issuecardrecord", "checkouttime", "timestamp without time zone", "0", "YES"},
                      {"t_issuecardrecord", "iscopy", "boolean", "<null>", "YES"},
                      {"t_issuecardrecord", "guestname", "text", "<null>", "YES"},
                      {"t_issuecardrecord", "opratingtime", "timestamp without time zone", "0", "YES"},
                      {"t_room", "roomno", "text", "<null>", "NO"},
                      {"t_room", "lastcheckintime", "timestamp without time zone", "0", "YES"}}));
    EXPECT_EQ(Rows("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                   "ORDER BY indexname"),
              (Rows_t{{"CREATE UNIQUE INDEX ux_room_roomno ON public.t_room USING btree (roomno)"}}));
}

TEST_F(PgRecordManagerTest, AnExistingTableWithTwoRowsForARoomIsReportedNotChanged)
{
    const std::string other = server_->NewDatabase();
    server_->Query("CREATE TABLE T_Room (RoomNo TEXT, LastCheckInTime TIMESTAMP);"
                   "INSERT INTO T_Room VALUES ('000101', NULL), ('000101', NULL)",
                   other);
    EXPECT_NE(TPgRecordManager::CreateSchema(server_->ConnectionString(other)), "");
    EXPECT_EQ(server_->Query("SELECT COUNT(*) FROM T_Room", other), (Rows_t{{"2"}}));
}

TEST_F(PgRecordManagerTest, StationsWritingAtOnceKeepEveryRecordAndOneRowPerRoom)
{
    constexpr int kStations = 3, kIssues = 40, kRooms = 5;
    std::vector<std::thread> stations;
    for (int s = 0; s < kStations; ++s) {
        stations.emplace_back([&, s] {
            TLogFile log(Dir.File("station" + std::to_string(s) + ".LOG"));
            auto store = OpenStore(log);
            for (int i = 0; i < kIssues; ++i) {
                const std::string room = "0001" + std::to_string(i % kRooms);
                TDoorlockRecordStore::Transaction transaction(*store);
                store->UpdateLastCheckInTime(room, At("2024-05-01 13:30:00").AddMinutes(i));
                store->AddIssueCardRecord("R", std::to_string(s * 1000 + i), room, 1,
                                          At("2024-05-01 13:30:00"), At("2024-05-01 13:30:00"),
                                          At("2024-05-03 13:00:00"), false, "G",
                                          At("2024-05-01 13:30:00"));
                transaction.Commit();
            }
        });
    }
    for (std::thread& t : stations) t.join();
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT CardNo) FROM T_IssueCardRecord"),
              (Rows_t{{"120", "120"}}));
    EXPECT_EQ(Rows("SELECT COUNT(*), COUNT(DISTINCT RoomNo) FROM T_Room"), (Rows_t{{"5", "5"}}));
    for (int s = 0; s < kStations; ++s) {
        for (const std::string& line :
             ReadLogEntries(Dir.File("station" + std::to_string(s) + ".LOG")))
            EXPECT_EQ(line.rfind("新建房间", 0), 0u) << line;
    }
}

TEST_F(PgRecordManagerTest, DatabaseAwayFailsLogsAndComesBackWithoutANewStore)
{
    auto store = OpenStore(Log);
    store->InsertRoom("000101", At("2024-05-01 13:30:00"));
    std::filesystem::remove(Log.FileName);

    ASSERT_EQ(server_->Stop(), "");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store->GetLastCheckInTime("000101").IsZero());
    {
        TDoorlockRecordStore::Transaction transaction(*store);
        EXPECT_FALSE(store->UpdateLastCheckInTime("000102", At("2024-05-02 10:00:00")));
        EXPECT_FALSE(AddRecord(*store, "88"));
        EXPECT_FALSE(transaction.Commit());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("lockserver: card record store user=postgres dbname=" + database_ +
                        " host=127.0.0.1 port=",
                        0),
              0u)
        << err;
    Lines lines = LogEntries();
    // The look-up's and the transaction's reasons; what was lost is the record committer's to
    // log, as it may still keep it on a second try.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];  // libpq's reason

    // Back again: the very next operation reconnects, nothing was queued.
    ASSERT_EQ(server_->Start(), "");
    std::filesystem::remove(Log.FileName);
    AddRecord(*store, "89");
    EXPECT_EQ(store->GetLastCheckInTime("000101"), At("2024-05-01 13:30:00"));
    EXPECT_EQ(Rows("SELECT CardNo FROM T_IssueCardRecord"), (Rows_t{{"89"}}));
    EXPECT_EQ(LogEntries(), (Lines{"记录库已重新连接"}));

    // A restart between two operations leaves a connection that only the next one finds
    // dead: that operation is tried again on a new connection.
    ASSERT_EQ(server_->Stop(), "");
    ASSERT_EQ(server_->Start(), "");
    std::filesystem::remove(Log.FileName);
    EXPECT_EQ(store->GetLastCheckInTime("000101"), At("2024-05-01 13:30:00"));
    {
        TDoorlockRecordStore::Transaction transaction(*store);
        AddRecord(*store, "90");
        transaction.Commit();
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_IssueCardRecord"), (Rows_t{{"2"}}));
    EXPECT_FALSE(std::filesystem::exists(Log.FileName));
}

TEST_F(PgRecordManagerTest, ThePasswordNeverReachesTheLogOrStandardError)
{
    struct Case {
        std::string connection;
        std::string masked;  // empty: only checked for the password
    };
    const std::string port = std::to_string(server_->Port());
    const Case cases[] = {
        {"host=127.0.0.1 port=" + port + " user=nobodyhere password=Secr3t dbname=x",
         "user=nobodyhere password=***** dbname=x host=127.0.0.1 port=" + port},
        {"postgresql://nobodyhere:Secr3t@127.0.0.1:" + port + "/x", ""},
        {"host=127.0.0.1 password='Secr3t with space' port=" + port, ""},
        {"host=127.0.0.1 password=Secr3t port", "(unreadable connection string)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        std::filesystem::remove(Log.FileName);
        const std::string masked = TPgRecordManager::MaskedConnectionString(c.connection);
        if (!c.masked.empty()) {
            EXPECT_EQ(masked, c.masked);
        }
        EXPECT_EQ(masked.find("Secr3t"), std::string::npos) << masked;
        testing::internal::CaptureStderr();
        TPgRecordManager store(Log);
        EXPECT_FALSE(store.Open(c.connection));
        AddRecord(store);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err, "");
        EXPECT_EQ(err.find("Secr3t"), std::string::npos) << err;
        const std::string log = ReadFileBytes(Log.FileName);
        EXPECT_NE(log, "");
        EXPECT_EQ(log.find("Secr3t"), std::string::npos) << log;
    }
}

// The database host vanishing in the middle of a statement: its packets are lost, nothing is
// refused. The suite runs in a network namespace of its own (server and store alike), so
// that taking its loopback down touches nothing else on the machine.
class PgVanishingHostTest : public PgRecordManagerTest {
protected:
    static void SetUpTestSuite()
    {
        networkError_ = PrivateNetwork::Enter();
        if (networkError_.empty()) PgDatabaseTest::SetUpTestSuite();
    }

    void SetUp() override
    {
        if (!networkError_.empty())
            GTEST_SKIP() << "needs a network namespace of its own: " << networkError_;
        PgRecordManagerTest::SetUp();
    }

    static inline std::string networkError_;
};

// The operation fails within seconds instead of waiting out TCP's retransmissions (about a
// quarter of an hour, with the encoder held all that time), and the store is back at the
// next operation once the host is.
TEST_F(PgVanishingHostTest, AStatementToAVanishedHostFailsWithinSecondsAndTheStoreComesBack)
{
    auto store = OpenStore(Log);
    store->InsertRoom("000101", At("2024-05-01 13:30:00"));
    std::filesystem::remove(Log.FileName);

    ASSERT_EQ(PrivateNetwork::SetLoopback(false), "");
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // On a thread of its own, so that a store still waiting fails the test instead of hanging it.
    auto attempt = std::async(std::launch::async, [&] {
        EXPECT_FALSE(AddRecord(*store, "88"));
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    });
    const bool ended = attempt.wait_for(std::chrono::seconds(40)) == std::future_status::ready;
    ASSERT_EQ(PrivateNetwork::SetLoopback(true), "");
    const long long failedAfterMs = attempt.get();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << "the store still waited for the vanished host after 40 s";
    EXPECT_LT(failedAfterMs, 20000);
    const Lines lines = LogEntries();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("timeout expired"), std::string::npos) << lines.back();
    std::printf("[ measure ] a statement to a vanished database host failed after %lld ms\n",
                failedAfterMs);

    std::filesystem::remove(Log.FileName);
    AddRecord(*store, "89");
    EXPECT_EQ(Rows("SELECT CardNo FROM T_IssueCardRecord"), (Rows_t{{"89"}}));
    EXPECT_EQ(LogEntries(), (Lines{"记录库已重新连接"}));
}
