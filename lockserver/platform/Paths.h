#pragma once
// Folders the program works in.

#include <string>

// The folder of the running executable, with a trailing "/".
std::string ExecutableFolder();
// The folder with exactly one trailing "/".
std::string WithTrailingSlash(std::string folder);
