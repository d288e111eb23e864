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
    EXPECT_EQ(help.out.rfind("Usage: lockdemo [--dir DIR] [--help] [--version]\n", 0), 0u) << help.out;

    ProcessResult version = RunProgram(kDemo, {"--version"}, "", kNoDisplay);
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "lockdemo " + std::string(LOCKDEMO_VERSION) + "\n");

    ProcessResult wrong = RunProgram(kDemo, {"--no-such-option"}, "", kNoDisplay);
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("--no-such-option"), std::string::npos);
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
