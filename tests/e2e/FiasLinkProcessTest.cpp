// lockserver's FIAS link as a process, driven by a scripted PMS interface controller: the
// start-up, framing, key requests through the simulated encoder, reconnects, busy answers,
// TLS, and what a kill leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/FakeNotifySocket.h"
#include "support/FiasController.h"
#include "support/Process.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
const std::string kQxsim = std::string(DEPLOY_DIR) + "/qxsim";

int Occurrences(const std::string& text, const std::string& what)
{
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// "YYMMDD" some days from today.
std::string WireDay(int days)
{
    const TDateTime day = TDateTime::Now().AddDays(days);
    char text[8];
    std::snprintf(text, sizeof text, "%02d%02d%02d", day.Year() % 100, day.Month(), day.Day());
    return text;
}

// Rows of T_IssueCardRecord as "CardNo|RoomNo|RegisterId|GuestName|IsCopy|LastCheckInTime", in
// the order they were added.
std::vector<std::string> IssueRecords(const std::string& path)
{
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT CardNo, RoomNo, RegisterId, GuestName, IsCopy, LastCheckInTime "
                               "FROM T_IssueCardRecord ORDER BY rowid",
                               -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::string row;
                for (int column = 0; column < 6; ++column) {
                    const auto* text = sqlite3_column_text(statement, column);
                    row += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
                }
                rows.push_back(row);
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

void Execute(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

std::string Field(const std::optional<std::string>& record, const std::string& id)
{
    if (!record) return "<no record>";
    return FiasField(*record, id).value_or("<absent>");
}

class FiasLinkProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = FreePort();
        ASSERT_EQ(PrepareRecordingStation(dir, port), "");
        env = {{"QXSIM_DIR", dir.File("sim")}};
    }

    void TearDown() override
    {
        if (server && server->Running()) {
            server->Signal(SIGTERM);
            server->Wait(10000);
        }
    }

    // "Option.ini" of the station with a [FiasOption] section pointing at the controller.
    void Configure(const FiasController& controller, const std::string& more = "")
    {
        WriteFileBytes(dir.File("Option.ini"),
                       ReadFileBytes(dir.File("Option.ini")) + "[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=" +
                           std::to_string(controller.Port()) + "\r\n" + more);
    }

    void Start()
    {
        server = std::make_unique<BackgroundProcess>(
            kServer, std::vector<std::string>{"--headless", "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"), env);
    }

    // Starts the server and brings the link up.
    void StartLinked(FiasController& controller, std::optional<int> doorLockTimeout = {})
    {
        Start();
        ASSERT_TRUE(controller.Accept(10s)) << Stderr();
        ASSERT_EQ(controller.Handshake(10s, doorLockTimeout), "");
    }

    void Sim(const std::vector<std::string>& args)
    {
        const ProcessResult r = RunProgram(kQxsim, args, "", env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string LogText() { return GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG"))); }
    std::string Stdout() { return ReadFileBytes(dir.File("stdout.txt")); }
    std::string Stderr() { return ReadFileBytes(dir.File("stderr.txt")); }

    // Waits until the log holds the text `count` times.
    bool LogShows(const std::string& text, int count = 1, std::chrono::milliseconds within = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + within;
        while (Occurrences(LogText(), text) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool StdoutShows(const std::string& text, std::chrono::milliseconds within = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + within;
        while (Stdout().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string KeyRequest(const std::string& type, const std::string& room, const std::string& reservation,
                           const std::string& more = "")
    {
        return "KR|WS3|KC1|KT" + type + "|RN" + room + "|G#" + reservation + "|GA" + WireDay(0) + "|GD" +
               WireDay(2) + "|" + more;
    }

    TempDir dir;
    int port = 0;
    std::vector<std::pair<std::string, std::string>> env;
    std::unique_ptr<BackgroundProcess> server;
};

TEST_F(FiasLinkProcess, APmsIssuesCopiesReadsAndDeletesKeysAndTheLinkEndsWithLE)
{
    FiasController controller;
    Configure(controller);
    // Under a service manager, whose status line shows the link's state.
    FakeNotifySocket manager(dir.File("notify"));
    env.emplace_back("NOTIFY_SOCKET", manager.Name());
    Start();
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    ASSERT_EQ(controller.Handshake(10s), "");
    const std::string up = "STATUS=listening on port " + std::to_string(port) + "; FIAS: 已连接 127.0.0.1:" +
                           std::to_string(controller.Port());
    std::string told;
    while (told.find(up) == std::string::npos) {
        const std::optional<std::string> datagram = manager.Receive(5000);
        if (!datagram) break;
        told += *datagram + "\n";
    }
    EXPECT_NE(told.find(up), std::string::npos) << told;
    // The description: interface type DL, our version, a request for LC, one LR per record.
    const std::vector<std::string> described = controller.Received();
    ASSERT_GE(described.size(), 6u);
    EXPECT_EQ(Field(described[0], "IF"), "DL");
    EXPECT_EQ(Field(described[0], "RT"), "128");
    EXPECT_NE(Field(described[0], "V#"), "<absent>");
    EXPECT_EQ(described[1], "LR|RIKR|FLKCKTRNWSDATIGAGDDTG#GNKOSIIDK#|");
    EXPECT_TRUE(StdoutShows("FIAS: 已连接 127.0.0.1:" + std::to_string(controller.Port()))) << Stdout();

    // A new key for Zhang San (GBK on the wire), then a copy for the same room.
    ASSERT_TRUE(controller.Send(KeyRequest("N", "2781", "0011122", "GN\xD5\xC5\xC8\xFD|")));
    const auto issued = controller.ReceiveType("KA", 15s);
    EXPECT_EQ(Field(issued, "AS"), "OK") << LogText();
    EXPECT_EQ(Field(issued, "WS"), "3");
    EXPECT_EQ(Field(issued, "KC"), "1");
    EXPECT_EQ(Field(issued, "G#"), "0011122");
    const std::string newCard = Field(issued, "CT");
    ASSERT_TRUE(controller.Send(KeyRequest("D", "2781", "0011122")));
    const auto copied = controller.ReceiveType("KA", 15s);
    EXPECT_EQ(Field(copied, "AS"), "OK") << LogText();
    const std::string copyCard = Field(copied, "CT");
    EXPECT_NE(newCard, copyCard);

    // Both recorded; the copy carries the new card's start.
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].substr(0, rows[0].rfind('|')), newCard + "|2781|0011122|张三|0");
    EXPECT_EQ(rows[1].substr(0, rows[1].rfind('|')), copyCard + "|2781|0011122||1");
    EXPECT_EQ(rows[0].substr(rows[0].rfind('|')), rows[1].substr(rows[1].rfind('|')));

    // The card on the encoder is the copy: the read finds its record.
    ASSERT_TRUE(controller.Send("KZ|DA" + WireDay(0) + "|TI120000|KC1|WSFO-PC1|"));
    const auto read = controller.ReceiveType("KZ", 15s);
    EXPECT_EQ(Field(read, "AS"), "OK") << LogText();
    EXPECT_EQ(Field(read, "RN"), "2781");
    EXPECT_EQ(Field(read, "G#"), "0011122");
    EXPECT_EQ(Field(read, "WS"), "FO-PC1");
    EXPECT_EQ(Field(read, "GD"), WireDay(2));
    EXPECT_EQ(Field(read, "DT"), "12:00");

    // A delete is answered and writes no card.
    ASSERT_TRUE(controller.Send("KD|WS9|KC1|RN2781|G#0011122|"));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 10s), "AS"), "OK");
    EXPECT_EQ(IssueRecords(dir.File("Client.db")).size(), 2u);

    // Every record in and out is in the log, the name decoded from GBK.
    const std::string log = LogText();
    EXPECT_NE(log.find("FIAS收到: KR|WS3|KC1|KTN|RN2781|G#0011122|"), std::string::npos) << log;
    EXPECT_NE(log.find("GN张三|"), std::string::npos) << log;
    EXPECT_NE(log.find("FIAS发送: KA|WS3|KC1|G#0011122|ASOK|CT" + newCard + "|"), std::string::npos) << log;
    EXPECT_NE(log.find("FIAS链路已建立 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(Occurrences(log, "完成一次操作"), 3) << log;

    // A stop: LE, and the connection closes; the process ends well.
    server->Signal(SIGTERM);
    EXPECT_EQ(Field(controller.ReceiveType("LE", 10s), "DA").size(), 6u);
    ASSERT_TRUE(controller.Send("LE|" + FiasStamp()));
    EXPECT_TRUE(controller.ClientClosed(5s));
    EXPECT_EQ(server->Wait(10000), 0) << Stderr();
}

TEST_F(FiasLinkProcess, RequestsThatCannotBeServedAreRefusedAndWriteNoCard)
{
    FiasController controller;
    WriteFileBytes(dir.File("rooms.txt"), "2781=2781\n101=0101\n");
    Configure(controller, "EncoderIds=01,7\r\nRoomMapFile=" + dir.File("rooms.txt") + "\r\n");
    StartLinked(controller);
    const std::string dates = "GA" + WireDay(0) + "|GD" + WireDay(2) + "|";
    struct Case {
        std::string request;
        std::string answer;  // record type
        std::string status;
        std::string text;  // the start of CT
    } cases[] = {
        {"KR|WS1|KC1|KTN|RN2781|" + dates, "KA", "UR", "encoder 1 not served here"},
        {"KZ|WS1|KC02|", "KZ", "UR", "encoder 02 not served here"},
        {"KR|WS1|KC01|KTN|RN2782|" + dates, "KA", "UR", "room 2782 not mapped"},
        {"KR|WS1|KC01|KTO|RN2781|" + dates, "KA", "UR", "one-shot keys not supported"},
        {"KR|WS1|KC7|KTN|RN2781|GA" + WireDay(0) + "|GD" + WireDay(-1) + "|", "KA", "UR", "GD/DT before check-in"},
        {"KR|WS1|KC7|KTN|RN2781|GA991332|GD" + WireDay(2) + "|", "KA", "UR", "GA not a date"},
        {"KM|WS1|KC01|RN2781|", "KA", "UR", "record KM not supported"},
        // The encoder cannot tell a changed card from the one it wrote: one key per request.
        {"KR|WS1|KC7|KTN|RN2781|K#2|" + dates, "KA", "UR", "K#2: one key per KR, send a KR per key"},
        {"KR|WS1|KC7|KTD|RN2781|K#10|" + dates, "KA", "UR", "K#10: one key per KR"},
        {"KR|WS1|KC7|KTN|RN2781|K#0|" + dates, "KA", "UR", "K# not a key count"},
        {"KR|WS1|KC7|KTN|RN2781|K#two|" + dates, "KA", "UR", "K# not a key count"},
    };
    int number = 0;
    for (const Case& c : cases) {
        const std::string reservation = std::to_string(++number);
        ASSERT_TRUE(controller.Send(c.request + "G#" + reservation + "|"));
        const auto answer = controller.ReceiveType(c.answer, 10s);
        EXPECT_EQ(Field(answer, "AS"), c.status) << c.request;
        EXPECT_EQ(Field(answer, "CT").substr(0, c.text.size()), c.text) << c.request;
        if (c.answer == "KA") {
            EXPECT_EQ(Field(answer, "G#"), reservation) << c.request;
        }
    }
    // A record that is not a key record is logged and left alone.
    ASSERT_TRUE(controller.Send("GI|RN2781|G#9|"));
    EXPECT_TRUE(LogShows("FIAS忽略记录 GI"));
    // The mapped room works, under its lock code; one key asked for is one key.
    ASSERT_TRUE(controller.Send("KR|WS1|KC01|KTN|RN101|K#1|" + dates + "G#99|"));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK") << LogText();
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(rows[0].find('|'), 9), "|0101|99|");
    ASSERT_TRUE(controller.Send("KZ|WS1|KC01|"));
    EXPECT_EQ(Field(controller.ReceiveType("KZ", 15s), "RN"), "101");
}

TEST_F(FiasLinkProcess, AReadOfACardWithoutRecordOrOfNoCardSaysSo)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    ASSERT_TRUE(controller.Send(KeyRequest("N", "301", "5")));
    ASSERT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK");
    Execute(dir.File("Client.db"), "DELETE FROM T_IssueCardRecord");
    ASSERT_TRUE(controller.Send("KZ|WS1|KC1|"));
    const auto unrecorded = controller.ReceiveType("KZ", 15s);
    EXPECT_EQ(Field(unrecorded, "AS"), "NG");
    EXPECT_EQ(Field(unrecorded, "RN"), "<absent>");
    Sim({"remove"});
    ASSERT_TRUE(controller.Send("KZ|WS1|KC1|"));
    const auto none = controller.ReceiveType("KZ", 15s);
    EXPECT_EQ(Field(none, "AS"), "RY");
    EXPECT_EQ(GbkToUtf8(Field(none, "CT")), "没有找到可用的卡片！");
}

TEST_F(FiasLinkProcess, FramesAreFoundWhateverTheReadsAndWhateverLiesBetweenThem)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    const auto frame = [](int n) { return "\x02KD|WS1|KC1|RN1|G#" + std::to_string(n) + "|\x03"; };
    // Byte by byte.
    for (char byte : frame(1)) ASSERT_TRUE(controller.SendRaw(std::string(1, byte)));
    // Two in one write, CR LF between and after.
    ASSERT_TRUE(controller.SendRaw(frame(2) + "\r\n" + frame(3) + "\r\n"));
    // Junk, then a frame cut short by the next STX, then one too long, then a good one.
    ASSERT_TRUE(controller.SendRaw("junk" + frame(4) + "\x02KD|WS1|G#lost" + frame(5)));
    ASSERT_TRUE(controller.SendRaw("\x02KD|CT" + std::string(2100, 'x') + "|\x03" + frame(6)));
    // A control byte inside a frame: skipped.
    ASSERT_TRUE(controller.SendRaw("\x02KD|WS1|G#7\x01|\x03" + frame(8)));
    std::vector<std::string> answered;
    for (int i = 0; i < 7; ++i) answered.push_back(Field(controller.ReceiveType("KA", 10s), "G#"));
    EXPECT_EQ(answered, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "8"})) << LogText();
    EXPECT_FALSE(controller.ReceiveType("KA", 500ms));
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "FIAS跳过: "), 4) << log;
}

