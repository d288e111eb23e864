#pragma once
// The composition of each interface kind: one row per kind. What the service core knows of a
// kind (title, port setting, lines) is its InterfaceKindInfo row; this row adds what only the
// entry may know, how the kind's parts are built.

#include <memory>

#include "app/KindPartsUnit.h"

struct InterfaceKindRow {
    InterfaceKind Kind;
    // Builds the kind's parts; nothing, after telling the log, standard error and (with a
    // window) an error box why, when the process cannot serve the kind.
    std::unique_ptr<TKindParts> (*Build)(const ProcessParts& process);
};

const InterfaceKindRow& InterfaceKindRowOf(InterfaceKind kind);

// Each kind's builder, in its own unit.
std::unique_ptr<TKindParts> BuildDoorlockKind(const ProcessParts& process);
std::unique_ptr<TKindParts> BuildMemberKind(const ProcessParts& process);
std::unique_ptr<TKindParts> BuildPoliceKind(const ProcessParts& process);
