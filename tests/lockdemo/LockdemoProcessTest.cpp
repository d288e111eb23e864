// lockdemo as a process: the options that print and exit need no display, and the program does
// not need the encoder library to start.

#include <sys/stat.h>
#include <unistd.h>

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

// A maker's library run by hand as root could do anything to the machine: lockdemo warns, in its
// help too, but still runs (it then fails here for want of a display, after the warning).
TEST(LockdemoProcess, WarnsWhenRootRunsALibrary)
{
    const std::string warning = "lockdemo: warning: running as root; a maker's encoder library should never "
                                "be run as root: run lockdemo as an ordinary user\n";
    ProcessResult help = RunProgram(kDemo, {"--help"}, "", kNoDisplay);
    EXPECT_NE(help.out.find("\nRun it as an ordinary user: a maker's encoder library should never be run "
                            "as root.\n"),
              std::string::npos)
        << help.out;

    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool asNobody;
        std::vector<std::string> args;
        bool warns;
    };
    const Case cases[] = {
        {"root, a library", false, {"--library", "/opt/hotel/libencoder.so"}, true},
        {"root, a DLL", false, {"--library=/opt/hotel/QXLOCKSDK.dll"}, true},
        {"root, the bundled library", false, {}, false},
        {"an ordinary user, a library", true, {"--library", "/opt/hotel/libencoder.so"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string program = kDemo;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dir", dir.Path().string()});
        std::vector<std::pair<std::string, std::string>> env = kNoDisplay;
        if (c.asNobody) RunAsNobody(dir.File("bin"), {}, program, args, env);
        ProcessResult r = RunProgram(program, args, "", env);
        // Without a display the window cannot open: the run got past the arguments.
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("no-such-platform"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warns) << r.err;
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
