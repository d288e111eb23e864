#include "doorlockservice/PgStoreModuleUnit.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/PrivateModuleUnit.h"

const PgStoreFunctions* LoadPgStore(std::string& error)
{
    // Loaded once per process; a failure is tried again at the next call.
    static std::mutex mutex;
    static const PgStoreFunctions* functions = nullptr;
    std::lock_guard hold(mutex);
    if (functions) return functions;
    void* handle = OpenPrivateModule(kPgStoreModule, error);
    if (!handle) return nullptr;
    auto entry = reinterpret_cast<const PgStoreFunctions* (*)()>(dlsym(handle, kPgStoreEntry));
    if (!entry) {
        error = std::string(kPgStoreModule) + " has no " + kPgStoreEntry;
        return nullptr;
    }
    functions = entry();
    return functions;
}
