#include "platform/PrivateModuleUnit.h"

#include <dlfcn.h>

#include <filesystem>

#include "platform/Paths.h"

void* OpenPrivateModule(const std::string& fileName, std::string& error)
{
    return OpenPrivateModuleFrom(ExecutableFolder(), fileName, error);
}

void* OpenPrivateModuleFrom(const std::string& exeFolderName, const std::string& fileName,
                            std::string& error)
{
    const std::filesystem::path exeFolder = exeFolderName;
    // A relative folder would be looked up from the current folder, where anyone may have put
    // a library under the module's name: better no module than that one.
    if (!exeFolder.is_absolute()) {
        error = fileName + " is not loaded: the folder of the program is unknown (is /proc mounted?)";
        return nullptr;
    }
    error.clear();
    for (const std::filesystem::path& candidate :
         {exeFolder / fileName,
          (exeFolder / ".." / LOCKSERVER_PRIVATE_LIBDIR / fileName).lexically_normal()}) {
        // Local: a module finds what it uses in the program itself.
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        const char* reason = dlerror();
        error += (error.empty() ? "" : "; ") + (reason ? std::string(reason) : candidate.string());
    }
    return nullptr;
}

void* OpenPrivateModuleEntry(const std::string& fileName, const char* entryName, std::string& error)
{
    void* handle = OpenPrivateModule(fileName, error);
    if (!handle) return nullptr;
    void* entry = dlsym(handle, entryName);
    if (!entry) error = fileName + " has no " + entryName;
    return entry;
}
