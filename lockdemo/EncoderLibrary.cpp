#include "EncoderLibrary.h"

#include <dlfcn.h>

#include <filesystem>

EncoderLibrary::EncoderLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates))
{
}

EncoderLibrary::~EncoderLibrary()
{
    if (handle_) dlclose(handle_);
}

std::vector<std::string> EncoderLibrary::DefaultCandidates()
{
    std::vector<std::string> candidates;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back((exe.parent_path() / kFileName).string());
    candidates.push_back(kFileName);
    return candidates;
}

bool EncoderLibrary::Load(std::string& error)
{
    if (handle_) return true;
    // Not loaded yet, or an earlier attempt failed: the library may have been put in place since.
    std::string reasons;
    for (const std::string& candidate : candidates_) {
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) return true;
        const char* reason = dlerror();
        reasons += "\n";
        reasons += reason ? reason : candidate;
    }
    error = std::string("无法加载门锁接口库 ") + kFileName + ":" + reasons;
    return false;
}

void* EncoderLibrary::Symbol(const char* name, std::string& error)
{
    if (!Load(error)) return nullptr;
    auto found = symbols_.find(name);
    if (found != symbols_.end()) return found->second;
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (!symbol) {
        error = std::string("门锁接口库 ") + kFileName + " 中没有函数 " + name;
        return nullptr;
    }
    symbols_.emplace(name, symbol);
    return symbol;
}
