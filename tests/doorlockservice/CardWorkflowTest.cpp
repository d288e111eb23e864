// The one card workflow of the request handler and the test dialog, tested once, with one table.

#include <climits>
#include <optional>

#include "ServiceFixture.h"
#include "doorlockservice/CardWorkflowUnit.h"

namespace {

using Rows_t = std::vector<std::vector<std::string>>;

// Runs the card workflow over a table of requests and test-dialog orders and compares what reached
// the device, the room row, the issue record and the returned outcome. Each table row resets both
// tables and the fake device, sets the options, issues one card and waits for the record writer
// before querying. Shorter tests then pin what the table can't show: silence when recording is
// off, the room stored before the device call, and the minute arithmetic at the 32-bit limit. The
// clock is passed in as a function, so the times derived from "now" are exact.
struct Row {
    const char* name;
    bool request;         // true: a request (margins apply); false: the test dialog
    bool localStore;      // UseNativeDoorlockDb
    // Matters for the lock start just when localStore is on: a copy takes the stored room time, a
    // new card takes the clock less the delay. Without the store it changes nothing but the copy
    // flag.
    bool copy;
    const char* storedRoomTime;  // the room's row before, nullptr: none
    // Minutes. A positive delay moves the start earlier and a positive delay2 moves the end later;
    // negative values work the other way, so -15 turns 14:00 into 14:15. With the local store on,
    // delay is also subtracted from the clock for a lock start that isn't read from the store,
    // even for the dialog: 15:00 less 30 gives 14:30.
    int32_t delay, delay2;
    bool device;          // a device is installed
    bool issued;          // what the device reports
    // Expected:
    const char* lockStart;       // handed to the device and stored in the record
    const char* start;           // the record's CheckInTime
    const char* end;             // handed to the device; the record's CheckOutTime
    const char* roomAfter;       // the room's row after, nullptr: none
    // Text, as the query returns it. "0" stands for a card whose number the device did not set.
    const char* recordCardNo;
};

// The clock stands still at 2024-05-01 15:00:00; the stay is 2024-05-01 14:00 to 05-03 12:00.
const Row kRows[] = {
    {"request: both margins", true, false, false, nullptr, 30, 60, true, true,
     "2024-05-01 13:30:00", "2024-05-01 13:30:00", "2024-05-03 13:00:00", nullptr, "123456"},
    {"request: a negative margin starts later", true, false, false, nullptr, -15, 0, true, true,
     "2024-05-01 14:15:00", "2024-05-01 14:15:00", "2024-05-03 12:00:00", nullptr, "123456"},
    {"request: a negative end margin ends earlier", true, false, false, nullptr, 0, -30, true,
     true, "2024-05-01 14:00:00", "2024-05-01 14:00:00", "2024-05-03 11:30:00", nullptr, "123456"},
    {"request: margins across midnight", true, false, false, nullptr, 900, 720, true, true,
     "2024-04-30 23:00:00", "2024-04-30 23:00:00", "2024-05-04 00:00:00", nullptr, "123456"},
    {"request: without the local store a copy leaves the rooms alone", true, false, true,
     nullptr, 30, 0, true, true, "2024-05-01 13:30:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", nullptr, "123456"},
    {"request: a failed card is recorded with card number 0", true, false, false, nullptr, 30,
     0, true, false, "2024-05-01 13:30:00", "2024-05-01 13:30:00", "2024-05-03 12:00:00",
     nullptr, "0"},
    {"dialog: the typed stay as it is", false, false, false, nullptr, 30, 60, true, true,
     "2024-05-01 14:00:00", "2024-05-01 14:00:00", "2024-05-03 12:00:00", nullptr, "123456"},
    {"request, local store: a new card starts now less the margin and is stored", true, true,
     false, nullptr, 30, 0, true, true, "2024-05-01 14:30:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", "2024-05-01 14:30:00", "123456"},
    {"request, local store: a new card updates the stored time", true, true, false,
     "2024-01-01 12:00:00", 30, 0, true, true, "2024-05-01 14:30:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", "2024-05-01 14:30:00", "123456"},
    {"request, local store: a failed new card leaves the stored time", true, true, false,
     "2024-01-01 12:00:00", 30, 0, true, false, "2024-05-01 14:30:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", "2024-01-01 12:00:00", "0"},
    {"request, local store: a copy carries the stored time and leaves it", true, true, true,
     "2024-01-01 12:00:00", 30, 0, true, true, "2024-01-01 12:00:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", "2024-01-01 12:00:00", "123456"},
    {"request, local store: a copy without a stored time adds the room, kept on failure", true,
     true, true, nullptr, 30, 0, true, false, "2024-05-01 14:30:00", "2024-05-01 13:30:00",
     "2024-05-03 12:00:00", "2024-05-01 14:30:00", "0"},
    {"dialog, local store: a copy without a stored time adds the room", false, true, true,
     nullptr, 30, 60, true, true, "2024-05-01 14:30:00", "2024-05-01 14:00:00",
     "2024-05-03 12:00:00", "2024-05-01 14:30:00", "123456"},
    {"dialog, local store: a new card starts now less the margin and is stored", false, true,
     false, "2024-01-01 12:00:00", 30, 60, true, true, "2024-05-01 14:30:00",
     "2024-05-01 14:00:00", "2024-05-03 12:00:00", "2024-05-01 14:30:00", "123456"},
    {"dialog, local store: a copy carries the stored time and leaves it", false, true, true,
     "2024-01-01 12:00:00", 30, 60, true, true, "2024-01-01 12:00:00", "2024-05-01 14:00:00",
     "2024-05-03 12:00:00", "2024-01-01 12:00:00", "123456"},
    {"dialog, local store: a failed new card is recorded and stores no room", false, true,
     false, nullptr, 30, 60, true, false, "2024-05-01 14:30:00", "2024-05-01 14:00:00",
     "2024-05-03 12:00:00", nullptr, "0"},
    {"dialog, local store: the smallest margin is no overflow", false, true, false, nullptr,
     INT32_MIN, 0, true, true, "6107-05-25 17:08:00", "2024-05-01 14:00:00",
     "2024-05-03 12:00:00", "6107-05-25 17:08:00", "123456"},
    {"no device: failed, the store steps still run", true, true, true, nullptr, 30, 0, false,
     false, "2024-05-01 14:30:00", "2024-05-01 13:30:00", "2024-05-03 12:00:00",
     "2024-05-01 14:30:00", "0"},
};

class CardWorkflowTest : public ServiceFixture {};

// The local store separates two times that are otherwise equal: the lock start follows the clock
// or the stored room time, while the record's CheckInTime stays tied to the ordered stay. In the
// request rows with a 30 minute delay these are 14:30 and 13:30.
TEST_F(CardWorkflowTest, OneTableForRequestsAndTheTestDialog)
{
    // Captured by value in the workflow's clock below. INT32_MIN minutes subtracted from it gives
    // 6107-05-25 17:08: 2147483648 minutes are 1491308 days and 128 minutes.
    const TDateTime now = At("2024-05-01 15:00:00");
    Option.SaveDoorlockRecord = true;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // Both tables are emptied for each row because the checks below read them without a WHERE
        // clause and expect at most one room and exactly one record.
        Rows("DELETE FROM T_Room");
        Rows("DELETE FROM T_IssueCardRecord");
        Device.Issued.clear();
        Device.IssueOk = row.issued;
        // A failing device leaves the number unset instead of reporting 0, so the "0" expected in
        // the record has to come from the code under test.
        Device.IssueCardNo = row.issued ? std::optional<int64_t>(123456) : std::nullopt;
        Option.UseNativeDoorlockDb = row.localStore;
        Option.DelayMinutes = row.delay;
        Option.DelayMinutes2 = row.delay2;
        // The key is building, floor and room joined: "00" + "01" + "01". A null storedRoomTime
        // leaves the table empty, which is the case where a copy has to add the room itself.
        if (row.storedRoomTime) Store.InsertRoom("000101", At(row.storedRoomTime));

        TIssueCardOrder order;
        order.RegisterId = row.request ? "R001" : "";
        order.BuildingCode = "00";
        order.FloorCode = "01";
        order.RoomNo = "01";
        order.GuestName = row.request ? "张三" : "Test";
        order.CheckIn = At("2024-05-01 14:00:00");
        order.CheckOut = At("2024-05-03 12:00:00");
        order.IsCopy = row.copy;
        // Margins on the stay follow this flag, not the register id; the dialog rows set delays of
        // 30 and 60 and still expect 14:00 and 12:00.
        order.ApplyMargins = row.request;
        TCardWorkflow workflow(Option, Records, row.device ? &Device : nullptr, [now] { return now; });
        // Collects the outcomes passed to the callback, to show that it runs once and agrees with
        // the return value.
        std::vector<TIssueCardOutcome> kept;
        const TIssueCardOutcome outcome =
            workflow.IssueCard(order, [&kept](const TIssueCardOutcome& o) { kept.push_back(o); });
        // The queries below must not run before the record writer has finished, or they could miss
        // the row.
        Records.WaitIdle();

        // An ASSERT, since kept[0] is read next; a failure here ends the whole test, so later
        // table rows don't run.
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].CardNo, outcome.CardNo);
        EXPECT_EQ(kept[0].LockStart, outcome.LockStart);
        EXPECT_EQ(outcome.Issued, row.issued);
        EXPECT_EQ(outcome.LockStart.ToString(), row.lockStart);
        if (row.device) {
            ASSERT_EQ(Device.Issued.size(), 1u);
            const IssueCall& call = Device.Issued[0];
            EXPECT_EQ(call.StartDate.ToString(), row.lockStart);
            // Date and time parameters both carry the complete moment, not a date half and a time
            // half.
            EXPECT_EQ(call.StartTime, call.StartDate);
            EXPECT_EQ(call.EndDate.ToString(), row.end);
            EXPECT_EQ(call.EndTime, call.EndDate);
            EXPECT_EQ(call.IsCopy, row.copy);
            EXPECT_EQ(call.RoomNo, "01");
            EXPECT_EQ(call.GuestName, order.GuestName);
        } else {
            // Shows that the row really ran without the device, as the fake is still there and
            // could have been called.
            EXPECT_TRUE(Device.Issued.empty());
        }
        const Rows_t rooms = Rows("SELECT RoomNo, LastCheckInTime FROM T_Room");
        if (row.roomAfter)
            EXPECT_EQ(rooms, (Rows_t{{"000101", row.roomAfter}}));
        else
            EXPECT_TRUE(rooms.empty());
        // LastCheckInTime is the lock start and CheckInTime the start of the stay, so swapping
        // them fails in the local-store rows. OpratingTime is the injected clock's time, not the
        // system's.
        EXPECT_EQ(Rows("SELECT RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                       "CheckOutTime, IsCopy, GuestName, OpratingTime FROM T_IssueCardRecord"),
                  (Rows_t{{order.RegisterId, row.recordCardNo, "000101", "1", row.lockStart,
                           row.start, row.end, row.copy ? "1" : "0", order.GuestName,
                           "2024-05-01 15:00:00"}}));
    }
}

