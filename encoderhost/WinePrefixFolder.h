#pragma once
// Where the encoder host's Wine prefix lives in a program's data folder, and the files that
// mark a prefix as ours. Header-only: lockserver and lockdemo load libencoderhost.so by name
// and link nothing of it.

#include <filesystem>
#include <string>

// The prefix's own name: a data folder may be any folder (a home folder, say), whose "wine"
// may well be somebody else's.
inline constexpr const char* kWinePrefixName = "encoderhost-wine";
// Written into the folder before Wine runs in it: the folder is ours to remove while unfinished.
inline constexpr const char* kWinePrefixStartedMarker = "encoderhost-started";
// Written last: the prefix is complete.
inline constexpr const char* kWinePrefixReadyMarker = "encoderhost-ready";

// The prefix of a data folder: "encoderhost-wine", unless only an older installation's
// finished prefix "wine" is there (it carries our ready marker), which is kept in use.
inline std::string WinePrefixFolder(const std::string& dataFolder)
{
    namespace fs = std::filesystem;
    const fs::path current = fs::path(dataFolder) / kWinePrefixName;
    const fs::path old = fs::path(dataFolder) / "wine";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(current, ec)) && fs::is_regular_file(old / kWinePrefixReadyMarker, ec))
        return old.string();
    return current.string();
}
