#pragma once
// The simulated encoder's state folder: one state file shared by every process that works the
// encoder, guarded by an exclusive file lock and replaced atomically on every change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "SimState.h"

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateLockFile;

// What tells one version of the state file from another: the count of changes written through
// state.lock, and the file's identity and times. A hand edit of the file does not count as a
// change, so its times are needed too; two changes made by this library within one tick of the
// file system's clock can leave the same times, so the count is needed as well.
struct StateStamp {
    bool valid = false;
    uint64_t changes = 0;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
};

// The state as this process last read or wrote it, and what tells whether the file still
// holds it.
struct StateSnapshot {
    std::filesystem::path file;  // the state file it is of; empty: none
    std::string text;
    SimState state;
    StateStamp stamp;
};

class StateStore {
public:
    // $QXSIM_DIR, else $XDG_STATE_HOME/qxsim, else $HOME/.local/state/qxsim.
    // Windows: %QXSIM_DIR% (one starting with '/' is a Linux path, seen through Wine's drives),
    // else %LOCALAPPDATA%\qxsim.
    // Throws StateError when none of them is set.
    static std::filesystem::path DefaultFolder();

    explicit StateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Runs change on the current state while holding the lock; writes the state back when
    // change returns true. A missing state file reads as the default state. lock is the
    // caller's kept lock file, if it keeps one; snapshot, if it keeps one, stands in for reading
    // the file while that is unchanged, and is made the state written.
    // Throws StateError on any failure to create, lock, read, parse or write.
    void Update(const std::function<bool(SimState&)>& change);
    void Update(const std::function<bool(SimState&)>& change, StateLockFile& lock,
                StateSnapshot& snapshot);

    SimState Read();

    // The state file's text as it is now (nullopt: no state file yet), read under a shared
    // lock of state.lock that writers' changes wait for but other readers do not: enough for
    // a call that changes nothing. stamp receives what StillHolds compares later.
    // Throws StateError when it cannot be read.
    std::optional<std::string> ReadTextShared(StateLockFile& lock, StateStamp& stamp) const;

    // Whether this folder's state file still holds snapshot, told without a lock or a read: no
    // change was written since, by this library or by hand. False when unsure.
    bool StillHolds(const StateLockFile& lock, const StateSnapshot& snapshot) const;

    std::filesystem::path LockFile() const { return folder_ / "state.lock"; }
    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path StateFile() const { return folder_ / "state"; }

private:
    std::filesystem::path folder_;
};

// A process's state.lock, kept open between calls so that a call costs no open of its own. Its
// first 8 bytes count the changes written (odd while one is being written, or when its writer
// died in it); the count is mapped, so a reader tells an unchanged state without a system call
// for it. A lock file deleted with its folder is noticed by the next call that takes the lock,
// and a forked child opens a lock file of its own.
// (Windows: nothing is kept, and no count is written.)
class StateLockFile {
public:
    StateLockFile() = default;
    ~StateLockFile();
    StateLockFile(const StateLockFile&) = delete;
    StateLockFile& operator=(const StateLockFile&) = delete;

    // The descriptor of store's lock file, opened when needed (and created, when create is
    // true and the folder exists); -1, errno set, while there is none.
    int For(const StateStore& store, bool create);

    // Lock held: drops a descriptor whose file was deleted (false: reopen), and maps the count
    // once the file holds it. Throws StateError when the file cannot be looked at.
    bool Check(const StateStore& store);

    // The mapped count; nullopt while it is not mapped.
    std::optional<uint64_t> Changes() const;
    // Exclusive lock held, count mapped.
    void SetChanges(uint64_t changes);

private:
    void Close();

    int fd_ = -1;
    std::filesystem::path folder_;
    uint64_t forks_ = 0;           // the forks the process that opened fd_ had come from
    uint64_t* changes_ = nullptr;  // mapped from the file's start
};
