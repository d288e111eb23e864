// The integrator's guide docs/protocol.md, run: its request and answer examples, its files and
// its console sessions go, in the guide's order, to live servers of the three kinds that share
// one fresh simulated encoder. An answer that differs from the guide fails here, so the guide
// cannot drift from the program.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// FencedBlocks cuts the guide into blocks in file order, and the single test walks them once,
// letting each block's role decide whether to run console commands, send a request through lockctl
// and compare the answer, or write a file. The fixture holds what carries over between blocks: the
// running servers, the simulator folder given to servers and commands as QXSIM_DIR, and a session
// folder for XML files named in commands. Order matters, because a later answer can depend on
// encoder state or files that earlier blocks left. Counters checked at the end catch a guide that
// yields too few examples.
const std::string kDeploy = DEPLOY_DIR;
const std::string kGuide = std::string(SOURCE_DIR) + "/docs/protocol.md";

// A fenced block of the guide: its info string split into words, and its text.
struct Block {
    // Number of the opening fence line, counted from 1, so that a failure can point into the
    // guide.
    int line = 0;
    std::vector<std::string> info;
    std::string text;  // the lines joined with "\n", no line end after the last

    // The second word of the info string: "xml request door" gives "request", while "console"
    // alone or a bare fence gives "".
    std::string Role() const { return info.size() > 1 ? info[1] : ""; }
};

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// A line that begins with three backticks opens a block or, when one is open, closes it. Only an
// opening fence has its words kept, and an indented fence counts as ordinary text.
std::vector<Block> FencedBlocks(const std::string& markdown)
{
    std::vector<Block> blocks;
    std::istringstream in(markdown);
    std::string line;
    int number = 0;
    // Points into `blocks`, whose storage may move on push_back. That is harmless only because a
    // block is added solely while this is null.
    Block* open = nullptr;
    bool first = true;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) == 0) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({number, Words(line.substr(3)), ""});
                open = &blocks.back();
                first = true;
            }
            continue;
        }
        if (!open) continue;
        // A flag is used rather than a test for empty text, so that a leading blank line survives:
        // the lines "" and "a" become "\na".
        if (!first) open->text += "\n";
        open->text += line;
        first = false;
    }
    EXPECT_EQ(open, nullptr) << "a block of the guide is not closed";
    return blocks;
}

// One server of a kind in a data folder of its own, with the simulated devices.
struct Server {
    // Starts the process without waiting for it to listen; SetUp does the waiting. Both device
    // sections are written for each kind, and only the port key differs.
    Server(const std::string& kind, const std::string& portKey, const std::string& simDir)
        : port(FreePort())
    {
        WriteFileBytes(dir.File("Option.ini"),
                       "[SysOption]\r\n" + portKey + "=" + std::to_string(port) +
                           "\r\n[MemberOption]\r\nDevice=simulated\r\n[PoliceOption]\r\nDevice=simulated\r\n");
        process = std::make_unique<BackgroundProcess>(
            kDeploy + "/lockserver",
            std::vector<std::string>{"--headless", "--kind", kind, "--dir", dir.Path().string()},
            dir.File("stdout.txt"), dir.File("stderr.txt"),
            std::vector<std::pair<std::string, std::string>>{{"QXSIM_DIR", simDir},
                                                             {"QT_QPA_PLATFORM", "no-such-platform"}});
    }
    // Runs before the members are destroyed, so the server is told to stop and given up to 10
    // seconds while its data folder still exists.
    ~Server()
    {
        process->Signal(SIGTERM);
        process->Wait(10000);
    }

