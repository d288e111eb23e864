#include "WinePrefix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "HostLauncher.h"
#include "WinePrefixFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPrepareSeconds = 600;  // a slow disk and a first start of Wine's services
constexpr int kToolSeconds = 120;

using Clock = ChildProcess::Clock;

Clock::time_point In(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// An empty file, on disk before this returns.
bool WriteMarker(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace

WinePrefix::WinePrefix(std::string folder, std::string wineDir, std::string launcher)
    : folder_(std::move(folder)), wineDir_(std::move(wineDir)), launcher_(std::move(launcher))
{
}

bool WinePrefix::Ready(const std::string& folder)
{
    std::error_code ec;
    return fs::is_regular_file(fs::path(folder) / kWinePrefixReadyMarker, ec);
}

std::string WinePrefix::Loader(int bits) const
{
    return wineDir_ + (bits == 32 ? "/wine" : "/wine64");
}

std::string WinePrefix::Server() const
{
    const std::string server = wineDir_ + "/wineserver";
    return ::access(server.c_str(), X_OK) == 0 ? server : "";
}

std::vector<std::string> WinePrefix::Environment() const
{
    std::vector<std::string> env;
    bool debugSet = false;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // An administrator's own WINEDEBUG is kept, for finding trouble in a maker's library.
        if (name == "WINEDEBUG") debugSet = true;
        if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 || name == "TZ" ||
            name == "WINEDEBUG" || name == "QXSIM_DIR")
            env.push_back(entry);
    }
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    env.push_back("HOME=" + folder_);
    env.push_back("USER=encoderhost");
    env.push_back("LOGNAME=encoderhost");
    // Fontconfig's cache where it can write it; nothing else is writable to it.
    env.push_back("XDG_CACHE_HOME=" + folder_ + "/cache");
    env.push_back("WINEPREFIX=" + folder_);
    env.push_back("TMPDIR=" + ServerFolder());
    if (!debugSet) env.push_back("WINEDEBUG=-all");
    // No Mono or Gecko installers, no desktop menu entries.
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
    return env;
}

bool WinePrefix::Prepare(std::string& error) const
{
    // Wine refuses a prefix of another user; say so in our words, with the way out. Root runs
    // Wine as another user, to whom it hands the prefix.
    struct stat info {};
    if (::stat(folder_.c_str(), &info) == 0 && info.st_uid != ::geteuid() && ::geteuid() != 0) {
        error = "the Wine prefix " + folder_ + " belongs to user " + std::to_string(info.st_uid) +
                ", not to this one (" + std::to_string(::geteuid()) +
                "): run as that user, or delete it to have it made again";
        return false;
    }
    if (Ready(folder_)) return true;
    // Only a folder that we started (and marked so first) is ours to remove; whatever else
    // stands here is somebody's, and stays as it is.
    std::error_code ec;
    const bool leftOver = fs::exists(fs::symlink_status(folder_, ec));
    if (leftOver && !fs::is_regular_file(fs::path(folder_) / kWinePrefixStartedMarker, ec)) {
        error = "the Wine prefix folder " + folder_ +
                " was not made by this program: it is left as it is; move it away to have the "
                "prefix made there";
        return false;
    }
    if (::access(Loader(64).c_str(), X_OK) != 0 && ::access(Loader(32).c_str(), X_OK) != 0) {
        error = "Wine is not installed: no " + Loader(64) + " (apt install wine wine64)";
        return false;
    }
    ec.clear();
    if (leftOver) fs::remove_all(folder_, ec);
    if (ec) {
        error = "cannot remove the unfinished Wine prefix " + folder_ + ": " + ec.message();
        return false;
    }
    if (::mkdir(folder_.c_str(), 0750) != 0) {
        error = "cannot make the Wine prefix folder " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteMarker(folder_ + "/" + kWinePrefixStartedMarker, error)) return false;
    for (const char* sub : {"/tmp", "/cache"}) {
        if (::mkdir((folder_ + sub).c_str(), 0700) != 0) {
            error = "cannot make " + folder_ + sub + ": " + std::strerror(errno);
            return false;
        }
    }
    // Wine runs inside the walls from the first: its programs are the launcher's.
    HostLauncher launcher;
    HostLauncher::Settings settings;
    settings.program = launcher_;
    settings.prefix = folder_;
    settings.prepare = true;
    settings.env = Environment();
    // The 64-bit loader makes any prefix; the 32-bit one is for 32-bit hosts.
    std::string loader = Loader(64);
    if (::access(loader.c_str(), X_OK) != 0) loader = Loader(32);
    if (wineDir_.rfind("/usr/", 0) != 0) settings.readOnly.push_back(fs::path(wineDir_).parent_path().string());
    std::string step;
    const auto deadline = In(kPrepareSeconds);
    if (!launcher.Start(settings, deadline, -1, step) ||
        !launcher.Run({loader, "wineboot", "--init"}, deadline, -1, step) ||
        // A crash is the host's to report: no debugger, no dialog.
        !launcher.Run({loader, "reg", "delete", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug",
                       "/v", "Debugger", "/f"}, In(kToolSeconds), -1, step) ||
        !launcher.Run({loader, "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
                       "REG_DWORD", "/d", "0", "/f"}, In(kToolSeconds), -1, step) ||
        // The server has written the registry before it ends.
        (!Server().empty() && !launcher.Run({Server(), "-w"}, In(kToolSeconds), -1, step))) {
        error = "cannot make the Wine prefix " + folder_ + ": " + step;
        return false;
    }
    launcher.Stop();
    return WriteMarker(folder_ + "/" + kWinePrefixReadyMarker, error);
}
