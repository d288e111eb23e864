// The encoder library through its C interface, with the simulated encoder's state in a
// temporary folder, and qxsim run as a separate process over the same state.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qxlocksdk.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

const std::string kQxsim = std::string(DEPLOY_DIR) + "/qxsim";

struct RunResult {
    int exitCode = -1;
    std::string output;  // standard output and error
};

RunResult RunQxsim(const std::vector<std::string>& args)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv{const_cast<char*>(kQxsim.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, kQxsim.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    RunResult result;
    char buffer[1024];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
    close(pipeFds[0]);
    if (spawned != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void Qxsim(const std::vector<std::string>& args)
{
    RunResult r = RunQxsim(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// The card as the library reads it back.
struct ReadBack {
    int32_t result;
    std::string room, start, cardId;
    int32_t unit = 1, length = 1, stop = -1;
};

ReadBack Read()
{
    char room[21] = "FFFFFFFFFFFF", start[21] = "FFFFFFFF", id[21] = "FFFFFFFFFF";
    ReadBack r{};
    r.unit = 1, r.length = 1, r.stop = -1;
    r.result = SDK_QXReadGuestCard(room, start, &r.unit, &r.length, &r.stop, id);
    r.room = room, r.start = start, r.cardId = id;
    return r;
}

struct Written {
    int32_t result;
    std::string cardId;
};

Written Write(const char* room = "8101", const char* start = "24030514", int32_t unit = 1,
              int32_t length = 2, int32_t stop = 1)
{
    char id[21] = "FFFFFFFFFF";
    int32_t r = SDK_QXWriteGuestCard(room, start, unit, length, stop, id);
    return {r, id};
}

bool IsTenDigits(const std::string& id)
{
    return id.size() == 10 && id.find_first_not_of("0123456789") == std::string::npos;
}

class SimulatedEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The library looks the folder up at every call: each test gets an encoder of its own.
        setenv("QXSIM_DIR", dir.File("sim").c_str(), 1);
        SDK_QXCloseCom();  // whatever an earlier test left open in this process
        SDK_QXHotelAuthID("FFFF");
    }

    // The usual start: port open and this hotel's identifier set.
    void Open(const char* hotelId = "1A2B")
    {
        ASSERT_EQ(SDK_QXOpenCom(1), 0);
        ASSERT_EQ(SDK_QXHotelAuthID(hotelId), 0);
    }

    TempDir dir;
};

TEST_F(SimulatedEncoderTest, WriteThenReadGivesBackTheCard)
{
    Open();
    Written w = Write("A101", "24030514", 1, 2, 1);
    ASSERT_EQ(w.result, 0);
    EXPECT_TRUE(IsTenDigits(w.cardId)) << w.cardId;

    ReadBack r = Read();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.room, "A101");
    EXPECT_EQ(r.start, "24030514");
    EXPECT_EQ(r.unit, 1);
    EXPECT_EQ(r.length, 2);
    EXPECT_EQ(r.stop, 1);
    EXPECT_EQ(r.cardId, w.cardId);

    // The same hotel may write over its own guest card: a new card with a new id.
    Written again = Write("102", "24123100", 3, 3, 0);
    ASSERT_EQ(again.result, 0);
    EXPECT_NE(again.cardId, w.cardId);
    r = Read();
    EXPECT_EQ(r.room, "102");
    EXPECT_EQ(r.unit, 3);
    EXPECT_EQ(r.stop, 0);
}

TEST_F(SimulatedEncoderTest, CardIdsAreUniqueTenDigitsAndSurviveARestart)
{
    Open();
    std::set<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        Written w = Write();
        ASSERT_EQ(w.result, 0);
        EXPECT_TRUE(IsTenDigits(w.cardId)) << w.cardId;
        ids.insert(w.cardId);
    }
    EXPECT_EQ(ids.size(), 5u);

    // Another process sees the card, and the counter carries on past a reset.
    RunResult show = RunQxsim({"show"});
    ASSERT_EQ(show.exitCode, 0);
    EXPECT_NE(show.output.find("card id:     " + *ids.rbegin()), std::string::npos) << show.output;
    Qxsim({"reset"});
    ASSERT_EQ(SDK_QXOpenCom(1), 0);
    Written after = Write();
    ASSERT_EQ(after.result, 0);
    EXPECT_GT(after.cardId, *ids.rbegin());
}

TEST_F(SimulatedEncoderTest, TwoProcessesShareOneEncoder)
{
    Open();
    ASSERT_EQ(Write().result, 0);
    Qxsim({"remove"});
    EXPECT_EQ(Read().result, 22);
    Qxsim({"blank"});
    EXPECT_EQ(Read().result, 31);

    // Writers in two processes at once: the lock keeps every card id unique.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipeFds[0]);
            for (int i = 0; i < 25; ++i) {
                Written w = Write();
                std::string line = (w.result == 0 ? w.cardId : "error") + "\n";
                if (write(pipeFds[1], line.data(), line.size()) < 0) _exit(2);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(pipeFds[1]);
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(pipeFds[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    size_t lines = 0;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
        ids.insert(text.substr(at, end - at));
    EXPECT_EQ(lines, 50u);
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.count("error"), 0u);
}

TEST_F(SimulatedEncoderTest, ChangesMadeBehindTheLibrarysBackAreSeenAtTheNextCall)
{
    // A read keeps what it parsed while the state file stays as it was; every way of changing
    // the file must still show at the next call.
    Open();
    ASSERT_EQ(Write().result, 0);
    ASSERT_EQ(Read().room, "8101");

    // Edited by hand, in place.
    std::string text = ReadFileBytes(dir.File("sim/state"));
    const size_t at = text.find("room=8101\n");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 10, "room=81025\n");
    WriteFileBytes(dir.File("sim/state"), text);
    EXPECT_EQ(Read().room, "81025");

    // Edited by hand right after a write of this process: the next write starts from the edit
    // (the card now belongs to another hotel).
    ASSERT_EQ(Write().result, 0);
    text = ReadFileBytes(dir.File("sim/state"));
    const size_t hotel = text.find("hotel=1A2B\n");
    ASSERT_NE(hotel, std::string::npos) << text;
    text.replace(hotel, 11, "hotel=0000\nnote=by hand\n");
    WriteFileBytes(dir.File("sim/state"), text);
    EXPECT_EQ(Write().result, 23);

    // The folder taken away and made anew by another process: the new one is read, and a write
    // goes to it under its new lock file.
    std::filesystem::remove_all(dir.File("sim"));
    Qxsim({"blank"});
    EXPECT_EQ(Read().result, 31);
    ASSERT_EQ(Write("8103").result, 0);
    RunResult show = RunQxsim({"show"});
    EXPECT_NE(show.output.find("8103"), std::string::npos) << show.output;
}

TEST_F(SimulatedEncoderTest, HotelIdentifierGuardsTheCard)
{
    Open("1A2B");
    ASSERT_EQ(Write().result, 0);

    ASSERT_EQ(SDK_QXHotelAuthID("ABCD"), 0);
    EXPECT_EQ(Read().result, 23);
    EXPECT_EQ(SDK_QXClearGuestCard(), 23);
    EXPECT_EQ(Write().result, 23);

    for (const char* bad : {"12345", "123", "", "ab12", "12G4", "1A2B "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SDK_QXHotelAuthID(bad), 27);
        EXPECT_EQ(Read().result, 27);
        EXPECT_EQ(Write().result, 27);
        EXPECT_EQ(SDK_QXClearGuestCard(), 27);
    }

    ASSERT_EQ(SDK_QXHotelAuthID("1A2B"), 0);
    EXPECT_EQ(Read().result, 0);
}

TEST_F(SimulatedEncoderTest, CardStatesDecideReadWriteAndClear)
{
    Open();
    // A fresh encoder holds a blank card.
    EXPECT_EQ(Read().result, 31);
    EXPECT_EQ(SDK_QXClearGuestCard(), 31);

    Written first = Write();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(SDK_QXClearGuestCard(), 0);
    EXPECT_EQ(Read().result, 33);
    EXPECT_EQ(SDK_QXClearGuestCard(), 33);

    // A cleared card can be written again.
    Written second = Write("205");
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(Read().room, "205");

    Qxsim({"remove"});
    EXPECT_EQ(Read().result, 22);
    EXPECT_EQ(Write().result, 22);
    EXPECT_EQ(SDK_QXClearGuestCard(), 22);
}

TEST_F(SimulatedEncoderTest, WriteChecksItsValues)
{
    struct Case {
        const char* room;
        const char* start;
        int32_t unit, length, expected;
    } cases[] = {
        {"", "24030514", 1, 2, 34},
        {"1234567890123", "24030514", 1, 2, 34},
        {"10-1", "24030514", 1, 2, 34},
        {"房1", "24030514", 1, 2, 34},
        {"123456789012", "24030514", 1, 2, 0},
        {"101", "2403051", 1, 2, 35},
        {"101", "240305140", 1, 2, 35},
        {"101", "2403051a", 1, 2, 35},
        {"101", "24023010", 1, 2, 35},
        {"101", "23022910", 1, 2, 35},
        {"101", "24022910", 1, 2, 0},
        {"101", "24130510", 1, 2, 35},
        {"101", "24030024", 1, 2, 35},
        {"101", "24030524", 1, 2, 35},
        {"101", "24033123", 1, 2, 0},
        {"101", "24030514", -2, 1, 38},
        {"101", "24030514", 4, 1, 38},
        {"101", "24030514", 0, 0, 39},
        {"101", "24030514", 0, 63, 0},
        {"101", "24030514", 0, 64, 39},
        {"101", "24030514", 1, 63, 0},
        {"101", "24030514", 1, 64, 39},
        {"101", "24030514", 2, 15, 0},
        {"101", "24030514", 2, 16, 39},
        {"101", "24030514", 3, 3, 0},
        {"101", "24030514", 3, 4, 39},
        {"101", "24030514", 3, -1, 39},
        {"101", "24030514", -1, 0, 0},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.room) + " " + c.start + " " + std::to_string(c.unit) + " " +
                     std::to_string(c.length));
        Qxsim({"blank"});
        Written w = Write(c.room, c.start, c.unit, c.length);
        EXPECT_EQ(w.result, c.expected);
        if (c.expected != 0) {
            EXPECT_EQ(w.cardId, "FFFFFFFFFF");
            EXPECT_EQ(Read().result, 31);  // the card was not touched
        }
    }
}

