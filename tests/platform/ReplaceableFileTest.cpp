// Whether a user could replace a file: real folders and files, with owners and modes set by
// root, judged for another user.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/ReplaceableFile.h"
#include "support/TestSupport.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kUserGroup = 65534;
constexpr gid_t kExtraGroup = 4242;  // the user's supplementary group
constexpr gid_t kOtherGroup = 4343;
constexpr uid_t kOtherUser = 1234;

// Makes a folder with an exact owner and mode. The mode is set by chmod because the one given to
// mkdir is cut by the umask. A failed ASSERT leaves just this helper, not the test that called it.
void Folder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void File(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    WriteFileBytes(path, "library");
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The target comes first, as in create_symlink. lchown gives the link itself an owner; chown would
// follow the link and change the target's owner instead.
void Link(const std::string& target, const std::string& path, uid_t uid = 0)
{
    std::filesystem::create_symlink(target, path);
    ASSERT_EQ(::lchown(path.c_str(), uid, 0), 0) << path;
}

TEST(ReplaceableFile, AnotherUserIsJudgedByOwnersModesStickyFoldersAndLinks)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    // The last value is FileUser::self: false, as the user judged is not this process, which runs
    // as root. Effective() sets it to true in the test below.
    const FileUser user{kUser, kUserGroup, {kExtraGroup}, false};
    struct Case {
        const char* what;
        // Makes the case's files in its folder r; returns the path to judge.
        std::function<std::string(const std::string& r)> make;
        // Nothing: the user could not replace it. Else the start of the reason after r, as
        // "folder lib|is owned": the part's kind, its path below r, and what lets the user.
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"root's folder and file",
         [](const std::string& r) {
             Folder(r + "/lib", 0755);
             File(r + "/lib/x.so", 0644);
             return r + "/lib/x.so";
         },
         nullptr},
        {"the file is the user's, even read-only",
         [](const std::string& r) {
             Folder(r + "/lib", 0755);
             // An owner can give the file a write bit with chmod, so mode 0444 does not hold that
             // user back.
             File(r + "/lib/x.so", 0444, kUser);
             return r + "/lib/x.so";
         },
         "file lib/x.so|is owned by that user"},
        {"its folder is the user's, even read-only",
         [](const std::string& r) {
             Folder(r + "/lib", 0555, kUser);
             File(r + "/lib/x.so", 0644);
             return r + "/lib/x.so";
         },
         "folder lib|is owned by that user"},
        {"a folder higher up is the user's",
         [](const std::string& r) {
             // Root owns b and the file, but the owner of a can rename b and put another folder in
             // its place, so folders above the file's own count too.
             Folder(r + "/a", 0755, kUser);
             Folder(r + "/a/b", 0755);
             File(r + "/a/b/x.so", 0644);
             return r + "/a/b/x.so";
         },
         "folder a|is owned by that user"},
        {"the file is writable by the user's own group",
         [](const std::string& r) {
             Folder(r + "/lib", 0755);
             // The user's group gets 6 from 0664, which includes write. The expected text stops
             // after the mode, as just the start of the reason is compared.
             File(r + "/lib/x.so", 0664, 0, kUserGroup);
             return r + "/lib/x.so";
         },
         "file lib/x.so|is writable by that user (mode 0664"},
        {"the folder is writable by a supplementary group of the user",
         [](const std::string& r) {
             Folder(r + "/lib", 0775, 0, kExtraGroup);
             File(r + "/lib/x.so", 0644);
             return r + "/lib/x.so";
         },
         "folder lib|is writable by that user (mode 0775"},
        {"the folder is writable by a group the user is not in",
         [](const std::string& r) {
             // Neither the owner nor in kOtherGroup, the user gets the last digit: 5 for the
             // folder and 4 for the file, both without write.
             Folder(r + "/lib", 0775, 0, kOtherGroup);
             File(r + "/lib/x.so", 0664, 0, kOtherGroup);
             return r + "/lib/x.so";
         },
         nullptr},
        {"the file is writable by others",
         [](const std::string& r) {
             Folder(r + "/lib", 0755);
             File(r + "/lib/x.so", 0646);
             return r + "/lib/x.so";
         },
         "file lib/x.so|is writable by that user (mode 0646"},
        // The group's bits bind its members, whatever the others' bits allow.
        {"others may write the folder, but the user's group may not",
         [](const std::string& r) {
             // The user is in kExtraGroup, so the middle digit of 0757 applies: 5, without write,
             // although others have 7. kOtherUser could change the folder, yet the answer is about
             // kUser alone.
             Folder(r + "/lib", 0757, kOtherUser, kExtraGroup);
             File(r + "/lib/x.so", 0644);
             return r + "/lib/x.so";
         },
         nullptr},
        {"a sticky folder that anyone may write, root's entry below it",
         [](const std::string& r) {
             // In a sticky folder an entry can be renamed or removed by its owner, the folder's
             // owner or root, so write access to tmp does not let the user swap root's lib.
             Folder(r + "/tmp", 01777);
             Folder(r + "/tmp/lib", 0755);
             File(r + "/tmp/lib/x.so", 0644);
             return r + "/tmp/lib/x.so";
         },
         nullptr},
        {"a sticky folder, root's file right in it",
         [](const std::string& r) {
             Folder(r + "/tmp", 01777);
             File(r + "/tmp/x.so", 0644);
             return r + "/tmp/x.so";
         },
         nullptr},
        {"a sticky folder, the user's entry below it",
         [](const std::string& r) {
             // The user owns lib and may therefore rename it despite the sticky bit. The reason
             // names tmp, which comes before lib on the path, though owning lib would be a reason
             // as well.
             Folder(r + "/tmp", 01777);
             Folder(r + "/tmp/lib", 0755, kUser);
             File(r + "/tmp/lib/x.so", 0644);
             return r + "/tmp/lib/x.so";
         },
         "folder tmp|is writable by that user and has the sticky bit"},
        {"a sticky folder, the user's link below it to root's folder",
         [](const std::string& r) {
             Folder(r + "/tmp", 01777);
             Folder(r + "/lib", 0755);
             File(r + "/lib/x.so", 0644);
             // The sticky bit goes by the owner of the link, not of root's folder behind it, so
             // the user can put another link in its place.
             Link(r + "/lib", r + "/tmp/lib", kUser);
             return r + "/tmp/lib/x.so";
         },
         "folder tmp|is writable by that user and has the sticky bit"},
        {"a sticky folder the user may not write",
         [](const std::string& r) {
             // The user gets 5 from 01775 and cannot change the entries of tmp, so tmp gives no
             // reason. Owning lib still does; the path judged here is itself a folder.
             Folder(r + "/tmp", 01775, 0, kOtherGroup);
             Folder(r + "/tmp/lib", 0755, kUser);
             return r + "/tmp/lib";
         },
         "folder tmp/lib|is owned by that user"},
        {"root's link to a folder of the user's",
         [](const std::string& r) {
             Folder(r + "/data", 0750, kUser);
             File(r + "/data/x.so", 0644);
             Link(r + "/data", r + "/lib");
             return r + "/lib/x.so";
         },
         "folder data|is owned by that user"},
        {"a link in a folder of the user's to root's file",
         [](const std::string& r) {
             Folder(r + "/data", 0750, kUser);
             Folder(r + "/lib", 0755);
             File(r + "/lib/x.so", 0644);
             Link(r + "/lib/x.so", r + "/data/x.so");
             return r + "/data/x.so";
         },
         "folder data|is owned by that user"},
        // A link cannot be changed in place: only its folder and its target count.
        {"the user's link in root's folder to root's file",
         [](const std::string& r) {
             Folder(r + "/lib", 0755);
             File(r + "/lib/real.so", 0644);
             Link(r + "/lib/real.so", r + "/lib/x.so", kUser);
             return r + "/lib/x.so";
         },
         nullptr},
        {"a missing file in root's folder",
         [](const std::string& r) { Folder(r + "/lib", 0755); return r + "/lib/x.so"; },
         nullptr},
        {"a missing file in a folder of the user's",
         [](const std::string& r) { Folder(r + "/lib", 0755, kUser); return r + "/lib/x.so"; },
         "folder lib|is owned by that user"},
        {"a missing file behind root's link to a folder of the user's",
         [](const std::string& r) {
             Folder(r + "/data", 0750, kUser);
             // A missing file can be created by whoever controls its folder, so the check goes
             // through the link to data and judges that, with no x.so there.
             Link(r + "/data", r + "/lib");
             return r + "/lib/x.so";
         },
         "folder data|is owned by that user"},
        {"a relative path, from the current folder",
         [](const std::string& r) {
             Folder(r + "/data", 0750, kUser);
             File(r + "/data/x.so", 0644);
             Folder(r + "/lib", 0755);
             // This changes the folder of the whole process; the loop changes it back after the
             // check. The relative path then leads to r/data, and the reason is expected to give
             // that absolute path.
             std::filesystem::current_path(r + "/lib");
             return std::string("../data/x.so");
         },
         "folder data|is owned by that user"},
    };

    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::filesystem::path savedCurrent = std::filesystem::current_path();
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = dir.File(std::to_string(++number));
        Folder(r, 0755);
        const std::string path = c.make(r);
        const std::optional<std::string> why = WhyUserCouldReplace(path, user);
        // Restored only after the check, because a relative path is resolved from the folder that
        // the case left current.
        std::filesystem::current_path(savedCurrent);
        if (!c.expected) {
            // The message is built only when the expectation fails, and then why holds a text to
            // dereference.
            EXPECT_EQ(why, std::nullopt) << *why;
            continue;
        }
        ASSERT_TRUE(why.has_value());
        const std::string expected = c.expected;
        // For "folder lib|is owned by that user" space is 6 and bar is 10: the kind is the first 6
        // characters, the path the 3 from position 7, and the start becomes "the folder ", r,
        // "/lib is owned by that user".
        const size_t space = expected.find(' ');
        const size_t bar = expected.find('|');
        const std::string start = "the " + expected.substr(0, space) + " " + r + "/" +
                                  expected.substr(space + 1, bar - space - 1) + " " +
                                  expected.substr(bar + 1);
        EXPECT_EQ(why->rfind(start, 0), 0u) << *why << "\nexpected to start with: " << start;
    }
}

