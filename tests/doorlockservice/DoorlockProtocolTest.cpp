// What the door-lock service reads from a request and the exact bytes it answers with.

#include <stdexcept>
#include <string>

#include "ServiceFixture.h"

using namespace std::string_literals;

namespace {

// Fixes the wire format of the door-lock service: how a request's type, child positions, copy flag
// and dates are read, and the exact bytes sent back, closing NUL included. Most tests feed one
// table case through the handler, compare the whole answer and look at the call the fake device
// kept. Child elements count by position, so the helpers below build requests with arbitrary names
// and lengths. The last test calls the response builder directly. The two expected answers here
// rely on the card numbers the fixture's device reports by default.
const std::string kIssued =
    "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
    "<ResultMessage>发卡成功</ResultMessage><CardNo>123456</CardNo></DoorResponse>\0"s;
const std::string kRead =
    "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
    "<ResultMessage>读卡成功</ResultMessage><CardNo>654321</CardNo></DoorResponse>\0"s;

// Puts type and children into the XML unescaped, so a caller can pass control characters or raw
// markup.
std::string WithChildren(const std::string& type, const std::string& children)
{
    return "<Req type=\"" + type + "\">" + children + "</Req>";
}

// Returns the first count children, named e0, e1 and so on to show that names don't matter. The
// table holds twelve values, so count must not exceed 12. Index 0 is a position the handler skips
// over, index 1 the register id and index 10 the copy flag.
std::string Elements(int count)
{
    // Valid values at every IssueCard position.
    static const char* values[] = {"x",          "R9",       "00", "01",         "01", "Guest",
                                   "2024-05-01", "14:00:00", "2024-05-03", "12:00:00", "1",
                                   "extra"};
    std::string xml;
    for (int i = 0; i < count; ++i) xml += "<e" + std::to_string(i) + ">" + values[i] + "</e" +
                                           std::to_string(i) + ">";
    return xml;
}

}  // namespace

class DoorlockProtocolTest : public ServiceFixture {};

