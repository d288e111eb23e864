/*
 * Resolves the window library's entry function once and keeps only its pointer for creating
 * windows.
 */
#include "app/WindowModuleUnit.h"

#include <dlfcn.h>

#include "platform/PrivateModuleUnit.h"

std::unique_ptr<TWindowModule> TWindowModule::Load(std::string& error)
{
    void* handle = OpenPrivateModule("liblockserver-window.so", error);
    if (!handle) return nullptr;
    void* entry = dlsym(handle, kLockWindowEntry);
    if (!entry) {
        error = std::string("liblockserver-window.so has no ") + kLockWindowEntry;
        return nullptr;
    }
    // Plain new, as make_unique cannot reach the private constructor; handle is never closed, so
    // entry stays valid.
    return std::unique_ptr<TWindowModule>(new TWindowModule(reinterpret_cast<Create>(entry)));
}

std::unique_ptr<ILockWindow> TWindowModule::CreateWindow(int* argc, char** argv) const
{
    return std::unique_ptr<ILockWindow>(create_(argc, argv));
}