// A controller that waits for us to speak and answers our LS with LA (it still knows us) gets
// our description all the same, and its LA to it brings the link up.
TEST_F(FiasLinkProcess, ASilentControllerIsAskedAfterThreeSecondsAndDescribedToWhateverItAnswers)
{
    FiasController controller;
    Configure(controller);
    Start();
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    ASSERT_EQ(controller.AnswerClientsStart("LA", true, 10s), "") << LogText();
    const auto waited = controller.ReceivedTimes().at(0) - controller.ConnectedAt();
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
    EXPECT_TRUE(StdoutShows("FIAS: 已连接")) << Stdout();
    ASSERT_TRUE(controller.Send(KeyRequest("N", "401", "1")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK") << LogText();
    // An LS while up: the whole description again.
    ASSERT_TRUE(controller.Send("LS|" + FiasStamp()));
    EXPECT_EQ(controller.ReceiveType("LD", 5s).value_or("").substr(0, 3), "LD|");
    int described = 0;
    for (auto record = controller.Receive(5s); record && record->substr(0, 2) != "LA"; record = controller.Receive(5s))
        described += record->substr(0, 2) == "LR";
    EXPECT_EQ(described, 4);
}

// The dialect of a PMS emulator: it answers LS with LS, never sends LA or LE, and ends its
// records with CR LF inside the frame. Its records after our description bring the link up;
// its restart is logged and met at once.
TEST_F(FiasLinkProcess, AControllerThatAnswersLsWithLsAndNeverSendsLaStillBringsTheLinkUp)
{
    FiasController controller;
    controller.LineEndInFrames(true);
    Configure(controller);
    Start();
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    ASSERT_EQ(controller.AnswerClientsStart("LS", false, 10s), "") << LogText();
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(controller.Send(KeyRequest("N", "41" + std::to_string(i), std::to_string(i))));
        EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK") << LogText();
    }
    EXPECT_TRUE(StdoutShows("FIAS: 已连接")) << Stdout();
    EXPECT_TRUE(LogShows("FIAS链路已建立 127.0.0.1:"));
    EXPECT_EQ(LogText().find("FIAS跳过"), std::string::npos) << LogText();

    // The emulator restarts: the end is logged and the link was up, so back in about 1 s.
    const auto restart = std::chrono::steady_clock::now();
    controller.Reset();
    ASSERT_TRUE(controller.Accept(5s));
    EXPECT_LT(controller.ConnectTimes().at(1) - restart, 2500ms);
    EXPECT_TRUE(LogShows("FIAS链路断开 127.0.0.1:"));
    EXPECT_TRUE(LogShows("FIAS正在连接 127.0.0.1:", 2));
    ASSERT_EQ(controller.AnswerClientsStart("LS", false, 10s), "") << LogText();
    ASSERT_TRUE(controller.Send(KeyRequest("N", "413", "3")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK") << LogText();
    EXPECT_TRUE(LogShows("FIAS链路已建立 127.0.0.1:", 2));
}

// Until the controller has answered our description, what it sends is not carried out: the
// controller would ignore our answers anyway.
TEST_F(FiasLinkProcess, DataRecordsBeforeTheLinkIsUpAreNotCarriedOut)
{
    FiasController controller;
    Configure(controller);
    Start();
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    // A key request as the first word: our description comes, the request is not run.
    ASSERT_TRUE(controller.Send(KeyRequest("N", "421", "1")));
    ASSERT_TRUE(controller.ReceiveType("LA", 10s)) << LogText();
    ASSERT_TRUE(controller.Send(KeyRequest("N", "422", "2")));
    ASSERT_TRUE(controller.Send("KD|WS1|KC1|RN422|G#2|"));
    EXPECT_FALSE(controller.ReceiveType("KA", 2s));
    EXPECT_TRUE(IssueRecords(dir.File("Client.db")).empty());
    EXPECT_EQ(Occurrences(LogText(), "FIAS链路未建立"), 1) << LogText();
    EXPECT_TRUE(StdoutShows("FIAS: 连接中")) << Stdout();
    EXPECT_EQ(Stdout().find("FIAS: 已连接"), std::string::npos) << Stdout();
    // Its LA: up, and requests are served.
    ASSERT_TRUE(controller.Send("LA|" + FiasStamp()));
    ASSERT_TRUE(controller.Send(KeyRequest("N", "423", "3")));
    const auto answer = controller.ReceiveType("KA", 15s);
    EXPECT_EQ(Field(answer, "AS"), "OK") << LogText();
    EXPECT_EQ(Field(answer, "G#"), "3");
    EXPECT_EQ(IssueRecords(dir.File("Client.db")).size(), 1u);
}

// Our certificate and key, and the CA that the controller's certificate must check against.
std::string TlsSettings(const FiasTestCertificates& certificates)
{
    return "Tls=1\r\nTlsCaFile=" + certificates.CaFile + "\r\nTlsCertFile=" + certificates.ClientCert +
           "\r\nTlsKeyFile=" + certificates.ClientKey + "\r\n";
}

// The resident memory of a process, in KiB.
long ResidentKiB(int pid)
{
    const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// A controller that floods key records and never reads the answers: the answers wait up to a
// bound, then the connection ends with one line; the identical records are logged as counts;
// desks on the XML port are served throughout.
TEST_F(FiasLinkProcess, AControllerThatDoesNotReadIsCutOffAtABoundWhileDesksAreServed)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    const long before = ResidentKiB(server->Pid());
    controller.StopReading();
    std::string chunk;
    for (int i = 0; i < 5000; ++i) chunk += "\x02KM|WS1|KC1|RN1|\x03";
    long largest = before;
    std::chrono::milliseconds slowestDesk{0};
    int chunks = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!LogShows("KiB of records wait unsent", 1, 0ms) && std::chrono::steady_clock::now() < deadline) {
        if (!controller.SendRaw(chunk)) break;
        if (++chunks % 10 == 0) {
            const auto asked = std::chrono::steady_clock::now();
            const ProcessResult desk = RunProgram(std::string(DEPLOY_DIR) + "/lockctl",
                                                  {"--port", std::to_string(port), "--timeout", "10"},
                                                  "<Request type=\"ReadCard\"/>", env);
            EXPECT_EQ(desk.exitCode, 0) << desk.err;
            slowestDesk = std::max(slowestDesk, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - asked));
        }
        largest = std::max(largest, ResidentKiB(server->Pid()));
    }
    ASSERT_TRUE(LogShows("FIAS链路断开 127.0.0.1:" + std::to_string(controller.Port()) +
                         ": the controller does not read: 1024 KiB of records wait unsent"))
        << chunks << " chunks of 5000 records";
    EXPECT_LT(slowestDesk, 3000ms);
    EXPECT_LT(largest - before, 64 * 1024) << "KiB; " << chunks << " chunks of 5000 records";
    const std::string log = LogText();
    EXPECT_LT(log.size(), 512u * 1024u);
    EXPECT_LE(Occurrences(log, "FIAS收到: KM|"), 2) << log.substr(0, 4000);
    EXPECT_NE(log.find("FIAS收到: 同上又"), std::string::npos);
    EXPECT_EQ(Occurrences(log, "wait unsent"), 1);
    std::printf("[ measured ] %d records sent, resident memory %ld KiB before, at most %ld KiB; "
                "log %zu bytes; slowest desk %lld ms\n",
                chunks * 5000, before, largest, log.size(), static_cast<long long>(slowestDesk.count()));
    // The link comes back.
    ASSERT_TRUE(controller.Accept(10s));
    ASSERT_EQ(controller.Handshake(10s), "");
}

// A controller that repeats LS before the link is up, without reading, gets one description,
// not one per LS.
TEST_F(FiasLinkProcess, RepeatedLsBeforeTheLinkIsUpIsAnsweredOnce)
{
    FiasController controller;
    Configure(controller);
    Start();
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    controller.StopReading();
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += "\x02LS|" + FiasStamp() + "\x03";
    ASSERT_TRUE(controller.SendRaw(flood));
    std::this_thread::sleep_for(1s);
    controller.ResumeReading();
    int descriptions = 0;
    while (const auto record = controller.Receive(2s)) descriptions += record->substr(0, 3) == "LD|";
    EXPECT_EQ(descriptions, 1);
    // Once up, an LS asks for the description again.
    ASSERT_TRUE(controller.Send("LA|" + FiasStamp()));
    ASSERT_TRUE(LogShows("FIAS链路已建立"));
    // The LS were counted, not logged one by one.
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "FIAS发送: LD|"), 1) << log;
    EXPECT_EQ(Occurrences(log, "FIAS收到: LS|"), 1) << log;
    EXPECT_NE(log.find("FIAS收到: 同上又1999次"), std::string::npos) << log;
    ASSERT_TRUE(controller.Send("LS|" + FiasStamp()));
    EXPECT_TRUE(controller.ReceiveType("LD", 5s));
}