// The order of a request or of the test dialog for room 000101, 2024-05-01 14:00 to 05-03 12:00.
TIssueCardOrder OrderOf(bool request, bool copy)
{
    TIssueCardOrder order;
    order.RegisterId = request ? "R001" : "";
    order.BuildingCode = "00";
    order.FloorCode = "01";
    order.RoomNo = "01";
    order.GuestName = request ? "张三" : "Test";
    order.CheckIn = At("2024-05-01 14:00:00");
    order.CheckOut = At("2024-05-03 12:00:00");
    order.IsCopy = copy;
    order.ApplyMargins = request;
    return order;
}

// Both kinds of order are tried, and the device count of 2 proves that the cards were still
// issued; an empty record table alone would also fit a workflow that did nothing.
TEST_F(CardWorkflowTest, NothingIsRecordedWhenRecordsAreOff)
{
    Option.SaveDoorlockRecord = false;
    for (bool request : {true, false}) {
        TCardWorkflow(Option, Records, &Device, [this] { return Clock; }).IssueCard(OrderOf(request, false));
    }
    Records.WaitIdle();
    EXPECT_EQ(Device.Issued.size(), 2u);
    EXPECT_TRUE(Rows("SELECT * FROM T_IssueCardRecord").empty());
}

// For a copy without a stored time the room has to exist before the card is made. The device is
// set to fail, so the row can't be the result of a successful issue.
TEST_F(CardWorkflowTest, ACopysRoomIsStoredBeforeTheDeviceIsCalled)
{
    Option.UseNativeDoorlockDb = true;
    Option.DelayMinutes = 30;
    Device.IssueOk = false;
    Rows_t roomsDuringCall;
    // Reads the table from inside the device call. A query after IssueCard returned could not tell
    // whether the room was stored before or after the device.
    Device.OnIssue = [&] { roomsDuringCall = Rows("SELECT RoomNo, LastCheckInTime FROM T_Room"); };
    TCardWorkflow(Option, Records, &Device, [this] { return Clock; }).IssueCard(OrderOf(true, true));
    EXPECT_EQ(roomsDuringCall, (Rows_t{{"000101", Clock.AddMinutes(-30).ToString()}}));
}

TEST(CardWorkflow, MinutesEarlierTakesEveryThirtyTwoBitSetting)
{
    const TDateTime t = At("2024-05-01 15:00:00");
    EXPECT_EQ(MinutesEarlier(t, 30).ToString(), "2024-05-01 14:30:00");
    EXPECT_EQ(MinutesEarlier(t, -30).ToString(), "2024-05-01 15:30:00");
    // Negating INT32_MIN in 32 bits would overflow, so the expected value is built in 64 bits:
    // 2147483648 minutes times 60000 is 128849018880000 milliseconds later.
    EXPECT_EQ(MinutesEarlier(t, INT32_MIN).Milliseconds(),
              t.Milliseconds() + 2147483648LL * 60000);
}

}  // namespace
