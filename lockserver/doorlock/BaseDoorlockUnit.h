#pragma once
// The abstract door-lock device through which the program reaches the card encoder.

#include <cstdint>
#include <string>

#include "platform/DateTime.h"

class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowOptions() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // CardNo is set only when the result is true.
    virtual bool IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                           const std::string& FloorCode, const std::string& RoomNo,
                           const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                           TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo)
    {
        (void)RegisterId, (void)BuildingCode, (void)FloorCode, (void)RoomNo, (void)GuestName;
        (void)StartDate, (void)StartTime, (void)EndDate, (void)EndTime, (void)IsCopy, (void)CardNo;
        return false;
    }
    virtual bool ReadCard(int64_t& CardNo) { (void)CardNo; return false; }
    virtual bool EraseCard() { return false; }
    // Why the last card call failed, as the device tells it ("没有找到卡机！"); empty when it
    // does not say. Read at the same turn as the call.
    virtual std::string LastFailure() const { return {}; }
};