// The process's own identity, with its supplementary groups, as a child that runs as the user
// judges it; the kernel's access check agrees.
TEST(ReplaceableFile, TheEffectiveUserIsThisProcessWithItsGroups)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    // Write access here hangs on the group alone: others get 5 from 0775, so the same file must be
    // judged differently with and without kExtraGroup.
    Folder(dir.File("shared"), 0775, 0, kExtraGroup);
    File(dir.File("shared/x.so"), 0644);
    Folder(dir.File("root"), 0755);
    File(dir.File("root/x.so"), 0644);

    struct Case {
        std::string path;
        std::vector<gid_t> groups;
        bool replaceable;
    };
    const Case cases[] = {
        {dir.File("shared/x.so"), {kExtraGroup}, true},
        {dir.File("shared/x.so"), {}, false},
        {dir.File("root/x.so"), {kExtraGroup}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.groups.empty() ? " without" : " with") + " the extra group");
        // A failed expectation in the child would not reach the parent's test, so the child
        // reports by its exit status and sends its reason through the pipe.
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            // setuid comes last: it gives up the root rights that setgroups and setgid need. An
            // empty list drops root's supplementary groups too. Status 2 sets a failed switch
            // apart from 1, a wrong answer.
            if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(kUserGroup) != 0 ||
                ::setuid(kUser) != 0)
                ::_exit(2);
            const FileUser self = FileUser::Effective();
            const std::optional<std::string> why = WhyUserCouldReplace(c.path, self);
            const bool right = self.uid == kUser && self.gid == kUserGroup && self.self &&
                               self.groups == c.groups && why.has_value() == c.replaceable;
            const std::string answer = why.value_or("(nothing)");
            WriteAllFd(pipeEnds[1], answer);
            ::_exit(right ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        std::string answer;
        char buffer[512];
        // Reads to the end before waiting for the child, so a child with more text than the pipe
        // holds cannot block for good. The end comes only because the parent has closed its own
        // writing end.
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << answer;
    }
}

}  // namespace
