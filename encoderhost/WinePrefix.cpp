#include "WinePrefix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ChildProcess.h"
#include "WinePrefixFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPrepareSeconds = 600;  // a slow disk and a first start of Wine's services
constexpr int kToolSeconds = 120;

using Clock = ChildProcess::Clock;

Clock::time_point In(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Runs argv to its end before the deadline; a readable abandonFd (if not -1) ends the wait too.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         Clock::time_point deadline, std::string& error, int abandonFd = -1)
{
    ChildProcess child;
    child.SetAbandonFd(abandonFd);
    if (!child.Start(argv, env, ChildProcess::Io::Quiet, error)) return false;
    const auto started = Clock::now();
    if (!child.WaitUntil(deadline)) {
        child.Kill();
        const auto waited = std::chrono::ceil<std::chrono::seconds>(Clock::now() - started).count();
        error = argv[0] + " " + argv[1] +
                (Clock::now() < deadline ? " was abandoned"
                                         : " did not finish within " + std::to_string(waited) + " s");
        return false;
    }
    if (child.ExitStatus() != 0) {
        error = argv[0] + " " + argv[1] + " ended with " + child.EndDescription();
        return false;
    }
    return true;
}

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

WinePrefix::WinePrefix(std::string folder, std::string wineDir)
    : folder_(std::move(folder)), wineDir_(std::move(wineDir))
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

std::vector<std::string> WinePrefix::Environment() const
{
    std::vector<std::string> env;
    bool debugSet = false;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("WINEPREFIX=", 0) == 0 || entry.rfind("WINEDLLOVERRIDES=", 0) == 0 ||
            entry.rfind("WINEARCH=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0)
            continue;
        // An administrator's own WINEDEBUG is kept, for finding trouble in a maker's library.
        if (entry.rfind("WINEDEBUG=", 0) == 0) debugSet = true;
        env.push_back(entry);
    }
    env.push_back("WINEPREFIX=" + folder_);
    env.push_back("TMPDIR=" + ServerFolder());
    if (!debugSet) env.push_back("WINEDEBUG=-all");
    // No Mono or Gecko installers, no desktop menu entries.
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
    return env;
}

bool WinePrefix::EndServer(Clock::time_point deadline, int abandonFd, std::string& error) const
{
    const std::string server = wineDir_ + "/wineserver";
    if (::access(server.c_str(), X_OK) != 0) return true;  // no Wine here: no server either
    // -k fails when no server runs, which is what it is for.
    std::string none;
    Run({server, "-k"}, Environment(), deadline, none, abandonFd);
    return Run({server, "-w"}, Environment(), deadline, error, abandonFd);
}

bool WinePrefix::MakeServerFolder(std::string& error) const
{
    if (::mkdir(ServerFolder().c_str(), 0700) == 0 || errno == EEXIST) return true;
    error = "cannot make " + ServerFolder() + ": " + std::strerror(errno);
    return false;
}

bool WinePrefix::RemoveRootDrive(std::string& error) const
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(folder_) / "dosdevices", ec)) {
        const std::string name = entry.path().filename().string();
        // Drives are "x:" (and "x::" for their raw device); ports and the rest stay.
        const bool drive = (name.size() == 2 || name.size() == 3) && name[1] == ':';
        std::error_code linkError;
        if (!drive || !entry.is_symlink(linkError)) continue;
        if (fs::weakly_canonical(fs::path(folder_) / "dosdevices" / fs::read_symlink(entry.path(), linkError),
                                 linkError) != "/")
            continue;
        if (!fs::remove(entry.path(), linkError) && linkError) {
            error = "cannot remove " + entry.path().string() + ": " + linkError.message();
            return false;
        }
    }
    return true;
}

std::vector<std::string> WinePrefix::ComDevices() const
{
    std::vector<std::string> devices;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(folder_) / "dosdevices", ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code linkError;
        if (name.rfind("com", 0) != 0 || !entry.is_symlink(linkError)) continue;
        const fs::path target = fs::read_symlink(entry.path(), linkError);
        if (!linkError && target.is_absolute()) devices.push_back(target.string());
    }
    return devices;
}

bool WinePrefix::RunWine(const std::vector<std::string>& args, int seconds, std::string& error) const
{
    // The 64-bit loader makes and changes any prefix; the 32-bit one is for 32-bit hosts.
    std::string loader = Loader(64);
    if (::access(loader.c_str(), X_OK) != 0) loader = Loader(32);
    std::vector<std::string> argv{loader};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, Environment(), In(seconds), error);
}

bool WinePrefix::WaitForServer(int seconds, std::string& error) const
{
    return Run({wineDir_ + "/wineserver", "-w"}, Environment(), In(seconds), error);
}

bool WinePrefix::Prepare(std::string& error) const
{
    // Wine refuses a prefix of another user; say so in our words, with the way out.
    struct stat info {};
    if (::stat(folder_.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
        error = "the Wine prefix " + folder_ + " belongs to user " + std::to_string(info.st_uid) +
                ", not to this one (" + std::to_string(::geteuid()) +
                "): run as that user, or delete it to have it made again";
        return false;
    }
    if (Ready(folder_)) return MakeServerFolder(error);  // a prefix of an older version has none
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
    if (!MakeServerFolder(error)) return false;
    std::string step;
    if (!RunWine({"wineboot", "--init"}, kPrepareSeconds, step) ||
        // A crash is the host's to report: no debugger, no dialog.
        !RunWine({"reg", "delete", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug",
                  "/v", "Debugger", "/f"}, kToolSeconds, step) ||
        !RunWine({"reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t",
                  "REG_DWORD", "/d", "0", "/f"}, kToolSeconds, step) ||
        !WaitForServer(kToolSeconds, step)) {
        error = "cannot make the Wine prefix " + folder_ + ": " + step;
        return false;
    }
    return WriteMarker(folder_ + "/" + kWinePrefixReadyMarker, error);
}

bool WinePrefix::MapComPort(int port, const std::string& device, std::string& error) const
{
    if (port < 1 || port > 255) {
        error = "no COM port to map " + device + " to (the port name is not COM1 to COM8)";
        return false;
    }
    const std::string name = "com" + std::to_string(port);
    const fs::path link = fs::path(folder_) / "dosdevices" / name;
    std::error_code ec;
    if (fs::is_symlink(link, ec) && fs::read_symlink(link, ec) == device) return true;

    std::string step;
    // The server that reg starts has ended before this returns: a confined host then starts
    // its own.
    if (!RunWine({"reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM" + std::to_string(port),
                  "/t", "REG_SZ", "/d", device, "/f"}, kToolSeconds, step) ||
        !WaitForServer(kToolSeconds, step)) {
        error = "cannot map COM" + std::to_string(port) + " to " + device + ": " + step;
        return false;
    }
    const fs::path temporary = link.string() + ".new";
    fs::remove(temporary, ec);
    fs::create_symlink(device, temporary, ec);
    if (!ec) fs::rename(temporary, link, ec);
    if (ec) {
        error = "cannot link " + link.string() + " to " + device + ": " + ec.message();
        return false;
    }
    return true;
}
