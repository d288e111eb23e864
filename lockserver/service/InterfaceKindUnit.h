#pragma once
// The three interfaces a lockserver process can serve, and what each one is called.

#include <optional>
#include <string>
#include <string_view>

class TSysOption;

enum class InterfaceKind { Doorlock = 1, Police = 2, Member = 3 };

// Application title, window caption and About title of the kind's interface.
std::string InterfaceTitle(InterfaceKind kind);
// The line shown when the kind's listener starts.
std::string InterfaceStartLine(InterfaceKind kind);
// The line shown when any listener has stopped.
std::string InterfaceStopLine();
// The port setting that the kind listens on.
int InterfacePort(InterfaceKind kind, const TSysOption& sysOption);
// "door", "police" or "member", as given on the command line.
std::optional<InterfaceKind> ParseInterfaceKind(std::string_view name);
