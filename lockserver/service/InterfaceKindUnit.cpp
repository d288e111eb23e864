#include "service/InterfaceKindUnit.h"

#include "service/SysOptionUnit.h"

std::string InterfaceTitle(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::Doorlock: return "恒舟Hoteva门锁接口";
    case InterfaceKind::Police: return "恒舟Hoteva公安接口";
    case InterfaceKind::Member: return "恒舟Hoteva会员卡接口";
    }
    return {};
}

std::string InterfaceStartLine(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::Doorlock: return "门锁接口监听服务器已经启动...";
    case InterfaceKind::Police: return "公安接口监听服务器已经启动...";
    case InterfaceKind::Member: return "会员卡接口监听服务器已经启动...";
    }
    return {};
}

std::string InterfaceStopLine()
{
    return "接口监听服务器已经停止。";
}

int InterfacePort(InterfaceKind kind, const TSysOption& sysOption)
{
    switch (kind) {
    case InterfaceKind::Doorlock: return sysOption.DoorlockPortNo;
    case InterfaceKind::Police: return sysOption.PolicePortNo;
    case InterfaceKind::Member: return sysOption.MemberPortNo;
    }
    return 0;
}

std::optional<InterfaceKind> ParseInterfaceKind(std::string_view name)
{
    if (name == "door") return InterfaceKind::Doorlock;
    if (name == "police") return InterfaceKind::Police;
    if (name == "member") return InterfaceKind::Member;
    return std::nullopt;
}
