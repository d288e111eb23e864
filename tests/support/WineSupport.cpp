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

std::string SharedWinePrefix()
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

std::string LinkSharedWinePrefix(const std::string& dataFolder)
{
    const std::string prefix = SharedWinePrefix();
    if (prefix.empty()) return "no shared Wine prefix";
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::path(dataFolder) / kWinePrefixName;
    std::filesystem::create_directory_symlink(prefix, link, ec);
    return ec ? "cannot link " + link.string() + ": " + ec.message() : "";
}

std::string WindowsDllFolder(int bits)
{
    return BuildFolder() + (bits == 64 ? "/windows/x64" : "/windows/x86");
}
