/*
 * Plays back preset answers in place of a real door-lock device and keeps a trace of how it was
 * driven. Encoder calls go through one shared recording step before they touch counters or
 * results, so a hook fired from there sees the call already listed. Showing the options window
 * bypasses that step.
 */
#include "support/FakeDevices.h"

void FakeDoorlock::ShowOptions()
{
    std::lock_guard lock(callsMutex_);
    Calls.push_back("ShowOptions");  // a window call, not an encoder call
}

bool FakeDoorlock::OpenPort()
{
    Note("OpenPort");
    return true;
}

void FakeDoorlock::Beep()
{
    Note("Beep");
}

bool FakeDoorlock::ClosePort()
{
    Note("ClosePort");
    return true;
}

bool FakeDoorlock::IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                             const std::string& FloorCode, const std::string& RoomNo,
                             const std::string& GuestName, TDateTime StartDate,
                             TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                             bool IsCopy, int64_t& CardNo)
{
    Note("IssueCard");
    Issued.push_back({RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate,
                      StartTime, EndDate, EndTime, IsCopy});
    if (Log) Log->WriteLog("device IssueCard");
    if (OnIssue) OnIssue();
    // An empty IssueCardNo leaves the caller's CardNo untouched. A number that is set is handed
    // back even when IssueOk is false, unlike ReadCard, which fills CardNo on success alone.
    if (IssueCardNo) CardNo = *IssueCardNo;
    return IssueOk;
}

bool FakeDoorlock::ReadCard(int64_t& CardNo)
{
    Note("ReadCard");
    ++Reads;
    if (ReadOk) CardNo = ReadCardNo;
    return ReadOk;
}

bool FakeDoorlock::EraseCard()
{
    Note("EraseCard");
    ++Erases;
    return EraseOk;
}

void FakeDoorlock::Note(const std::string& call)
{
    {
        std::lock_guard lock(callsMutex_);
        Calls.push_back(call);
        // The encoder is worked only by whoever holds the station's turn.
        if (station_ && !station_->InTurn()) StationHeldThroughout = false;
    }
    // Runs after callsMutex_ is released, so a hook may call the device again without deadlocking
    // on it.
    if (OnCall) OnCall();
}
