#include "Paths.h"

#include <filesystem>
#include <system_error>

std::string ExecutableFolder()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "./";
    return WithTrailingSlash(exe.parent_path().string());
}

std::string WithTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) return "./";
    if (folder != "/") folder.push_back('/');
    return folder;
}
