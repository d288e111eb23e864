#include "support/TestSupport.h"

#include "doorlockservice/DoorlockRecordManagerUnit.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir()
{
    // mkdtemp writes the unique name over the X's in this string, so it needs the writable buffer
    // and path_ is taken afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "locktest-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // A test may have taken rights away from the folder, and without them its entries could not be
    // removed. Both calls report through ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string PrepareRecordingStation(const TempDir& dir, int port)
{
    std::filesystem::create_directories(dir.File("sim"));
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n");
    return TDoorlockRecordManager::CreateDatabase(dir.File("Client.db"));
}

std::vector<SwappedStateFile> SwappedStateFiles()
{
    using Path = std::string;
    // The makers expect nothing at `path` yet: creating a link or FIFO over an existing entry
    // throws. Only the first has a file outside to name; the others return an empty string.
    return {
        {"a link to a file outside",
         [](const TempDir& outside, const Path& path, const std::string& content) {
             const std::string target = outside.File("secret");
             WriteFileBytes(target, content);
             std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);
             std::filesystem::create_symlink(target, path);
             return target;
         }},
        {"a FIFO",
         [](const TempDir&, const Path& path, const std::string&) {
             if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
             return std::string();
         }},
        {"a link to /dev/zero",
         [](const TempDir&, const Path& path, const std::string&) {
             std::filesystem::create_symlink("/dev/zero", path);
             return std::string();
         }},
        {"a file of 65 KiB",
         [](const TempDir&, const Path& path, const std::string& content) {
             // The filler line is 1 + 66560 + 1 = 66562 bytes, already past 65536, so `content`
             // lies wholly beyond the first 64 KiB.
             WriteFileBytes(path, "#" + std::string(65 * 1024, 'x') + "\n" + content);
             return std::string();
         }},
        {"a folder",
         [](const TempDir&, const Path& path, const std::string&) {
             std::filesystem::create_directory(path);
             return std::string();
         }},
    };
}

bool FinishesWithoutWaiting(const std::string& path, const std::function<void()>& call)
{
    // Without launch::async the call could be deferred, and wait_for would then never report it
    // ready.
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    // Opening the write end lets a reader blocked in open go on, and closing it gives that reader
    // end of file. O_NONBLOCK makes this open fail at once when nobody is reading, instead of
    // blocking here too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    // The call may use the caller's variables, so its thread has to end before this returns.
    done.wait();
    return false;
}

TmpfsMount::TmpfsMount(const std::string& path, const std::string& size) : path_(path)
{
    std::filesystem::create_directories(path);
    // A refused mount, as without root, is no exception: callers have to ask Mounted().
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

TmpfsMount::~TmpfsMount()
{
    // Detaching works even while some process still has files open in the mount.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}
