/*
 * Runs member card requests through the message handler against a fake device and checks the bytes
 * sent back, the device calls and the log. Handle feeds the request to the serving function with a
 * recording connection and turns the outcome into an optional string: the answer, or nothing when
 * none was written. Request builds the input and Answer the exact reply expected. Each test has
 * its own device and log, but within a test both accumulate, so the loops over successful requests
 * clear the recorded calls first.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doorlockservice/ServiceFixture.h"
#include "member/MemberMessageHandlerUnit.h"
#include "service/AnswerUnit.h"
#include "support/FakeInterfaceDevices.h"

namespace {

// A request with the given type and children <E0>..<En> (names never matter).
std::string Request(const std::string& type, const std::vector<std::string>& values)
{
    // The values go in unescaped, so a test that wants a less-than sign or an ampersand in one has
    // to pass it already escaped.
    std::string xml = "<MemberRequest type=\"" + type + "\">";
    for (size_t i = 0; i < values.size(); ++i)
        xml += "<E" + std::to_string(i) + ">" + values[i] + "</E" + std::to_string(i) + ">";
    return xml + "</MemberRequest>";
}

// Builds the whole reply, since the tests compare it byte for byte. Fields left out still appear
// as empty elements, and a zero byte ends the message; it is added as a one-character string
// because a plain literal would stop at the zero and add nothing.
std::string Answer(const std::string& code, const std::string& message, const std::string& cardNo,
                   const std::string& expire = "", const std::string& name = "",
                   const std::string& score = "", const std::string& password = "")
{
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo><ExpireDate>" + expire +
           "</ExpireDate><GuestName>" + name + "</GuestName><Score>" + score + "</Score><Password>" +
           password + "</Password></DoorResponse>" + std::string(1, '\0');
}

class MemberHandlerTest : public ::testing::Test {
protected:
    // The handler as the listener calls it, its answer framed.
    TcpListener::Serve Serve(TLockedDevice<TBaseMember>& member)
    {
        // Each request gets a new handler. The device is captured by reference and must outlive
        // the returned function.
        return Answering([this, &member](const std::string& request) {
            return TMemberMessageHandler(Log, member).HandleRequest(request);
        });
    }

    // Everything written to the connection, or nothing when the request was abandoned.
    std::optional<std::string> Handle(const std::string& text) { return Handle(text, Member); }
    std::optional<std::string> Handle(const std::string& text, TLockedDevice<TBaseMember>& member)
    {
        RecordingConnection connection;
        try {
            Serve(member)(connection, text);
        } catch (const std::exception&) {
            // An abandoned request must not leave half an answer behind, so nothing may have been
            // written before the exception.
            EXPECT_EQ(connection.Writes, 0);
            return std::nullopt;
        }
        if (connection.Writes == 0) return std::nullopt;
        // The answer and its closing zero byte have to go out in one write.
        EXPECT_EQ(connection.Writes, 1);
        return connection.Bytes;
    }

    std::vector<std::string> LogEntries() const { return ReadLogEntries(Log.FileName); }

    TempDir Dir;
    TLogFile Log{Dir.File("20261215.LOG")};
    FakeMember Device;
    // Holds a pointer to Device, which is therefore declared before it.
    TLockedDevice<TBaseMember> Member{&Device};
};

TEST_F(MemberHandlerTest, WriteAnswersWithTheRequestsCardNumberAndPassesTheChannel)
{
    struct Case { std::vector<std::string> children; int32_t channel; };
    // Position alone decides the meaning: the second child is the card number, the next three are
    // texts, the sixth is the channel. A channel that is missing, or is not a whole number fitting
    // 32 bits after trimming, becomes -1: " 11 " gives 11, while "11.0" and 99999999999 give -1. A
    // seventh child is ignored.
    const Case cases[] = {
        {{"x", "M1", "a", "b", "c"}, -1},
        {{"x", "M1", "a", "b", "c", "11"}, 11},
        {{"x", "M1", "a", "b", "c", " 11 "}, 11},
        {{"x", "M1", "a", "b", "c", "-7"}, -7},
        {{"x", "M1", "a", "b", "c", "eleven"}, -1},
        {{"x", "M1", "a", "b", "c", "11.0"}, -1},
        {{"x", "M1", "a", "b", "c", "99999999999"}, -1},
        {{"x", "M1", "a", "b", "c", "", "ignored"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.children.size() > 5 ? c.children[5] : "(no channel)");
        Device.Writes.clear();
        EXPECT_EQ(Handle(Request("WriteMemberCard", c.children)), Answer("200", "写卡成功", "M1"));
        ASSERT_EQ(Device.Writes.size(), 1u);
        EXPECT_EQ(Device.Writes[0].CardNo, "M1");
        EXPECT_EQ(Device.Writes[0].Text2, "a");
        EXPECT_EQ(Device.Writes[0].Text3, "b");
        EXPECT_EQ(Device.Writes[0].Text4, "c");
        EXPECT_EQ(Device.Writes[0].Channel, c.channel);
    }
}

TEST_F(MemberHandlerTest, ReadPassesReadOptionAndChannelAndAnswersTheCard)
{
    struct Case { std::vector<std::string> children; bool readOption; int32_t channel; };
    // Only 1, with or without spaces around it, turns the option on; 2 is still a number and reads
    // as off. A bad channel falls back to -1 instead of spoiling the request.
    const Case cases[] = {
        {{"x", "1"}, true, -1},
        {{"x", "0"}, false, -1},
        {{"x", "2"}, false, -1},
        {{"x", " 1 "}, true, -1},
        {{"x", "1", "11"}, true, 11},
        {{"x", "1", "card"}, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Request("ReadMemberCard", c.children));
        Device.Reads.clear();
        EXPECT_EQ(Handle(Request("ReadMemberCard", c.children)),
                  Answer("200", "读卡成功", "M-0042", "2027-12-31", "李四", "1500", "9876"));
        ASSERT_EQ(Device.Reads.size(), 1u);
        EXPECT_EQ(Device.Reads[0].ReadOption, c.readOption);
        EXPECT_EQ(Device.Reads[0].Channel, c.channel);
    }
}

TEST_F(MemberHandlerTest, UnreadableOrUnknownRequestsGetNoAnswerAndNoDeviceCall)
{
    // In turn: text that is not well-formed XML, types that are unknown, empty or in the wrong
    // case, a write with four children where five are needed, and reads whose option is missing or
    // not a number.
    const std::string cases[] = {
        "",
        "not xml",
        "<Open type=\"WriteMemberCard\"><a/>",
        Request("writememberCard", {"x", "M1", "a", "b", "c"}),
        Request("ReadCard", {"x", "1"}),
        Request("", {"x", "1"}),
        Request("WriteMemberCard", {"x", "M1", "a", "b"}),
        Request("ReadMemberCard", {"x"}),
        Request("ReadMemberCard", {"x", "yes"}),
        Request("ReadMemberCard", {"x", ""}),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Handle(text), std::nullopt);
    }
    EXPECT_TRUE(Device.Calls.empty());
    // Only the arrival line of each request.
    std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], "收到消息: \r\n" + cases[i]);
}

TEST_F(MemberHandlerTest, TypeIsTrimmedButCaseSensitive)
{
    EXPECT_TRUE(Handle(Request(" \tReadMemberCard\r\n ", {"x", "1"})).has_value());
    EXPECT_FALSE(Handle(Request("READMEMBERCARD", {"x", "1"})).has_value());
}

TEST_F(MemberHandlerTest, FailuresAnswer500AndAFailedReadShowsNothingTheDeviceHandedBack)
{
    Device.WriteOk = false;
    Device.ReadOk = false;
    EXPECT_EQ(Handle(Request("WriteMemberCard", {"x", "M9", "a", "b", "c"})),
              Answer("500", "写卡失败", "M9"));
    // The fake still hands back a card number when it fails. The log below shows M-0042, but the
    // answer must leave the card fields empty.
    EXPECT_EQ(Handle(Request("ReadMemberCard", {"x", "1"})), Answer("500", "读卡失败", ""));
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{
        "收到消息: \r\n" + Request("WriteMemberCard", {"x", "M9", "a", "b", "c"}),
        "写卡失败,卡号为:M9",
        "收到消息: \r\n" + Request("ReadMemberCard", {"x", "1"}),
        "CardNo1:M-0042",
        "读卡失败",
    }));
}

TEST_F(MemberHandlerTest, WithoutADeviceEveryRequestAnswers500)
{
    // A lock around no device at all. Requests are still parsed and logged, and the write still
    // answers with the card number from the request.
    TLockedDevice<TBaseMember> none(nullptr);
    EXPECT_EQ(Handle(Request("WriteMemberCard", {"x", "M9", "a", "b", "c"}), none),
              Answer("500", "写卡失败", "M9"));
    EXPECT_EQ(Handle(Request("ReadMemberCard", {"x", "1"}), none), Answer("500", "读卡失败", ""));
    std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 5u);
    // Entries 0 and 1 belong to the write and 2 is the arrival of the read, so this is the read's
    // card number line, empty without a device.
    EXPECT_EQ(entries[3], "CardNo1:");
    EXPECT_EQ(entries[4], "读卡失败");
}

TEST_F(MemberHandlerTest, SuccessLogLinesAndValuesGoOutUnescapedInUtf8)
{
    Device.Card = {"A<1>&B", "7", "张&<三>", "2030-01-01", "p<w>"};
    // The card number arrives escaped and has to come back, and be logged, as the plain
    // characters.
    const std::string write = Request("WriteMemberCard", {"x", "会员&lt;7&amp;", "a", "b", "c"});
    EXPECT_EQ(Handle(write), Answer("200", "写卡成功", "会员<7&"));
    const std::string read = Request("ReadMemberCard", {"x", "1"});
    EXPECT_EQ(Handle(read), Answer("200", "读卡成功", "A<1>&B", "2030-01-01", "张&<三>", "7", "p<w>"));
    // The write line uses an ASCII comma and colon and the read line full-width ones. The
    // comparison is exact, so changing either breaks this test.
    EXPECT_EQ(LogEntries(), (std::vector<std::string>{
        "收到消息: \r\n" + write,
        "写卡成功,卡号为:会员<7&",
        "收到消息: \r\n" + read,
        "CardNo1:A<1>&B",
        "读卡成功，卡号为：A<1>&B",
    }));
}

TEST_F(MemberHandlerTest, ADeviceValueHoldingA0x00GetsNoAnswerRatherThanACutOne)
{
    // The explicit length of 3 keeps the zero byte in the string. As a zero byte also ends the
    // message, a client would take the answer as finished in the middle of the name.
    Device.Card.GuestName = std::string("A\0B", 3);
    EXPECT_EQ(Handle(Request("ReadMemberCard", {"x", "1"})), std::nullopt);
}

TEST_F(MemberHandlerTest, AWriteErrorIsSwallowed)
{
    RecordingConnection connection;
    connection.Fail = true;
    // Calls Serve directly, because Handle would catch an exception and hide it. The single write
    // counted below shows that the failed answer is not sent again.
    EXPECT_NO_THROW(Serve(Member)(connection, Request("ReadMemberCard", {"x", "1"})));
    EXPECT_EQ(connection.Writes, 1);
}

}  // namespace
