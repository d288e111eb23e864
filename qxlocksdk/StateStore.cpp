#include "StateStore.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// A file that root makes in a folder of another user (the encoder host's, which runs as that
// user) is that user's, or the host could no longer read or replace it.
void KeepFolderOwner(int fd, const std::filesystem::path& folder)
{
    struct stat owner {};
    if (fd < 0 || ::geteuid() != 0 || ::stat(folder.c_str(), &owner) != 0 || owner.st_uid == 0) return;
    [[maybe_unused]] const int ignored = ::fchown(fd, owner.st_uid, owner.st_gid);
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

StateStamp StampOf(const struct stat& file, std::optional<uint64_t> changes)
{
    StateStamp stamp;
    stamp.valid = changes && *changes % 2 == 0;
    stamp.changes = changes.value_or(0);
    stamp.device = file.st_dev;
    stamp.inode = file.st_ino;
    stamp.size = static_cast<uint64_t>(file.st_size);
    stamp.modified = file.st_mtim.tv_sec * 1000000000LL + file.st_mtim.tv_nsec;
    stamp.changed = file.st_ctim.tv_sec * 1000000000LL + file.st_ctim.tv_nsec;
    return stamp;
}

// Takes operation (LOCK_SH or LOCK_EX) on store's lock file and returns its descriptor; -1,
// errno set, when the file cannot be opened. A file deleted (with its folder) before it was
// locked guards nothing: the new one is opened instead.
int Lock(StateLockFile& lockFile, const StateStore& store, int operation, bool create)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = lockFile.For(store, create);
        if (fd < 0) return -1;
        while (::flock(fd, operation) != 0)
            if (errno != EINTR) throw StateError(SystemError("cannot lock", store.LockFile()));
        if (lockFile.Check(store)) return fd;
    }
    throw StateError("cannot lock " + store.LockFile().string() + ": it keeps being deleted");
}

// Forks this process has come from: a child's count is one more than its parent's was. Counted
// at fork rather than asking for the process id at every call, which costs a system call each.
std::atomic<uint64_t> forkCount{0};

