#include "fias/FiasLinkModuleUnit.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/PrivateModuleUnit.h"

const FiasLinkFunctions* LoadFiasLink(std::string& error)
{
    // Loaded once per process; a failure is tried again at the next call.
    static std::mutex mutex;
    static const FiasLinkFunctions* functions = nullptr;
    std::lock_guard hold(mutex);
    if (functions) return functions;
    void* handle = OpenPrivateModule(kFiasLinkModule, error);
    if (!handle) return nullptr;
    auto entry = reinterpret_cast<const FiasLinkFunctions* (*)()>(dlsym(handle, kFiasLinkEntry));
    if (!entry) {
        error = std::string(kFiasLinkModule) + " has no " + kFiasLinkEntry;
        return nullptr;
    }
    functions = entry();
    return functions;
}
