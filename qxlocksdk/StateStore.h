#pragma once
// The simulated encoder's state folder: one state file shared by every process that works the
// encoder, guarded by an exclusive file lock and replaced atomically on every change.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "SimState.h"

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StateReadLock;

class StateStore {
public:
    // $QXSIM_DIR, else $XDG_STATE_HOME/qxsim, else $HOME/.local/state/qxsim.
    // Windows: %QXSIM_DIR% (one starting with '/' is a Linux path, seen through Wine's drives),
    // else %LOCALAPPDATA%\qxsim.
    // Throws StateError when none of them is set.
    static std::filesystem::path DefaultFolder();

    explicit StateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Runs change on the current state while holding the lock; writes the state back when
    // change returns true. A missing state file reads as the default state.
    // Throws StateError on any failure to create, lock, read, parse or write.
    void Update(const std::function<bool(SimState&)>& change);

    SimState Read();

    // The state file's text as it is now (nullopt: no state file yet), read under a shared
    // lock of state.lock that writers' changes wait for but other readers do not: enough for
    // a call that changes nothing. Throws StateError when it cannot be read.
    std::optional<std::string> ReadTextShared(StateReadLock& lock) const;
    std::filesystem::path LockFile() const { return folder_ / "state.lock"; }

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path StateFile() const { return folder_ / "state"; }

private:
    std::filesystem::path folder_;
};

// A reader's state.lock, kept open between calls so that a read costs no open of its own. A
// lock file deleted with its folder while it is kept is not noticed: a folder taken away under
// a running encoder is no case the simulator serves. (Windows: nothing is kept; the state file
// is never rewritten in place there.)
class StateReadLock {
public:
    StateReadLock() = default;
    ~StateReadLock();
    StateReadLock(const StateReadLock&) = delete;
    StateReadLock& operator=(const StateReadLock&) = delete;

    // The descriptor of store's lock file, opened when needed; -1 while there is none (nothing
    // was ever written: no writer to wait for).
    int For(const StateStore& store);

private:
    int fd_ = -1;
    std::filesystem::path folder_;
};
