#pragma once
// The program's own modules (the window part, PostgreSQL support): opened by their full path,
// beside the program (the deployment folder), else in the private library folder of an
// installation. A search by name would depend on the environment and on who calls dlopen.

#include <mutex>
#include <string>

// The module's handle (the program's modules are never closed: what they registered stays
// until the process ends), or null with the reasons in error. Nothing is loaded when the
// program's folder is unknown.
void* OpenPrivateModule(const std::string& fileName, std::string& error);
// The same for a program in exeFolder (as ExecutableFolder gives it); a folder that is empty
// or not absolute is unknown.
void* OpenPrivateModuleFrom(const std::string& exeFolder, const std::string& fileName,
                            std::string& error);

// The module's entry point: the function named entryName in it (a C function taking nothing),
// or null with the reason in error.
void* OpenPrivateModuleEntry(const std::string& fileName, const char* entryName, std::string& error);

// The table of functions that a module's entry returns, loaded at the first call and kept for
// the process; null with the reason in error, and tried again at the next call.
template <class Functions>
const Functions* LoadPrivateModuleFunctions(const std::string& fileName, const char* entryName,
                                            std::string& error)
{
    static std::mutex mutex;  // one per table type, as is the table
    static const Functions* functions = nullptr;
    std::lock_guard hold(mutex);
    if (functions) return functions;
    void* entry = OpenPrivateModuleEntry(fileName, entryName, error);
    if (!entry) return nullptr;
    functions = reinterpret_cast<const Functions* (*)()>(entry)();
    return functions;
}
