#pragma once
// Small helpers shared by the tests.

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with the object.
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
