/*
 * Chooses the member-card reader from the ini file, returning null both when none is configured
 * and when the name is unknown.
 */
#include "member/BaseMemberUnit.h"

#include "member/SimulatedMemberUnit.h"
#include "platform/IniFile.h"
#include "service/LogFileUnit.h"

std::unique_ptr<TBaseMember> CreateMemberDevice(const std::string& iniPath,
                                                const std::string& dataDir, TLogFile& log)
{
    const std::string name = IniFile(iniPath).ReadString("MemberOption", "Device", "");
    if (name.empty()) return nullptr;
    // The folder is joined as it stands, so it must end in a separator: "/data/" gives
    // "/data/MemberCard.txt".
    if (name == "simulated") return std::make_unique<TSimulatedMember>(dataDir + "MemberCard.txt", log);
    log.WriteLog("未知的会员卡设备: " + name);
    return nullptr;
}
