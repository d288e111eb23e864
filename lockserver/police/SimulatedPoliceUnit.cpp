/*
 * Turns a key=value file into a guest record through one table that pairs each key with a member
 * pointer. GetGuest hands the table's keys to the reader and then walks the same table to fill the
 * record, so both steps cover the same fields.
 */
#include "police/SimulatedPoliceUnit.h"

#include "platform/KeyValueFile.h"
#include "service/LogFileUnit.h"

namespace {
// Every field of the record with its key in the file.
const std::pair<const char*, std::string TPoliceGuest::*> kFields[] = {
    {"RoomNo", &TPoliceGuest::RoomNo},           {"EnterTime", &TPoliceGuest::EnterTime},
    {"IdCardNo", &TPoliceGuest::IdCardNo},       {"Name", &TPoliceGuest::Name},
    {"Nationality", &TPoliceGuest::Nationality}, {"GenderID", &TPoliceGuest::GenderID},
    {"CountryCode", &TPoliceGuest::CountryCode}, {"ProvinceCode", &TPoliceGuest::ProvinceCode},
    {"Address", &TPoliceGuest::Address},         {"Birthday", &TPoliceGuest::Birthday},
};
}  // namespace

TSimulatedPolice::TSimulatedPolice(std::string guestFile, TLogFile& log)
    : GuestFile(std::move(guestFile)), log_(log)
{
}

std::optional<TPoliceGuest> TSimulatedPolice::GetGuest()
{
    std::vector<std::string> keys;
    for (const auto& field : kFields) keys.emplace_back(field.first);
    std::string error;
    std::optional<KeyValues> values = ReadKeyValueFile(GuestFile, keys, error);
    if (!values) {
        // An empty error means there was simply no guest to read, so polling without a guest does
        // not fill the log.
        if (!error.empty()) log_.WriteLog("模拟公安设备: 客人文件有错误: " + TLogFile::OutsideText(error));
        return std::nullopt;
    }
    TPoliceGuest guest;
    for (const auto& [key, member] : kFields) {
        // A key without a value leaves its member as constructed.
        auto it = values->find(key);
        if (it != values->end()) guest.*member = it->second;
    }
    return guest;
}
