// Two lockserver stations, each with its own data folder and simulated encoder, on one
// PostgreSQL record store started for these tests: copies across stations, many issues at
// once, --init-db on the shared database, and the database stopped in the middle of a run.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/LoadGenerator.h"
#include "support/PgDatabaseTest.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// Each test runs one or two Stations on the fixture's database, sends issue requests as XML to
// their ports, and compares the answers with rows queried straight from the database or with the
// station's log. InitDb is called on one station first and creates the tables for both; then Start
// prepares the simulated encoder and launches the server, after which Issue can be used. Only the
// database is shared: port, settings, encoder folder and log belong to each station.
const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
const std::string kSim = std::string(DEPLOY_DIR) + "/qxsim";
using Rows = PgServer::Rows;

// Building 01 and floor 02 are fixed, so room "03" appears in the database as "010203". The second
// date is reckoned from today and the first is fixed in the past, so the stay ends after it starts
// whenever the test runs.
std::string IssueXml(const std::string& room, bool copy, const std::string& desk = "F1")
{
    return "<Request type=\"IssueCard\"><RequestID/><RegisterId>" + desk +
           "</RegisterId><B>01</B><F>02</F><R>" + room +
           "</R><G>客人</G><D>2024-05-01</D><T>14:00:00</T><D>" +
           TDateTime::Now().AddDays(2).DateString() + "</D><T>12:00:00</T><C>" +
           (copy ? "1" : "0") + "</C></Request>";
}

// Returns what lies between the first `open` and the next `close`: "<CardNo>12</CardNo>" gives
// "12". A missing mark gives "", just as an empty element does.
std::string Between(const std::string& text, const std::string& open, const std::string& close)
{
    const size_t start = text.find(open);
    if (start == std::string::npos) return "";
    const size_t end = text.find(close, start + open.size());
    return end == std::string::npos ? "" : text.substr(start + open.size(), end - start - open.size());
}

// One front-desk station: a data folder, its encoder, its lockserver on the shared database.
class Station {
public:
    // Only writes the settings. The server is launched later by Start, which leaves room to run
    // InitDb in between.
    Station(const std::string& connection, int delayMinutes)
    {
        port_ = FreePort();
        std::filesystem::create_directories(dir_.File("sim"));
        WriteFileBytes(dir_.File("Option.ini"),
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                           "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1"
                           "\r\nDelayMinutes=" + std::to_string(delayMinutes) +
                           "\r\nRecordStore=" + connection + "\r\n");
    }
    // A station that was never started has nothing to stop. Otherwise a clean exit within 20
    // seconds is part of every test, and the data folder still exists here, so Stderr can be read
    // for the message.
    ~Station()
    {
        if (!server_) return;
        server_->Signal(SIGTERM);
        EXPECT_EQ(server_->Wait(20000), 0) << Stderr();
    }

    // A separate run of the program that ends by itself, so it works before Start and also beside
    // the running server.
    ProcessResult InitDb() const { return RunProgram(kServer, {"--init-db", "--dir", Dir()}, "", Env()); }

    void Start()
    {
        // If this fails, Start returns with server_ still null, and the destructor then skips the
        // shutdown.
        ASSERT_EQ(RunProgram(kSim, {"blank"}, "", Env()).exitCode, 0);
        server_ = std::make_unique<BackgroundProcess>(kServer,
                                                      std::vector<std::string>{"--headless", "--dir", Dir()},
                                                      dir_.File("stdout.txt"), dir_.File("stderr.txt"), Env());
        ASSERT_TRUE(WaitForPort(port_, 10000)) << Stderr();
    }

    // Issues a card; returns its number, or fails the test when the answer is no success.
    std::string Issue(const std::string& room, bool copy, const std::string& desk = "F1") const
    {
        // Changes no member, so many client threads may call it on one station at once. A wrong
        // result code is recorded as a failure but does not stop the caller, which still gets the
        // card number or "".
        const std::string answer = Exchange(port_, IssueXml(room, copy, desk));
        EXPECT_EQ(Between(answer, "<ResultCode>", "</ResultCode>"), "200") << answer;
        return Between(answer, "<CardNo>", "</CardNo>");
    }

    std::string Log() const
    {
        // The file is named after the day of the call and holds GBK text; it is converted so that
        // the tests can search it with their UTF-8 literals.
        return GbkToUtf8(ReadFileBytes(dir_.File(TDateTime::Now().CompactDate() + ".LOG")));
    }
    std::string Stderr() const { return ReadFileBytes(dir_.File("stderr.txt")); }
    std::string Dir() const { return dir_.Path().string(); }
    // Given to lockserver and qxsim alike, so that both work on this station's encoder.
    std::vector<std::pair<std::string, std::string>> Env() const { return {{"QXSIM_DIR", dir_.File("sim")}}; }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> server_;
};

class SharedRecordStore : public PgDatabaseTest {};

