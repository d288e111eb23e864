// Whole-file reading, unique and folder creation, and crash-safe replacing: what each gives back
// for the entries that may stand at a path, and the modes of what it makes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileIo.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives the permission bits with set-ID and sticky bits, but without the file type. It uses stat,
// so a link reports its target's mode. A path that cannot be examined gives 0, which fails a
// comparison with any mode expected below.
mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The names in the folder, so that a test sees a temporary file left behind.
std::set<std::string> NamesIn(const TempDir& dir)
{
    std::set<std::string> names;
    // The iterator leaves out "." and ".." and does not go into subfolders, so the set holds just
    // the direct entries.
    for (const auto& entry : fs::directory_iterator(dir.Path())) names.insert(entry.path().filename());
    return names;
}

// F_GETFD fails on a number that is not open. It tells only that some file has this number, so
// nothing may open another file between the close and the check.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// --- Reading ---

// More than one read's worth, with a 0x00 and bytes that are no text.
const std::string kContent = std::string(20000, 'x') + std::string(1, '\0') + "\xFF\r\nend";

// The result alone is not enough, since both cases give nullopt; only the flag tells them apart.
TEST(FileIo, ReadAllTellsAMissingFileFromOneThatCannotBeRead)
{
    TempDir dir;
    WriteFileBytes(dir.File("file"), kContent);
    // Set to the opposite of what is expected here and below, so that a call that forgets to set
    // the flag is noticed.
    bool failed = true;
    EXPECT_EQ(ReadAll(dir.File("file"), failed), kContent);
    EXPECT_FALSE(failed);

    failed = true;
    EXPECT_EQ(ReadAll(dir.File("missing"), failed), std::nullopt);
    EXPECT_FALSE(failed) << "a missing file is no failure";

    // A folder opens but cannot be read; a path through a file cannot be opened.
    for (const std::string& path : {dir.Folder(), dir.File("file/below")}) {
        SCOPED_TRACE(path);
        failed = false;
        EXPECT_EQ(ReadAll(path, failed), std::nullopt);
        EXPECT_TRUE(failed);
    }
}

