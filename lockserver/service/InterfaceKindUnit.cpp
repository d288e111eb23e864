/*
 * Holds what differs between the interfaces in one constant table. Title, start line and port are
 * found by kind through InterfaceKindInfoOf, while ParseInterfaceKind searches the same rows by
 * name.
 */
#include "service/InterfaceKindUnit.h"

#include <array>

namespace {

const std::array<InterfaceKindInfo, 3> kKinds = {{
    {InterfaceKind::Doorlock, "door", "恒舟Hoteva门锁接口", "门锁接口监听服务器已经启动...",
     &TSysOption::DoorlockPortNo},
    {InterfaceKind::Police, "police", "恒舟Hoteva公安接口", "公安接口监听服务器已经启动...",
     &TSysOption::PolicePortNo},
    {InterfaceKind::Member, "member", "恒舟Hoteva会员卡接口", "会员卡接口监听服务器已经启动...",
     &TSysOption::MemberPortNo},
}};

}  // namespace

const InterfaceKindInfo& InterfaceKindInfoOf(InterfaceKind kind)
{
    for (const InterfaceKindInfo& info : kKinds)
        if (info.Kind == kind) return info;
    return kKinds.front();  // every enumerator has its row; a cast-in value gets the door's
}

std::string InterfaceTitle(InterfaceKind kind)
{
    return InterfaceKindInfoOf(kind).Title;
}

std::string InterfaceStartLine(InterfaceKind kind)
{
    return InterfaceKindInfoOf(kind).StartLine;
}

std::string InterfaceStopLine()
{
    return "接口监听服务器已经停止。";
}

int InterfacePort(InterfaceKind kind, const TSysOption& sysOption)
{
    // The row holds a pointer to member, so the port is read from the given sysOption at each
    // call. Its range is not checked here.
    return sysOption.*(InterfaceKindInfoOf(kind).Port);
}

std::optional<InterfaceKind> ParseInterfaceKind(std::string_view name)
{
    // Compares contents exactly: "door" gives Doorlock, "Door" gives nothing.
    for (const InterfaceKindInfo& info : kKinds)
        if (name == info.Name) return info.Kind;
    return std::nullopt;
}