// The type is trimmed but compared with regard to case: "  IssueCard " works, "issuecard" and
// "READCARD" are unknown and get no answer. Too few children throw, while a twelfth is ignored.
TEST_F(DoorlockProtocolTest, OperationTypeAndPositions)
{
    struct Case {
        const char* name;
        std::string xml;
        std::string answer;  // empty: nothing at all is written
        bool throws;
    };
    const Case cases[] = {
        {"blanks around type", IssueRequest{.Type = "  IssueCard "}.Xml(), kIssued, false},
        {"control characters around type", WithChildren("\t\nReadCard\r", ""), kRead, false},
        {"all small letters", IssueRequest{.Type = "issuecard"}.Xml(), "", false},
        {"all capitals", WithChildren("READCARD", ""), "", false},
        {"empty type", WithChildren("", ""), "", false},
        {"missing type", "<Req><a/></Req>", "", false},
        {"renamed elements", WithChildren("IssueCard", Elements(11)), kIssued, false},
        {"twelve children", WithChildren("IssueCard", Elements(12)), kIssued, false},
        {"ten children", WithChildren("IssueCard", Elements(10)), "", true},
        {"read card with children", WithChildren("ReadCard", Elements(12)), kRead, false},
        {"byte-order mark", "\xEF\xBB\xBF<R type=\"ReadCard\"/>\r\n", kRead, false},
        {"declaration, root name free", "<?xml version=\"1.0\"?>\r\n<Anything type=\"ReadCard\"/>",
         kRead, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConnection connection;
        TDoorlockMessageHandler handler(Log, Services);
        if (c.throws)
            EXPECT_THROW(handler.HandleRequest(connection, c.xml), std::runtime_error);
        else
            EXPECT_NO_THROW(handler.HandleRequest(connection, c.xml));
        Settle();
        // An empty expected answer means silence. The write count below also shows that an answer
        // goes out in one piece, which comparing the collected bytes alone would not.
        EXPECT_EQ(connection.Bytes, c.answer);
        EXPECT_EQ(connection.Writes, c.answer.empty() ? 0 : 1);
    }
}

TEST_F(DoorlockProtocolTest, OnlyElementsTakePositionsAndValuesStayAsSent)
{
    // Comments, the processing instruction and the white space between elements take no position,
    // so b is still the second element after the empty a. Entities are resolved: "R&amp;1" gives
    // "R&1" and "0&#x31;" gives "01".
    std::string xml =
        "<Req type=\"IssueCard\">\n  <!-- rooms -->\n  <a/>\n  <?note skip?>"
        "<b>R&amp;1</b>  <c>A</c><!-- c --><d>0&#x31;</d>\n<e>1</e><f>  张 三  </f>"
        "<g>2024-05-01</g><h>14:00:00</h><i>2024-05-03</i><j>12:00:00</j><k>true</k></Req>";
    EXPECT_EQ(Handle(xml), kIssued);

    ASSERT_EQ(Device.Issued.size(), 1u);
    const IssueCall& call = Device.Issued[0];
    EXPECT_EQ(call.RegisterId, "R&1");
    EXPECT_EQ(call.BuildingCode, "A");
    EXPECT_EQ(call.FloorCode, "01");
    EXPECT_EQ(call.RoomNo, "1");
    // Blanks at both ends and between the characters survive; values are not trimmed the way the
    // type is.
    EXPECT_EQ(call.GuestName, "  张 三  ");
    EXPECT_TRUE(call.IsCopy);
}

// A flag is true if the whole text is a number other than zero, or the word true in any case.
// Blanks are tolerated around a number (" 1 ") but not before the word (" true"). "0.5" counts as
// true, so the number isn't cut to an integer first, and "1x" is no number at all.
TEST_F(DoorlockProtocolTest, CopyFlag)
{
    const std::pair<const char*, bool> cases[] = {
        {"1", true},      {"-1", true},     {"2", true},     {"0.5", true},  {" 1 ", true},
        {"+3", true},     {"true", true},   {"TRUE", true},  {"True", true}, {"0", false},
        {"-0", false},    {"0.00", false},  {" 0 ", false},  {"false", false}, {"FALSE", false},
        {"", false},      {"yes", false},   {"Y", false},    {"1x", false},  {".", false},
        {" true", false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(std::string("copy flag \"") + value + "\"");
        Device.Issued.clear();
        // Text that is neither number nor word does not fail the request: the card is issued as a
        // new one.
        EXPECT_EQ(Handle(IssueRequest{.Copy = value}.Xml()), kIssued);
        ASSERT_EQ(Device.Issued.size(), 1u);
        EXPECT_EQ(Device.Issued[0].IsCopy, expected);
    }
}

// One-digit parts and missing seconds are accepted, so "2024-5-1" with "9:5:7" becomes 2024-05-01
// 09:05:07. The calendar is checked, leap years included: 29 February passes in 2024 and fails in
// 2023. Hour 24, a two-digit year, slashes, an empty time and stray characters or blanks are
// refused.
TEST_F(DoorlockProtocolTest, CheckInDateAndTimeForms)
{
    struct Case {
        const char* date;
        const char* time;
        const char* start;  // nullptr: the request fails before the device is called
    };
    const Case cases[] = {
        {"2024-05-01", "14:00:00", "2024-05-01 14:00:00"},
        {"2024-5-1", "9:5:7", "2024-05-01 09:05:07"},
        {"2024-12-31", "23:59", "2024-12-31 23:59:00"},
        {"2024-02-29", "00:00:00", "2024-02-29 00:00:00"},
        {"2024-13-01", "14:00:00", nullptr},
        {"2024-02-30", "14:00:00", nullptr},
        {"2023-02-29", "14:00:00", nullptr},
        {"2024-05-01", "24:00:00", nullptr},
        {"2024-05-01", "14:60:00", nullptr},
        {"2024-05-01", "14:00:00x", nullptr},
        {"24-05-01", "14:00:00", nullptr},
        {"2024/05/01", "14:00:00", nullptr},
        {"2024-05-01", "", nullptr},
        {" 2024-05-01", "14:00:00", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        Device.Issued.clear();
        std::string xml = IssueRequest{.InDate = c.date, .InTime = c.time}.Xml();
        if (c.start) {
            EXPECT_EQ(Handle(xml), kIssued);
            ASSERT_EQ(Device.Issued.size(), 1u);
            // The start equals the time sent, so the check depends on the fixture leaving the
            // start margin at zero.
            EXPECT_EQ(Device.Issued[0].StartDate.ToString(), c.start);
        } else {
            // A refused date reaches the caller as an exception, and the cleared call list shows
            // that the device was not touched.
            EXPECT_THROW(Handle(xml), std::runtime_error);
            EXPECT_TRUE(Device.Issued.empty());
        }
    }
    // The check-out is read the same way.
    EXPECT_THROW(Handle(IssueRequest{.OutDate = "2024-02-30"}.Xml()), std::runtime_error);
    EXPECT_TRUE(Device.Issued.empty());
}

// Characters of the Basic Multilingual Plane that GBK lacks reach the device and the record as
// "?"; four-byte characters (beyond that plane: rarer Chinese characters of real names, and
// emoji) are kept, and only the GBK log shows them as "?".
TEST_F(DoorlockProtocolTest, CharactersOutsideGbkReachTheDeviceAsQuestionMarksUnlessBeyondTheBasicPlane)
{
    Option.SaveDoorlockRecord = true;
    EXPECT_EQ(Handle(IssueRequest{.Room = "0\xE0\xB8\x81\xF0\x9F\x94\x91", .Guest = "王\xF0\x9F\x98\x80五"}.Xml()),
              kIssued);
    ASSERT_EQ(Device.Issued.size(), 1u);
    EXPECT_EQ(Device.Issued[0].GuestName, "王\xF0\x9F\x98\x80五");
    EXPECT_EQ(Device.Issued[0].RoomNo, "0?\xF0\x9F\x94\x91");
    // The stored key joins "00", "01" and the room as the device got it: the Thai letter is
    // already "?", the four-byte character still whole.
    EXPECT_EQ(Rows("SELECT GuestName, RoomNo FROM T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"王\xF0\x9F\x98\x80五", "00010?\xF0\x9F\x94\x91"}}));
    // Entry 2 is the result line, after the arrival and the operation line. Here the four-byte
    // character has become "?" too, which gives two in a row.
    EXPECT_EQ(LogEntries().at(2), "房间(0?" "?)发卡成功");  // split: no trigraph
}

// The card number follows a different rule per operation. An issue answers with whatever the
// device left, even on failure (-5), and 0 if it set none. A read answers with the number only on
// success, and an erase with 0 in both cases although the device holds 99.
TEST_F(DoorlockProtocolTest, ResponseBytesOfEveryOutcome)
{
    struct Case {
        const char* name;
        std::string request;
        bool deviceOk;
        // Empty means that the device sets no number at all, which is not the same as setting 0.
        std::optional<int64_t> cardNo;
        std::string answer;
    };
    // The smallest 64-bit number is written as a subtraction because 9223372036854775808 itself
    // does not fit a signed 64-bit literal.
    const Case cases[] = {
        {"issued", IssueRequest{}.Xml(), true, 77,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
         "</ResultMessage><CardNo>77</CardNo></DoorResponse>\0"s},
        {"issued, negative number", IssueRequest{}.Xml(), true, -9223372036854775807LL - 1,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
         "</ResultMessage><CardNo>-9223372036854775808</CardNo></DoorResponse>\0"s},
        {"not issued, device set no number", IssueRequest{}.Xml(), false, std::nullopt,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>发卡失败"
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s},
        {"not issued, device left a number", IssueRequest{}.Xml(), false, -5,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>发卡失败"
         "</ResultMessage><CardNo>-5</CardNo></DoorResponse>\0"s},
        {"read", "<R type=\"ReadCard\"/>", true, -12,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
         "</ResultMessage><CardNo>-12</CardNo></DoorResponse>\0"s},
        {"not read", "<R type=\"ReadCard\"/>", false, 99,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>读卡失败"
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s},
        {"erased", "<R type=\"EraseCard\"/>", true, 99,
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s},
        {"not erased", "<R type=\"EraseCard\"/>", false, 99,
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>注销卡失败 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One flag serves all three operations, since each case sends a single request and uses
        // just one of them.
        Device.IssueOk = Device.ReadOk = Device.EraseOk = c.deviceOk;
        Device.IssueCardNo = c.cardNo;
        // The fake's read number is set without an empty state, so an unset one becomes 0 here;
        // the one such case is an issue, which doesn't use it.
        Device.ReadCardNo = c.cardNo.value_or(0);
        EXPECT_EQ(Handle(c.request), c.answer);
    }
}

// The builder joins strings and escapes nothing, so "&" and "<x>" appear unchanged and a caller
// has to pass text that is fit for XML.
TEST(DoorResponseTest, FieldsAreInsertedAsTheyAre)
{
    TResponse response;
    response.RequestID = "A&B";
    response.ResultCode = "200";
    response.ResultMessage = "<x>";
    response.CardNo = 0;
    // The expected text has no closing NUL, unlike the answers above: the builder returns the bare
    // element, and the NUL is added later on the way to the connection.
    EXPECT_EQ(BuildDoorResponse(response),
              "<DoorResponse><RequestID>A&B</RequestID><ResultCode>200</ResultCode>"
              "<ResultMessage><x></ResultMessage><CardNo>0</CardNo></DoorResponse>");
}
