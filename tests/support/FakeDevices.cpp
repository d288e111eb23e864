#include "support/FakeDevices.h"

#include <future>

bool RecordingDoorlock::IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                                  const std::string& FloorCode, const std::string& RoomNo,
                                  const std::string& GuestName, TDateTime StartDate,
                                  TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                                  bool IsCopy, int64_t& CardNo)
{
    Note("IssueCard");
    Issues.push_back({RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate,
                      StartTime, EndDate, EndTime, IsCopy});
    if (!IssueSucceeds) return false;
    CardNo = IssuedCardNo;
    return true;
}

bool RecordingDoorlock::ReadCard(int64_t& CardNo)
{
    Note("ReadCard");
    if (!CardOnEncoder) return false;
    CardNo = *CardOnEncoder;
    return true;
}

void RecordingDoorlock::Note(const std::string& call)
{
    Calls.push_back(call);
    // Another thread must find the station taken while the device works.
    const bool free = std::async(std::launch::async, [this] {
        if (!station_.try_lock()) return false;
        station_.unlock();
        return true;
    }).get();
    if (free) StationHeldThroughout = false;
}
