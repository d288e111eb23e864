// The door-lock handler: what a request hands the card workflow (whose rules its own tests
// check), the answers, a missing device, failures and the log it writes.

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "ServiceFixture.h"

using namespace std::string_literals;
using Rows_t = std::vector<std::vector<std::string>>;

// Sends XML requests through the door-lock handler against a fake device, real tables and a log
// file, and checks the answer, the stored rows and the exact order of log lines. Tests that expect
// an answer mostly use the fixture's Handle; those about silence, failed writes or the moment of
// writing build a handler with their own recording connection. The fake device can write into the
// same log, which makes the order of store steps and device call visible. Further tests cover a
// missing device, a missing database and parallel requests.
class DoorlockMessageHandlerTest : public ServiceFixture {};

TEST_F(DoorlockMessageHandlerTest, MarginsMoveStartAndEnd)
{
    struct Case {
        int delay, delay2;
        const char* start;
        const char* end;
    };
    // The rules of the margins are the card workflow's; here, that a request's stay reaches them.
    const Case cases[] = {
        {30, 60, "2024-05-01 13:30:00", "2024-05-03 13:00:00"},
    };
    // The record query in the loop needs this switch; the stay is checked both at the device and
    // in the stored row.
    Option.SaveDoorlockRecord = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay) + "/" + std::to_string(c.delay2));
        Option.DelayMinutes = c.delay;
        Option.DelayMinutes2 = c.delay2;
        Device.Issued.clear();
        Handle(IssueRequest{}.Xml());
        ASSERT_EQ(Device.Issued.size(), 1u);
        const IssueCall& call = Device.Issued[0];
        EXPECT_EQ(call.StartDate.ToString(), c.start);
        EXPECT_EQ(call.StartTime.ToString(), c.start);
        EXPECT_EQ(call.EndDate.ToString(), c.end);
        EXPECT_EQ(call.EndTime.ToString(), c.end);
        // Records are not deleted between cases, so the newest row is picked by descending rowid.
        // With the local store off the lock start equals the start of the stay, hence c.start
        // twice.
        EXPECT_EQ(Rows("SELECT LastCheckInTime, CheckInTime, CheckOutTime FROM T_IssueCardRecord "
                       "ORDER BY rowid DESC LIMIT 1"),
                  (Rows_t{{c.start, c.start, c.end}}));
    }
    // The local check-in store is off: T_Room is never touched.
    EXPECT_TRUE(Rows("SELECT * FROM T_Room").empty());
}

// The request is a copy on purpose: with the local store on a copy would add its room, so the
// empty T_Room shows that the switch decides. The record still names the room by the joined key
// 000101.
TEST_F(DoorlockMessageHandlerTest, IssueRecordWithSwitchOffUsesRoomKeyAndLeavesRoomsAlone)
{
    Option.SaveDoorlockRecord = true;
    Handle(IssueRequest{.RegisterId = "REG-7", .Guest = "李四", .Copy = "1"}.Xml());
    Rows_t records = Rows("SELECT RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName, "
                          "OpratingTime FROM T_IssueCardRecord");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][0], "REG-7");
    EXPECT_EQ(records[0][1], "123456");
    EXPECT_EQ(records[0][2], "000101");
    EXPECT_EQ(records[0][3], "1");
    EXPECT_EQ(records[0][4], "1");
    EXPECT_EQ(records[0][5], "李四");
    // Guards the format: the operating time must be readable by the store's own parser as well as
    // match the fixture's clock.
    ASSERT_TRUE(TDateTime::ParseStored(records[0][6]));
    EXPECT_EQ(records[0][6], Clock.ToString());
    EXPECT_TRUE(Rows("SELECT * FROM T_Room").empty());
}