// Every new reason why the controller cannot be reached is logged when it first appears:
// here a refused connection, then a controller whose certificate does not check.
TEST_F(FiasLinkProcess, EachNewReasonForAFailingLinkIsLogged)
{
    const FiasTestCertificates certificates = MakeFiasTestCertificates(dir.Path().string());
    const int pmsPort = FreePort();
    WriteFileBytes(dir.File("Option.ini"), ReadFileBytes(dir.File("Option.ini")) +
                                               "[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=" +
                                               std::to_string(pmsPort) + "\r\n" + TlsSettings(certificates));
    Start();
    ASSERT_TRUE(LogShows("FIAS无法连接 127.0.0.1:" + std::to_string(pmsPort) + ": Connection refused")) << LogText();
    FiasController wrong(certificates.WrongServer(), pmsPort);
    ASSERT_TRUE(wrong.AwaitConnections(1, 40s));
    EXPECT_TRUE(LogShows("the controller's certificate does not check", 1, 20s)) << LogText();
    // Each reason once, however often it comes.
    ASSERT_TRUE(wrong.AwaitConnections(3, 40s));
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "Connection refused"), 1) << log;
    EXPECT_EQ(Occurrences(log, "the controller's certificate does not check"), 1) << log;
}

// Hotel IT's test controller: it lets the station connect, plays the link start, sends the key
// request of its command line, prints both ways, and its exit status says whether the key was
// made.
TEST_F(FiasLinkProcess, TheTestControllerForHotelItMakesAKeyAndSaysSoByItsExitStatus)
{
    const int pmsPort = FreePort();
    WriteFileBytes(dir.File("Option.ini"), ReadFileBytes(dir.File("Option.ini")) +
                                               "[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=" +
                                               std::to_string(pmsPort) + "\r\n");
    const std::string tool = std::string(DEPLOY_DIR) + "/fiaspms";
    const auto run = [&](const std::vector<std::string>& more, const std::string& name) {
        std::vector<std::string> args{"--listen", "127.0.0.1", "--port", std::to_string(pmsPort), "--wait", "60"};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<BackgroundProcess>(tool, args, dir.File(name + ".out"), dir.File(name + ".err"), env);
    };
    auto made = run({"--room", "2781", "--guest", "张三", "--reservation", "77", "new"}, "new");
    Start();
    EXPECT_EQ(made->Wait(60000), 0) << ReadFileBytes(dir.File("new.err")) << LogText();
    const std::string out = ReadFileBytes(dir.File("new.out"));
    EXPECT_NE(out.find("<- LS|"), std::string::npos) << out;
    EXPECT_NE(out.find("-> LR|RIKR|"), std::string::npos) << out;
    EXPECT_NE(out.find("<- KR|"), std::string::npos) << out;
    EXPECT_NE(out.find("|GN张三|"), std::string::npos) << out;
    EXPECT_NE(out.find("-> KA|WSFIASPMS|KC1|G#77|ASOK|"), std::string::npos) << out;
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_EQ(rows.size(), 1u);
    const std::string expected = "|2781|77|张三|0|";
    EXPECT_EQ(rows[0].substr(rows[0].find('|'), expected.size()), expected);
    EXPECT_NE(out.find("fiaspms: key made: " + rows[0].substr(0, rows[0].find('|'))), std::string::npos) << out;

    // Two keys asked for: refused, and the status says the key was not made.
    auto refused = run({"--room", "2781", "--keys", "2", "copy"}, "copy");
    EXPECT_EQ(refused->Wait(60000), 5) << ReadFileBytes(dir.File("copy.err"));
    EXPECT_NE(ReadFileBytes(dir.File("copy.out")).find("fiaspms: not done: ASUR, K#2: one key per KR"),
              std::string::npos)
        << ReadFileBytes(dir.File("copy.out"));
    EXPECT_EQ(IssueRecords(dir.File("Client.db")).size(), 1u);

    const ProcessResult help = RunProgram(tool, {"--help"}, "", env);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: fiaspms"), std::string::npos);
}

