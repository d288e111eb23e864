/*
 * Provides Wine prefixes to tests and recognizes encoder host processes. BuildWinePrefix makes or
 * reuses one prefix per width in the build folder, with a file lock keeping parallel test programs
 * apart; SharedWinePrefix then copies it into the caller's folder, and LinkSharedWinePrefix wraps
 * that for a data folder. For 32 bits the loader is tried first. Failures on this path are
 * recorded as gtest failures and come back as an empty path, so callers must check for one.
 */
#include "support/WineSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "WinePrefix.h"
#include "WinePrefixFolder.h"
#include "support/Process.h"

namespace {

constexpr const char* kWineDir = "/usr/lib/wine";

std::string BuildFolder() { return std::filesystem::path(DEPLOY_DIR).parent_path().string(); }

// Why Wine's 32-bit loader does not run here, or "". Asked once per test program.
const std::string& Wine32LoaderTrouble()
{
    // The static keeps the answer, good or bad, so the loader is started once however many cases
    // ask.
    static const std::string trouble = [] {
        const std::string loader = WinePrefix("", kWineDir).Loader(32);
        std::string why;
        try {
            const ProcessResult r = RunProgram(loader, {"--version"}, "", {}, 60000);
            // Exit code 0 is not enough: the output must also begin with "wine-", which rfind at
            // position 0 tests without searching further.
            if (r.exitCode == 0 && r.out.rfind("wine-", 0) == 0) return std::string();
            why = r.timedOut ? "no answer within 60 s" : "exit code " + std::to_string(r.exitCode) + ": " + r.err;
        } catch (const std::exception& e) {  // it could not be started at all
            why = e.what();
        }
        return "Wine's 32-bit loader " + loader + " does not run here (" + why +
               "); on a kernel that runs no 32-bit program, scripts/test-wine32.sh runs it "
               "through qemu-user";
    }();
    return trouble;
}

// A copy of a prefix: hard links, but for Wine's own files at the top (the registry, the
// server's name), which it writes in place, and without the server's folder.
std::string CopyOfPrefix(const std::string& prefix, const std::string& copy)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    struct stat owner {};
    ::stat(prefix.c_str(), &owner);
    // Hard links need prefix and copy on the same file system; across two the copy fails with an
    // error. Symbolic links are kept as links, since a prefix's drive links can point as far as
    // the root folder and must not be followed.
    fs::copy(prefix, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links |
                               fs::copy_options::copy_symlinks, ec);
    if (ec) return "cannot copy " + prefix + " to " + copy + ": " + ec.message();
    fs::remove_all(fs::path(copy) / "tmp", ec);
    for (const auto& entry : fs::directory_iterator(copy)) {
        if (!entry.is_regular_file()) continue;
        // Renaming a fresh copy over the name replaces only this folder's entry. Writing to the
        // file in place would change the build's prefix as well, because both names still lead to
        // the same file.
        const fs::path own = entry.path().string() + ".own";
        fs::copy_file(entry.path(), own, ec);
        if (!ec) fs::rename(own, entry.path(), ec);
        if (ec) return "cannot copy " + entry.path().string() + ": " + ec.message();
    }
    // The copy is the prefix's owner's (the host's user, when the tests run as root), as Wine
    // and the host's walls want it.
    if (owner.st_uid != ::geteuid()) {
        ::lchown(copy.c_str(), owner.st_uid, owner.st_gid);
        // The iterator does not descend into linked folders, and lchown changes a link itself, so
        // nothing outside the copy changes owner through a drive link.
        for (auto it = fs::recursive_directory_iterator(copy, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            ::lchown(it->path().c_str(), owner.st_uid, owner.st_gid);
    }
    return "";
}

}  // namespace

std::string WineHostOff(int bits)
{
    if (bits == 64) return "";
    const char* on = std::getenv("LOCKSERVER_TEST_WINE32");
    if (on && std::string(on) == "1") return "";
    return "the 32-bit encoder host's cases run in their own stage: scripts/test-wine32.sh "
           "(LOCKSERVER_TEST_WINE32=1)";
}

static std::string BuildWinePrefix(int bits)
{
    // Checked before the lock and before Prepare, so that no 32-bit prefix is begun where its
    // loader cannot run.
    if (bits == 32 && !Wine32LoaderTrouble().empty()) {
        ADD_FAILURE() << Wine32LoaderTrouble();
        return "";
    }
    const std::string name = bits == 64 ? "wineprefix" : "wineprefix32";
    const std::string folder = BuildFolder() + "/" + name;
    const std::string lockPath = BuildFolder() + "/" + name + ".lock";
    // The lock file lies beside the prefix and not in it, so it can be held before the prefix
    // exists. O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor and
    // holding the lock after it is closed here.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        ADD_FAILURE() << "cannot lock " << lockPath;
        return "";
    }
    std::string error;
    // Asked under the lock, so a prefix another test program was just making counts as ready. It
    // only decides whether the time is printed; Prepare is called either way.
    const bool made = !WinePrefix::Ready(folder);
    const auto start = std::chrono::steady_clock::now();
    const bool ready = WinePrefix(folder, kWineDir, std::string(DEPLOY_DIR) + "/encoderhost-launcher").Prepare(error);
    ::close(lock);
    if (!ready) {
        ADD_FAILURE() << error;
        return "";
    }
    if (made) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("[ measure ] the shared Wine prefix for %d-bit hosts made in %.1f s\n", bits,
                    took.count());
    }
    // Made where the 32-bit loader did not run, a prefix has no 32-bit Windows DLLs.
    std::error_code ec;
    // Also checked for a prefix that was already there, since an earlier run may have left it
    // incomplete.
    if (bits == 32 && !std::filesystem::exists(folder + "/drive_c/windows/syswow64/kernel32.dll", ec)) {
        ADD_FAILURE() << folder << " has no 32-bit Windows DLLs (drive_c/windows/syswow64): it was "
                      << "made where Wine's 32-bit loader did not run; delete it to have it made again";
        return "";
    }
    return folder;
}