// Rarer Chinese characters (U+20000 and beyond) are real names: the device and the record get
// them intact; a character within the Basic Multilingual Plane that GBK lacks is still
// replaced, and the GBK log shows each of them as "?".
TEST_F(DoorlockMessageHandlerTest, NamesBeyondTheBasicPlaneReachDeviceAndRecordIntact)
{
    Option.SaveDoorlockRecord = true;
    // Two four-byte characters surround one that GBK has, and a three-byte Thai letter ends the
    // name. Just the Thai letter is replaced in what the device and the record receive.
    const std::string name = "\xF0\xA0\x80\x80张\xF0\xAA\x9A\xB2\xE0\xB8\x81";  // U+20000, U+2A6B2, Thai
    const std::string kept = "\xF0\xA0\x80\x80张\xF0\xAA\x9A\xB2?";
    const IssueRequest request{.Guest = name};
    Handle(request.Xml());
    ASSERT_EQ(Device.Issued.size(), 1u);
    EXPECT_EQ(Device.Issued[0].GuestName, kept);
    EXPECT_EQ(Rows("SELECT GuestName FROM T_IssueCardRecord"), (Rows_t{{kept}}));
    EXPECT_EQ(LogEntries().front(), "收到消息: \r\n" + IssueRequest{.Guest = "?张??"}.Xml());
}

// A copy adds its missing room before the device is called, so the room's log line comes before
// the device's and stays there although the card fails.
TEST_F(DoorlockMessageHandlerTest, AFailedCopyForANewRoomAnswers500AndLogsTheRoomBeforeTheDevice)
{
    Option.UseNativeDoorlockDb = true;
    Option.SaveDoorlockRecord = true;
    Option.DelayMinutes = 30;
    Device.IssueOk = false;
    // No number from the device becomes CardNo 0 in the record.
    Device.IssueCardNo.reset();
    // Lets the fake device add "device IssueCard" to the handler's own log, so one list shows both
    // sides in order.
    Device.Log = &Log;

    const std::string answer = Handle(IssueRequest{.Copy = "true"}.Xml());

    // "true" reads as a copy; the workflow ran with the workflow's clock.
    const std::string start = Clock.AddMinutes(-30).ToString();
    // The two times come from different sources: LastCheckInTime is the clock less 30 minutes,
    // while CheckInTime is the requested 14:00 less 30 minutes, 13:30.
    EXPECT_EQ(Rows("SELECT CardNo, LastCheckInTime, CheckInTime, IsCopy FROM T_IssueCardRecord"),
              (Rows_t{{"0", start, "2024-05-01 13:30:00", "1"}}));
    EXPECT_NE(answer.find("<ResultCode>500</ResultCode>"), std::string::npos);

    std::vector<std::string> expected = {"收到消息: \r\n" + IssueRequest{.Copy = "true"}.Xml(),
                                         "执行操作->", "新建房间000101", "device IssueCard",
                                         "房间(01)发卡失败", "完成一次操作"};
    EXPECT_EQ(LogEntries(), expected);
}

// Counterpart of the failed copy above: for a new card the room is stored after the device has
// issued it, so "新建房间" follows the device line. The room line shows the full key 000108, the
// result line the room number 08 as sent.
TEST_F(DoorlockMessageHandlerTest, LogLinesOfOneIssueCard)
{
    Option.UseNativeDoorlockDb = true;
    Option.SaveDoorlockRecord = true;
    Device.Log = &Log;
    IssueRequest request{.Room = "08"};
    Handle(request.Xml());
    std::vector<std::string> expected = {"收到消息: \r\n" + request.Xml(), "执行操作->",
                                         "device IssueCard", "新建房间000108",
                                         "房间(08)发卡成功", "完成一次操作"};
    EXPECT_EQ(LogEntries(), expected);
}

// A successful read logs the card number; a failed one logs none, although the fake still holds
// 42.
TEST_F(DoorlockMessageHandlerTest, ReadAndEraseLogLines)
{
    Device.ReadCardNo = 42;
    Handle("<R type=\"ReadCard\"/>");
    Device.ReadOk = false;
    Handle("<R type=\"ReadCard\"/>");
    Handle("<R type=\"EraseCard\"/>");
    Device.EraseOk = false;
    Handle("<R type=\"EraseCard\"/>");
    std::vector<std::string> expected = {
        "收到消息: \r\n<R type=\"ReadCard\"/>",  "执行操作->", "读卡成功，卡号为：42", "完成一次操作",
        "收到消息: \r\n<R type=\"ReadCard\"/>",  "执行操作->", "读卡失败",             "完成一次操作",
        "收到消息: \r\n<R type=\"EraseCard\"/>", "执行操作->", "注销卡成功",           "完成一次操作",
        "收到消息: \r\n<R type=\"EraseCard\"/>", "执行操作->", "注销卡失败",           "完成一次操作"};
    EXPECT_EQ(LogEntries(), expected);
}