// On a file system short of space, the link's lines leave the records' texts out, as the
// arrival entries of the XML port do.
TEST_F(FiasLinkProcess, OnAFullingDiskTheLinksRecordsAreLeftOutOfTheLog)
{
    const std::string small = dir.File("small");
    TmpfsMount mount(small, "16m");
    if (!mount.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    FiasController controller;
    Configure(controller);
    for (const char* file : {"Option.ini", "Client.db"})
        std::filesystem::copy_file(dir.File(file), small + "/" + file);
    server = std::make_unique<BackgroundProcess>(kServer, std::vector<std::string>{"--headless", "--dir", small},
                                                 dir.File("stdout.txt"), dir.File("stderr.txt"), env);
    ASSERT_TRUE(controller.Accept(10s)) << Stderr();
    ASSERT_EQ(controller.Handshake(10s), "");
    ASSERT_TRUE(controller.Send(KeyRequest("N", "431", "9876543", "GNmarker|")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK");
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(10000), 0);
    const std::string log = GbkToUtf8(ReadFileBytes(small + "/" + TDateTime::Now().CompactDate() + ".LOG"));
    EXPECT_NE(log.find("磁盘空间不足,请求内容不再记入日志"), std::string::npos) << log;
    EXPECT_NE(log.find("FIAS收到: "), std::string::npos) << log;
    EXPECT_EQ(log.find("marker"), std::string::npos) << log;
    EXPECT_EQ(log.find("9876543"), std::string::npos) << log;
}

TEST_F(FiasLinkProcess, ALostConnectionIsMadeAgainWithBackOffAndNothingOfItIsAnsweredLater)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    // A key at the encoder, another behind it, when the connection is lost.
    Sim({"latency", "700"});
    ASSERT_TRUE(controller.Send(KeyRequest("N", "501", "1")));
    ASSERT_TRUE(controller.Send(KeyRequest("N", "502", "2")));
    ASSERT_TRUE(LogShows("FIAS收到: KR|WS3|KC1|KTN|RN502|"));
    controller.Reset();
    // The link was up: back at once (1 s); a connection that never came up waits longer.
    ASSERT_TRUE(controller.Accept(5s));
    const auto times = controller.ConnectTimes();
    EXPECT_GE(times.at(1) - times.at(0), 900ms);
    EXPECT_LT(times.at(1) - times.at(0), 2500ms);
    controller.Reset();
    ASSERT_TRUE(controller.Accept(6s));
    const auto later = controller.ConnectTimes();
    EXPECT_GE(later.at(2) - later.at(1), 1900ms);  // 2 s, doubled from 1 s
    ASSERT_EQ(controller.Handshake(10s), "");
    Sim({"latency", "0"});
    // Neither request is answered on the new connection; the one that waited wrote no card.
    EXPECT_FALSE(controller.ReceiveType("KA", 3s));
    ASSERT_TRUE(LogShows("客户端已断开,未执行IssueCard"));
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_LE(rows.size(), 1u);
    if (!rows.empty()) {
        EXPECT_EQ(rows[0].substr(rows[0].find('|'), 5), "|501|");
    }
    // The link log says each event once per run, not once per attempt.
    const std::string log = LogText();
    EXPECT_EQ(Occurrences(log, "FIAS链路已建立"), 2) << log;
    EXPECT_LE(Occurrences(log, "FIAS链路断开"), 2) << log;

    // The controller's LE: answered with LE, and the link comes again.
    ASSERT_TRUE(controller.Send("LE|" + FiasStamp()));
    EXPECT_TRUE(controller.ReceiveType("LE", 5s));
    EXPECT_TRUE(controller.ClientClosed(5s));
    ASSERT_TRUE(controller.Accept(5s));
    ASSERT_EQ(controller.Handshake(10s), "");
    ASSERT_TRUE(controller.Send(KeyRequest("N", "503", "3")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK");
}

TEST_F(FiasLinkProcess, ARequestThatWouldOutwaitTheControllerIsAnsweredBusyAndNeverWritten)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller, 4);  // the controller waits 4 s for a door-lock answer
    Sim({"latency", "1500"});    // an issue takes two calls: about 3 s
    ASSERT_TRUE(controller.Send(KeyRequest("N", "601", "1")));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller.Send(KeyRequest("N", "602", "2")));
    const auto busy = controller.ReceiveType("KA", 10s);
    EXPECT_EQ(Field(busy, "G#"), "2");
    EXPECT_EQ(Field(busy, "AS"), "BY");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
    EXPECT_EQ(Field(controller.ReceiveType("KA", 10s), "G#"), "1");
    Sim({"latency", "0"});
    ASSERT_TRUE(LogShows("等待卡机超过2秒,未执行IssueCard"));
    std::this_thread::sleep_for(1s);
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(rows[0].find('|'), 5), "|601|");
}

