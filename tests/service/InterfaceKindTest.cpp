#include "service/InterfaceKindUnit.h"

#include <optional>

#include <gtest/gtest.h>

namespace {

// The command line names each kind by its row's name, exactly; nothing else is a kind.
TEST(InterfaceKind, CommandLineNames)
{
    struct Case { const char* name; std::optional<InterfaceKind> kind; };
    const Case cases[] = {{"door", InterfaceKind::Doorlock}, {"police", InterfaceKind::Police},
                          {"member", InterfaceKind::Member},  {"Door", std::nullopt},
                          {"doorlock", std::nullopt},        {"", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(ParseInterfaceKind(c.name), c.kind) << c.name;
    for (InterfaceKind kind : {InterfaceKind::Doorlock, InterfaceKind::Police, InterfaceKind::Member})
        EXPECT_EQ(ParseInterfaceKind(InterfaceKindInfoOf(kind).Name), kind);
}

}  // namespace
