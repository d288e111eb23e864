#pragma once
// The abstract police device, which hands out the identity record of the current guest.

#include <memory>
#include <optional>
#include <string>

class TLogFile;

class TPoliceGuest {
public:
    std::string RoomNo;
    std::string EnterTime;
    std::string IdCardNo;
    std::string Name;
    std::string Nationality;
    std::string GenderID;  // the text of a decimal integer
    std::string CountryCode;
    std::string ProvinceCode;
    std::string Address;
    std::string Birthday;
};

class TBasePolice {
public:
    virtual ~TBasePolice() = default;

    virtual void ShowOptions() {}
    // A copy of the current guest's record, or nothing when there is no current guest.
    virtual std::optional<TPoliceGuest> GetGuest() { return std::nullopt; }
};

// The guest record as XML: <Guest>...</Guest>, values unescaped, SalutationID = GenderID + 1.
// Throws std::invalid_argument when GenderID is not a decimal integer.
std::string BuildGuestXml(const TPoliceGuest& guest);

// The police device that the setting Device in section PoliceOption of the file names: empty
// or absent gives none, "simulated" the simulated device (its guest in dataDir); any other
// name is logged and gives none.
std::unique_ptr<TBasePolice> CreatePoliceDevice(const std::string& iniPath,
                                                const std::string& dataDir, TLogFile& log);