TEST_F(FiasLinkProcess, XmlAndFiasRequestsTakeTheEncoderInArrivalOrder)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    Sim({"latency", "300"});
    ASSERT_TRUE(controller.Send(KeyRequest("N", "701", "1")));
    ASSERT_TRUE(LogShows("FIAS收到: KR|WS3|KC1|KTN|RN701|"));
    RawClient desk(port);
    ASSERT_TRUE(desk.Send("<Request type=\"IssueCard\"><RequestID/><RegisterId>X</RegisterId><B/><F/><R>702</R>"
                          "<G>g</G><D>" + TDateTime::Now().DateString() + "</D><T>14:00:00</T><D>" +
                          TDateTime::Now().AddDays(1).DateString() + "</D><T>12:00:00</T><C>0</C></Request>" +
                          std::string(1, '\0')));
    ASSERT_TRUE(LogShows("执行操作->"));
    ASSERT_TRUE(controller.Send(KeyRequest("N", "703", "3")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "G#"), "1");
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "G#"), "3");
    bool timedOut = false;
    EXPECT_NE(desk.ReadToEnd(10000, timedOut).find("<ResultCode>200</ResultCode>"), std::string::npos);
    std::vector<std::string> rooms;
    for (const std::string& row : IssueRecords(dir.File("Client.db")))
        rooms.push_back(row.substr(row.find('|') + 1, 3));
    EXPECT_EQ(rooms, (std::vector<std::string>{"701", "702", "703"}));
}

