/*
 * Sends request texts through the police message handler as a connection would deliver them, and
 * compares the bytes written back and the log. The guest, if there is one, is set in the fake
 * device; Handle then wraps a fresh handler in the listener's answering function and records the
 * writes. The answer depends on the guest, not on the request. It goes out in one write closed by
 * a 0 byte, or not at all.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doorlockservice/ServiceFixture.h"
#include "police/PoliceMessageHandlerUnit.h"
#include "service/AnswerUnit.h"
#include "support/FakeInterfaceDevices.h"

namespace {

const std::string kSampleGuestXml =
    "<Guest><RoomNo>0101</RoomNo><EnterTime>2026-12-15 14:00:00</EnterTime>"
    "<IdCardTypeID>11</IdCardTypeID><IdCardNo>110101199001011234</IdCardNo><Name>王五</Name>"
    "<Nationality>中国</Nationality><GenderID>1</GenderID><SalutationID>2</SalutationID>"
    "<CountryCode>CHN</CountryCode><ProvinceCode>11</ProvinceCode><Address>北京市东城区</Address>"
    "<Birthday>1990-01-01</Birthday></Guest>";
const std::string kEmpty = "<PoliceResponse></PoliceResponse>";

class PoliceHandlerTest : public ::testing::Test {
protected:
    // Everything written to the connection, or nothing when no answer was sent.
    std::optional<std::string> Handle(const std::string& text) { return Handle(text, Police); }
    std::optional<std::string> Handle(const std::string& text, TLockedDevice<TBasePolice>& police)
    {
        RecordingConnection connection;
        const TcpListener::Serve serve =
            Answering([this, &police](const std::string& request) -> std::optional<std::string> {
                return TPoliceMessageHandler(Log, police).HandleRequest(request);
            });
        // An exception stands for a request without an answer, and nothing may have been written
        // by then, not even a part.
        try {
            serve(connection, text);
        } catch (const std::exception&) {
            EXPECT_EQ(connection.Writes, 0);
            return std::nullopt;
        }
        EXPECT_EQ(connection.Writes, 1);
        return connection.Bytes;
    }

    // The order matters: Log takes a path in Dir and Police points to Device, so both are declared
    // after what they use and destroyed before it.
    TempDir Dir;
    TLogFile Log{Dir.File("20261215.LOG")};
    FakePolice Device;
    TLockedDevice<TBasePolice> Police{&Device};
};

TEST_F(PoliceHandlerTest, AnyRequestGetsTheCurrentGuestAndBothLines)
{
    Device.Guest = SampleGuest();
    const std::string requests[] = {"", "hello", "<PoliceRequest type=\"Whatever\"/>", "<broken"};
    for (const std::string& request : requests)
        EXPECT_EQ(Handle(request), "<PoliceResponse>" + kSampleGuestXml + "</PoliceResponse>" +
                                       std::string(1, '\0'));
    std::vector<std::string> entries = ReadLogEntries(Log.FileName);
    // Four requests leave two entries each, so 4 and 5 belong to the third. The logged answer
    // lacks the closing 0 byte that the connection gets.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[4], "收到消息: \r\n<PoliceRequest type=\"Whatever\"/>");
    EXPECT_EQ(entries[5], "返回结果: \r\n<PoliceResponse>" + kSampleGuestXml + "</PoliceResponse>");
}

TEST_F(PoliceHandlerTest, NoGuestOrNoDeviceAnswersTheEmptyResponse)
{
    EXPECT_EQ(Handle("x"), kEmpty + std::string(1, '\0'));
    TLockedDevice<TBasePolice> none(nullptr);
    EXPECT_EQ(Handle("y", none), kEmpty + std::string(1, '\0'));
    EXPECT_EQ(ReadLogEntries(Log.FileName),
              (std::vector<std::string>{"收到消息: \r\nx", "返回结果: \r\n" + kEmpty,
                                        "收到消息: \r\ny", "返回结果: \r\n" + kEmpty}));
}

TEST_F(PoliceHandlerTest, SalutationFollowsGenderAndAGenderThatIsNoNumberGetsNoAnswer)
{
    struct Case { std::string gender; std::optional<std::string> salutation; };
    // The salutation is the gender plus 1, also past the 32-bit limit: 2147483647 gives 2147483648
    // rather than a negative number. Empty text, words and fractions are not whole numbers and
    // give no answer.
    const Case cases[] = {{"0", "1"}, {"1", "2"}, {"2", "3"}, {"-1", "0"},
                          {"2147483647", "2147483648"}, {"", std::nullopt},
                          {"male", std::nullopt}, {"1.5", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gender);
        TPoliceGuest guest = SampleGuest();
        guest.GenderID = c.gender;
        Device.Guest = guest;
        std::optional<std::string> answer = Handle("q");
        if (!c.salutation) {
            EXPECT_EQ(answer, std::nullopt);
            // The request is logged before the answer is built, so it stays the last entry, with
            // no result after it.
            EXPECT_EQ(ReadLogEntries(Log.FileName).back(), "收到消息: \r\nq");
            continue;
        }
        ASSERT_TRUE(answer.has_value());
        EXPECT_NE(answer->find("<GenderID>" + c.gender + "</GenderID><SalutationID>" +
                               *c.salutation + "</SalutationID>"),
                  std::string::npos);
    }
}

TEST_F(PoliceHandlerTest, ValuesAreNotEscaped)
{
    TPoliceGuest guest = SampleGuest();
    guest.Name = "A&B <C>";
    Device.Guest = guest;
    std::optional<std::string> answer = Handle("q");
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("<Name>A&B <C></Name>"), std::string::npos);
}

TEST_F(PoliceHandlerTest, AValueHoldingA0x00GetsNoAnswerRatherThanACutOne)
{
    TPoliceGuest guest = SampleGuest();
    // The length 7 is needed: built from the literal alone, the string would end at the 0 byte
    // after 4 characters.
    guest.Address = std::string("Room\0 9", 7);
    Device.Guest = guest;
    EXPECT_EQ(Handle("q"), std::nullopt);
}

}  // namespace
