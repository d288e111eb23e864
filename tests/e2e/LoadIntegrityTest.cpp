// lockserver under load, as a process: 200 clients mixing card requests with unknown types and
// garbage; then the same load ended by SIGKILL, once after five seconds and then again and again
// at random moments of a stream of card issues. Every answer, record and log line is checked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
const std::string kCheckOut = TDateTime::Now().AddDays(3).DateString();

std::string IssueXml(int room)
{
    char number[8];
    std::snprintf(number, sizeof number, "%03d", room % 500);
    return "<Request type=\"IssueCard\"><RequestID/><RegisterId>L" + std::to_string(room) +
           "</RegisterId><B>01</B><F>02</F><R>" + number + "</R><G>客人</G><D>2024-05-01</D>"
           "<T>14:00:00</T><D>" + kCheckOut + "</D><T>12:00:00</T><C>" +
           (room % 5 == 0 ? "1" : "0") + "</C></Request>";
}

// What one load saw. Only answers that arrived whole count.
struct Tally {
    std::mutex mutex;
    int64_t delivered = 0;       // requests that reached the server whole (0x00 within limit)
    int64_t cardRequests = 0;    // well-formed IssueCard, ReadCard, EraseCard
    int64_t issueAnswers = 0;    // IssueCard answered, either way
    std::vector<std::string> issuedCardNos;  // from IssueCard answers "200"
    std::vector<std::string> faults;         // what went wrong, for the test's message
};

class Load {
public:
    Load(int port, Tally& tally) : port_(port), tally_(tally) {}

    // One client's loop until stop is set; seed makes each client's mix its own.
    void Client(unsigned seed, const std::atomic<bool>& stop)
    {
        std::mt19937 random(seed);
        while (!stop) {
            try {
                Once(random);
            } catch (const std::exception& e) {
                if (!stop) Fault(std::string("client: ") + e.what());
            }
        }
    }

private:
    void Once(std::mt19937& random)
    {
        const int pick = static_cast<int>(random() % 100);
        RawClient client(port_);
        if (pick < 30) return Card(client, IssueXml(static_cast<int>(random() % 100000)), true);
        if (pick < 55) return Card(client, "<Request type=\"ReadCard\"/>", false);
        if (pick < 65) return Card(client, "<Request type=\"EraseCard\"/>", false);
        if (pick < 75) return NoAnswer(client, "<Request type=\"FormatDisk\"/>" + std::string(1, '\0'), true);
        switch (pick % 5) {
        case 0: {  // random bytes, never a line break or 0x00 inside
            std::string bytes(random() % 200, ' ');
            for (char& c : bytes) c = static_cast<char>(random() % 253 + 1);
            for (char& c : bytes) if (c == '\r' || c == '\n') c = '?';
            return NoAnswer(client, bytes + std::string(1, '\0'), true);
        }
        case 1: return NoAnswer(client, IssueXml(1).substr(0, 60) + std::string(1, '\0'), true);
        case 2: return NoAnswer(client, std::string(16385, 'x'), false);
        case 3: {  // no 0x00, then an orderly close
            client.Send("<Request type=\"ReadCard\"/>");
            return;
        }
        default: {  // a reset in the middle of the request
            client.Send("<Request type=\"Read");
            client.Reset();
            return;
        }
        }
    }

    void Card(RawClient& client, const std::string& xml, bool issue)
    {
        if (!client.Send(xml + std::string(1, '\0'))) return Fault("request not sent");
        bool timedOut = false;
        const std::string answer = client.ReadToEnd(120000, timedOut);
        std::lock_guard lock(tally_.mutex);
        ++tally_.delivered;
        ++tally_.cardRequests;
        static const std::regex wellFormed(
            "<DoorResponse><RequestID></RequestID><ResultCode>(200|500)</ResultCode>"
            "<ResultMessage>[^<]*</ResultMessage><CardNo>(-?[0-9]+)</CardNo></DoorResponse>");
        std::smatch m;
        if (timedOut || answer.empty() || answer.back() != '\0' ||
            answer.find('\0') != answer.size() - 1) {
            tally_.faults.push_back("answer not one piece ending in its only 0x00: " + answer);
            return;
        }
        const std::string text = answer.substr(0, answer.size() - 1);
        if (!std::regex_match(text, m, wellFormed)) {
            tally_.faults.push_back("answer not well-formed: " + text);
            return;
        }
        if (issue) {
            ++tally_.issueAnswers;
            if (m[1] == "200") tally_.issuedCardNos.push_back(m[2]);
        }
    }

    void NoAnswer(RawClient& client, const std::string& bytes, bool delivered)
    {
        if (!client.Send(bytes)) return;  // refused while sending: too long, as it should be
        bool timedOut = false;
        const std::string answer = client.ReadToEnd(120000, timedOut);
        std::lock_guard lock(tally_.mutex);
        if (delivered) ++tally_.delivered;
        if (!answer.empty() || timedOut) tally_.faults.push_back("garbage was answered: " + answer);
    }

