#pragma once
// One police request: whatever it says, the answer is the current guest's record.

#include <string>

#include "service/LockedDeviceUnit.h"

class TBasePolice;
class TLogFile;

class TPoliceMessageHandler {
public:
    TPoliceMessageHandler(TLogFile& log, TLockedDevice<TBasePolice>& police)
        : log_(log), police_(police)
    {
    }

    // The answer: "<PoliceResponse>" + the guest XML + "</PoliceResponse>", or the empty
    // "<PoliceResponse></PoliceResponse>" without a current guest or without a police device.
    // A guest whose GenderID is no integer leaves by an exception: no answer.
    std::string HandleRequest(const std::string& text);

private:
    TLogFile& log_;
    TLockedDevice<TBasePolice>& police_;
};
