#pragma once
// The program's own modules (the window part, PostgreSQL support): opened by their full path,
// beside the program (the deployment folder), else in the private library folder of an
// installation. A search by name would depend on the environment and on who calls dlopen.

#include <string>

// The module's handle (never closed: what it registered stays until the process ends), or
// null with the reasons in error.
void* OpenPrivateModule(const std::string& fileName, std::string& error);
