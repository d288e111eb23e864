/*
 * Drives TQXLOCKSDK through its card and port operations and checks three things: the library
 * calls it makes, the values it returns and the lines it logs. Most of the tests hand the driver a
 * table of functions from FakeLibrary, which records arguments and answers with preset results;
 * the last two use the linked library with a simulated encoder. The driver reads its settings from
 * a shared TOption at the time of each operation, so tests change the option or the fake between
 * calls without building a new driver. Log checks compare whole lists of lines, so an extra or
 * missing line fails as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "doorlock/OptionUnit.h"
#include "doorlock/QXLOCKSDK.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "platform/GbkCodec.h"
#include "service/LogFileUnit.h"
#include "support/TestSupport.h"

namespace {

// The parts must form a valid date and time, since the result of FromParts is dereferenced without
// a check.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0)
{
    return *TDateTime::FromParts(y, mo, d, h, mi);
}

// Stands in for the encoder library: records what the driver hands over and answers as told.
struct FakeLibrary {
    std::vector<std::string> calls;  // in order, with their text arguments

    int32_t openResult = 0, closeResult = 0, writeResult = 0, readResult = 0, clearResult = 0;
    // Starts at -1 because 0 is a port number the driver does pass on, for names such as COM9.
    int32_t openPort = -1;
    std::string hotelId;
    // The hotel identifier's call is lost (its host passed its deadline or died).
    bool hotelIdLost = false;
    int32_t hotelIdResult = 0;  // when not lost
    // Set by HotelAuthID alone; the other calls leave it as it was, so it tells whether the latest
    // identifier call was lost.
    bool lastLost = false;
    // Like the library: card calls find no encoder (20) until a successful open.
    bool cardCallsNeedOpenPort = false;
    // Follows the result of the latest OpenCom, so a failed open also clears it. It matters only
    // when cardCallsNeedOpenPort is set.
    bool portOpen = false;

    // What the write saw.
    std::string roomCode, startTime, cardIdBefore;
    // -99 is a value no test expects, so a write that never reached the recording lines cannot
    // pass for a correct one.
    int32_t timeUnit = -99, timeLength = -99, stopFlag = -99;
    std::string writeCardId;  // copied into the buffer on success; empty leaves it alone
    // Runs after the arguments are recorded and before the result is returned, which lets a test
    // throw from inside the library call.
    std::function<void()> duringWrite;

    // What the read saw, and what it answers.
    std::string readRoomBefore, readStartBefore, readIdBefore;
    int32_t readUnitBefore = 0, readLengthBefore = 0, readStopBefore = 0;
    std::string readCardId = "0000000007";

    // The functions capture this object by pointer. It must outlive the driver and stay where it
    // is, and in return a result changed later takes effect on the driver's next call.
    QxLockApi Api()
    {
        QxLockApi api;
        api.OpenCom = [this](int32_t port) {
            calls.push_back("OpenCom");
            openPort = port;
            portOpen = openResult == 0;
            return openResult;
        };
        api.CloseCom = [this] {
            calls.push_back("CloseCom");
            return closeResult;
        };
        api.HotelAuthID = [this](const char* id) {
            calls.push_back(std::string("HotelAuthID ") + id);
            hotelId = id;
            lastLost = hotelIdLost;
            // A lost call answers 20, the same code as a missing encoder. LastCallLost is the only
            // way for the driver to tell the two apart.
            return hotelIdLost ? 20 : hotelIdResult;
        };
        api.LastCallLost = [this] { return lastLost; };
        api.WriteGuestCard = [this](const char* room, const char* start, int32_t unit,
                                    int32_t length, int32_t stop, char* cardId) {
            calls.push_back("WriteGuestCard");
            // The call is already in the list, but its arguments are not recorded: a refused card
            // call shows up only by name.
            if (cardCallsNeedOpenPort && !portOpen) return 20;
            roomCode = room, startTime = start, timeUnit = unit, timeLength = length, stopFlag = stop;
            cardIdBefore = cardId;
            if (duringWrite) duringWrite();
            // On success with an empty writeCardId the buffer keeps the driver's own prefill, as
            // if the library had reported no number. The copy includes the terminator, so a
            // ten-digit number needs 11 bytes.
            if (writeResult == 0 && !writeCardId.empty())
                std::memcpy(cardId, writeCardId.c_str(), writeCardId.size() + 1);
            return writeResult;
        };
        api.ReadGuestCard = [this](char* room, char* start, int32_t* unit, int32_t* length,
                                   int32_t* stop, char* cardId) {
            calls.push_back("ReadGuestCard");
            if (cardCallsNeedOpenPort && !portOpen) return 20;
            // Recorded before the answer is copied, because cardId is both input and output and
            // the prefill would be lost.
            readRoomBefore = room, readStartBefore = start, readIdBefore = cardId;
            readUnitBefore = *unit, readLengthBefore = *length, readStopBefore = *stop;
            // Only the card number is answered; room, start time, unit, length and stop flag keep
            // what the driver put there.
            if (readResult == 0) std::memcpy(cardId, readCardId.c_str(), readCardId.size() + 1);
            return readResult;
        };
        api.ClearGuestCard = [this] {
            calls.push_back("ClearGuestCard");
            if (cardCallsNeedOpenPort && !portOpen) return 20;
            return clearResult;
        };
        return api;
    }
};

class QXLOCKSDKTest : public ::testing::Test {
protected:
    // The identifier 1A2B differs from the default FFFF, so the calls show that the driver took it
    // from the option. It is set in memory only; no file is loaded or saved.
    QXLOCKSDKTest() : option(dir.File("Option.ini")), log(dir.File("test.LOG"))
    {
        option.SetHotelId("1A2B");
    }

    // The log's messages, without their time stamps, as UTF-8.
    std::vector<std::string> LogLines() const
    {
        // The log is stored in GBK, while the expected texts in this source are UTF-8.
        std::string text = GbkToUtf8(ReadFileBytes(log.FileName));
        std::vector<std::string> lines;
        size_t at = 0;
        // A line such as "2024-03-05 14:30:00 注销成功" loses its first 20 bytes: 19 for the time
        // stamp and one blank. After the loop, at stands behind the last line end, so any bytes
        // left over mean an entry without its CR LF.
        for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at + 20, end - at - 20));  // "yyyy-mm-dd hh:nn:ss "
        EXPECT_EQ(at, text.size()) << "unterminated log entry";
        return lines;
    }

    // Fixes the arguments the tests do not vary and passes each of start and end twice. cardNo
    // goes through by reference, so callers can preset it and see whether a failure leaves it
    // alone.
    bool Issue(TQXLOCKSDK& driver, const std::string& room, TDateTime start, TDateTime end,
               bool isCopy, int64_t& cardNo)
    {
        return driver.IssueCard("R1", "1", "2", room, "Guest", start, start, end, end, isCopy,
                                cardNo);
    }

    // The order of these members matters: option and log take their paths from dir in the
    // constructor, so dir has to be built before them and destroyed after them.
    TempDir dir;
    TOption option;
    TLogFile log;
    FakeLibrary fake;
};

TEST_F(QXLOCKSDKTest, IssueCardTurnsTheStayIntoStartTimeLengthAndStopFlag)
{
    // The length is the number of whole days between the two times plus one. From the 5th at 14:30
    // to the 7th at 12:00 is one whole day, giving 2; exactly two days give 3; equal times give 1.
    // Reversed times count by their distance, but the start text still comes from the first
    // argument. That text is yymmddhh with the minutes dropped, so 00:59 becomes hour 00. The stop
    // flag is 0 for a copy and 1 otherwise.
    struct Case {
        TDateTime start, end;
        bool isCopy;
        const char* startTime;
        int32_t length, stopFlag;
    } cases[] = {
        {At(2024, 3, 5, 14, 30), At(2024, 3, 7, 12, 0), false, "24030514", 2, 1},
        {At(2024, 3, 5, 14, 30), At(2024, 3, 5, 14, 30), false, "24030514", 1, 1},
        {At(2024, 3, 5, 14, 30), At(2024, 3, 7, 14, 30), true, "24030514", 3, 0},
        {At(2024, 3, 7, 12, 0), At(2024, 3, 5, 14, 30), false, "24030712", 2, 1},  // reversed
        {At(2031, 12, 31, 0, 59), At(2032, 1, 2, 0, 0), true, "31123100", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startTime);
        // A new fake for each case keeps the call list to a single operation, so the comparison
        // below also proves that the identifier is set once, before the write.
        FakeLibrary f;
        f.writeCardId = "0000000001";
        TQXLOCKSDK driver(option, log, f.Api());
        int64_t cardNo = 0;
        ASSERT_TRUE(Issue(driver, "8101", c.start, c.end, c.isCopy, cardNo));
        EXPECT_EQ(f.calls, (std::vector<std::string>{"HotelAuthID 1A2B", "WriteGuestCard"}));
        EXPECT_EQ(f.roomCode, "8101");
        EXPECT_EQ(f.startTime, c.startTime);
        EXPECT_EQ(f.timeUnit, 1);
        EXPECT_EQ(f.timeLength, c.length);
        EXPECT_EQ(f.stopFlag, c.stopFlag);
        // The prefill is not a decimal number, so a buffer the library leaves untouched cannot be
        // taken for a card number.
        EXPECT_EQ(f.cardIdBefore, "FFFFFFFFFF");
    }
}

TEST_F(QXLOCKSDKTest, IssueCardReadsCardNumberAndLogsIt)
{
    // The leading zero must not make the number octal: 042 is read as 42, and the log shows the
    // number, not the buffer's text.
    fake.writeCardId = "042";
    TQXLOCKSDK driver(option, log, fake.Api());
    int64_t cardNo = -5;
    EXPECT_TRUE(Issue(driver, "101", At(2024, 3, 5, 14), At(2024, 3, 6, 12), false, cardNo));
    EXPECT_EQ(cardNo, 42);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"发卡成功,卡号为:42"}));
}

TEST_F(QXLOCKSDKTest, IssueCardFailuresLeaveCardNoAndLogOneLine)
{
    // A result of 0 is not enough for success. The buffer must also hold a whole decimal number
    // that fits in 64 bits: the untouched prefill, "12 4" and twenty nines all fail. With result
    // 25 the number in the buffer is ignored although it is valid. An exception from the library
    // becomes a log line and a false return instead of reaching the caller.
    struct Case {
        int32_t result;
        std::string cardId;  // what the library puts in the buffer; empty: nothing
        std::function<void()> duringWrite;
        std::string line;
    } cases[] = {
        {0, "", nullptr, "Do Write Card Error!'FFFFFFFFFF' is not a valid integer value"},
        {0, "12 4", nullptr, "Do Write Card Error!'12 4' is not a valid integer value"},
        {0, "99999999999999999999", nullptr,
         "Do Write Card Error!'99999999999999999999' is not a valid integer value"},
        {25, "0000000009", nullptr, "发卡失败写卡失败"},
        {40, "", nullptr, "发卡失败未知错误40"},
        {0, "", [] { throw std::runtime_error("device gone"); }, "Do Write Card Error!device gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The log object is shared by all cases, so its file is removed to leave only this case's
        // line to compare.
        std::filesystem::remove(log.FileName);
        FakeLibrary f;
        f.writeResult = c.result;
        f.writeCardId = c.cardId;
        f.duringWrite = c.duringWrite;
        TQXLOCKSDK driver(option, log, f.Api());
        // Preset to a number no case supplies, so any write to it on a failure would show.
        int64_t cardNo = 77;
        EXPECT_FALSE(Issue(driver, "101", At(2024, 3, 5, 14), At(2024, 3, 6, 12), false, cardNo));
        EXPECT_EQ(cardNo, 77);
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
    }
}

// An encoder that was absent (or a port never opened) is found again by reopening the port
// once; a second "no encoder" after the reopen is the operation's failure.
TEST_F(QXLOCKSDKTest, NoEncoderOnThePortReopensItOnceAndRetries)
{
    enum Operation { kIssue, kRead, kErase };
    // In the successful cases the first card call answers 20, the port is opened, the identifier
    // is set once more and the card call is repeated. After a failed open nothing else is called.
    // The operation then reports its own first failure, not that of the open: with an open result
    // of 26, the erase still logs the text of code 20.
    struct Case {
        Operation operation;
        int32_t openResult;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    } cases[] = {
        {kIssue, 0, {"HotelAuthID 1A2B", "WriteGuestCard", "OpenCom", "HotelAuthID 1A2B", "WriteGuestCard"},
         {"打开串口成功", "发卡成功,卡号为:5"}},
        {kRead, 0, {"HotelAuthID 1A2B", "ReadGuestCard", "OpenCom", "HotelAuthID 1A2B", "ReadGuestCard"},
         {"打开串口成功", "读卡成功,卡号为:7"}},
        {kErase, 0, {"HotelAuthID 1A2B", "ClearGuestCard", "OpenCom", "HotelAuthID 1A2B", "ClearGuestCard"},
         {"打开串口成功", "注销成功"}},
        // Still absent: one open attempt, no second card call.
        {kIssue, 20, {"HotelAuthID 1A2B", "WriteGuestCard", "OpenCom"},
         {"打开串口失败没有找到卡机！", "发卡失败没有找到卡机！"}},
        {kRead, 20, {"HotelAuthID 1A2B", "ReadGuestCard", "OpenCom"},
         {"打开串口失败没有找到卡机！", "读卡失败：没有找到卡机！"}},
        {kErase, 26, {"HotelAuthID 1A2B", "ClearGuestCard", "OpenCom"},
         {"打开串口失败卡机错误！", "注销失败没有找到卡机！"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.back());
        std::filesystem::remove(log.FileName);
        FakeLibrary f;
        // With this set, the first card call of each case answers 20, because no port has been
        // opened on the new fake.
        f.cardCallsNeedOpenPort = true;
        f.openResult = c.openResult;
        f.writeCardId = "0000000005";
        TQXLOCKSDK driver(option, log, f.Api());
        int64_t cardNo = 0;
        bool done = false;
        if (c.operation == kIssue) done = Issue(driver, "101", At(2024, 3, 5), At(2024, 3, 6), false, cardNo);
        if (c.operation == kRead) done = driver.ReadCard(cardNo);
        if (c.operation == kErase) done = driver.EraseCard();
        EXPECT_EQ(done, c.openResult == 0);
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_EQ(LogLines(), c.lines);
    }

    // Other failures are the card's or the encoder's, not the port's: no reopen.
    FakeLibrary f;
    // Code 22 means no usable card was found. The port works, so the list must end after the first
    // read.
    f.readResult = 22;
    TQXLOCKSDK driver(option, log, f.Api());
    int64_t cardNo = 0;
    EXPECT_FALSE(driver.ReadCard(cardNo));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"HotelAuthID 1A2B", "ReadGuestCard"}));
}

// A lost call has already cost the operation its deadline: the card call after it would start
// a fresh host, set the identifier again and wait as long once more.
TEST_F(QXLOCKSDKTest, ALostHotelIdentifierCallEndsTheCardOperation)
{
    // The identifier call is the only one allowed here: no card call and no reopening of the port,
    // although the code 20 it answers is the one that leads to a reopen when a card call returns
    // it. The operation still logs the text of code 20.
    enum Operation { kIssue, kRead, kErase };
    const std::vector<std::pair<Operation, std::string>> cases = {
        {kIssue, "发卡失败没有找到卡机！"}, {kRead, "读卡失败：没有找到卡机！"}, {kErase, "注销失败没有找到卡机！"}};
    for (const auto& [operation, line] : cases) {
        SCOPED_TRACE(line);
        std::filesystem::remove(log.FileName);
        FakeLibrary f;
        f.hotelIdLost = true;
        TQXLOCKSDK driver(option, log, f.Api());
        int64_t cardNo = -1;
        // Starts as true so that the false below has to come from the driver; cardNo likewise
        // starts at -1 and must stay there.
        bool done = true;
        if (operation == kIssue) done = Issue(driver, "101", At(2024, 3, 5), At(2024, 3, 6), false, cardNo);
        if (operation == kRead) done = driver.ReadCard(cardNo);
        if (operation == kErase) done = driver.EraseCard();
        EXPECT_FALSE(done);
        EXPECT_EQ(cardNo, -1);
        EXPECT_EQ(f.calls, std::vector<std::string>{"HotelAuthID 1A2B"});
        EXPECT_EQ(LogLines(), std::vector<std::string>{line});
    }
}

TEST_F(QXLOCKSDKTest, RoomNumberLongerThanTheBufferIsRefusedWithoutCallingTheLibrary)
{
    fake.writeCardId = "0000000003";
    TQXLOCKSDK driver(option, log, fake.Api());
    int64_t cardNo = 0;
    // With 21 characters the room is one byte over the limit of 20. The check comes before any
    // library call, so not even the identifier is set.
    EXPECT_FALSE(Issue(driver, std::string(21, '1'), At(2024, 3, 5), At(2024, 3, 6), false, cardNo));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"发卡失败房号过长"}));

    // Twenty characters still fit and go through unchanged.
    EXPECT_TRUE(Issue(driver, std::string(20, '2'), At(2024, 3, 5), At(2024, 3, 6), false, cardNo));
    EXPECT_EQ(fake.roomCode, std::string(20, '2'));
}

TEST_F(QXLOCKSDKTest, TextsReachTheLibraryInTheNarrowCodePage)
{
    fake.writeCardId = "0000000003";
    option.SetHotelId("酒店");
    TQXLOCKSDK driver(option, log, fake.Api());
    int64_t cardNo = 0;
    // Ten Chinese characters: 20 bytes in GBK (they fit), 30 in UTF-8.
    const std::string room = "东楼一二三四五六七八";
    ASSERT_TRUE(Issue(driver, room, At(2024, 3, 5), At(2024, 3, 6), false, cardNo));
    EXPECT_EQ(fake.roomCode, Utf8ToGbk(room));
    EXPECT_EQ(fake.hotelId, Utf8ToGbk("酒店"));

    // Emptied so that the check below covers only the second attempt. One more character makes 22
    // bytes in GBK, which shows that the limit applies to the converted bytes and not to the
    // characters.
    fake.calls.clear();
    EXPECT_FALSE(Issue(driver, room + "九", At(2024, 3, 5), At(2024, 3, 6), false, cardNo));
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(QXLOCKSDKTest, CardOperationsUseTheHotelIdOfTheMoment)
{
    fake.writeCardId = "0000000001";
    TQXLOCKSDK driver(option, log, fake.Api());
    int64_t cardNo = 0;
    ASSERT_TRUE(Issue(driver, "101", At(2024, 3, 5), At(2024, 3, 6), false, cardNo));
    EXPECT_EQ(fake.hotelId, "1A2B");
    // The same driver has to pick up the new identifier, so it may not keep a copy from its
    // construction or from an earlier call.
    option.SetHotelId("00C7");
    ASSERT_TRUE(driver.ReadCard(cardNo));
    EXPECT_EQ(fake.hotelId, "00C7");
    // An empty identifier is handed to the library like any other; the driver neither skips the
    // call nor falls back to a default.
    option.SetHotelId("");
    ASSERT_TRUE(driver.EraseCard());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"HotelAuthID 1A2B", "WriteGuestCard",
                                                    "HotelAuthID 00C7", "ReadGuestCard",
                                                    "HotelAuthID ", "ClearGuestCard"}));
}

TEST_F(QXLOCKSDKTest, OpenPortUsesThePortNumberOfTheMoment)
{
    // A name outside COM1 to COM8 gives port 0, and the driver still calls OpenCom with it. The
    // fake accepts every port, so OpenPort returns true even then.
    struct Case {
        const char* portName;
        int32_t port;
    } cases[] = {{"COM1", 1}, {"COM8", 8}, {"COM9", 0}, {"com1", 0}, {"", 0}};
    TQXLOCKSDK driver(option, log, fake.Api());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portName);
        option.SetPortName(c.portName);
        EXPECT_TRUE(driver.OpenPort());
        EXPECT_EQ(fake.openPort, c.port);
    }
}

TEST_F(QXLOCKSDKTest, OpenAndClosePortLogTheirOutcome)
{
    TQXLOCKSDK driver(option, log, fake.Api());
    EXPECT_TRUE(driver.OpenPort());
    EXPECT_TRUE(driver.ClosePort());
    // The driver sees these new results through the functions it already holds. OpenPort asks for
    // the identifier even after a failed open, unlike the reopen inside a card operation, which
    // stops there.
    fake.openResult = 20;
    fake.closeResult = 26;
    EXPECT_FALSE(driver.OpenPort());
    EXPECT_FALSE(driver.ClosePort());
    driver.Beep();  // no library call, no log line
    // Opening the port also asks whether the library takes the hotel identifier.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"OpenCom", "HotelAuthID 1A2B", "CloseCom", "OpenCom",
                                                    "HotelAuthID 1A2B", "CloseCom"}));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"打开串口成功", "关闭串口成功",
                                                    "打开串口失败没有找到卡机！",
                                                    "关闭串口失败卡机错误！"}));
}

// A hotel identifier that the library refuses is said when the port opens, not only card by
// card; no encoder (20) or a lost call cannot tell, and says nothing.
TEST_F(QXLOCKSDKTest, OpenPortSaysWhenTheLibraryRefusesTheHotelId)
{
    // Only codes 27 and 28 count as a refusal. In the last case the fake turns the lost call into
    // code 20, so lost is what separates it from the case before. OpenPort returns true
    // throughout, because a refused identifier does not make the open fail.
    struct Case { int32_t result; bool lost; std::string line; };
    const Case cases[] = {
        {0, false, ""},
        {27, false, "卡机库拒绝了酒店标示HotelId=\"12ab\": 门锁接口授权错误！ 改正之前每次发卡、读卡、注销都会失败"},
        {28, false, "卡机库拒绝了酒店标示HotelId=\"12ab\": 门锁接口授权失败！ 改正之前每次发卡、读卡、注销都会失败"},
        {20, false, ""},
        {0, true, ""},
    };
    option.SetHotelId("12ab");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        std::filesystem::remove(log.FileName);
        fake.hotelIdResult = c.result;
        fake.hotelIdLost = c.lost;
        TQXLOCKSDK driver(option, log, fake.Api());
        EXPECT_TRUE(driver.OpenPort());
        EXPECT_EQ(driver.HotelIdRefusalLine(), c.line);
        // The refusal comes as a second line, after the one reporting the open port.
        std::vector<std::string> expected{"打开串口成功"};
        if (!c.line.empty()) expected.push_back(c.line);
        EXPECT_EQ(LogLines(), expected);
        EXPECT_EQ(fake.hotelId, "12ab");
    }
    // Asked for another identifier (the settings dialog), the library's reason alone.
    fake.hotelIdLost = false;
    fake.hotelIdResult = 27;
    TQXLOCKSDK driver(option, log, fake.Api());
    // The argument goes to the library in place of the stored 12ab, and the answer is the text of
    // code 27 without the identifier or the advice that the log line adds.
    EXPECT_EQ(driver.HotelIdRefusal("ZZZZ"), "门锁接口授权错误！");
    EXPECT_EQ(fake.hotelId, "ZZZZ");
}

TEST_F(QXLOCKSDKTest, ReadCardHandsOverPrefilledBuffersAndReadsTheCardNumber)
{
    TQXLOCKSDK driver(option, log, fake.Api());
    int64_t cardNo = 0;
    EXPECT_TRUE(driver.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 7);
    // Every buffer is filled to its full text length before the call: 12, 8 and 10 characters. The
    // fake changes the card number alone, so these are the driver's own values.
    EXPECT_EQ(fake.readRoomBefore, "FFFFFFFFFFFF");
    EXPECT_EQ(fake.readStartBefore, "FFFFFFFF");
    EXPECT_EQ(fake.readIdBefore, "FFFFFFFFFF");
    EXPECT_EQ(fake.readUnitBefore, 1);
    EXPECT_EQ(fake.readLengthBefore, 1);
    EXPECT_EQ(fake.readStopBefore, -1);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"HotelAuthID 1A2B", "ReadGuestCard"}));

    fake.readResult = 22;
    // Both failures below must leave this 5 in place: first the library's error, then a number
    // that cannot be read. "12AB" is refused as a whole, not cut down to 12.
    cardNo = 5;
    EXPECT_FALSE(driver.ReadCard(cardNo));
    fake.readResult = 0;
    fake.readCardId = "12AB";
    EXPECT_FALSE(driver.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 5);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "读卡成功,卡号为:7", "读卡失败：没有找到可用的卡片！",
                              "Do Read Card Error!'12AB' is not a valid integer value"}));
}

TEST_F(QXLOCKSDKTest, EraseCardLogsItsOutcome)
{
    TQXLOCKSDK driver(option, log, fake.Api());
    EXPECT_TRUE(driver.EraseCard());
    // Code 33 is a card that has already been erased; the driver reports this as a failure, not as
    // a success with nothing to do.
    fake.clearResult = 33;
    EXPECT_FALSE(driver.EraseCard());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"注销成功", "注销失败这张卡是已注销的卡！"}));
}

TEST_F(QXLOCKSDKTest, ShowOptionsCallsTheSuppliedDialog)
{
    TQXLOCKSDK driver(option, log, fake.Api());
    driver.ShowOptions();  // none supplied: nothing happens
    int shown = 0;
    // The dialog can be supplied after construction, and the driver must then call it once for
    // each ShowOptions.
    driver.SetOptionsDialog([&shown] { ++shown; });
    driver.ShowOptions();
    EXPECT_EQ(shown, 1);
}

TEST(QXLOCKSDKResultText, CodesAndUnknownCodes)
{
    // Codes 20 to 39 have their own text; anything else, 0 and negative numbers included, gives
    // the unknown-error text with the number appended. The text of 25 has no exclamation mark,
    // unlike the others in that range, and the log lines built from it follow suit.
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {20, "没有找到卡机！"},         {21, "读卡机型号不对！"},
        {22, "没有找到可用的卡片！"},   {23, "比对卡片密码错误！"},
        {24, "读卡失败！"},             {25, "写卡失败"},
        {26, "卡机错误！"},             {27, "门锁接口授权错误！"},
        {28, "门锁接口授权失败！"},     {29, "卡片数据错误！"},
        {30, "这张卡不是客人开门卡！"}, {31, "这张卡是新的用户卡！"},
        {32, "这张卡是已退房的卡！"},   {33, "这张卡是已注销的卡！"},
        {34, "房号编码格式有错误！"},   {35, "传入的日期时间格式错误！"},
        {36, "内存空间错误！"},         {37, "不是客人卡！"},
        {38, "时间单位错误！"},         {39, "时间长度错误！"},
        {40, "未知错误40"},             {19, "未知错误19"},
        {0, "未知错误0"},               {-1, "未知错误-1"},
    };
    for (const Case& c : cases) EXPECT_EQ(TQXLOCKSDK::ResultText(c.code), c.text) << c.code;
}

// The driver takes no lock of its own: the encoder station is the one lock owner. Card
// operations from many threads, each taking its turn there, never interleave in the library.
TEST_F(QXLOCKSDKTest, CardOperationsFromManyThreadsThroughTheStationNeverInterleave)
{
    // Counts the operations now between their identifier call and the end of their card call.
    // HotelAuthID adds one and the card call takes it off, so the count balances only while the
    // driver makes one of each per operation.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // A copy of the fake's table with four functions replaced. LastCallLost remains the fake's and
    // stays false, because the fake's own HotelAuthID is no longer run.
    QxLockApi api = fake.Api();
    api.HotelAuthID = [&](const char*) {
        // fetch_add returns the count before the addition, so anything but 0 means another
        // operation had not finished yet.
        if (inside.fetch_add(1) != 0) overlapped = true;
        return 0;
    };
    auto leave = [&] {
        // The pause keeps each operation open longer, which makes an overlap more likely to be
        // noticed.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        inside.fetch_sub(1);
    };
    api.WriteGuestCard = [&](const char*, const char*, int32_t, int32_t, int32_t, char* id) {
        // Ten digits and the terminator. Without a readable number the driver would log a failure.
        std::memcpy(id, "0000000001", 11);
        leave();
        return 0;
    };
    api.ReadGuestCard = [&](char*, char*, int32_t*, int32_t*, int32_t*, char* id) {
        std::memcpy(id, "0000000001", 11);
        leave();
        return 0;
    };
    api.ClearGuestCard = [&] {
        leave();
        return 0;
    };
    TQXLOCKSDK driver(option, log, api);
    TEncoderStation station;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The job takes t by value, since it may run after the posting thread has ended.
                // The driver is held by reference and has to live until the station is idle.
                station.Post([&, t](StationTurn) {
                    int64_t cardNo = 0;
                    if (t == 0) Issue(driver, "101", At(2024, 3, 5), At(2024, 3, 6), false, cardNo);
                    if (t == 1) driver.ReadCard(cardNo);
                    if (t == 2) driver.EraseCard();
                });
            }
        });
    // The order matters: only after the join has every job been posted, and only then does an idle
    // station mean that all of them have run.
    for (std::thread& t : threads) t.join();
    station.WaitIdle();
    EXPECT_FALSE(overlapped);
    // Three threads with 40 operations each, and one log line per operation, make 120.
    EXPECT_EQ(LogLines().size(), 120u);
}

TEST_F(QXLOCKSDKTest, WorksTheSimulatedEncoderThroughTheLinkedLibrary)
{
    // Set before the driver is built, to keep the simulated encoder's state in this test's own
    // directory. The variable belongs to the whole process, so each test using the simulator sets
    // it again.
    setenv("QXSIM_DIR", dir.File("sim").c_str(), 1);
    option.SetPortName("COM1");
    // Without a table of functions the driver works with the linked library.
    TQXLOCKSDK driver(option, log);
    ASSERT_TRUE(driver.OpenPort());
    int64_t issued = 0, read = 0;
    ASSERT_TRUE(Issue(driver, "8101", At(2024, 3, 5, 14, 30), At(2024, 3, 7, 12), false, issued));
    EXPECT_GT(issued, 0);
    ASSERT_TRUE(driver.ReadCard(read));
    EXPECT_EQ(read, issued);
    EXPECT_TRUE(driver.EraseCard());
    EXPECT_FALSE(driver.ReadCard(read));
    option.SetHotelId("ZZZZ");
    // The refusal comes from the library as code 27. It must leave issued as it was, because the
    // expected log lines below are built from it.
    EXPECT_FALSE(Issue(driver, "8101", At(2024, 3, 5), At(2024, 3, 6), false, issued));
    EXPECT_TRUE(driver.ClosePort());
    const std::string n = std::to_string(issued);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "打开串口成功", "发卡成功,卡号为:" + n, "读卡成功,卡号为:" + n,
                              "注销成功", "读卡失败：这张卡是已注销的卡！",
                              "发卡失败门锁接口授权错误！", "关闭串口成功"}));
}

// The encoder is on another port at start and on the configured one later, as when it was
// unplugged or switched off while the program started.
TEST_F(QXLOCKSDKTest, AnEncoderAbsentAtStartIsUsableOnceItIsBack)
{
    setenv("QXSIM_DIR", dir.File("sim").c_str(), 1);
    // The state file is written before the simulator has run, so the test has to create the
    // directory itself.
    std::filesystem::create_directories(dir.File("sim"));
    option.SetPortName("COM1");
    // The encoder sits on port 2 while the option names COM1, so opening the port fails.
    WriteFileBytes(dir.File("sim/state"), "qxsim-state 1\nport=2\ncard=blank\n");
    TQXLOCKSDK driver(option, log);
    EXPECT_FALSE(driver.OpenPort());
    int64_t issued = 0, read = 0;
    // This issue tries to reopen the port once, which explains the second open failure in the
    // expected log.
    EXPECT_FALSE(Issue(driver, "8101", At(2024, 3, 5, 14, 30), At(2024, 3, 7, 12), false, issued));

    WriteFileBytes(dir.File("sim/state"), "qxsim-state 1\nport=1\ncard=blank\n");
    // The driver is the same one that failed before. The issue itself opens the port, so its
    // success is logged after a line for the open, with no call to OpenPort from outside.
    ASSERT_TRUE(Issue(driver, "8101", At(2024, 3, 5, 14, 30), At(2024, 3, 7, 12), false, issued));
    // The port stays open: the next operation needs no reopen.
    ASSERT_TRUE(driver.ReadCard(read));
    EXPECT_EQ(read, issued);
    const std::string n = std::to_string(issued);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "打开串口失败没有找到卡机！", "打开串口失败没有找到卡机！",
                              "发卡失败没有找到卡机！", "打开串口成功", "发卡成功,卡号为:" + n,
                              "读卡成功,卡号为:" + n}));
}

}  // namespace
