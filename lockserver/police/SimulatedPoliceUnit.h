#pragma once
// A police device without hardware: the current guest is the file "PoliceGuest.txt" in the
// data folder (UTF-8, "Key=Value" lines named as the fields of TPoliceGuest), read anew for
// every request. No file: no current guest.

#include <string>

#include "police/BasePoliceUnit.h"

class TSimulatedPolice : public TBasePolice {
public:
    TSimulatedPolice(std::string guestFile, TLogFile& log);

    // Nothing for a missing file; nothing and a log line for a damaged one.
    std::optional<TPoliceGuest> GetGuest() override;

    const std::string GuestFile;

private:
    TLogFile& log_;
};
