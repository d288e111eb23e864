/*
 * Turns a guest record into XML and picks the police device named in the settings file. A null
 * device is a normal result, so callers must check for it before use.
 */
#include "police/BasePoliceUnit.h"

#include <stdexcept>

#include "platform/IniFile.h"
#include "police/SimulatedPoliceUnit.h"
#include "service/LogFileUnit.h"
#include "service/RequestXmlUnit.h"

std::string BuildGuestXml(const TPoliceGuest& guest)
{
    std::optional<int32_t> gender = ReadDecimalInteger(guest.GenderID);
    if (!gender) throw std::invalid_argument("'" + guest.GenderID + "' is not a valid integer value");
    // The sum is made in 64 bits, so a GenderID of 2147483647 gives SalutationID 2147483648
    // instead of overflowing. GenderID itself goes out as the text received.
    return "<Guest>" + XmlElement("RoomNo", guest.RoomNo) + XmlElement("EnterTime", guest.EnterTime) +
           "<IdCardTypeID>11</IdCardTypeID>" + XmlElement("IdCardNo", guest.IdCardNo) +
           XmlElement("Name", guest.Name) + XmlElement("Nationality", guest.Nationality) +
           XmlElement("GenderID", guest.GenderID) +
           XmlElement("SalutationID", std::to_string(int64_t{*gender} + 1)) +
           XmlElement("CountryCode", guest.CountryCode) + XmlElement("ProvinceCode", guest.ProvinceCode) +
           XmlElement("Address", guest.Address) + XmlElement("Birthday", guest.Birthday) + "</Guest>";
}

std::unique_ptr<TBasePolice> CreatePoliceDevice(const std::string& iniPath,
                                                const std::string& dataDir, TLogFile& log)
{
    const std::string name = IniFile(iniPath).ReadString("PoliceOption", "Device", "");
    if (name.empty()) return nullptr;
    // The file name is appended as it is, so dataDir must already end with a separator. The
    // comparison is exact: "Simulated" counts as unknown.
    if (name == "simulated") return std::make_unique<TSimulatedPolice>(dataDir + "PoliceGuest.txt", log);
    log.WriteLog("未知的公安设备: " + name);
    return nullptr;
}