// Without a device each operation answers 500 with card number 0 instead of staying silent. The
// copy still adds its room and writes its record, since those steps don't depend on the device.
TEST_F(DoorlockMessageHandlerTest, NoDeviceAnswersFailureForEveryOperation)
{
    const DoorlockServices noDevice{Option, Records, nullptr, &Station};
    Option.SaveDoorlockRecord = true;
    Option.UseNativeDoorlockDb = true;
    // The answers end in a NUL byte. The s suffix keeps it in the expected text; a plain literal
    // compared as a C string would stop before it.
    EXPECT_EQ(Handle(IssueRequest{.Copy = "1"}.Xml(), noDevice),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s);
    EXPECT_EQ(Handle("<R type=\"ReadCard\"/>", noDevice),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s);
    // The erase message carries a trailing blank in the answer but not in the log line. It is part
    // of the exact bytes a client receives.
    EXPECT_EQ(Handle("<R type=\"EraseCard\"/>", noDevice),
              "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>"
              "注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s);
    // The store steps around the missing device still ran.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM T_Room"), (Rows_t{{"1"}}));
    EXPECT_EQ(Rows("SELECT CardNo FROM T_IssueCardRecord"), (Rows_t{{"0"}}));
}

// Every request left without an answer says why in the log, since the desk sees only its
// connection closed.
TEST_F(DoorlockMessageHandlerTest, UnrecognisedTypeWritesNothingAndLogsWhy)
{
    RecordingConnection connection;
    TDoorlockMessageHandler handler(Log, Services);
    handler.HandleRequest(connection, "<R type=\"FormatCard\"><a/></R>");
    Settle();
    EXPECT_EQ(connection.Writes, 0);
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n<R type=\"FormatCard\"><a/></R>",
                                                      "执行操作->", "未应答: 未知的请求类型\"FormatCard\"",
                                                      "完成一次操作"}));
    // The counts can't be negative, so a sum of 0 means that none of the three operations was
    // called.
    EXPECT_EQ(Device.Reads + Device.Erases + static_cast<int>(Device.Issued.size()), 0);
}

// Parsing fails before any operation starts, so the log holds two entries, the arrival and the
// reason, and lacks the "执行操作->" line. Several texts contain a valid ReadCard element, so finding
// a usable element isn't enough: text around the root spoils the request.
TEST_F(DoorlockMessageHandlerTest, UnreadableRequestThrowsAfterTheArrivalLineAndWhy)
{
    struct Case { std::string text; std::string why; };
    const Case cases[] = {
        {"", "no root element"},
        {"not xml", "text outside the root element"},
        {"<R type=\"ReadCard\">", "Start-end tags mismatch"},
        {"<a><b></a></b>", "Start-end tags mismatch"},
        {"<?xml version=\"1.0\"?>", "no root element"},
        {"<!-- only a comment -->", "no root element"},
        {"junk<R type=\"ReadCard\"/>", "text outside the root element"},
        {"<R type=\"ReadCard\"/>junk", "text outside the root element"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh log file per case keeps the entry count at two.
        std::filesystem::remove(Log.FileName);
        RecordingConnection connection;
        TDoorlockMessageHandler handler(Log, Services);
        EXPECT_THROW(handler.HandleRequest(connection, c.text), std::runtime_error);
        EXPECT_EQ(connection.Writes, 0);
        const std::vector<std::string> entries = LogEntries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0], "收到消息: \r\n" + c.text);
        // rfind with position 0 tests for a prefix. The parser's wording follows inside the
        // bracket and is checked by the next line as a part of the text.
        EXPECT_EQ(entries[1].rfind("未应答: 请求不是可读的XML(", 0), 0u) << entries[1];
        EXPECT_NE(entries[1].find(c.why), std::string::npos) << entries[1];
    }
    EXPECT_EQ(Device.Reads, 0);
}