// The path itself is judged, not what it leads to. That is why a dangling link is a failure while
// a missing name is not.
TEST(FileIo, ReadRegularFileTakesOnlyARegularFileUpToTheLimit)
{
    TempDir dir;
    WriteFileBytes(dir.File("ten"), "0123456789");
    WriteFileBytes(dir.File("empty"), "");
    ::symlink(dir.File("ten").c_str(), dir.File("link").c_str());
    ::symlink(dir.File("missing").c_str(), dir.File("dangling").c_str());
    ::mkfifo(dir.File("fifo").c_str(), 0600);
    fs::create_directory(dir.File("folder"));
    struct Case {
        std::string path;
        size_t maxBytes;
        std::optional<std::string> data;
        bool failed;
        std::string why;
    };
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty file
    // passes with 0. An empty file gives an empty string, a missing one nullopt. The reason stays
    // empty whenever there is no failure.
    const Case cases[] = {
        {dir.File("ten"), 10, "0123456789", false, ""},
        {dir.File("ten"), 9, std::nullopt, true, "larger than 9 bytes"},
        {dir.File("empty"), 0, "", false, ""},
        {dir.File("missing"), 10, std::nullopt, false, ""},
        {dir.File("link"), 10, std::nullopt, true, "a symbolic link"},
        {dir.File("dangling"), 10, std::nullopt, true, "a symbolic link"},
        {dir.File("fifo"), 10, std::nullopt, true, "not a regular file"},
        {dir.File("folder"), 10, std::nullopt, true, "not a regular file"},
        {"/dev/zero", 10, std::nullopt, true, "not a regular file"},
        {dir.File("ten/below"), 10, std::nullopt, true, "cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.maxBytes));
        // Both outputs start out wrong, so each call must set the flag and must also clear the
        // reason when nothing failed.
        bool failed = !c.failed;
        std::string why = "left over";
        std::optional<std::string> data;
        // A plain open of a FIFO for reading blocks until a writer comes, and none ever does here.
        // The assertion ends the test before the results of an unfinished read are compared.
        ASSERT_TRUE(FinishesWithoutWaiting(c.path, [&] { data = ReadRegularFile(c.path, c.maxBytes, failed, why); }))
            << "waited for a writer";
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(why, c.why);
    }
}

// The limit holds for a file that takes several reads.
TEST(FileIo, ReadRegularFileHoldsTheLimitAcrossReads)
{
    TempDir dir;
    WriteFileBytes(dir.File("big"), kContent);
    bool failed = false;
    std::string why;
    // The content is 20000 + 1 + 6 = 20007 bytes. A limit of 20007 gives the whole file back,
    // including the 0x00; a limit of 20006 gives nothing rather than the first 20006 bytes.
    EXPECT_EQ(ReadRegularFile(dir.File("big"), kContent.size(), failed, why), kContent);
    EXPECT_EQ(ReadRegularFile(dir.File("big"), kContent.size() - 1, failed, why), std::nullopt);
    EXPECT_TRUE(failed);
    EXPECT_EQ(why, "larger than " + std::to_string(kContent.size() - 1) + " bytes");
}

// --- Creating ---

TEST(FileIo, CreateUniqueFileMakesNewFilesWithTheModeLessTheUmask)
{
    TempDir dir;
    const std::string prefix = dir.File("state.");
    std::set<std::string> made;
    {
        // Umask 027 takes group write and everything for others, so 0666 becomes 0640. The inner
        // block ends this object's life before the files are examined.
        Umask umask(027);
        for (int i = 0; i < 50; ++i) {
            std::string path;
            Fd fd = CreateUniqueFile(prefix, 0666, path);
            ASSERT_TRUE(fd.Valid());
            // The name is the prefix plus six characters that the function chooses, and it comes
            // back through path.
            ASSERT_EQ(path.size(), prefix.size() + 6);
            EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
            EXPECT_TRUE(WriteAllFd(fd.Get(), "x")) << "opened for writing";
            made.insert(path);
        }
    }
    // A name given out twice would make the set smaller than 50. The count in the folder shows
    // that nothing else was created beside the returned names.
    EXPECT_EQ(made.size(), 50u);
    EXPECT_EQ(NamesIn(dir).size(), 50u);
    for (const std::string& path : made) {
        EXPECT_EQ(ModeOf(path), 0640u) << path;
        EXPECT_EQ(ReadFileBytes(path), "x") << "a file that was there before was opened";
    }

    std::string path;
    // The folder part of the prefix must already exist; it is not made on the way.
    EXPECT_FALSE(CreateUniqueFile(dir.File("missing/state."), 0600, path).Valid());
}

TEST(FileIo, FoldersAreMadeWithTheModeLessTheUmask)
{
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before the checks and does not
    // reach later tests.
    const mode_t previous = ::umask(027);
    EXPECT_TRUE(CreateFolders(dir.File("a/b"), 0750));
    ::umask(previous);
    // 0750 has no bit that 027 takes away, so the parent made on the way and the last folder both
    // end at exactly 0750.
    EXPECT_EQ(ModeOf(dir.File("a")), 0750u);
    EXPECT_EQ(ModeOf(dir.File("a/b")), 0750u);
    EXPECT_TRUE(CreateFolders(dir.File("a/b"), 0750)) << "an existing folder is fine";
}

TEST(FileIo, CreateFoldersLeavesExistingFoldersAsTheyAreAndFailsOnAFile)
{
    TempDir dir;
    // This folder gets 0700, unlike the 0755 asked for below, so a call that adjusted existing
    // parents would show.
    fs::create_directory(dir.File("old"));
    ::chmod(dir.File("old").c_str(), 0700);
    {
        Umask umask(022);
        EXPECT_TRUE(CreateFolders(dir.File("old/new/"), 0755)) << "a trailing slash is fine";
    }
    EXPECT_EQ(ModeOf(dir.File("old")), 0700u);
    EXPECT_EQ(ModeOf(dir.File("old/new")), 0755u);

    WriteFileBytes(dir.File("file"), "x");
    // Something already standing at the path counts as success only if it is a folder. A file
    // there, or a file in the middle of the path, fails and keeps its content.
    EXPECT_FALSE(CreateFolders(dir.File("file"), 0755));
    EXPECT_FALSE(CreateFolders(dir.File("file/below"), 0755));
    EXPECT_EQ(ReadFileBytes(dir.File("file")), "x");
}

TEST(FileIo, WriteAllFdWritesEveryByteOrSaysItCouldNot)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd reading(ends[0]), writing(ends[1]);
    // Far more than a pipe holds, read on the other side meanwhile.
    const std::string data = kContent + std::string(1024 * 1024, 'y');
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        // read returns 0 only when the pipe is empty and its write end is closed, which ends the
        // loop.
        for (ssize_t n; (n = ::read(reading.Get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_TRUE(WriteAllFd(writing.Get(), data));
    EXPECT_TRUE(WriteAllFd(writing.Get(), ""));
    // Must come before the join: while the write end is open, the reader waits for more and the
    // join would never return.
    writing.Close();
    // The thread fills the string without a lock, so it may be looked at only after the join.
    reader.join();
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of a megabyte of
    // text.
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

    EXPECT_FALSE(WriteAllFd(reading.Get(), "x")) << "a descriptor open for reading only";
    EXPECT_FALSE(WriteAllFd(-1, "x"));
}

TEST(FileIo, AnFdClosesItsDescriptorOnceWhoeverEndsUpOwningIt)
{
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        Fd first(raw);
        // Moving hands over the number and leaves the first object empty. If both kept it, the
        // second destructor to run could close a descriptor that had been given to another file
        // meanwhile.
        Fd second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_TRUE(first.Close()) << "nothing to close";
        EXPECT_TRUE(IsOpen(raw)) << "the moved-from object closed what it gave away";
        EXPECT_EQ(second.Get(), raw);
    }
    // Both objects are gone here, and the one that owned the number has closed it.
    EXPECT_FALSE(IsOpen(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Fd closing(raw);
    EXPECT_TRUE(closing.Close());
    EXPECT_FALSE(closing.Valid());
    EXPECT_FALSE(IsOpen(raw));
    // A second Close has nothing left to do and reports success.
    EXPECT_TRUE(closing.Close());
}

// --- Replacing ---

TEST(FileIo, NewFilesHonourTheUmaskAndRewrittenFilesKeepTheirMode)
{
    // File "a" goes through ReplaceFile and file "b" through ReplaceFileEntry; the last two fields
    // are the modes expected for them in that order.
    struct Case {
        mode_t umask;
        mode_t before;  // 0: no file yet
        mode_t newMode;  // what ReplaceFileEntry is given for a new file
        mode_t replaced;
        mode_t entry;
    };
    // A new file gets its mode less the umask: 0600 under 0277 becomes 0400, and 0640 under 077
    // becomes 0600. ReplaceFile takes no mode and starts from 0600. A file that exists keeps its
    // mode whatever the umask: 0644 stays 0644 under 077.
    const Case cases[] = {
        {022, 0, 0600, 0600, 0600},    {077, 0, 0600, 0600, 0600},    {0277, 0, 0600, 0400, 0400},
        {077, 0644, 0600, 0644, 0644}, {022, 0640, 0600, 0640, 0640},
        {022, 0, 0640, 0600, 0640},    {077, 0, 0640, 0600, 0600},    {022, 0604, 0640, 0604, 0604},
    };
    for (const Case& c : cases) {
        // The modes appear in decimal in this trace, so umask 022 reads as 18 and mode 0600 as
        // 384.
        SCOPED_TRACE("umask " + std::to_string(c.umask) + ", before " + std::to_string(c.before) +
                     ", new " + std::to_string(c.newMode));
        TempDir dir;
        const mode_t previous = ::umask(c.umask);
        if (c.before) {
            WriteFileBytes(dir.File("a"), "old");
            WriteFileBytes(dir.File("b"), "old");
            ::chmod(dir.File("a").c_str(), c.before);
            ::chmod(dir.File("b").c_str(), c.before);
        }
        EXPECT_TRUE(ReplaceFile(dir.File("a"), "new"));
        EXPECT_TRUE(ReplaceFileEntry(dir.File("b"), "new", c.newMode));
        ::umask(previous);
        EXPECT_EQ(ModeOf(dir.File("a")), c.replaced);
        EXPECT_EQ(ModeOf(dir.File("b")), c.entry);
        EXPECT_EQ(ReadFileBytes(dir.File("a")), "new");
        EXPECT_EQ(ReadFileBytes(dir.File("b")), "new");
        EXPECT_EQ(NamesIn(dir), (std::set<std::string>{"a", "b"})) << "a temporary file was left";
    }
}

// A reader that has the old file open keeps reading the whole old file: the new one is a
// different file, never the old one cut and rewritten.
TEST(FileIo, ReplacingPutsANewFileInPlaceOfTheOld)
{
    using Replace = bool (*)(const std::string&, const std::string&);
    // The lambda captures nothing, so it converts to a plain function pointer and both functions
    // fit one table despite their different parameters.
    const std::pair<const char*, Replace> functions[] = {
        {"ReplaceFile", &ReplaceFile},
        {"ReplaceFileEntry", [](const std::string& path, const std::string& data) {
             return ReplaceFileEntry(path, data, 0600);
         }},
    };
    for (const auto& [name, replace] : functions) {
        SCOPED_TRACE(name);
        TempDir dir;
        WriteFileBytes(dir.File("file"), kContent);
        // Opened before the replacement: the descriptor stays with the old file even after its
        // name leads to the new one.
        Fd old(::open(dir.File("file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(old.Valid());
        ASSERT_TRUE(replace(dir.File("file"), "new"));
        EXPECT_EQ(ReadFileBytes(dir.File("file")), "new");
        // One byte longer than the old content, so that pread would also show an old file that had
        // grown.
        std::string seen(kContent.size() + 1, '\0');
        EXPECT_EQ(::pread(old.Get(), seen.data(), seen.size(), 0), static_cast<ssize_t>(kContent.size()));
        seen.resize(kContent.size());
        EXPECT_TRUE(seen == kContent) << "the old file was changed";
    }
}

// The counterpart of ReplaceFileEntry below: the links must remain links, and the file at the end
// of them gets the new content while keeping its mode.
TEST(FileIo, ReplaceFileWritesThroughLinksToTheirTarget)
{
    TempDir dir;
    fs::create_directory(dir.File("real"));
    WriteFileBytes(dir.File("real/target"), "old");
    ::chmod(dir.File("real/target").c_str(), 0640);
    // A relative link is read from the link's own folder; a chain is followed to its end.
    fs::create_symlink("real/target", dir.File("link"));
    fs::create_symlink("link", dir.File("chain"));
    fs::create_symlink("real/later", dir.File("dangling"));

    EXPECT_TRUE(ReplaceFile(dir.File("chain"), "through the chain"));
    EXPECT_TRUE(fs::is_symlink(dir.File("chain")));
    EXPECT_TRUE(fs::is_symlink(dir.File("link")));
    EXPECT_EQ(ReadFileBytes(dir.File("real/target")), "through the chain");
    EXPECT_EQ(ModeOf(dir.File("real/target")), 0640u);

    // A link to a name that does not exist yet is no error; the file is made where the link
    // points.
    EXPECT_TRUE(ReplaceFile(dir.File("dangling"), "made"));
    EXPECT_TRUE(fs::is_symlink(dir.File("dangling")));
    EXPECT_EQ(ReadFileBytes(dir.File("real/later")), "made");

    // A loop of links ends, whatever is made of it.
    fs::create_symlink("loop2", dir.File("loop1"));
    fs::create_symlink("loop1", dir.File("loop2"));
    // The result is left unchecked on purpose; the call only has to return.
    ReplaceFile(dir.File("loop1"), "x");
}

TEST(FileIo, ReplaceFileEntryReplacesWhatStandsAtTheNameInsteadOfWritingThroughIt)
{
    for (const SwappedStateFile& swapped : SwappedStateFiles()) {
        SCOPED_TRACE(swapped.what);
        TempDir dir, outside;
        const std::string path = dir.File("state");
        const std::string target = swapped.make(outside, path, "outside");
        // Taken before the call, and without following links, so that only a real folder at the
        // name counts as one.
        const bool folder = fs::is_directory(fs::symlink_status(path));
        bool replaced = false;
        // One of the entries may be a FIFO, where an ordinary open could wait without end.
        ASSERT_TRUE(FinishesWithoutWaiting(path, [&] { replaced = ReplaceFileEntry(path, "new", 0600); }));
        if (folder) {
            EXPECT_FALSE(replaced) << "a folder is not replaced";
            EXPECT_TRUE(fs::is_directory(path));
            continue;
        }
        EXPECT_TRUE(replaced);
        // symlink_status looks at the entry itself; with plain status, a link left in place would
        // pass as the regular file it leads to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(ReadFileBytes(path), "new");
        // Where make names a target, that file must still hold the text it was made with.
        if (!target.empty()) {
            EXPECT_EQ(ReadFileBytes(target), "outside");
        }
    }
}

// No write bit counts even for root, who could write the file anyway.
TEST(FileIo, AFileThatMayNotBeWrittenOrAFolderIsRefusedAndLeftAlone)
{
    TempDir dir;
    WriteFileBytes(dir.File("read-only"), "old");
    ::chmod(dir.File("read-only").c_str(), 0444);
    fs::create_symlink("read-only", dir.File("link"));
    fs::create_directory(dir.File("folder"));

    // Replacing needs write permission on the folder, not on the old file, so a plain rename over
    // it would succeed. The refusal therefore has to come from a check of the file's own mode.
    EXPECT_FALSE(ReplaceFile(dir.File("read-only"), "new"));
    EXPECT_FALSE(ReplaceFile(dir.File("link"), "new"));
    EXPECT_FALSE(ReplaceFileEntry(dir.File("read-only"), "new", 0600));
    EXPECT_FALSE(ReplaceFile(dir.File("folder"), "new"));
    EXPECT_FALSE(ReplaceFileEntry(dir.File("folder"), "new", 0600));
    // A missing parent folder is not created.
    EXPECT_FALSE(ReplaceFile(dir.File("missing/file"), "new"));
    EXPECT_FALSE(ReplaceFileEntry(dir.File("missing/file"), "new", 0600));
    EXPECT_EQ(ReadFileBytes(dir.File("read-only")), "old");
    EXPECT_EQ(ModeOf(dir.File("read-only")), 0444u);
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    // Neither a temporary file nor the missing folder may appear after the refused calls.
    EXPECT_EQ(NamesIn(dir), (std::set<std::string>{"folder", "link", "read-only"}));

    // The link itself is an entry ReplaceFileEntry may replace.
    EXPECT_TRUE(ReplaceFileEntry(dir.File("link"), "new", 0600));
    EXPECT_EQ(ReadFileBytes(dir.File("read-only")), "old");
}

TEST(FileIo, AReplacedFileKeepsItsOwner)
{
    // Only a privileged process may give a file to another user, so elsewhere the test is skipped
    // rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    TempDir dir;
    for (const char* name : {"a", "b"}) {
        WriteFileBytes(dir.File(name), "old");
        ASSERT_EQ(::chown(dir.File(name).c_str(), kNobody, kNogroup), 0);
        ::chmod(dir.File(name).c_str(), 0640);
    }
    // The replacement is a new file made by root, so it would belong to root unless the old owner
    // and group were carried over.
    EXPECT_TRUE(ReplaceFile(dir.File("a"), "new"));
    // The 0600 is for a new file only; the existing 0640 has to win.
    EXPECT_TRUE(ReplaceFileEntry(dir.File("b"), "new", 0600));
    for (const char* name : {"a", "b"}) {
        SCOPED_TRACE(name);
        struct stat st{};
        ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNogroup);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(ReadFileBytes(dir.File(name)), "new");
    }
}

}  // namespace