    void Fault(const std::string& what)
    {
        std::lock_guard lock(tally_.mutex);
        tally_.faults.push_back(what);
    }

    const int port_;
    Tally& tally_;
};

std::vector<std::string> Column(const std::string& db, const std::string& sql)
{
    std::vector<std::string> values;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                auto text = sqlite3_column_text(statement, 0);
                values.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return values;
}

class LoadIntegrity : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        ASSERT_EQ(PrepareRecordingStation(dir, port), "");
    }

    std::unique_ptr<BackgroundProcess> Start()
    {
        auto server = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"),
            std::vector<std::pair<std::string, std::string>>{{"QXSIM_DIR", dir.File("sim")}});
        return server;
    }

    // Runs `clients` clients until `stopAfter` returns, then lets them finish.
    void RunLoad(int clients, Tally& tally, const std::function<void()>& whileRunning)
    {
        Load load(port, tally);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] { load.Client(1000u + static_cast<unsigned>(c), stop); });
        whileRunning();
        stop = true;
        for (std::thread& t : threads) t.join();
    }

    std::vector<std::string> LogLines()
    {
        std::string text = GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) {
                lines.push_back(text.substr(pos) + "<no line end>");
                break;
            }
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }

    TempDir dir;
    int port = 0;
};

bool Stamped(const std::string& line)
{
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*");
    return std::regex_match(line, stamp);
}

// Counts arrival entries; every other line is a whole stamped entry or the request text that
// follows an arrival line. Lines that break this rule are returned.
std::vector<std::string> CheckLog(const std::vector<std::string>& lines, int64_t& arrivals,
                                  bool lastMayBeCut)
{
    std::vector<std::string> bad;
    arrivals = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (last && lastMayBeCut && lines[i].ends_with("<no line end>")) break;
        if (!Stamped(lines[i]) || lines[i].ends_with("<no line end>")) {
            bad.push_back(lines[i]);
            continue;
        }
        if (lines[i].substr(20) == "收到消息: ") {
            ++arrivals;
            ++i;  // the request text
        }
    }
    return bad;
}

TEST_F(LoadIntegrity, TwoHundredClientsForThirtySecondsLoseNothing)
{
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000));
    // One request first: what the service keeps open for its whole life (the encoder's lock
    // file, say) is open before the count.
    Exchange(port, "<Request type=\"ReadCard\"/>");
    std::this_thread::sleep_for(500ms);
    const int fdsBefore = OpenDescriptors(server->Pid());
    const long rssBefore = ResidentKb(server->Pid());

    // 30 s; the sanitizer runs, many times slower anyway, shorten it with LOCK_LOAD_SECONDS.
    const char* configured = std::getenv("LOCK_LOAD_SECONDS");
    const auto loadTime = std::chrono::seconds(configured ? std::atoi(configured) : 30);
    Tally tally;
    RunLoad(200, tally, [&] { std::this_thread::sleep_for(loadTime); });
    // Served connections linger up to two seconds for the client's close.
    std::this_thread::sleep_for(3s);

    std::printf("load: %lld requests delivered, %lld card requests, %lld IssueCard answered, "
                "%zu cards issued\n",
                static_cast<long long>(tally.delivered), static_cast<long long>(tally.cardRequests),
                static_cast<long long>(tally.issueAnswers), tally.issuedCardNos.size());
    for (size_t i = 0; i < tally.faults.size() && i < 10; ++i) ADD_FAILURE() << tally.faults[i];
    EXPECT_TRUE(tally.faults.empty()) << tally.faults.size() << " faults";
    EXPECT_GT(tally.cardRequests, 200);
    EXPECT_GT(tally.issuedCardNos.size(), 20u);

    // Every IssueCard that reached the encoder left one record, with the card number answered.
    const std::string db = dir.File("Client.db");
    std::vector<std::string> recorded = Column(db, "SELECT CardNo FROM T_IssueCardRecord");
    EXPECT_EQ(static_cast<int64_t>(recorded.size()), tally.issueAnswers);
    std::multiset<std::string> answered(tally.issuedCardNos.begin(), tally.issuedCardNos.end());
    std::multiset<std::string> stored;
    for (const std::string& no : recorded) if (no != "0") stored.insert(no);
    EXPECT_EQ(stored, answered);
    EXPECT_EQ(std::set<std::string>(answered.begin(), answered.end()).size(), answered.size())
        << "a card number was handed out twice";

    int64_t arrivals = 0;
    std::vector<std::string> bad = CheckLog(LogLines(), arrivals, false);
    EXPECT_TRUE(bad.empty()) << bad.size() << " broken log lines, first: " << bad.front();
    EXPECT_EQ(arrivals, tally.delivered + 1);  // and the first request

    EXPECT_EQ(OpenDescriptors(server->Pid()), fdsBefore);
    // A sanitizer's allocator keeps freed memory aside on purpose (its leak checker watches
    // memory there), so its runs may allow more with LOCK_LOAD_RSS_SLACK_MB.
    const char* slack = std::getenv("LOCK_LOAD_RSS_SLACK_MB");
    const long allowedKb = (slack ? std::atol(slack) : 32) * 1024;
    const long rssAfter = ResidentKb(server->Pid());
    EXPECT_LT(rssAfter - rssBefore, allowedKb) << rssBefore << " kB before, " << rssAfter << " kB after";

    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20000), 0);
}

