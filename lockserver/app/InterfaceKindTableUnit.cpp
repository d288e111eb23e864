/*
 * Finds a kind's builder by linear search of a constant table, so row order is free.
 */
#include "app/InterfaceKindTableUnit.h"

#include <stdexcept>

namespace {
const InterfaceKindRow kRows[] = {
    {InterfaceKind::Doorlock, &BuildDoorlockKind},
    {InterfaceKind::Police, &BuildPoliceKind},
    {InterfaceKind::Member, &BuildMemberKind},
};
}  // namespace

const InterfaceKindRow& InterfaceKindRowOf(InterfaceKind kind)
{
    for (const InterfaceKindRow& row : kRows)
        if (row.Kind == kind) return row;
    // Reached when a kind has no row in kRows.
    throw std::logic_error("no row for an interface kind");
}
