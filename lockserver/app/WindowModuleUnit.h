#pragma once
// The window module (liblockserver-window.so), one of the program's private modules.

#include <memory>
#include <string>

#include "gui/LockWindowUnit.h"

class TWindowModule {
public:
    // The module, or nothing with the reasons in error.
    static std::unique_ptr<TWindowModule> Load(std::string& error);
    // Never unloaded: Qt leaves exit handlers and threads behind that need its code until the
    // process ends.
    ~TWindowModule() = default;
    TWindowModule(const TWindowModule&) = delete;
    TWindowModule& operator=(const TWindowModule&) = delete;

    // Creates the window part, with its application object.
    std::unique_ptr<ILockWindow> CreateWindow(int* argc, char** argv) const;

private:
    using Create = ILockWindow* (*)(int*, char**);
    explicit TWindowModule(Create create) : create_(create) {}

    Create create_;
};
