// The shell examples of the README and of docs/operating.md, run as written against a headless
// door-lock server of their own, so that a document cannot drift from the program. Blocks take
// part by their info string:
//   ini run Option.ini   settings of the server (all such blocks of a document, in order)
//   xml run NAME         a file in the folder where the commands run
//   console run          "$ " commands (run by bash) with their exact output; "…" in an output
//                        line stands for any text on that line
// In the commands, /var/lib/lockserver is the server's data folder, /var/backups/lockserver a
// folder of the test's, 8886 the server's port, and "sudo " is dropped.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DocSupport.h"
#include "support/Process.h"

namespace {

const std::string kDeploy = DEPLOY_DIR;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The expected output as a pattern: the text itself, "…" any text within its line.
bool MatchesExpected(const std::string& out, const std::string& expected)
{
    std::string pattern;
    const std::string any = "…";
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected.compare(i, any.size(), any) == 0) {
            pattern += "[^\\n]*";
            i += any.size() - 1;
        } else if (std::string("\\^$.|?*+()[]{}").find(expected[i]) != std::string::npos) {
            pattern += std::string("\\") + expected[i];
        } else {
            pattern += expected[i];
        }
    }
    return std::regex_match(out, std::regex(pattern));
}

// "Option.ini" from the document's settings, with the test's port in its [SysOption].
std::string WithPort(const std::string& ini, int port)
{
    const std::string line = "DoorlockPortNo=" + std::to_string(port) + "\n";
    const std::string header = "[SysOption]\n";
    const size_t section = ini.find(header);
    if (section == std::string::npos) return header + line + ini;
    return ini.substr(0, section + header.size()) + line + ini.substr(section + header.size());
}

class DocExamples : public ::testing::Test {
protected:
    // Runs every example of the document; returns how many commands ran.
    int RunDocument(const std::string& document)
    {
        const std::vector<Block> blocks = FencedBlocks(DocText(document));
        std::string ini;
        for (const Block& block : blocks) {
            if (block.Role() != "run" || block.info.size() < 3) continue;
            if (block.info[0] == "ini" && block.info[2] == "Option.ini") ini += block.text + "\n";
            if (block.info[0] == "xml") WriteFileBytes(work.File(block.info[2]), block.text + "\n");
        }
        WriteFileBytes(data.File("Option.ini"), Replace(WithPort(ini, port), "\n", "\r\n"));
        // As the package's installation does.
        ProcessResult init = RunProgram(kDeploy + "/lockserver", {"--init-db", "--dir", data.Path().string()});
        EXPECT_EQ(init.exitCode, 0) << init.err;
        BackgroundProcess server(kDeploy + "/lockserver", {"--headless", "--dir", data.Path().string()},
                                 data.File("stdout.txt"), data.File("stderr.txt"),
                                 {{"QXSIM_DIR", sim.Path().string()}, {"QT_QPA_PLATFORM", "no-such-platform"},
                                  {"DISPLAY", ""}});
        EXPECT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(data.File("stderr.txt"));
        int commands = 0;
        for (const Block& block : blocks) {
            if (block.info.empty() || block.info[0] != "console" || block.Role() != "run") continue;
            SCOPED_TRACE(document + " line " + std::to_string(block.line));
            commands += RunConsole(block);
        }
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(10000), 0);
        return commands;
    }

    int RunConsole(const Block& block)
    {
        std::istringstream in(block.text);
        std::vector<std::pair<std::string, std::string>> steps;  // command, expected output
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("$ ", 0) == 0)
                steps.push_back({line.substr(2), ""});
            else if (!steps.empty())
                steps.back().second += line + "\n";
            else
                ADD_FAILURE() << "output before any command";
        }
        for (const auto& [written, expected] : steps) {
            std::string command = Replace(written, "sudo ", "");
            command = Replace(command, "/var/lib/lockserver", data.Path().string());
            command = Replace(command, "/var/backups/lockserver", backups.Path().string());
            command = Replace(command, "--port 8886", "--port " + std::to_string(port));
            SCOPED_TRACE(written);
            const std::string path = kDeploy + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
            ProcessResult r = RunProgram("/bin/bash", {"-c", "cd '" + work.Path().string() + "' && " + command}, "",
                                         {{"PATH", path}, {"QXSIM_DIR", sim.Path().string()}});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            // The daily log's CR LF shows as a line end on a terminal, as LF does.
            std::string out = Replace(r.out, "\r\n", "\n");
            // Redirected, lockctl prints the answer without a line end; the document shows a line.
            if (!out.empty() && out.back() != '\n') out += "\n";
            EXPECT_TRUE(MatchesExpected(out, expected)) << "got:\n" << out << "expected:\n" << expected;
        }
        return static_cast<int>(steps.size());
    }

    TempDir data, sim, work, backups;
    int port = FreePort();
};

TEST_F(DocExamples, TheReadmesFirstCardAndLogRunAsWritten)
{
    EXPECT_GE(RunDocument("README.md"), 2);
}

TEST_F(DocExamples, OperatingGuideRecordsAndBackupRunAsWritten)
{
    EXPECT_GE(RunDocument("docs/operating.md"), 4);
}

TEST(DocExamplesPattern, EllipsisStandsForAnyTextOfItsLine)
{
    EXPECT_TRUE(MatchesExpected("2026-12-18 10:00:00 发卡成功\n", "… 发卡成功\n"));
    EXPECT_FALSE(MatchesExpected("a\nb 发卡成功\n", "… 发卡成功\n"));
    EXPECT_FALSE(MatchesExpected("发卡失败\n", "发卡成功\n"));
    EXPECT_TRUE(MatchesExpected("(1)|x\n", "(1)|x\n"));
}

}  // namespace
