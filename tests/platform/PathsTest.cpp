// Where the program keeps its data when no folder is given.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {

TEST(Paths, InstalledProgramFoldersAreTheBinFolders)
{
    for (const char* folder : {"/usr/bin", "/usr/bin/", "/usr/local/bin/", "/tmp/x/bin"})
        EXPECT_TRUE(IsInstalledProgramFolder(folder)) << folder;
    for (const char* folder : {"/work/build/deploy/", "/opt/bin-tools/", "/", "./", "/srv/binary"})
        EXPECT_FALSE(IsInstalledProgramFolder(folder)) << folder;
}

TEST(Paths, UserStateFolderFollowsXdgStateHomeThenHome)
{
    struct Case {
        const char* stateHome;  // nullptr: unset
        const char* home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/var/state", "/home/a", "/var/state/lockserver/"},
        {"/var/state/", "/home/a", "/var/state/lockserver/"},
        {nullptr, "/home/a", "/home/a/.local/state/lockserver/"},
        {"", "/home/a", "/home/a/.local/state/lockserver/"},
        // A relative XDG_STATE_HOME is invalid and ignored.
        {"state", "/home/a", "/home/a/.local/state/lockserver/"},
        {nullptr, nullptr, ""},
        {nullptr, "relative", ""},
    };
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        if (c.stateHome) setenv("XDG_STATE_HOME", c.stateHome, 1); else unsetenv("XDG_STATE_HOME");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        EXPECT_EQ(UserStateFolder("lockserver"), c.expected);
    }
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

TEST(Paths, WritableFolder)
{
    TempDir dir;
    EXPECT_TRUE(IsWritableFolder(dir.Folder()));
    EXPECT_FALSE(IsWritableFolder(dir.File("missing")));
    WriteFileBytes(dir.File("file"), "x");
    EXPECT_FALSE(IsWritableFolder(dir.File("file")));
}

}  // namespace
