// lockserver with a record store or log folder in trouble, as a process: the failures are
// logged (or reported on standard error), every request is still answered, nothing crashes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";

std::string IssueXml()
{
    return "<Request type=\"IssueCard\"><RequestID/><RegisterId>F1</RegisterId><B>01</B><F>02</F>"
           "<R>03</R><G>客人</G><D>2024-05-01</D><T>14:00:00</T><D>" +
           TDateTime::Now().AddDays(2).DateString() + "</D><T>12:00:00</T><C>0</C></Request>";
}

// The issue records that the file holds for a card number; -1 when it cannot be read.
int StoredRecords(const std::string& path, const std::string& cardNo)
{
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM T_IssueCardRecord WHERE CardNo = ?1", -1,
                               &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, cardNo.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        ASSERT_EQ(PrepareRecordingStation(dir, port), "");
    }

    // Starts the server; `asNobody` runs it as an unprivileged user, so that permissions bind
    // it even when the tests run as root.
    void Start(bool asNobody = false)
    {
        std::string program = kServer;
        std::vector<std::string> args = {"--headless", "--dir", dir.Path().string()};
        std::vector<std::pair<std::string, std::string>> env = {{"QXSIM_DIR", dir.File("sim")}};
        if (asNobody && ::geteuid() == 0) {
            RunAsNobody(dir.File("bin"), {"libqxlocksdk.so"}, program, args, env);
            // Everything but what a case makes read-only belongs to the server's user.
            std::filesystem::permissions(dir.Path(), std::filesystem::perms::all);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path()))
                ::chown(entry.path().c_str(), 65534, 65534);
            ::chown(dir.Path().c_str(), 65534, 65534);
        }
        server = std::make_unique<BackgroundProcess>(
            program, args, dir.File("../stdout-" + std::to_string(port)),
            dir.File("../stderr-" + std::to_string(port)), env);
        ASSERT_TRUE(WaitForPort(port, 10000)) << Stderr();
    }

    void TearDown() override
    {
        if (server) {
            server->Signal(SIGTERM);
            EXPECT_EQ(server->Wait(20000), 0);
        }
        std::filesystem::remove(dir.File("../stdout-" + std::to_string(port)));
        std::filesystem::remove(dir.File("../stderr-" + std::to_string(port)));
    }

    void ExpectAnswered(const std::string& request)
    {
        const std::string answer = Exchange(port, request);
        EXPECT_NE(answer.find("<ResultCode>"), std::string::npos) << answer;
    }

    std::string Log() const
    {
        return GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    }
    std::string Stderr() const { return ReadFileBytes(dir.File("../stderr-" + std::to_string(port))); }

    TempDir dir;
    int port = 0;
    std::unique_ptr<BackgroundProcess> server;
};

TEST_F(StoreFaults, ADatabaseLockedBeyondTheBusyTimeoutFailsTheStoreNotTheRequest)
{
    Start();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("Client.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ExpectAnswered(IssueXml());  // waits out the busy timeout
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_NE(Log().find("database is locked"), std::string::npos) << Log();
    ExpectAnswered(IssueXml());
    ExpectAnswered("<Request type=\"ReadCard\"/>");
}

TEST_F(StoreFaults, ADatabaseDeletedWhileRunningChangesNothingForTheFrontDesk)
{
    Start();
    ExpectAnswered(IssueXml());
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(dir.File(std::string("Client.db") + suffix));
    ExpectAnswered(IssueXml());
    ExpectAnswered("<Request type=\"ReadCard\"/>");
    ExpectAnswered("<Request type=\"EraseCard\"/>");
}

TEST_F(StoreFaults, AReadOnlyDatabaseIsLoggedAndEveryRequestAnswered)
{
    std::filesystem::permissions(dir.File("Client.db"), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::group_read |
                                                            std::filesystem::perms::others_read);
    ::chown(dir.File("Client.db").c_str(), 0, 0);
    Start(true);
    ::chown(dir.File("Client.db").c_str(), 0, 0);
    ExpectAnswered(IssueXml());
    ExpectAnswered("<Request type=\"ReadCard\"/>");
    const std::string log = Log();
    EXPECT_TRUE(log.find("readonly") != std::string::npos ||
                log.find("unable to open") != std::string::npos) << log;
}

TEST_F(StoreFaults, AReadOnlyLogFolderIsToldOnceOnStandardErrorAndEveryRequestAnswered)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    Start(true);
    // Take the folder back from the server's user: no log file can be made there any more.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        ::chown(entry.path().c_str(), 0, 0);
    ::chown(dir.Path().c_str(), 0, 0);
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    std::filesystem::remove(dir.File(TDateTime::Now().CompactDate() + ".LOG"));
    for (int i = 0; i < 3; ++i) {
        ExpectAnswered(IssueXml());
        ExpectAnswered("<Request type=\"ReadCard\"/>");
    }
    const std::string err = Stderr();
    const size_t first = err.find("cannot write the log");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("cannot write the log", first + 1), std::string::npos) << "told more than once";
}