TEST_F(SimulatedEncoderTest, TheEncoderAnswersOnlyOnItsOpenPort)
{
    // Nothing open yet.
    ASSERT_EQ(SDK_QXHotelAuthID("1A2B"), 0);
    EXPECT_EQ(Write().result, 20);
    EXPECT_EQ(Read().result, 20);
    EXPECT_EQ(SDK_QXClearGuestCard(), 20);
    EXPECT_EQ(SDK_QXCloseCom(), 20);

    int32_t port = 0, reserved = 0;
    EXPECT_EQ(SDK_QXScanReaderPort(&port, &reserved), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(reserved, 0);

    EXPECT_EQ(SDK_QXOpenCom(0), 20);
    EXPECT_EQ(SDK_QXOpenCom(2), 20);
    EXPECT_EQ(Read().result, 20);
    EXPECT_EQ(SDK_QXOpenCom(1), 0);
    EXPECT_EQ(Read().result, 31);
    EXPECT_EQ(SDK_QXCloseCom(), 0);
    EXPECT_EQ(Read().result, 20);
    EXPECT_EQ(SDK_QXCloseCom(), 20);

    // Moved to another port, the encoder is found there and no longer on the open one.
    EXPECT_EQ(SDK_QXOpenCom(1), 0);
    Qxsim({"port", "3"});
    EXPECT_EQ(Read().result, 20);
    EXPECT_EQ(SDK_QXScanReaderPort(&port, &reserved), 0);
    EXPECT_EQ(port, 3);
    EXPECT_EQ(SDK_QXOpenCom(1), 20);
    EXPECT_EQ(SDK_QXOpenCom(3), 0);
    EXPECT_EQ(Read().result, 31);
}

TEST_F(SimulatedEncoderTest, InjectedFaultsAnswerTheNextCalls)
{
    Qxsim({"fault", "open", "26"});
    EXPECT_EQ(SDK_QXOpenCom(1), 26);
    Open();

    Qxsim({"fault", "write", "25", "2"});
    EXPECT_EQ(Write().result, 25);
    EXPECT_EQ(Write().result, 25);
    EXPECT_EQ(Read().result, 31);  // the faulted writes left the card blank
    ASSERT_EQ(Write().result, 0);

    Qxsim({"fault", "read", "24", "1"});
    Qxsim({"fault", "clear", "29", "1"});
    EXPECT_EQ(Read().result, 24);
    EXPECT_EQ(Read().result, 0);
    EXPECT_EQ(SDK_QXClearGuestCard(), 29);
    EXPECT_EQ(Read().result, 0);  // still a guest card

    Qxsim({"fault", "scan", "20", "3"});
    Qxsim({"fault", "scan", "20", "0"});  // count 0 withdraws it
    int32_t port = 0, reserved = 0;
    EXPECT_EQ(SDK_QXScanReaderPort(&port, &reserved), 0);

    Qxsim({"fault", "auth", "28"});
    Qxsim({"fault", "close", "-1"});
    EXPECT_EQ(SDK_QXHotelAuthID("1A2B"), 28);
    EXPECT_EQ(SDK_QXCloseCom(), -1);
    EXPECT_EQ(Read().result, 0);  // the faulted close left the port open
}

TEST_F(SimulatedEncoderTest, NoIdFaultWritesTheCardButLeavesTheBuffer)
{
    Open();
    Qxsim({"fault-noid", "1"});
    Written w = Write("301");
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.cardId, "FFFFFFFFFF");
    ReadBack r = Read();
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.room, "301");
    EXPECT_TRUE(IsTenDigits(r.cardId)) << r.cardId;
    EXPECT_TRUE(IsTenDigits(Write().cardId));  // only the next write was affected
}

