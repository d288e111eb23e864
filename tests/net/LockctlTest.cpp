// lockctl run as a process against a listener in this test process.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "net/NetTestSupport.h"
#include "net/TcpListener.h"
#include "support/TestSupport.h"

namespace {

const std::string kZero(1, '\0');

struct LockctlRun {
    int exitCode;
    std::string out;
    std::string err;
};

class LockctlTest : public ::testing::Test {
protected:
    // Runs lockctl with the given arguments (and shell redirections).
    LockctlRun Lockctl(const std::string& arguments)
    {
        const std::string out = dir_.File("out");
        const std::string err = dir_.File("err");
        const std::string command = std::string(DEPLOY_DIR) + "/lockctl " + arguments + " >" + out +
                                    " 2>" + err;
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << command;
        return {WEXITSTATUS(status), ReadFileBytes(out), ReadFileBytes(err)};
    }

    std::string RequestFile(const std::string& text)
    {
        const std::string path = dir_.File("request.xml");
        WriteFileBytes(path, text);
        return path;
    }

    TempDir dir_;
};

TEST_F(LockctlTest, PrintsTheAnswerWithoutItsTerminator)
{
    Recorder recorder;
    TcpListener listener(recorder.Serve());
    listener.Start(0);
    const std::string request = "<Door type=\"ReadCard\"/>\r\n";
    const std::string port = std::to_string(listener.Port());

    auto fromFile = Lockctl("--port " + port + " " + RequestFile(request));
    EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(fromFile.out, "[" + request + "]");

    auto fromStdin = Lockctl("--host 127.0.0.1 --timeout 5 --port " + port + " <" + RequestFile(request));
    EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    EXPECT_EQ(fromStdin.out, "[" + request + "]");

    EXPECT_EQ(recorder.Texts(), (std::vector<std::string>{request, request}));
}

// On a terminal the answer ends its line, so that the prompt starts on a line of its own;
// redirected, the bytes stay exactly the server's (the test above).
TEST_F(LockctlTest, EndsTheAnswerLineOnATerminal)
{
    Recorder recorder;
    TcpListener listener(recorder.Serve());
    listener.Start(0);
    const std::string out = dir_.File("terminal");
    // script(1) gives lockctl a pseudo-terminal and copies what it shows to its own output.
    const std::string command = "script -qec '" + std::string(DEPLOY_DIR) + "/lockctl --port " +
                                std::to_string(listener.Port()) + " " + RequestFile("<a/>") +
                                "' /dev/null >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileBytes(out);
    // The terminal turns the line feed into CR LF.
    EXPECT_EQ(ReadFileBytes(out), "[<a/>]\r\n");
}

TEST_F(LockctlTest, ExitCodesTellWhatWentWrong)
{
    TcpListener silent([](RequestConnection&, const std::string&) {});
    silent.Start(0);
    const auto noAnswer = Lockctl("--port " + std::to_string(silent.Port()) + " " + RequestFile("x"));
    EXPECT_EQ(noAnswer.exitCode, 3);
    EXPECT_EQ(noAnswer.out, "");
    EXPECT_NE(noAnswer.err.find("without an answer"), std::string::npos) << noAnswer.err;

    const int freedPort = silent.Port();
    ASSERT_TRUE(silent.Stop());
    const auto refused = Lockctl("--port " + std::to_string(freedPort) + " " + RequestFile("x"));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("could not connect"), std::string::npos) << refused.err;

    // A listener that never answers: the exchange runs out of time.
    Gate never;
    TcpListener stuck([&never](RequestConnection&, const std::string&) { never.Wait(std::chrono::seconds(2)); });
    stuck.Start(0);
    const auto timedOut = Lockctl("--timeout 0.2 --port " + std::to_string(stuck.Port()) + " " + RequestFile("x"));
    EXPECT_EQ(timedOut.exitCode, 4);
    never.Open();

    // A timeout beyond a day would overflow the clock arithmetic: refused like a negative one.
    for (const char* bad : {"--port", "--port 0", "--port 70000", "--timeout -1", "--timeout 1e300",
                            "--timeout 86401", "--timeout", "--bogus", "a b",
                            "/no/such/request/file"}) {
        const auto usage = Lockctl(bad);
        EXPECT_EQ(usage.exitCode, 1) << bad;
        EXPECT_FALSE(usage.err.empty()) << bad;
    }
    const auto help = Lockctl("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: lockctl"), std::string::npos);
}

}  // namespace
