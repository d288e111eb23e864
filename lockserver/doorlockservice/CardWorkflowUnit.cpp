#include "doorlockservice/CardWorkflowUnit.h"

#include <utility>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "service/SysOptionUnit.h"

namespace {
constexpr int32_t kGuestCardType = 1;
}

TDateTime MinutesEarlier(TDateTime time, int32_t minutes)
{
    // Negated in 64 bits: -(-2147483648) does not fit 32.
    return time.AddMinutes(-int64_t{minutes});
}

TCardWorkflow::TCardWorkflow(const TSysOption& option, TRecordCommitter& records,
                             TBaseDoorlock* device, Clock now)
    : option_(option), records_(records), device_(device), now_(std::move(now))
{
}

TIssueCardOutcome TCardWorkflow::IssueCard(const TIssueCardOrder& order, Kept kept)
{
    TIssueCardOutcome outcome;
    outcome.Start = order.ApplyMargins ? MinutesEarlier(order.CheckIn, option_.DelayMinutes)
                                       : order.CheckIn;
    outcome.End = order.ApplyMargins ? order.CheckOut.AddMinutes(option_.DelayMinutes2)
                                     : order.CheckOut;
    const std::string roomKey = order.RoomKey();
    const bool localStore = option_.UseNativeDoorlockDb;
    const bool saveRecord = option_.SaveDoorlockRecord;

    // The start of validity: the stay's start, or with the local store the time of issue less
    // the margin; a copy starts with the room's last new card.
    outcome.LockStart = outcome.Start;
    if (localStore) {
        if (order.IsCopy) {
            outcome.LockStart = records_.GetLastCheckInTime(roomKey);
            if (outcome.LockStart.IsZero()) {
                outcome.LockStart = MinutesEarlier(now_(), option_.DelayMinutes);
                // Stored before the device is called (a later copy sees it at once), and kept
                // whatever the device does.
                records_.InsertRoom(roomKey, outcome.LockStart);
            }
        } else {
            outcome.LockStart = MinutesEarlier(now_(), option_.DelayMinutes);
        }
    }

    if (device_)
        outcome.Issued = device_->IssueCard(order.RegisterId, order.BuildingCode, order.FloorCode,
                                            order.RoomNo, order.GuestName, outcome.LockStart,
                                            outcome.LockStart, outcome.End, outcome.End,
                                            order.IsCopy, outcome.CardNo);
    if (!outcome.Issued) outcome.Failure = device_ ? device_->LastFailure() : "no encoder driver";

    // What the issue leaves behind, the room's new time and the record, goes into one
    // transaction: a reader never sees one without the other.
    if (outcome.Issued && localStore && !order.IsCopy)
        records_.UpdateLastCheckInTime(roomKey, outcome.LockStart);
    if (saveRecord)
        records_.AddIssueCardRecord(order.RegisterId, std::to_string(outcome.CardNo), roomKey,
                                    kGuestCardType, outcome.LockStart, outcome.Start, outcome.End,
                                    order.IsCopy, order.GuestName, now_());
    // Even without writes of its own: what was queued before it (an earlier issue's record,
    // this copy's new room) must be durable before anybody is told of this card.
    records_.WhenKept([outcome, kept = std::move(kept)] {
        if (kept) kept(outcome);
    });
    return outcome;
}
