// The Wine prefix is made only in a folder that we start ourselves: a folder we did not make
// is never deleted, whatever it holds, and one of ours that was left unfinished is made again.
// "Wine" here is a pair of scripts, so that no test waits for a real prefix.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "WinePrefix.h"
#include "WinePrefixFolder.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = std::string(DEPLOY_DIR) + "/encoderhost-launcher";

// Where the loaders below note their runs: in the prefix, the one place they may write.
std::string Seen(const TempDir& dir) { return dir.File(std::string(kWinePrefixName) + "/wine-runs"); }

// Loaders that only note whether the prefix was marked as ours when they ran. They run in the
// host's walls, as whoever the host runs as (nobody, when the tests run as root).
std::string FakeWine(const TempDir& dir)
{
    const std::string wineDir = dir.File("wine/bin");
    fs::create_directories(wineDir);
    const std::string seen = "$WINEPREFIX/wine-runs";
    WriteFileBytes(wineDir + "/wine64",
                   "#!/bin/sh\n"
                   "if [ -e \"$WINEPREFIX/" + std::string(kWinePrefixStartedMarker) + "\" ]; then\n"
                   "  echo \"$1 marked\" >> \"" + seen + "\"\n"
                   "else\n"
                   "  echo \"$1 unmarked\" >> \"" + seen + "\"\n"
                   "fi\n");
    WriteFileBytes(wineDir + "/wineserver", "#!/bin/sh\nexit 0\n");
    for (const char* tool : {"/wine64", "/wineserver"})
        fs::permissions(wineDir + tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    return wineDir;
}

TEST(WinePrefixTest, AFolderItDidNotMakeIsNeverDeleted)
{
    struct Case {
        std::string name;
        std::function<void(const std::string& folder)> make;
    };
    const std::vector<Case> cases = {
        {"a folder holding a file",
         [](const std::string& folder) {
             fs::create_directories(folder);
             WriteFileBytes(folder + "/letter.txt", "mine");
         }},
        {"a file", [](const std::string& folder) { WriteFileBytes(folder, "mine"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.File(kWinePrefixName);
        c.make(folder);
        std::string error;
        EXPECT_FALSE(WinePrefix(folder, FakeWine(dir)).Prepare(error));
        EXPECT_NE(error.find(folder + " was not made by this program"), std::string::npos) << error;
        if (fs::is_directory(folder)) {
            EXPECT_EQ(ReadFileBytes(folder + "/letter.txt"), "mine");
            EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        } else {
            EXPECT_EQ(ReadFileBytes(folder), "mine");
        }
        EXPECT_FALSE(fs::exists(Seen(dir))) << "Wine ran";
    }
}

TEST(WinePrefixTest, APrefixIsMarkedOursBeforeWineRunsAndMadeAgainWhenUnfinished)
{
    TempDir dir;
    const std::string wineDir = FakeWine(dir);
    const std::string folder = dir.File(kWinePrefixName);
    std::string error;
    ASSERT_TRUE(WinePrefix(folder, wineDir, kLauncher).Prepare(error)) << error;
    EXPECT_EQ(ReadFileBytes(Seen(dir)), "wineboot marked\nreg marked\nreg marked\n");
    EXPECT_TRUE(WinePrefix::Ready(folder));

    // Ready: taken as it is.
    fs::remove(Seen(dir));
    ASSERT_TRUE(WinePrefix(folder, wineDir, kLauncher).Prepare(error)) << error;
    EXPECT_FALSE(fs::exists(Seen(dir)));

    // Ours, left unfinished (the ready mark never written): what it held goes, Wine runs again.
    fs::remove(folder + "/" + kWinePrefixReadyMarker);
    WriteFileBytes(folder + "/half-made", "");
    ASSERT_TRUE(WinePrefix(folder, wineDir, kLauncher).Prepare(error)) << error;
    EXPECT_FALSE(fs::exists(folder + "/half-made"));
    EXPECT_EQ(ReadFileBytes(Seen(dir)), "wineboot marked\nreg marked\nreg marked\n");
    EXPECT_TRUE(WinePrefix::Ready(folder));
}

// The data folder's prefix has a name of its own; an older installation's "wine" is used only
// when it is a finished prefix of ours and there is no prefix under the new name.
TEST(WinePrefixTest, TheDataFolderKeepsUsingAFinishedPrefixOfTheOldName)
{
    struct Case {
        std::string name;
        std::function<void(const TempDir& data)> make;
        std::string chosen;
    };
    const auto oldReady = [](const TempDir& data) {
        fs::create_directories(data.File("wine"));
        WriteFileBytes(data.File("wine") + "/" + kWinePrefixReadyMarker, "");
    };
    const std::vector<Case> cases = {
        {"nothing yet", [](const TempDir&) {}, kWinePrefixName},
        {"a finished old prefix", oldReady, "wine"},
        {"a foreign wine folder",
         [](const TempDir& data) {
             fs::create_directories(data.File("wine"));
             WriteFileBytes(data.File("wine") + "/letter.txt", "mine");
         },
         kWinePrefixName},
        {"both",
         [&](const TempDir& data) {
             oldReady(data);
             fs::create_directories(data.File(kWinePrefixName));
         },
         kWinePrefixName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        c.make(data);
        EXPECT_EQ(WinePrefixFolder(data.Folder()), data.File(c.chosen));
        EXPECT_EQ(WinePrefixFolder(data.Path().string()), data.File(c.chosen)) << "without a slash";
    }
}

}  // namespace