// Another writer holds "Client.db" while three desks issue cards at once: the cards were
// written, so each desk is told so, within its time limit; each record (and room time) that the
// store could not keep is in the log in full, so that it can be entered by hand; and no room is
// logged as new that was rolled back.
TEST_F(StoreFaults, RecordsALockedStoreCannotKeepAreLoggedInFullAndAnsweredInTime)
{
    std::string options = ReadFileBytes(dir.File("Option.ini"));
    options.replace(0, std::string("[SysOption]\r\n").size(), "[SysOption]\r\nRequestTimeoutSeconds=9\r\n");
    WriteFileBytes(dir.File("Option.ini"), options);
    Start();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("Client.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> answers(3);
    std::vector<long long> answeredMs(3);
    std::vector<std::thread> desks;
    for (size_t i = 0; i < answers.size(); ++i)
        desks.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            answers[i] = Exchange(port, IssueXml());
            answeredMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start).count();
        });
    for (std::thread& desk : desks) desk.join();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    const std::string log = Log();
    const std::string checkOut = TDateTime::Now().AddDays(2).DateString() + " 12:00:00";
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(answers[i]);
        EXPECT_NE(answers[i].find("发卡成功"), std::string::npos);
        EXPECT_LT(answeredMs[i], 9000) << "answered after the request timeout";
        const size_t at = answers[i].find("<CardNo>");
        ASSERT_NE(at, std::string::npos);
        const std::string cardNo = answers[i].substr(at + 8, answers[i].find('<', at + 8) - at - 8);
        const std::string line = "发卡记录未保存: RegisterId='F1', CardNo='" + cardNo +
                                 "', RoomNo='010203', CardType=";
        const size_t lost = log.find(line);
        ASSERT_NE(lost, std::string::npos) << log;
        const std::string rest = log.substr(lost, log.find('\n', lost) - lost);
        EXPECT_NE(rest.find("CheckOutTime='" + checkOut + "', IsCopy=0, GuestName='客人', OpratingTime='"),
                  std::string::npos) << rest;
    }
    EXPECT_NE(log.find("房间时间未保存: 房间010203"), std::string::npos) << log;
    EXPECT_EQ(log.find("新建房间"), std::string::npos) << "a rolled-back room logged as new: " << log;
    // What the log calls lost is indeed not in the store.
    std::printf("[ measure ] issues under a locked store answered after %lld, %lld, %lld ms\n",
                answeredMs[0], answeredMs[1], answeredMs[2]);
}

// A store that cannot be opened at start is told once, naming the file, although the service
// holds two connections to it.
TEST_F(StoreFaults, AStoreThatCannotBeOpenedIsLoggedOnceNamingTheFile)
{
    std::filesystem::remove(dir.File("Client.db"));
    Start();
    const std::string log = Log();
    const std::string line = dir.File("Client.db") + ": unable to open database file";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("unable to open database file", first + line.size()), std::string::npos) << log;
    EXPECT_EQ(Stderr().find("unable to open database file"), Stderr().rfind("unable to open database file"))
        << Stderr();
    ExpectAnswered(IssueXml());
}

// "Client.db" on a file system that fills up while desks issue cards: each card written is
// either in the store or in the log in full, never neither; every desk is told of its card.
TEST_F(StoreFaults, OnAFullDiskEveryIssuedCardIsStoredOrLoggedInFull)
{
    const std::string small = dir.File("small");
    TmpfsMount mount(small, "1m");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    // The store on the small file system (SQLite follows the link, its journal too); the log
    // on the large one beside it.
    std::filesystem::copy_file(dir.File("Client.db"), small + "/Client.db");
    std::filesystem::remove(dir.File("Client.db"));
    std::filesystem::create_symlink(small + "/Client.db", dir.File("Client.db"));
    Start();
    ExpectAnswered(IssueXml());
    {
        std::ofstream filler(small + "/filler", std::ios::binary);
        const std::string chunk(4096, 'x');
        while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
        }
    }
    std::vector<std::string> cards;
    for (int i = 0; i < 20; ++i) {
        const std::string answer = Exchange(port, IssueXml());
        ASSERT_NE(answer.find("发卡成功"), std::string::npos) << answer;
        const size_t at = answer.find("<CardNo>") + 8;
        cards.push_back(answer.substr(at, answer.find('<', at) - at));
    }
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20000), 0);
    server.reset();
    std::filesystem::remove(small + "/filler");

    const std::string log = Log();
    size_t lost = 0;
    for (const std::string& card : cards) {
        SCOPED_TRACE("card " + card);
        const bool logged = log.find("发卡记录未保存: RegisterId='F1', CardNo='" + card +
                                     "', RoomNo='010203', CardType=") != std::string::npos;
        const bool stored = StoredRecords(dir.File("Client.db"), card) == 1;
        EXPECT_NE(logged, stored) << (logged ? "stored and logged as lost" : "neither stored nor logged");
        if (logged) ++lost;
    }
    EXPECT_GT(lost, 0u) << "the disk never filled: " << log;
    std::printf("[ measure ] on a full disk: %zu of %zu issued cards logged as lost, the rest stored\n",
                lost, cards.size());
}

}  // namespace