TEST_F(FiasLinkProcess, AfterAKillEveryKeyAnsweredOkHasItsRecord)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    Sim({"latency", "100"});
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(controller.Send(KeyRequest("N", std::to_string(800 + i), std::to_string(i))));
    std::vector<std::string> answeredOk;
    for (int i = 0; i < 3; ++i) {
        const auto answer = controller.ReceiveType("KA", 15s);
        ASSERT_EQ(Field(answer, "AS"), "OK");
        answeredOk.push_back(Field(answer, "CT"));
    }
    server->Signal(SIGKILL);
    server->Wait(10000);
    // Whatever else came before the kill.
    for (auto answer = controller.ReceiveType("KA", 500ms); answer; answer = controller.ReceiveType("KA", 500ms))
        if (Field(answer, "AS") == "OK") answeredOk.push_back(Field(answer, "CT"));
    Sim({"latency", "0"});
    Start();
    ASSERT_TRUE(controller.Accept(10s));
    ASSERT_EQ(controller.Handshake(10s), "");
    std::vector<std::string> cards;
    for (const std::string& row : IssueRecords(dir.File("Client.db"))) cards.push_back(row.substr(0, row.find('|')));
    for (const std::string& card : answeredOk)
        EXPECT_NE(std::find(cards.begin(), cards.end(), card), cards.end()) << card;
}

