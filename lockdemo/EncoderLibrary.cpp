#include "EncoderLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <iterator>

#include "EncoderHost.h"  // only the declarations: libencoderhost.so is bound by name

namespace {

// The encoder functions that libencoderhost.so can serve, with the bit that tells whether the
// DLL exports them.
struct HostFunction {
    const char* name;
    uint32_t bit;
};
constexpr HostFunction kHostFunctions[] = {
    {"SDK_QXOpenCom", ENCODERHOST_FN_OPENCOM},
    {"SDK_QXCloseCom", ENCODERHOST_FN_CLOSECOM},
    {"SDK_QXScanReaderPort", ENCODERHOST_FN_SCANREADERPORT},
    {"SDK_QXHotelAuthID", ENCODERHOST_FN_HOTELAUTHID},
    {"SDK_QXWriteGuestCard", ENCODERHOST_FN_WRITEGUESTCARD},
    {"SDK_QXReadGuestCard", ENCODERHOST_FN_READGUESTCARD},
    {"SDK_QXClearGuestCard", ENCODERHOST_FN_CLEARGUESTCARD},
};

uint32_t HostFunctionBit(const std::string& name)
{
    for (const HostFunction& f : kHostFunctions)
        if (name == f.name) return f.bit;
    return 0;
}

std::filesystem::path ExecutableFolder(std::error_code& ec)
{
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

void LogHostLine(void*, const char* line)
{
    std::cerr << "lockdemo: " << line << std::endl;
}

template <typename Fn>
Fn HostSymbol(void* host, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(host, name));
}

}  // namespace

void EncoderLibrary::Unload::operator()(void* handle) const
{
    dlclose(handle);
}

EncoderLibrary::EncoderLibrary(std::vector<std::string> candidates)
    : name_(candidates.empty() ? kFileName
                               : std::filesystem::path(candidates.front()).filename().string()),
      candidates_(std::move(candidates))
{
}

EncoderLibrary::EncoderLibrary(WindowsDll dll)
    : name_(std::filesystem::path(dll.path).filename().string()),
      candidates_(dll.hostLibraries), dll_(std::move(dll))
{
}

EncoderLibrary::~EncoderLibrary()
{
    // The host goes before the library that runs it; handle_ is released after this.
    if (closeHost_) closeHost_();
}

std::vector<std::string> EncoderLibrary::DefaultCandidates()
{
    return OwnFolderCandidates(kFileName);
}

std::vector<std::string> EncoderLibrary::HostCandidates()
{
    return OwnFolderCandidates(kHostFileName);
}

std::vector<std::string> EncoderLibrary::OwnFolderCandidates(const char* fileName)
{
    // Only folders that belong to the program: a bare name would reach the loader's search,
    // and with it whatever folder the search happens to include.
    std::error_code ec;
    const auto folder = ExecutableFolder(ec);
    if (ec || !folder.is_absolute()) return {};
    const auto installed = folder / ".." / LOCKDEMO_PRIVATE_LIBDIR / fileName;
    return {(folder / fileName).string(), installed.lexically_normal().string()};
}

bool EncoderLibrary::Load(std::string& error)
{
    if (handle_) return true;
    // Not loaded yet, or an earlier attempt failed: the library may have been put in place since.
    std::string reasons;
    Handle handle;
    for (const std::string& candidate : candidates_) {
        handle.reset(dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (handle) break;
        const char* reason = dlerror();
        reasons += "\n";
        reasons += reason ? reason : candidate;
    }
    if (handle && dll_ && !OpenHost(handle.get(), reasons)) handle.reset();
    if (!handle) {
        error = "无法加载门锁接口库 " + name_ + ":" + reasons;
        return false;
    }
    handle_ = std::move(handle);
    return true;
}

bool EncoderLibrary::OpenHost(void* host, std::string& reason)
{
    const auto open = HostSymbol<decltype(&EncoderHost_Open)>(host, "EncoderHost_Open");
    const auto functions = HostSymbol<decltype(&EncoderHost_Functions)>(host, "EncoderHost_Functions");
    const auto close = HostSymbol<decltype(&EncoderHost_Close)>(host, "EncoderHost_Close");
    if (!open || !functions || !close) {
        reason += std::string("\n") + kHostFileName + " is not the encoder host library";
        return false;
    }
    std::error_code ec;
    if (!std::filesystem::exists(dll_->winePrefix, ec)) {
        std::cout << "lockdemo: preparing the Wine prefix " << dll_->winePrefix << " for "
                  << dll_->path << " (first use, this takes a minute)" << std::endl;
    }
    EncoderHostSettings settings{};
    settings.dllPath = dll_->path.c_str();
    settings.winePrefix = dll_->winePrefix.c_str();
    settings.callSeconds = 30;
    settings.requiredFunctions = 0;  // a missing function is reported when a button needs it
    settings.log = LogHostLine;
    char why[1024] = "";
    if (open(&settings, why, static_cast<int32_t>(std::size(why))) != 0) {
        reason += std::string("\n") + why;
        return false;
    }
    closeHost_ = close;
    hostFunctions_ = functions();
    return true;
}

void* EncoderLibrary::Symbol(const char* name, std::string& error)
{
    if (!Load(error)) return nullptr;
    auto found = symbols_.find(name);
    if (found != symbols_.end()) return found->second;
    // Through the host, libencoderhost.so has every name; what counts is what the DLL exports.
    const bool exported = !dll_ || (hostFunctions_ & HostFunctionBit(name)) != 0;
    dlerror();
    void* symbol = exported ? dlsym(handle_.get(), name) : nullptr;
    if (!symbol) {
        error = "门锁接口库 " + name_ + " 中没有函数 " + name;
        return nullptr;
    }
    symbols_.emplace(name, symbol);
    return symbol;
}
