#include "platform/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

std::optional<std::string> ReadAll(const std::string& path, bool& failed)
{
    failed = false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        failed = errno != ENOENT;
        return std::nullopt;
    }
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

bool WriteAllFd(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// The file a path names in the end: a symbolic link is followed to its target (which may not
// exist yet), so that replacing writes through the link instead of over it.
std::filesystem::path FinalTarget(std::filesystem::path path)
{
    constexpr int kMaxLinks = 40;  // as the kernel allows, so a loop of links ends
    for (int i = 0; i < kMaxLinks; ++i) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec)) return path;
        std::filesystem::path link = std::filesystem::read_symlink(path, ec);
        if (ec) return path;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return path;
}

// A present file that may not be written is refused, as a read-only file is by the profile
// functions. No write bit at all counts even for root, who could write it anyway.
bool MayWrite(const std::string& path, const struct stat& st)
{
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data)
{
    const std::filesystem::path target = FinalTarget(path);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    struct stat st{};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || !MayWrite(target.string(), st))) return false;

    std::string temp = (folder / (target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.Valid()) return false;

    const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
    bool ok = ::fchmod(fd.Get(), mode) == 0;
    // The same owner as before where we may set it (root writing a user's file).
    if (exists && ok) {
        int ignored = ::fchown(fd.Get(), st.st_uid, st.st_gid);
        (void)ignored;
    }
    ok = ok && WriteAllFd(fd.Get(), data) && ::fsync(fd.Get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable; failure here leaves a complete file either way.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) ::fsync(dir.Get());
    return true;
}