TEST_F(FiasLinkProcess, ANameInTheSitesCodePageReachesTheRecordAndTheLog)
{
    FiasController controller;
    Configure(controller, "CodePage=CP1252\r\n");
    StartLinked(controller);
    ASSERT_TRUE(controller.Send(KeyRequest("N", "901", "1", "GNM\xFCller|")));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 15s), "AS"), "OK");
    const std::vector<std::string> rows = IssueRecords(dir.File("Client.db"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("|Müller|"), std::string::npos) << rows[0];
    EXPECT_NE(LogText().find("GNMüller|"), std::string::npos);
    ASSERT_TRUE(controller.Send("KZ|WS1|KC1|"));
    EXPECT_EQ(Field(controller.ReceiveType("KZ", 15s), "GN"), "M\xFCller");
    // The encoder's own reasons are Chinese, which CP1252 cannot carry: they go in English with
    // the library's result code.
    Sim({"remove"});
    ASSERT_TRUE(controller.Send(KeyRequest("N", "902", "2")));
    const auto failed = controller.ReceiveType("KA", 15s);
    EXPECT_EQ(Field(failed, "AS"), "RY");
    EXPECT_EQ(Field(failed, "CT"), "no usable card (code 22)");
    ASSERT_TRUE(controller.Send("KZ|WS1|KC1|"));
    EXPECT_EQ(Field(controller.ReceiveType("KZ", 15s), "CT"), "no usable card (code 22)");
}

TEST_F(FiasLinkProcess, OverTlsTheLinkCarriesKeyRecords)
{
    const FiasTestCertificates certificates = MakeFiasTestCertificates(dir.Path().string());
    FiasController controller(certificates.Server());
    Configure(controller, TlsSettings(certificates));
    StartLinked(controller);
    ASSERT_TRUE(controller.Send("KD|WS1|KC1|RN1|G#1|"));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 10s), "AS"), "OK");
    EXPECT_NE(LogText().find("TlsKeyFile=" + certificates.ClientKey), std::string::npos);
}

