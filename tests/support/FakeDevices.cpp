#include "support/FakeDevices.h"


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
    {
        std::lock_guard lock(callsMutex_);
        Calls.push_back(call);
        // The encoder is worked only by whoever holds the station's turn.
        if (!station_.InTurn()) StationHeldThroughout = false;
    }
    if (OnCall) OnCall();
}