std::string SharedWinePrefix(const std::string& folder, int bits)
{
    const std::string prefix = BuildWinePrefix(bits);
    if (prefix.empty()) return "";
    const std::string copy = folder + "/" + kWinePrefixName;
    const std::string error = CopyOfPrefix(prefix, copy);
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return "";
    }
    return copy;
}

std::string LinkSharedWinePrefix(const std::string& dataFolder, int bits)
{
    // SharedWinePrefix has already recorded the exact cause as a test failure, so a general text
    // is enough here.
    return SharedWinePrefix(dataFolder, bits).empty() ? "no copy of the build's Wine prefix" : "";
}

std::string WindowsDllFolder(int bits)
{
    return BuildFolder() + (bits == 64 ? "/windows/x64" : "/windows/x86");
}

bool IsEncoderHostCommandLine(const std::string& cmdline)
{
    // The host itself (under qemu-user its command line starts with qemu's), not the launcher
    // that names it.
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    // Arguments in cmdline are separated by zero bytes, so `program` is the first one. With
    // "qemu-i386", a loader and "encoderhost32.exe" it is "qemu-i386", and the search of the whole
    // line below gives true. A line whose first argument is the launcher gives false even though a
    // host's name follows.
    if (program.find("encoderhost-launcher") != std::string::npos) return false;
    return cmdline.find("encoderhost64.exe") != std::string::npos ||
           cmdline.find("encoderhost32.exe") != std::string::npos;
}

bool HostHasEnded(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    // The state letter comes two characters after the parenthesis that closes the program name.
    // The name may itself hold parentheses, so the last one counts: in "42 (a) b) Z 1" that leads
    // to Z.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return false;
    std::error_code ec;
    const std::filesystem::directory_iterator tasks(proc + "/task", ec);
    // A zombie with one entry in task has only its first thread left. Two or more mean other
    // threads are still running. If the process vanishes before the folder is opened, the iterator
    // is empty, the count is 0 and the answer is still true.
    return std::distance(tasks, std::filesystem::directory_iterator()) <= 1;
}