TEST_F(SimulatedEncoderTest, LatencyDelaysEveryCall)
{
    Qxsim({"latency", "40"});
    auto start = std::chrono::steady_clock::now();
    SDK_QXOpenCom(1);
    SDK_QXCloseCom();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
}

TEST_F(SimulatedEncoderTest, NullPointersGiveACodeInsteadOfACrash)
{
    Open();
    char text[21] = "FFFFFFFFFF";
    int32_t n = 0;
    EXPECT_EQ(SDK_QXScanReaderPort(nullptr, &n), 36);
    EXPECT_EQ(SDK_QXScanReaderPort(&n, nullptr), 36);
    EXPECT_EQ(SDK_QXHotelAuthID(nullptr), 36);
    EXPECT_EQ(SDK_QXWriteGuestCard(nullptr, "24030514", 1, 1, 1, text), 36);
    EXPECT_EQ(SDK_QXWriteGuestCard("101", nullptr, 1, 1, 1, text), 36);
    EXPECT_EQ(SDK_QXWriteGuestCard("101", "24030514", 1, 1, 1, nullptr), 36);
    EXPECT_EQ(SDK_QXReadGuestCard(text, text, &n, &n, nullptr, text), 36);
    EXPECT_EQ(SDK_QXReadGuestCard(nullptr, text, &n, &n, &n, text), 36);
    EXPECT_EQ(SDK_QXReadCardBuff(nullptr, 10), 36);
    // The hotel identifier set before is still in force.
    EXPECT_EQ(Write().result, 0);
}

