#pragma once
// The program's own modules (the window part, PostgreSQL support): opened by their full path,
// beside the program (the deployment folder), else in the private library folder of an
// installation. A search by name would depend on the environment and on who calls dlopen.

#include <string>

// The module's handle (the program's modules are never closed: what they registered stays
// until the process ends), or null with the reasons in error. Nothing is loaded when the
// program's folder is unknown.
void* OpenPrivateModule(const std::string& fileName, std::string& error);
// The same for a program in exeFolder (as ExecutableFolder gives it); a folder that is empty
// or not absolute is unknown.
void* OpenPrivateModuleFrom(const std::string& exeFolder, const std::string& fileName,
                            std::string& error);