TEST_F(SharedRecordStore, ACopyAtOneStationCarriesTheStartOfTheNewCardFromTheOther)
{
    // Different margins: a copy that did not find A's time would start 90 minutes earlier.
    Station a(Connection(), 0), b(Connection(), 90);
    ProcessResult init = a.InitDb();
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(init.out, "Tables ready in user=postgres dbname=" + database_ + " host=127.0.0.1 port=" +
                            std::to_string(server_->Port()) + "\n");
    a.Start();
    b.Start();

    const std::string newCard = a.Issue("03", false);
    const std::string copy = b.Issue("03", true);
    // False sorts before true, so row 0 is the new card and row 1 the copy. PostgreSQL writes true
    // as "t".
    const Rows records = Query(
        "SELECT CardNo, IsCopy, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS') "
        "FROM T_IssueCardRecord ORDER BY IsCopy");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0][0], newCard);
    EXPECT_EQ(records[1][0], copy);
    EXPECT_EQ(records[1][1], "t");
    EXPECT_EQ(records[1][2], records[0][2]);
    // The copy must neither add a second row for the room nor move its time.
    EXPECT_EQ(Query("SELECT RoomNo, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS') FROM T_Room"),
              (Rows{{"010203", records[0][2]}}));
    // What B's encoder wrote on the card: A's start (the card holds whole hours; B's own
    // fallback would lie 90 minutes earlier).
    const ProcessResult shown = RunProgram(kSim, {"show"}, "", b.Env());
    // The first 13 characters keep the date and the hour: "2024-05-01 14:00:00" is looked for as
    // "(2024-05-01 14:00)".
    EXPECT_NE(shown.out.find("(" + records[0][2].substr(0, 13) + ":00)"), std::string::npos)
        << shown.out;

    // Creating the tables again, from either station, keeps everything.
    for (Station* s : {&a, &b}) {
        init = s->InitDb();
        EXPECT_EQ(init.exitCode, 0) << init.err;
    }
    EXPECT_EQ(Query("SELECT (SELECT COUNT(*) FROM T_Room), (SELECT COUNT(*) FROM T_IssueCardRecord)"),
              (Rows{{"1", "2"}}));
}

TEST_F(SharedRecordStore, TwoStationsIssuingAtOnceKeepEveryRecordAndOneRowPerRoom)
{
    Station a(Connection(), 0), b(Connection(), 0);
    ASSERT_EQ(a.InitDb().exitCode, 0);
    a.Start();
    b.Start();

    constexpr int kClientsPerStation = 10, kIssuesPerClient = 10, kRooms = 7;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (Station* s : {&a, &b}) {
        for (int c = 0; c < kClientsPerStation; ++c) {
            // `s` and `c` are captured by value because they change while the threads run;
            // `answered` can be captured by reference since the threads are joined before it goes
            // out of scope.
            clients.emplace_back([&, s, c] {
                for (int i = 0; i < kIssuesPerClient; ++i) {
                    // n runs from 0 to 99 at each station, so both use the same rooms "00" to "06"
                    // and compete for their rows. Each fourth issue, n = 3, 7 and so on, is a
                    // copy: 25 of 100.
                    const int n = c * kIssuesPerClient + i;
                    const std::string room = "0" + std::to_string(n % kRooms);
                    if (!s->Issue(room, n % 4 == 3).empty()) ++answered;
                }
            });
        }
    }
    for (std::thread& t : clients) t.join();
    // 2 stations times 10 clients times 10 issues.
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM T_IssueCardRecord"), (Rows{{"200"}}));
    // Equal total and distinct counts show that two simultaneous first issues for a room did not
    // leave two rows.
    EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT RoomNo) FROM T_Room"),
              (Rows{{std::to_string(kRooms), std::to_string(kRooms)}}));
    for (Station* s : {&a, &b}) EXPECT_EQ(s->Log().find("未保存"), std::string::npos) << s->Log();
}

TEST_F(SharedRecordStore, TheDatabaseStoppedInTheMiddleFailsTheRecordsNotTheRequests)
{
    Station a(Connection(), 0);
    ASSERT_EQ(a.InitDb().exitCode, 0);
    a.Start();
    a.Issue("03", false);

    ASSERT_EQ(server_->Stop(), "");
    // Issue still expects result code 200 here: with the database down, the guest gets a card and
    // only the record is lost.
    const std::string lost1 = a.Issue("03", false);
    const std::string lost2 = a.Issue("04", true);
    const std::string log = a.Log();
    // The log must name the card and the room of each lost record, so that it can be traced by
    // hand.
    EXPECT_NE(log.find("', CardNo='" + lost1 + "', RoomNo='010203', CardType="), std::string::npos) << log;
    EXPECT_NE(log.find("房间时间未保存: 房间010203"), std::string::npos) << log;
    EXPECT_NE(log.find("', CardNo='" + lost2 + "', RoomNo='010204', CardType="), std::string::npos) << log;
    size_t lost = 0;
    for (size_t at = log.find("发卡记录未保存: RegisterId="); at != std::string::npos;
         at = log.find("发卡记录未保存: RegisterId=", at + 1))
        ++lost;
    // One for each of the two issues made while the database was down.
    EXPECT_EQ(lost, 2u) << log;
    EXPECT_NE(a.Stderr().find("lockserver: card record store"), std::string::npos);

    // Back again: the next issue is stored, by the same process.
    ASSERT_EQ(server_->Start(), "");
    const std::string kept = a.Issue("05", false);
    // The record from before the stop and the one just made; the two lost ones are not added
    // afterwards.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM T_IssueCardRecord"), (Rows{{"2"}}));
    EXPECT_EQ(Query("SELECT CardNo FROM T_IssueCardRecord WHERE RoomNo = '010205'"), (Rows{{kept}}));
    EXPECT_NE(a.Log().find("记录库已重新连接"), std::string::npos);
}

}  // namespace
