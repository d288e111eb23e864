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

    // The state file's text as it is now, read without the lock (nullopt: no state file yet).
    // The file is only ever replaced whole, by rename, so one read sees one complete state:
    // enough for a call that changes nothing. Throws StateError when it cannot be read.
    std::optional<std::string> ReadTextUnlocked() const;

    const std::filesystem::path& Folder() const { return folder_; }
    std::filesystem::path StateFile() const { return folder_ / "state"; }

private:
    std::filesystem::path folder_;
};
