#include "platform/FileIo.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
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

std::optional<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, bool& failed,
                                           std::string& why)
{
    failed = false;
    why.clear();
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid()) {
        if (errno == ENOENT) return std::nullopt;
        failed = true;
        why = errno == ELOOP ? "a symbolic link" : "cannot be opened";
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failed = true;
        why = "not a regular file";
        return std::nullopt;
    }
    // The size read is what counts: the file may grow after fstat.
    std::string data;
    char buf[8192];
    while (data.size() <= maxBytes) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            why = "cannot be read";
            return std::nullopt;
        }
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
    failed = true;
    why = "larger than " + std::to_string(maxBytes) + " bytes";
    return std::nullopt;
}

Fd CreateUniqueFile(const std::string& prefix, mode_t mode, std::string& path)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = prefix;
        for (int i = 0; i < 6; ++i) path += kLetters[random() % (sizeof kLetters - 1)];
        // open() applies the umask, which fchmod() would not.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd.Valid()) return fd;
        if (errno != EEXIST) break;
    }
    return Fd(-1);
}

bool CreateFolders(const std::string& path, mode_t mode)
{
    std::filesystem::path done;
    for (const auto& part : std::filesystem::path(path)) {
        done /= part;
        if (::mkdir(done.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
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

// Writes `data` to a temporary file in `folder` with `mode` (and the owner of `owner`, where
// allowed) and renames it to `target`.
bool WriteAndRename(const std::filesystem::path& folder, const std::filesystem::path& target,
                    const std::string& data, mode_t mode, const struct stat* owner)
{
    std::string temp;
    Fd fd = CreateUniqueFile((folder / (target.filename().string() + ".")).string(), mode, temp);
    if (!fd.Valid()) return false;

    // A rewritten file keeps its mode exactly; a new one has `mode` less the umask.
    bool ok = !owner || ::fchmod(fd.Get(), mode) == 0;
    // The same owner as before where we may set it (root writing a user's file).
    if (owner && ok) {
        int ignored = ::fchown(fd.Get(), owner->st_uid, owner->st_gid);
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

std::filesystem::path FolderOf(const std::filesystem::path& path)
{
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data)
{
    const std::filesystem::path target = FinalTarget(path);
    struct stat st{};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && (!S_ISREG(st.st_mode) || !MayWrite(target.string(), st))) return false;
    return WriteAndRename(FolderOf(target), target, data, exists ? (st.st_mode & 07777) : 0600,
                          exists ? &st : nullptr);
}

bool ReplaceFileEntry(const std::string& path, const std::string& data, mode_t newMode)
{
    const std::filesystem::path target(path);
    struct stat st{};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return false;
    const bool regular = exists && S_ISREG(st.st_mode);
    if (regular && !MayWrite(path, st)) return false;
    return WriteAndRename(FolderOf(target), target, data, regular ? (st.st_mode & 07777) : newMode,
                          regular ? &st : nullptr);
}
