#include "support/WineSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "WinePrefix.h"
#include "WinePrefixFolder.h"

namespace {

std::string BuildFolder() { return std::filesystem::path(DEPLOY_DIR).parent_path().string(); }

}  // namespace

static std::string CopyOfBuildPrefix(const std::string& prefix, const std::string& copy)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy(prefix, copy, fs::copy_options::recursive | fs::copy_options::create_hard_links |
                               fs::copy_options::copy_symlinks, ec);
    if (ec) return "cannot copy " + prefix + " to " + copy + ": " + ec.message();
    // Wine's own files at the top (the registry, the server's name) are written in place; the
    // server's folder belongs to the build prefix's server.
    fs::remove_all(fs::path(copy) / "tmp", ec);
    for (const auto& entry : fs::directory_iterator(copy)) {
        if (!entry.is_regular_file()) continue;
        const fs::path own = entry.path().string() + ".own";
        fs::copy_file(entry.path(), own, ec);
        if (!ec) fs::rename(own, entry.path(), ec);
        if (ec) return "cannot copy " + entry.path().string() + ": " + ec.message();
    }
    fs::create_directory(fs::path(copy) / "tmp", ec);
    fs::permissions(fs::path(copy) / "tmp", fs::perms::owner_all, ec);
    return "";
}

static std::string BuildPrefix()
{
    const std::string folder = BuildFolder() + "/wineprefix";
    const std::string lockPath = BuildFolder() + "/wineprefix.lock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        ADD_FAILURE() << "cannot lock " << lockPath;
        return "";
    }
    std::string error;
    const bool ready = WinePrefix(folder, "/usr/lib/wine").Prepare(error);
    ::close(lock);
    if (!ready) {
        ADD_FAILURE() << error;
        return "";
    }
    return folder;
}

std::string SharedWinePrefix(const std::string& folder)
{
    const std::string prefix = BuildPrefix();
    if (prefix.empty()) return "";
    const std::string copy = folder + "/" + kWinePrefixName;
    const std::string error = CopyOfBuildPrefix(prefix, copy);
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return "";
    }
    return copy;
}

std::string LinkSharedWinePrefix(const std::string& dataFolder)
{
    return SharedWinePrefix(dataFolder).empty() ? "no copy of the build's Wine prefix" : "";
}

std::string WindowsDllFolder(int bits)
{
    return BuildFolder() + (bits == 64 ? "/windows/x64" : "/windows/x86");
}
