// Where the program keeps its data when no folder is given.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/TestSupport.h"

namespace {

TEST(Paths, InstalledProgramFoldersAreTheBinFolders)
{
    // The last part of the path decides, wherever it lies and with or without a closing slash:
    // /usr/bin and /usr/bin/ are judged alike.
    for (const char* folder : {"/usr/bin", "/usr/bin/", "/usr/local/bin/", "/tmp/x/bin"})
        EXPECT_TRUE(IsInstalledProgramFolder(folder)) << folder;
    // The last part must be bin as a whole: bin-tools and binary merely begin with it.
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
    // The expected folder ends in a slash with one slash at each join, so /var/state and
    // /var/state/ give the same answer. An empty XDG_STATE_HOME counts as unset, and without an
    // absolute HOME to fall back on the answer is empty.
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
    // Copied into a string because the setenv and unsetenv calls in the loop may invalidate the
    // pointer that getenv returns.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stateHome ? c.stateHome : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        // Both variables are set or removed for each case, so nothing carries over from the case
        // before.
        if (c.stateHome) setenv("XDG_STATE_HOME", c.stateHome, 1); else unsetenv("XDG_STATE_HOME");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        EXPECT_EQ(UserStateFolder("lockserver"), c.expected);
    }
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

// Whatever stands at the link, the answer is an absolute folder or nothing: a relative
// answer would be the current folder, which anyone may have planted files in.
TEST(Paths, ExecutableFolderIsAbsoluteOrUnknown)
{
    TempDir dir;
    // The target need not exist: the link's text is what counts, so this one gives /opt/hotel/.
    std::filesystem::create_symlink("/opt/hotel/lockserver", dir.File("absolute"));
    std::filesystem::create_symlink("lockserver", dir.File("relative"));
    std::filesystem::create_symlink("bin/lockserver", dir.File("relative-in-folder"));
    WriteFileBytes(dir.File("file"), "x");
    const struct {
        std::string link;
        std::string expected;
    } cases[] = {
        {dir.File("absolute"), "/opt/hotel/"},
        {dir.File("missing"), ""},  // as without /proc
        {dir.File("relative"), ""},
        {dir.File("relative-in-folder"), ""},
        {dir.File("file"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExecutableFolder(c.link), c.expected) << c.link;

    const std::string own = ExecutableFolder();
    EXPECT_TRUE(own.starts_with("/") && own.ends_with("/")) << own;
}

TEST(Paths, WritableFolder)
{
    TempDir dir;
    EXPECT_TRUE(IsWritableFolder(dir.Folder()));
    EXPECT_FALSE(IsWritableFolder(dir.File("missing")));
    WriteFileBytes(dir.File("file"), "x");
    // An existing file is no folder, so being able to write to it does not count.
    EXPECT_FALSE(IsWritableFolder(dir.File("file")));
}

}  // namespace
