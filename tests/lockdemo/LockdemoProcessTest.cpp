// lockdemo as a process: the options that print and exit need no display, and the program does
// not need the encoder library to start.

#include <filesystem>

#include <gtest/gtest.h>

#include "lockdemo/LockdemoTestSupport.h"
#include "support/Process.h"

namespace {

const std::string kDemo = kDeploy + "/lockdemo";
// No display and no window platform that could load: printing must not need one.
const std::vector<std::pair<std::string, std::string>> kNoDisplay = {
    {"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

TEST(LockdemoProcess, HelpAndVersionPrintAndExitWithoutADisplay)
{
    ProcessResult help = RunProgram(kDemo, {"--help"}, "", kNoDisplay);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: lockdemo [--dir DIR] [--library PATH] [--help] [--version]\n", 0), 0u)
        << help.out;

    ProcessResult version = RunProgram(kDemo, {"--version"}, "", kNoDisplay);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "lockdemo " + std::string(LOCKDEMO_VERSION) + "\n");

    ProcessResult wrong = RunProgram(kDemo, {"--no-such-option"}, "", kNoDisplay);
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos);
}

TEST(LockdemoProcess, LibraryTakesALinuxLibraryOrAWindowsDll)
{
    // --version ends the run after the arguments before it were taken, without a window.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{"--library", "/opt/hotel/libencoder.so", "--version"}, 0},
        {{"--library=libencoder.so.1.2", "--version"}, 0},
        {{"--library", "ENCODER.DLL", "--version"}, 0},
        {{"--library=/opt/hotel/qxlocksdk.Dll", "--version"}, 0},
        {{"--library", "encoder.txt", "--version"}, 2},
        {{"--library", "libencoder.so.x", "--version"}, 2},
        {{"--library", "dll", "--version"}, 2},
        {{"--library=", "--version"}, 2},
        {{"--library"}, 2},
    };
    for (const Case& c : cases) {
        ProcessResult r = RunProgram(kDemo, c.args, "", kNoDisplay);
        const std::string line = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exitCode, c.exitCode) << line << "\n" << r.err;
        if (c.exitCode == 2) {
            EXPECT_NE(r.err.find("Usage: lockdemo"), std::string::npos) << line << "\n" << r.err;
        }
    }
}

TEST(LockdemoProcess, StartsWithoutTheLibraryBesideIt)
{
    // Linked against the library, the copy would not even start: the loader would miss it.
    TempDir dir;
    const auto copy = dir.Path() / "lockdemo";
    std::filesystem::copy_file(kDemo, copy);
    ASSERT_FALSE(std::filesystem::exists(dir.Path() / "libqxlocksdk.so"));
    ProcessResult version = RunProgram(copy.string(), {"--version"}, "", kNoDisplay);
    EXPECT_EQ(version.exitCode, 0) << version.err;
}

}  // namespace
