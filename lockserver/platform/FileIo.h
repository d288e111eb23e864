#pragma once
// Whole-file reading and crash-safe replacing of small files.

#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

// An open descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    bool Close()
    {
        if (fd_ < 0) return true;
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }

private:
    int fd_;
};

// The whole file, or nothing when it does not exist (failed false) or cannot be read
// (failed true).
std::optional<std::string> ReadAll(const std::string& path, bool& failed);

// A small state file that anyone with access to its folder might have swapped: opened without
// following a link and without waiting on a FIFO, it must be a regular file of at most maxBytes.
// Nothing, with failed false, when it does not exist; with failed true and `why` set when it is
// anything else or cannot be read.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t maxBytes, bool& failed,
                                           std::string& why);

// A new file at a free name `prefix` + six random characters, opened for writing and created
// with `mode` less the umask; `path` is set to its name. Invalid when none can be created.
Fd CreateUniqueFile(const std::string& prefix, mode_t mode, std::string& path);

// The folder and any missing parents, each new one made with `mode` less the umask.
bool CreateFolders(const std::string& path, mode_t mode);

// Writes every byte, retrying after interruptions.
bool WriteAllFd(int fd, const std::string& data);

// Replaces the file by a complete new one: a temporary file in the same folder, flushed to disk
// and renamed over the original, so a crash leaves either the old or the new file, never half.
// A new file gets mode 0600 less the umask (such files hold passwords); a replaced one keeps its permission bits and, where allowed, its
// owner. A symbolic link is written through to its target. False, with nothing changed, for a
// present file that may not be written (no write bit, or no write access).
bool ReplaceFile(const std::string& path, const std::string& data);

// Like ReplaceFile, but the name itself is replaced: a link, FIFO or other entry there is
// replaced by the new file, never written through. A present regular file keeps its mode; a
// new file gets newMode. False for a folder there and for a present file that may not be
// written.
bool ReplaceFileEntry(const std::string& path, const std::string& data, mode_t newMode);
