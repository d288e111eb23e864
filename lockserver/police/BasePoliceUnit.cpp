#include "police/BasePoliceUnit.h"

#include <stdexcept>

#include "platform/IniFile.h"
#include "police/SimulatedPoliceUnit.h"
#include "service/LogFileUnit.h"
#include "service/RequestXmlUnit.h"

namespace {
std::string Element(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}
}  // namespace

std::string BuildGuestXml(const TPoliceGuest& guest)
{
    std::optional<int32_t> gender = ReadDecimalInteger(guest.GenderID);
    if (!gender) throw std::invalid_argument("'" + guest.GenderID + "' is not a valid integer value");
    return "<Guest>" + Element("RoomNo", guest.RoomNo) + Element("EnterTime", guest.EnterTime) +
           "<IdCardTypeID>11</IdCardTypeID>" + Element("IdCardNo", guest.IdCardNo) +
           Element("Name", guest.Name) + Element("Nationality", guest.Nationality) +
           Element("GenderID", guest.GenderID) +
           Element("SalutationID", std::to_string(int64_t{*gender} + 1)) +
           Element("CountryCode", guest.CountryCode) + Element("ProvinceCode", guest.ProvinceCode) +
           Element("Address", guest.Address) + Element("Birthday", guest.Birthday) + "</Guest>";
}

std::unique_ptr<TBasePolice> CreatePoliceDevice(const std::string& iniPath,
                                                const std::string& dataDir, TLogFile& log)
{
    const std::string name = IniFile(iniPath).ReadString("PoliceOption", "Device", "");
    if (name.empty()) return nullptr;
    if (name == "simulated") return std::make_unique<TSimulatedPolice>(dataDir + "PoliceGuest.txt", log);
    log.WriteLog("未知的公安设备: " + name);
    return nullptr;
}