// The intake hands over an empty text for bytes that are not UTF-8 (a GBK-encoded request,
// say): that is the reason logged, not the empty text's.
TEST_F(DoorlockMessageHandlerTest, RequestThatWasNotUtf8IsLoggedAsSuch)
{
    RecordingConnection connection;
    // The text passed in is the same empty string that is logged as "no root element" elsewhere;
    // this flag on the connection alone changes the reason.
    connection.NotUtf8 = true;
    TDoorlockMessageHandler handler(Log, Services);
    EXPECT_THROW(handler.HandleRequest(connection, ""), std::runtime_error);
    EXPECT_EQ(connection.Writes, 0);
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n", "未应答: 请求不是有效的UTF-8文本"}));
}

// All input is checked before the first side effect. The copy with 2024-02-30 is the telling case:
// a copy stores its room before the device call, so a date check made later would leave a room
// behind.
TEST_F(DoorlockMessageHandlerTest, BadIssueInputChangesNothing)
{
    // Both switches are on so that a store step taken too early would leave a row for the checks
    // at the end to find.
    Option.UseNativeDoorlockDb = true;
    Option.SaveDoorlockRecord = true;
    struct Case { std::string request; std::string why; };
    // Ten children are one short of the required eleven. The last case fails on a single blank
    // after the time, so times are not trimmed.
    const Case cases[] = {
        {"<R type=\"IssueCard\"><a/><b/><c/><d/><e/><f/><g/><h/><i/><j/></R>",
         "未应答: IssueCard的子元素少于11个"},
        {IssueRequest{.InDate = "2024-02-30", .Copy = "1"}.Xml(),
         "未应答: IssueCard的入住日期时间无法识别: 2024-02-30 14:00:00"},
        {IssueRequest{.OutTime = "12:00:00 "}.Xml(),
         "未应答: IssueCard的离店日期时间无法识别: 2024-05-03 12:00:00 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::filesystem::remove(Log.FileName);
        RecordingConnection connection;
        TDoorlockMessageHandler handler(Log, Services);
        EXPECT_THROW(handler.HandleRequest(connection, c.request), std::runtime_error);
        EXPECT_EQ(connection.Writes, 0);
        // The operation line is there because the type was recognised, but the exception leaves
        // before the closing "完成一次操作".
        EXPECT_EQ(LogEntries(), (std::vector<std::string>{"收到消息: \r\n" + c.request, "执行操作->", c.why}));
    }
    EXPECT_TRUE(Device.Issued.empty());
    EXPECT_TRUE(Rows("SELECT * FROM T_Room").empty());
    EXPECT_TRUE(Rows("SELECT * FROM T_IssueCardRecord").empty());
}

// A client that has gone away must not disturb the service: the write is tried once, not repeated,
// and the log closes as usual.
TEST_F(DoorlockMessageHandlerTest, FailedWriteIsIgnored)
{
    RecordingConnection connection;
    connection.Fail = true;
    TDoorlockMessageHandler handler(Log, Services);
    EXPECT_NO_THROW(handler.HandleRequest(connection, IssueRequest{}.Xml()));
    Settle();
    EXPECT_EQ(connection.Writes, 1);
    EXPECT_EQ(LogEntries().back(), "完成一次操作");
}

// Four threads send five requests each, every thread for a room of its own. The device has to see
// 20 calls one after another, and each room has to end up as one row.
TEST_F(DoorlockMessageHandlerTest, ConcurrentRequestsNeverOverlapOnTheDevice)
{
    Option.UseNativeDoorlockDb = true;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Device.OnIssue = [&] {
        // fetch_add returns the count before the increment, so anything but 0 means another call
        // was still inside. The flag is only ever set, so one overlap anywhere is kept until the
        // check.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Widens the window: without the pause overlapping calls could slip past each other
        // unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
    };
    // The fake device records into a vector, so overlapping calls would also corrupt it.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            // Odd rounds send copies and even ones new cards, so a room's store step falls before
            // the device call in some rounds and after it in others. The first round, a new card,
            // adds the room.
            for (int i = 0; i < 5; ++i)
                Handle(IssueRequest{.Room = std::to_string(t), .Copy = i % 2 ? "1" : "0"}.Xml());
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(Device.Issued.size(), 20u);
    // Equal counts of distinct and total rows prove that no room was inserted twice.
    EXPECT_EQ(Rows("SELECT COUNT(DISTINCT RoomNo), COUNT(*) FROM T_Room"), (Rows_t{{"4", "4"}}));
}

TEST_F(DoorlockMessageHandlerTest, StoreIsCommittedBeforeTheAnswerIsWritten)
{
    Option.UseNativeDoorlockDb = true;
    Option.SaveDoorlockRecord = true;
    // Another connection sees only what has been committed.
    Rows_t rooms, records;
    RecordingConnection connection;
    // Runs at the moment the answer is written. Reading the tables after HandleRequest would also
    // pass if the commit came late.
    connection.OnWrite = [&] {
        rooms = Rows("SELECT RoomNo FROM T_Room");
        records = Rows("SELECT CardNo, RoomNo FROM T_IssueCardRecord");
    };
    TDoorlockMessageHandler handler(Log, Services);
    handler.HandleRequest(connection, IssueRequest{}.Xml());
    Settle();
    ASSERT_EQ(connection.Writes, 1);
    EXPECT_EQ(rooms, (Rows_t{{"000101"}}));
    EXPECT_EQ(records, (Rows_t{{"123456", "000101"}}));
}

// A lost database costs the records, not the service: both requests are answered with 200 and the
// device's number, and what could not be stored is written to the log in full so that it can be
// entered by hand.
TEST_F(DoorlockMessageHandlerTest, WithoutDatabaseEachStoreStepLogsItsFailureAndCardsAreIssued)
{
    // Two managers, one for reading and one for writing, both pointed at a file that doesn't
    // exist, so look-ups fail as well as inserts.
    TDoorlockRecordManager absent(Log), absentReading(Log);
    absent.Open(Dir.File("absent.db"));
    absentReading.Open(Dir.File("absent.db"));
    TRecordCommitter records(absentReading, absent);
    const DoorlockServices withoutDatabase{Option, records, &Device, &Station};
    Option.UseNativeDoorlockDb = true;
    Option.SaveDoorlockRecord = true;
    Device.Log = &Log;
    // Starts the log afresh, so the expected list holds just the two requests.
    std::filesystem::remove(Log.FileName);

    const std::string failure = "unable to open database file";
    const IssueRequest copy{.Copy = "1"};
    const IssueRequest card{};
    const std::string issued =
        "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
        "</ResultMessage><CardNo>123456</CardNo></DoorResponse>\0"s;
    EXPECT_EQ(Handle(copy.Xml(), withoutDatabase), issued);
    EXPECT_EQ(Handle(card.Xml(), withoutDatabase), issued);

    // Copy: look-up, the missing room's insert (lost), the record (lost). New card: the room's
    // time and the record, one transaction (both lost). Whatever is lost is logged in full.
    const std::string lostRecord =
        "发卡记录未保存: RegisterId='R001', CardNo='123456', RoomNo='000101', CardType=1, "
        "LastCheckInTime='T', CheckInTime='T', CheckOutTime='2024-05-03 12:00:00', IsCopy=";
    // The copy logs the database error three times, for the look-up, the room and the record. The
    // new card logs it once, because room and record share a transaction, and then names both
    // losses.
    std::vector<std::string> expected = {
        "收到消息: \r\n" + copy.Xml(), "执行操作->", failure, failure,
        "房间时间未保存: 房间000101 时间T", "device IssueCard", failure,
        lostRecord + "1, GuestName='张三', OpratingTime='T'", "房间(01)发卡成功", "完成一次操作",
        "收到消息: \r\n" + card.Xml(), "执行操作->", "device IssueCard", failure,
        "房间时间未保存: 房间000101 时间T", lostRecord + "0, GuestName='张三', OpratingTime='T'",
        "房间(01)发卡成功", "完成一次操作"};
    // Times that depend on the clock read as T.
    std::vector<std::string> entries = LogEntries();
    // Only the "未保存" entries are rewritten. CheckOutTime is not in the pattern, so it is still
    // compared with the literal 2024-05-03 12:00:00.
    for (std::string& entry : entries)
        if (entry.find("未保存") != std::string::npos)
            entry = std::regex_replace(entry, std::regex("(时间|LastCheckInTime='|CheckInTime='|OpratingTime=')20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"), "$1T");
    EXPECT_EQ(entries, expected);
    // Opening and the failed writes must not create an empty database in the place of the missing
    // one.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("absent.db")));
}