TEST_F(FiasLinkProcess, AControllerWithAWrongCertificateNeverCarriesARecord)
{
    const FiasTestCertificates certificates = MakeFiasTestCertificates(dir.Path().string());
    FiasController wrong(certificates.WrongServer());
    Configure(wrong, TlsSettings(certificates));
    Start();
    ASSERT_TRUE(wrong.AwaitConnections(1, 10s)) << Stderr();
    EXPECT_FALSE(wrong.Accept(3s));
    EXPECT_TRUE(wrong.Received().empty());
    EXPECT_TRUE(LogShows("the controller's certificate does not check")) << LogText();
    EXPECT_EQ(LogText().find("FIAS已连接"), std::string::npos);
    EXPECT_EQ(Stdout().find("已连接"), std::string::npos);
}

// The link's code is the module beside the program, loaded only for a configured link (the
// headless kinds without one load neither it nor OpenSSL: InterfaceKindsProcessTest). Without
// the module a configured station does not start, and says why.
TEST_F(FiasLinkProcess, TheLinkRunsInItsModuleAndWithoutItTheStationDoesNotStart)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    ASSERT_TRUE(controller.Send("KD|WS1|KC1|RN1|G#1|"));
    EXPECT_EQ(Field(controller.ReceiveType("KA", 10s), "AS"), "OK");
    const std::string maps = ReadFileBytes("/proc/" + std::to_string(server->Pid()) + "/maps");
    EXPECT_NE(maps.find(std::string(DEPLOY_DIR) + "/liblockserver-fias.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find("libssl"), std::string::npos) << maps;

    TempDir copy;
    for (const char* file : {"lockserver", "libqxlocksdk.so"})
        std::filesystem::copy_file(std::string(DEPLOY_DIR) + "/" + file, copy.File(file));
    const ProcessResult r =
        RunProgram(copy.File("lockserver"), {"--headless", "--dir", dir.Path().string()}, "", env, 20000);
    EXPECT_EQ(r.exitCode, 1);
    const std::string reason = "FiasOption: the FIAS link cannot be loaded: ";
    EXPECT_NE(r.err.find("lockserver: " + reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("liblockserver-fias.so"), std::string::npos) << r.err;
    EXPECT_NE(LogText().find(reason), std::string::npos) << LogText();
}

// A TLS file that OpenSSL cannot use is found when the module makes the link: its error
// reaches the program, which does not start.
TEST_F(FiasLinkProcess, ATlsFileThatCannotBeUsedStopsTheStart)
{
    const FiasTestCertificates certificates = MakeFiasTestCertificates(dir.Path().string());
    WriteFileBytes(dir.File("not-a-certificate.pem"), "not a certificate\n");
    FiasController controller;
    Configure(controller, "Tls=1\r\nTlsCaFile=" + dir.File("not-a-certificate.pem") + "\r\nTlsCertFile=" + certificates.ClientCert +
                              "\r\nTlsKeyFile=" + certificates.ClientKey + "\r\n");
    const ProcessResult r = RunProgram(kServer, {"--headless", "--dir", dir.Path().string()}, "", env, 20000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("FiasOption TlsCaFile " + dir.File("not-a-certificate.pem") + " cannot be used: "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(controller.Received().size(), 0u);
}

TEST_F(FiasLinkProcess, SettingsThatCannotBeUsedStopTheStart)
{
    WriteFileBytes(dir.File("Option.ini"), ReadFileBytes(dir.File("Option.ini")) +
                                               "[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=5010\r\nCodePage=NOSUCH\r\n");
    const ProcessResult r = RunProgram(kServer, {"--headless", "--dir", dir.Path().string()}, "", env, 20000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("FiasOption CodePage: "), std::string::npos) << r.err;
    EXPECT_NE(LogText().find("FIAS设置: PmsHost=127.0.0.1, PmsPort=5010"), std::string::npos);
}

}  // namespace

namespace {

// A name from a desk's XML request whose GBK form holds a "|" (as the second byte of 亅) must
// not end the field early: that character is sent as "?".
TEST_F(FiasLinkProcess, ACharacterWhoseCodeHoldsTheFieldSeparatorIsSentAsAQuestionMark)
{
    FiasController controller;
    Configure(controller);
    StartLinked(controller);
    const ProcessResult issued = RunProgram(
        std::string(DEPLOY_DIR) + "/lockctl", {"--port", std::to_string(port), "--timeout", "10"},
        "<Request type=\"IssueCard\"><RequestID/><RegisterId>7</RegisterId><B/><F/><R>1201</R><G>亅三</G><D>" +
            TDateTime::Now().DateString() + "</D><T>14:00:00</T><D>" + TDateTime::Now().AddDays(1).DateString() +
            "</D><T>12:00:00</T><C>0</C></Request>");
    ASSERT_NE(issued.out.find("<ResultCode>200</ResultCode>"), std::string::npos) << issued.out << issued.err;
    ASSERT_TRUE(controller.Send("KZ|WS1|KC1|"));
    const auto read = controller.ReceiveType("KZ", 15s);
    EXPECT_EQ(Field(read, "GN"), "?\xC8\xFD");
    EXPECT_EQ(Field(read, "G#"), "7");
    EXPECT_EQ(Field(read, "AS"), "OK");
}

}  // namespace
