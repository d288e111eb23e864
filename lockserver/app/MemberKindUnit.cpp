// The member-card kind: the reader that "Option.ini" names, if any, behind its lock.

#include "app/DeviceKindUnit.h"
#include "app/InterfaceKindTableUnit.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"

std::unique_ptr<TKindParts> BuildMemberKind(const ProcessParts& process)
{
    return std::make_unique<TDeviceKind<TBaseMember, TMemberMessageHandler, &IKindVisitor::Member>>(
        process.Log, CreateMemberDevice(process.IniPath, process.DataDir, process.Log));
}
