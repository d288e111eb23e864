#pragma once
// Folders the program works in.

#include <string>

// The folder of the running executable, with a trailing "/", from the link the kernel keeps
// to it (selfLink). Empty when the link cannot be read (no /proc) or is not absolute: the
// callers must then do without, never fall back to the current folder.
std::string ExecutableFolder(const std::string& selfLink = "/proc/self/exe");
// The folder with exactly one trailing "/".
std::string WithTrailingSlash(std::string folder);
// True when the folder exists and this process may create files in it.
bool IsWritableFolder(const std::string& folder);
// True for a folder named "bin": installed programs live there, never their data (root could
// write there, but must not).
bool IsInstalledProgramFolder(const std::string& folder);
// The per-user state folder of a program, with a trailing "/": $XDG_STATE_HOME/NAME when that
// variable holds an absolute path, else $HOME/.local/state/NAME; empty when neither is known.
// Nothing is created.
std::string UserStateFolder(const std::string& name);
