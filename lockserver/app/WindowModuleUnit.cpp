#include "app/WindowModuleUnit.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/Paths.h"

namespace {
constexpr const char* kModule = "liblockserver-window.so";
}

std::unique_ptr<TWindowModule> TWindowModule::Load(std::string& error)
{
    const std::filesystem::path exeFolder = ExecutableFolder();
    error.clear();
    for (const std::filesystem::path& candidate :
         {exeFolder / kModule,
          (exeFolder / ".." / LOCKSERVER_PRIVATE_LIBDIR / kModule).lexically_normal()}) {
        // RTLD_GLOBAL is not needed: the module finds what it uses in the program itself.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = dlerror();
            error += (error.empty() ? "" : "; ") + (reason ? std::string(reason) : candidate.string());
            continue;
        }
        void* entry = dlsym(handle, kLockWindowEntry);
        if (!entry) {
            error = candidate.string() + " has no " + kLockWindowEntry;
            return nullptr;
        }
        return std::unique_ptr<TWindowModule>(new TWindowModule(reinterpret_cast<Create>(entry)));
    }
    return nullptr;
}

std::unique_ptr<ILockWindow> TWindowModule::CreateWindow(int* argc, char** argv) const
{
    return std::unique_ptr<ILockWindow>(create_(argc, argv));
}