TEST_F(LoadIntegrity, SigkillUnderLoadLosesNoAnsweredRecordAndTheRestartServesAtOnce)
{
    auto server = Start();
    ASSERT_TRUE(WaitForPort(port, 10000));
    Tally tally;
    RunLoad(100, tally, [&] {
        std::this_thread::sleep_for(5s);
        server->Signal(SIGKILL);
        server->Wait(10000);
    });
    ASSERT_GT(tally.issuedCardNos.size(), 0u);
    // The restarted process appends to the same log: look at what the killed one left first.
    const std::vector<std::string> killedLog = LogLines();

    const auto restart = std::chrono::steady_clock::now();
    server = Start();
    std::string answer;
    while (std::chrono::steady_clock::now() - restart < 5s) {
        try {
            answer = Exchange(port, "<Request type=\"ReadCard\"/>");
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    const double servedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
    EXPECT_NE(answer.find("<ResultCode>"), std::string::npos);
    EXPECT_LT(servedAfter, 1.0);

    const std::string db = dir.File("Client.db");
    EXPECT_EQ(Column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::vector<std::string> recorded = Column(db, "SELECT CardNo FROM T_IssueCardRecord");
    std::multiset<std::string> stored(recorded.begin(), recorded.end());
    for (const std::string& no : tally.issuedCardNos)
        EXPECT_EQ(stored.count(no), 1u) << "card " << no << " was answered 200 but has no record";

    int64_t arrivals = 0;
    std::vector<std::string> bad = CheckLog(killedLog, arrivals, true);
    EXPECT_TRUE(bad.empty()) << bad.size() << " broken log lines, first: " << bad.front();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(20000), 0);
}

// Card issues share commits: an answer goes out only once its record is durable, and records
// are kept in the order the encoder wrote the cards. Killed at random moments, every issue
// answered 200 has its record, and the records' card numbers (the encoder counts up) rise.
TEST_F(LoadIntegrity, KilledAtRandomMomentsOfConcurrentIssuesEveryAnswerHasItsRecordInTurnOrder)
{
    const char* configured = std::getenv("LOCK_KILL_ROUNDS");
    const int rounds = configured ? std::atoi(configured) : 6;
    std::mt19937 random(std::random_device{}());
    std::vector<std::string> answered;
    for (int round = 0; round < rounds; ++round) {
        auto server = Start();
        ASSERT_TRUE(WaitForPort(port, 10000));
        const auto killAfter = std::chrono::milliseconds(50 + random() % 750);
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int c = 0; c < 16; ++c)
            clients.emplace_back([&, c] {
                for (int n = 0; !stop; ++n) {
                    std::string answer;
                    try {
                        answer = Exchange(port, IssueXml(round * 100000 + c * 1000 + n));
                    } catch (const std::exception&) {
                        continue;  // killed while sending or waiting: no answer
                    }
                    static const std::regex issued(".*<ResultCode>200</ResultCode>.*<CardNo>([0-9]+)</CardNo>.*");
                    std::smatch m;
                    if (std::regex_match(answer, m, issued)) {
                        std::lock_guard lock(mutex);
                        answered.push_back(m[1]);
                    }
                }
            });
        std::this_thread::sleep_for(killAfter);
        server->Signal(SIGKILL);
        server->Wait(10000);
        stop = true;
        for (std::thread& t : clients) t.join();
    }
    ASSERT_GT(answered.size(), 0u);

    const std::string db = dir.File("Client.db");
    EXPECT_EQ(Column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> recorded = Column(db, "SELECT CardNo FROM T_IssueCardRecord ORDER BY rowid");
    std::multiset<std::string> stored(recorded.begin(), recorded.end());
    for (const std::string& no : answered)
        EXPECT_EQ(stored.count(no), 1u) << "card " << no << " was answered 200 but has no record";
    // Records past the last answer may exist (killed between commit and answer), never fewer.
    EXPECT_GE(recorded.size(), answered.size());
    int64_t last = 0;
    for (const std::string& no : recorded) {
        const int64_t n = std::stoll(no);
        if (n == 0) continue;  // an issue the encoder refused
        EXPECT_GT(n, last) << "record of card " << no << " after card " << last;
        last = n;
    }
    std::printf("%d kills, %zu issues answered, %zu records\n", rounds, answered.size(), recorded.size());
}

}  // namespace
