#pragma once
// What a Windows DLL's PE header says about it.

#include <string>

// 32 or 64 for a Windows DLL built for x86 or x86-64; 0 for anything else (with why in error).
int DllBits(const std::string& path, std::string& error);