uint64_t ForksSoFar()
{
    static const bool counting = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { forkCount.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    // Unable to count (out of memory at the first call): every call opens the lock file anew.
    return counting ? forkCount.load(std::memory_order_relaxed) : ++forkCount;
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
    StateLockFile lock;
    StateSnapshot none;
    Update(change, lock, none);
}

void StateStore::Update(const std::function<bool(SimState&)>& change, StateLockFile& lockFile,
                        StateSnapshot& snapshot)
{
    // The lock lives on a file of its own: the state file is replaced by rename, and a lock
    // on a replaced file would guard nothing. The folder is made only when it is missing,
    // which spares every call of a busy encoder its system calls.
    int lock = Lock(lockFile, *this, LOCK_EX, true);
    if (lock < 0 && errno == ENOENT) {
        if (!CreateFolders(folder_)) throw StateError(SystemError("cannot create", folder_));
        lock = Lock(lockFile, *this, LOCK_EX, true);
    }
    if (lock < 0) throw StateError(SystemError("cannot open", LockFile()));
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{lock};

    const std::filesystem::path statePath = StateFile();
    SimState state;
    if (StillHolds(lockFile, snapshot)) {
        state = snapshot.state;
    } else {
        FileDescriptor in(::open(statePath.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.Get() >= 0) {
            std::string error;
            std::optional<SimState> parsed = SimState::Parse(ReadAll(in.Get(), statePath), error);
            if (!parsed) throw StateError(statePath.string() + ": " + error);
            state = *parsed;
        } else if (errno != ENOENT) {
            throw StateError(SystemError("cannot open", statePath));
        }
    }

    if (!change(state)) return;

    // Readers that keep a parsed state trust it while the count stays even and unchanged, so
    // it turns odd before the first byte is written; should this change fail or its process
    // die half-way, the count stays odd and every reader reads the file again.
    const std::optional<uint64_t> before = lockFile.Changes();
    if (!before) throw StateError("cannot map " + LockFile().string());
    const uint64_t writing = *before | 1;
    lockFile.SetChanges(writing);
    snapshot.file.clear();  // until the state written is the state's file

    // The new state is written over the previous one's file, which is then swapped with the
    // state's name in one step: no file is freed or allocated per change, which on a journalled
    // file system costs more than all the rest of a card call.
    const std::filesystem::path tempPath = folder_ / "state.tmp";
    FileDescriptor out(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (out.Get() < 0) throw StateError(SystemError("cannot create", tempPath));
    KeepFolderOwner(out.Get(), folder_);
    const std::string text = state.Format();
    WriteAll(out.Get(), text, tempPath);
    if (::ftruncate(out.Get(), static_cast<off_t>(text.size())) != 0)
        throw StateError(SystemError("cannot write", tempPath));
    // Not flushed to disk: the swap (or rename) alone keeps the state whole when any process
    // crashes, which is all a simulator needs; a power cut may cost it its last change.
    if (!out.Close()) throw StateError(SystemError("cannot write", tempPath));
    if (::renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, statePath.c_str(), RENAME_EXCHANGE) != 0) {
        // No state yet, or a file system that cannot swap names: moved over it instead.
        if (::rename(tempPath.c_str(), statePath.c_str()) != 0)
            throw StateError(SystemError("cannot replace", statePath));
    }
    lockFile.SetChanges(writing + 1);
    // Still under the lock: the file now holds exactly what was written.
    struct stat written {};
    if (::stat(statePath.c_str(), &written) == 0) {
        snapshot.file = statePath;
        snapshot.text = text;
        snapshot.state = std::move(state);
        snapshot.stamp = StampOf(written, writing + 1);
    }
}

SimState StateStore::Read()
{
    SimState copy;
    Update([&copy](SimState& state) { copy = state; return false; });
    return copy;
}

std::optional<std::string> StateStore::ReadTextShared(StateLockFile& lockFile, StateStamp& stamp) const
{
    // A writer reuses the previous state's file, so without the lock a read could meet a
    // change being written.
    stamp = StateStamp{};
    const int lock = Lock(lockFile, *this, LOCK_SH, false);  // none: nothing was ever written
    struct Unlock {
        int fd;
        ~Unlock() { if (fd >= 0) ::flock(fd, LOCK_UN); }
    } unlock{lock};
    const std::filesystem::path statePath = StateFile();
    FileDescriptor in(::open(statePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw StateError(SystemError("cannot open", statePath));
    }
    std::string text = ReadAll(in.Get(), statePath);
    struct stat file {};
    if (lock >= 0 && ::fstat(in.Get(), &file) == 0) stamp = StampOf(file, lockFile.Changes());
    return text;
}

bool StateStore::StillHolds(const StateLockFile& lockFile, const StateSnapshot& snapshot) const
{
    const StateStamp& stamp = snapshot.stamp;
    if (!stamp.valid || snapshot.file != StateFile()) return false;
    // The count first: a change that starts after this look is one this read comes before.
    const std::optional<uint64_t> changes = lockFile.Changes();
    if (!changes || *changes != stamp.changes) return false;
    struct stat file {};
    if (::stat(StateFile().c_str(), &file) != 0) return false;
    const StateStamp now = StampOf(file, changes);
    return now.device == stamp.device && now.inode == stamp.inode && now.size == stamp.size &&
           now.modified == stamp.modified && now.changed == stamp.changed;
}

StateLockFile::~StateLockFile()
{
    Close();
}

void StateLockFile::Close()
{
    if (changes_) ::munmap(changes_, sizeof *changes_);
    changes_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int StateLockFile::For(const StateStore& store, bool create)
{
    // A lock belongs to the open file, which a forked child shares with its parent: a child
    // opens its own, or the two would not exclude each other.
    const uint64_t forks = ForksSoFar();
    if (fd_ >= 0 && folder_ == store.Folder() && forks_ == forks) return fd_;
    Close();
    forks_ = forks;
    fd_ = ::open(store.LockFile().c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (create) KeepFolderOwner(fd_, store.Folder());
    if (fd_ < 0 && !create && (errno == EACCES || errno == EROFS))
        fd_ = ::open(store.LockFile().c_str(), O_RDONLY | O_CLOEXEC);  // reads, unmapped
    folder_ = store.Folder();
    return fd_;
}

bool StateLockFile::Check(const StateStore& store)
{
    struct stat file {};
    if (::fstat(fd_, &file) != 0) throw StateError(SystemError("cannot look at", store.LockFile()));
    if (file.st_nlink == 0) {
        Close();
        return false;
    }
    if (changes_) return true;
    // Grown to hold the count (zero until the first change) by whoever first takes the lock
    // with the file shorter: never shrunk, so the mapping never reaches past its end.
    if (file.st_size < static_cast<off_t>(sizeof *changes_) &&
        ::ftruncate(fd_, sizeof *changes_) != 0)
        return true;  // a reader that may not write: it reads the file every time
    void* mapped = ::mmap(nullptr, sizeof *changes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped != MAP_FAILED) changes_ = static_cast<uint64_t*>(mapped);
    return true;
}

std::optional<uint64_t> StateLockFile::Changes() const
{
    if (!changes_) return std::nullopt;
    return std::atomic_ref<uint64_t>(*changes_).load(std::memory_order_acquire);
}

void StateLockFile::SetChanges(uint64_t changes)
{
    std::atomic_ref<uint64_t>(*changes_).store(changes, std::memory_order_release);
}
