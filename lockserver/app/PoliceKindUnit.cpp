// The police kind: the guest source that "Option.ini" names, if any, behind its lock.

#include "app/DeviceKindUnit.h"
#include "app/InterfaceKindTableUnit.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"

std::unique_ptr<TKindParts> BuildPoliceKind(const ProcessParts& process)
{
    return std::make_unique<TDeviceKind<TBasePolice, TPoliceMessageHandler, &IKindVisitor::Police>>(
        process.Log, CreatePoliceDevice(process.IniPath, process.DataDir, process.Log));
}
