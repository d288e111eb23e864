// The modes of the files the programs write: a new one honours the umask and is private, a
// rewritten one keeps its mode.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/FileIo.h"
#include "support/TestSupport.h"

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileModes, NewFilesHonourTheUmaskAndRewrittenFilesKeepTheirMode)
{
    struct Case {
        mode_t umask;
        mode_t before;  // 0: no file yet
        mode_t replaced;
        mode_t entry;
    };
    const Case cases[] = {
        {022, 0, 0600, 0600}, {077, 0, 0600, 0600}, {0277, 0, 0400, 0400},
        {077, 0644, 0644, 0644}, {022, 0640, 0640, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask) + ", before " + std::to_string(c.before));
        TempDir dir;
        const mode_t previous = ::umask(c.umask);
        if (c.before) {
            WriteFileBytes(dir.File("a"), "old");
            WriteFileBytes(dir.File("b"), "old");
            ::chmod(dir.File("a").c_str(), c.before);
            ::chmod(dir.File("b").c_str(), c.before);
        }
        EXPECT_TRUE(ReplaceFile(dir.File("a"), "new"));
        EXPECT_TRUE(ReplaceFileEntry(dir.File("b"), "new", 0600));
        ::umask(previous);
        EXPECT_EQ(ModeOf(dir.File("a")), c.replaced);
        EXPECT_EQ(ModeOf(dir.File("b")), c.entry);
    }
}

TEST(FileModes, FoldersAreMadeWithTheModeLessTheUmask)
{
    TempDir dir;
    const mode_t previous = ::umask(027);
    EXPECT_TRUE(CreateFolders(dir.File("a/b"), 0750));
    ::umask(previous);
    EXPECT_EQ(ModeOf(dir.File("a")), 0750u);
    EXPECT_EQ(ModeOf(dir.File("a/b")), 0750u);
    EXPECT_TRUE(CreateFolders(dir.File("a/b"), 0750)) << "an existing folder is fine";
}

}  // namespace