TEST_F(SimulatedEncoderTest, ReadCardBuffGivesTheRawCard)
{
    char buffer[64];
    EXPECT_EQ(SDK_QXReadCardBuff(buffer, sizeof buffer), 20);
    Open();
    ASSERT_EQ(SDK_QXReadCardBuff(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "blank");
    Written w = Write("8101", "24030514", 1, 2, 1);
    ASSERT_EQ(w.result, 0);
    ASSERT_EQ(SDK_QXReadCardBuff(buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), "guest;8101;24030514;1;2;1;" + w.cardId);
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(SDK_QXReadCardBuff(buffer, 20), 36);
    EXPECT_STREQ(buffer, "untouched");
    Qxsim({"remove"});
    EXPECT_EQ(SDK_QXReadCardBuff(buffer, sizeof buffer), 22);
}

TEST_F(SimulatedEncoderTest, DamagedStateIsAnEncoderErrorNotACrash)
{
    // A fault of code 0 would report a write as done that never happened.
    for (const char* damaged : {"qxsim-state 1\ncard=guest\nroom=1-1\n",
                                "qxsim-state 1\nfault.write=0,1\n"}) {
        SCOPED_TRACE(damaged);
        Open();
        WriteFileBytes(dir.File("sim/state"), damaged);
        EXPECT_EQ(Read().result, 26);
        EXPECT_EQ(Write().result, 26);
        EXPECT_EQ(SDK_QXOpenCom(1), 26);
        EXPECT_EQ(RunQxsim({"show"}).exitCode, 2);
        std::filesystem::remove(dir.File("sim/state"));
        EXPECT_EQ(SDK_QXOpenCom(1), 0);
    }
}

TEST_F(SimulatedEncoderTest, AWriteThatCannotBeStoredGivesNoCardId)
{
    Open();
    // The new state cannot be written: its temporary file's name is taken by a folder.
    std::filesystem::create_directories(dir.File("sim/state.tmp"));
    Written w = Write();
    EXPECT_EQ(w.result, 26);
    EXPECT_EQ(w.cardId, "FFFFFFFFFF");
    std::filesystem::remove(dir.File("sim/state.tmp"));
    EXPECT_EQ(Read().result, 31);  // no card was written
}

TEST_F(SimulatedEncoderTest, QxsimCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"--help"}, 0}, {{}, 1}, {{"jump"}, 1}, {{"fault", "fly", "20"}, 1},
        {{"fault", "read", "0"}, 1}, {{"fault", "read", "x"}, 1}, {{"fault", "read", "20", "-1"}, 1},
        {{"port", "0"}, 1}, {{"port", "256"}, 1}, {{"latency", "-5"}, 1}, {{"show", "extra"}, 1},
        {{"fault-noid", "2"}, 0}, {{"latency", "0"}, 0}, {{"port", "2"}, 0}, {{"show"}, 0},
    };
    for (const Case& c : cases) {
        RunResult r = RunQxsim(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.output;
    }
    RunResult show = RunQxsim({"show"});
    EXPECT_NE(show.output.find("encoder port: 2 (COM2)"), std::string::npos) << show.output;
    EXPECT_NE(show.output.find("writes without card id: 2"), std::string::npos) << show.output;
    EXPECT_NE(show.output.find("card: blank"), std::string::npos) << show.output;

    // An unusable state folder is a state error.
    WriteFileBytes(dir.File("plainfile"), "x");
    setenv("QXSIM_DIR", dir.File("plainfile").c_str(), 1);
    EXPECT_EQ(RunQxsim({"blank"}).exitCode, 2);
}

}  // namespace
