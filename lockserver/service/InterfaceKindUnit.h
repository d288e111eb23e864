#pragma once
// The three interfaces a lockserver process can serve, and what each one is: one row of a
// table per kind, read by the service core, the entry and the window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/SysOptionUnit.h"

enum class InterfaceKind { Doorlock = 1, Police = 2, Member = 3 };

struct InterfaceKindInfo {
    InterfaceKind Kind;
    const char* Name;       // as given on the command line: "door", "police", "member"
    const char* Title;      // application title, window caption and About title
    const char* StartLine;  // shown when the kind's listener starts
    int32_t TSysOption::*Port;  // the port setting the kind listens on
};

// The kind's row.
const InterfaceKindInfo& InterfaceKindInfoOf(InterfaceKind kind);

std::string InterfaceTitle(InterfaceKind kind);
std::string InterfaceStartLine(InterfaceKind kind);
// The line shown when any listener has stopped.
std::string InterfaceStopLine();
int InterfacePort(InterfaceKind kind, const TSysOption& sysOption);
// The kind of a command-line name; nothing for an unknown name.
std::optional<InterfaceKind> ParseInterfaceKind(std::string_view name);
