/*
 * Works out folder names as text and asks the file system about them, creating nothing. Folder
 * results end in "/" so that callers can append a file name directly; an empty result means the
 * folder is unknown.
 */
#include "Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string ExecutableFolder(const std::string& selfLink)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(selfLink, ec);
    if (ec || !exe.is_absolute()) return "";
    return WithTrailingSlash(exe.parent_path().string());
}

std::string WithTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return "./";
    if (folder != "/") folder.push_back('/');
    return folder;
}

bool IsWritableFolder(const std::string& folder)
{
    std::error_code ec;
    // Creating an entry takes search permission on the folder as well as write permission.
    return std::filesystem::is_directory(folder, ec) && access(folder.c_str(), W_OK | X_OK) == 0;
}

bool IsInstalledProgramFolder(const std::string& folder)
{
    // The added slash makes parent_path drop only the slash: "/usr/bin" becomes "/usr/bin/", then
    // "/usr/bin", whose last part is "bin".
    return std::filesystem::path(WithTrailingSlash(folder)).parent_path().filename() == "bin";
}

std::string UserStateFolder(const std::string& name)
{
    // A relative XDG_STATE_HOME is invalid by the XDG rules and must be ignored.
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (stateHome && stateHome[0] == '/') return WithTrailingSlash(stateHome) + name + "/";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return WithTrailingSlash(home) + ".local/state/" + name + "/";
    return "";
}
