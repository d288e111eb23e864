#pragma once
// Small helpers shared by the tests.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder, removed with the object.
// Sets the umask of this process (inherited by the programs it starts) while alive.
class Umask {
public:
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

// A small file system of its own, mounted for the test's life (root only).
class TmpfsMount {
public:
    TmpfsMount(const std::string& path, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Folder() const { return path_.string() + "/"; }

private:
    std::filesystem::path path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// A data folder for a door-lock server on the port: "Option.ini" with the check-in store and
// the issue records on, an empty "Client.db", and "sim/" for the simulated encoder.
// Returns why it could not be made, or nothing.
std::string PrepareRecordingStation(const TempDir& dir, int port);

// What may stand at a device's state file instead of a regular file: a link to a file outside
// the data folder, a FIFO, a link to /dev/zero, a file over 64 KiB, a folder. Each is made at
// `path`; the file outside, when there is one, holds `content` and is given back.
struct SwappedStateFile {
    std::string what;
    std::function<std::string(const TempDir& outside, const std::string& path,
                              const std::string& content)> make;
};
std::vector<SwappedStateFile> SwappedStateFiles();

// Runs `call` on another thread; a call still waiting after a few seconds (opening the FIFO at
// `path`) is let go by opening the FIFO for writing. False when it had to be let go.
bool FinishesWithoutWaiting(const std::string& path, const std::function<void()>& call);
