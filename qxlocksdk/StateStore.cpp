#include "StateStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string SystemError(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// An open file descriptor, closed with the object.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { if (fd_ >= 0) ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now, reporting the result (a failed close can mean lost data).
    bool Close() { int fd = fd_; fd_ = -1; return ::close(fd) == 0; }

private:
    int fd_;
};

// Makes the folder and any missing parent, each no more open than 0750 (less the umask): the
// state names cards and hotels.
bool CreateFolders(const std::filesystem::path& folder)
{
    std::filesystem::path done;
    for (const auto& part : folder) {
        done /= part;
        if (::mkdir(done.c_str(), 0750) != 0 && errno != EEXIST) return false;
    }
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec);
}

std::string ReadAll(int fd, const std::filesystem::path& path)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StateError(SystemError("cannot read", path));
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

void WriteAll(int fd, const std::string& text, const std::filesystem::path& path)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw StateError(SystemError("cannot write", path));
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::filesystem::path StateStore::DefaultFolder()
{
    if (const char* dir = std::getenv("QXSIM_DIR"); dir && *dir) return dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return std::filesystem::path(state) / "qxsim";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "state" / "qxsim";
    throw StateError("no state folder: set QXSIM_DIR or HOME");
}

void StateStore::Update(const std::function<bool(SimState&)>& change)
{
    // The lock lives on a file of its own: the state file is replaced by rename, and a lock
    // on a replaced file would guard nothing. The folder is made only when it is missing,
    // which spares every call of a busy encoder its system calls.
    const std::filesystem::path lockPath = LockFile();
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.Get() < 0 && errno == ENOENT) {
        if (!CreateFolders(folder_)) throw StateError(SystemError("cannot create", folder_));
        lock.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    }
    if (lock.Get() < 0) throw StateError(SystemError("cannot open", lockPath));
    while (::flock(lock.Get(), LOCK_EX) != 0)
        if (errno != EINTR) throw StateError(SystemError("cannot lock", lockPath));

    const std::filesystem::path statePath = StateFile();
    SimState state;
    FileDescriptor in(::open(statePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() >= 0) {
        std::string error;
        std::optional<SimState> parsed = SimState::Parse(ReadAll(in.Get(), statePath), error);
        if (!parsed) throw StateError(statePath.string() + ": " + error);
        state = *parsed;
    } else if (errno != ENOENT) {
        throw StateError(SystemError("cannot open", statePath));
    }

    if (!change(state)) return;

    // The new state is written over the previous one's file, which is then swapped with the
    // state's name in one step: no file is freed or allocated per change, which on a journalled
    // file system costs more than all the rest of a card call.
    const std::filesystem::path tempPath = folder_ / "state.tmp";
    FileDescriptor out(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (out.Get() < 0) throw StateError(SystemError("cannot create", tempPath));
    const std::string text = state.Format();
    WriteAll(out.Get(), text, tempPath);
    if (::ftruncate(out.Get(), static_cast<off_t>(text.size())) != 0)
        throw StateError(SystemError("cannot write", tempPath));
    // Not flushed to disk: the swap (or rename) alone keeps the state whole when any process
    // crashes, which is all a simulator needs; a power cut may cost it its last change.
    if (!out.Close()) throw StateError(SystemError("cannot write", tempPath));
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, statePath.c_str(), RENAME_EXCHANGE) == 0)
        return;
    // No state yet, or a file system that cannot swap names: moved over it instead.
    if (::rename(tempPath.c_str(), statePath.c_str()) != 0)
        throw StateError(SystemError("cannot replace", statePath));
}

SimState StateStore::Read()
{
    SimState copy;
    Update([&copy](SimState& state) { copy = state; return false; });
    return copy;
}

std::optional<std::string> StateStore::ReadTextShared(StateReadLock& lock) const
{
    // A writer reuses the previous state's file, so without the lock a read could meet a
    // change being written.
    const int lockFd = lock.For(*this);
    if (lockFd >= 0) {
        while (::flock(lockFd, LOCK_SH) != 0)
            if (errno != EINTR) throw StateError(SystemError("cannot lock", LockFile()));
    }
    struct Unlock {
        int fd;
        ~Unlock() { if (fd >= 0) ::flock(fd, LOCK_UN); }
    } unlock{lockFd};
    const std::filesystem::path statePath = StateFile();
    FileDescriptor in(::open(statePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw StateError(SystemError("cannot open", statePath));
    }
    return ReadAll(in.Get(), statePath);
}

StateReadLock::~StateReadLock()
{
    if (fd_ >= 0) ::close(fd_);
}

int StateReadLock::For(const StateStore& store)
{
    if (fd_ >= 0 && folder_ == store.Folder()) return fd_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(store.LockFile().c_str(), O_RDONLY | O_CLOEXEC);
    folder_ = store.Folder();
    return fd_;
}
