#pragma once
// The card workflow of one guest card issue, shared by the door-lock request handler and the
// test dialog: validity margins, the start of validity from the local check-in store, the
// device call, and the issue record. It runs at the encoder station's turn (the station is
// the lock owner of the device and of the reading side of the records), so it takes no lock
// itself; what it writes goes to the record committer, which commits after the turn.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/DateTime.h"

class TBaseDoorlock;
class TRecordCommitter;
class TSysOption;

// What the caller asks for.
struct TIssueCardOrder {
    std::string RegisterId;  // empty from the test dialog
    std::string BuildingCode;
    std::string FloorCode;
    std::string RoomNo;
    std::string GuestName;  // "Test" from the test dialog
    TDateTime CheckIn;
    TDateTime CheckOut;
    bool IsCopy = false;
    // Requests move the stay by DelayMinutes (earlier start) and DelayMinutes2 (later end);
    // the test dialog gives the typed times unchanged.
    bool ApplyMargins = true;

    std::string RoomKey() const { return BuildingCode + FloorCode + RoomNo; }
};

// What happened.
struct TIssueCardOutcome {
    bool Issued = false;
    int64_t CardNo = 0;   // what the device left, 0 when it set none
    TDateTime Start;      // the stay's start after the margin
    TDateTime End;        // the stay's end after the margin
    TDateTime LockStart;  // the start of validity handed to the device
    std::string Failure;  // why the device did not issue, as it says (empty when it does not)
};

// A date-time moved back by a number of minutes; any 32-bit setting, -2147483648 included.
TDateTime MinutesEarlier(TDateTime time, int32_t minutes);

class TCardWorkflow {
public:
    using Clock = std::function<TDateTime()>;

    // device may be null (none installed): the issue then counts as failed, and the store
    // steps before and after it still run.
    TCardWorkflow(const TSysOption& option, TRecordCommitter& records, TBaseDoorlock* device,
                  Clock now = &TDateTime::Now);

    // The whole issue: start of validity, room store (when UseNativeDoorlockDb), device call,
    // issue record (when SaveDoorlockRecord). A copy's room without a stored time gets its row
    // before the device call (kept when the device fails); the room's new time and the issue
    // record are committed in one transaction. Returns when the device is done; kept, when
    // given, is called with the same outcome on the committer's thread once the writes are
    // durable (or their failure has been logged).
    using Kept = std::function<void(const TIssueCardOutcome& outcome)>;
    TIssueCardOutcome IssueCard(const TIssueCardOrder& order, Kept kept = {});

private:
    const TSysOption& option_;
    TRecordCommitter& records_;
    TBaseDoorlock* device_;
    Clock now_;
};