    TempDir dir;
    int port;
    std::unique_ptr<BackgroundProcess> process;
};

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ProtocolGuide : public ::testing::Test {
protected:
    void SetUp() override
    {
        simDir = sim.Path().string();
        servers["door"] = std::make_unique<Server>("door", "DoorlockPortNo", simDir);
        servers["police"] = std::make_unique<Server>("police", "PolicePortNo", simDir);
        servers["member"] = std::make_unique<Server>("member", "MemberPortNo", simDir);
        // The wait comes after all three launches, so the servers start up side by side.
        for (auto& [kind, server] : servers)
            ASSERT_TRUE(WaitForPort(server->port, 10000)) << kind << ReadFileBytes(server->dir.File("stderr.txt"));
        // The port numbers the guide prints, each with the kind it stands for; the live servers
        // listen on free ports instead.
        defaultPorts = {{"8886", "door"}, {"8885", "police"}, {"8883", "member"}};
    }

    Server& ServerOf(const std::string& kind)
    {
        auto it = servers.find(kind);
        if (it == servers.end()) throw std::runtime_error("no interface kind '" + kind + "'");
        return *it->second;
    }

    // Runs one "$ " line of a console block and returns its standard output.
    ProcessResult RunCommand(const std::string& command)
    {
        std::vector<std::string> words = Words(command);
        if (words.empty() || (words[0] != "qxsim" && words[0] != "lockctl"))
            throw std::runtime_error("the guide runs only qxsim and lockctl: " + command);
        const std::string program = kDeploy + "/" + words[0];
        std::vector<std::string> args(words.begin() + 1, words.end());
        // "--port 8886" becomes the port of the live door server. A number that is not in
        // defaultPorts makes at() throw, which fails the test.
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--port") args[i + 1] = std::to_string(ServerOf(defaultPorts.at(args[i + 1])).port);
        // A bare name such as "card.xml" is taken from the session folder, where the guide's
        // session file blocks are written. An argument with a slash stays as it is.
        for (std::string& a : args)
            if (a.find('/') == std::string::npos && a.size() > 4 && a.substr(a.size() - 4) == ".xml")
                a = session.File(a);
        return RunProgram(program, args, "", {{"QXSIM_DIR", simDir}});
    }

    void RunConsole(const Block& block)
    {
        // The whole block is parsed before anything runs, so output without a command is reported
        // before the block has changed any state.
        std::istringstream in(block.text);
        std::vector<std::pair<std::string, std::string>> steps;  // command, expected output
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("$ ", 0) == 0) {
                steps.push_back({line.substr(2), ""});
            } else {
                ASSERT_FALSE(steps.empty()) << "output before any command, line " << block.line;
                steps.back().second += line + "\n";
            }
        }
        for (const auto& [command, expected] : steps) {
            SCOPED_TRACE(command);
            ProcessResult r = RunCommand(command);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // The simulator folder is a temporary path, so its name is turned back into the
            // placeholder the guide prints.
            std::string out = Replace(r.out, simDir, "$QXSIM_DIR");
            // lockctl prints the answer without a line end; the guide shows it on a line.
            if (!out.empty() && out.back() != '\n') out += "\n";
            EXPECT_EQ(out, expected);
            ++commands;
        }
    }

    // Both folders are declared before `servers` and so are destroyed after them: the servers stop
    // while the simulator folder is still there.
    TempDir sim;
    TempDir session;
    std::string simDir;
    std::map<std::string, std::unique_ptr<Server>> servers;
    std::map<std::string, std::string> defaultPorts;
    int requests = 0;
    int commands = 0;
};

TEST_F(ProtocolGuide, EveryExampleAnswersAsWritten)
{
    const std::vector<Block> blocks = FencedBlocks(ReadFileBytes(kGuide));
    std::map<std::string, int> requestsPerKind;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& block = blocks[i];
        SCOPED_TRACE("docs/protocol.md line " + std::to_string(block.line));
        const std::string role = block.Role();
        if (role.empty() && !block.info.empty() && block.info[0] == "console") {
            RunConsole(block);
        } else if (role == "request") {
            ASSERT_EQ(block.info.size(), 3u) << "a request names its interface kind";
            ASSERT_LT(i + 1, blocks.size()) << "a request without its answer";
            const Block& answer = blocks[i + 1];
            ASSERT_TRUE(answer.Role() == "answer" || answer.Role() == "no-answer")
                << "a request is followed by its answer, line " << answer.line;
            const Server& server = ServerOf(block.info[2]);
            ProcessResult r = RunProgram(kDeploy + "/lockctl",
                                         {"--port", std::to_string(server.port), "--timeout", "10"},
                                         block.text);
            if (answer.Role() == "answer") {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.out, answer.text) << block.text;
            } else {
                // For a no-answer block, exit code 3 from lockctl is what counts; the text of that
                // block is not compared.
                EXPECT_EQ(r.exitCode, 3) << r.out;
            }
            ++requests;
            ++requestsPerKind[block.info[2]];
            // Steps over the answer just used. An answer block that the loop reaches by itself
            // falls through to the last branch and fails as an unknown role.
            ++i;
        } else if (role == "file") {
            ASSERT_EQ(block.info.size(), 4u) << "a file block names its place and its name";
            const std::string& where = block.info[2];
            // The file name is appended directly, so Folder() has to end with a separator. A place
            // other than "session" must be an interface kind, or ServerOf throws.
            const std::string folder = where == "session" ? session.Folder() : ServerOf(where).dir.Folder();
            WriteFileBytes(folder + block.info[3], block.text + "\n");
        } else {
            // Blocks without a role, other than console ones, are illustrations and are passed
            // over.
            ASSERT_TRUE(role.empty()) << "unknown role '" << role << "' (an answer without its request?)";
        }
    }
    // The guide shows every kind, and a parser that skipped everything would not pass.
    EXPECT_GE(requestsPerKind["door"], 5);
    EXPECT_GE(requestsPerKind["member"], 3);
    EXPECT_GE(requestsPerKind["police"], 2);
    EXPECT_GE(commands, 8);
}

}  // namespace
