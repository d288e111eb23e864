// Reading a PMS's key request into a card order, and the FIAS settings it relies on.

#include <gtest/gtest.h>

#include <string>

#include "doorlockservice/CardWorkflowUnit.h"
#include "fias/FiasKeyServiceUnit.h"
#include "fias/FiasOptionUnit.h"
#include "platform/CodePage.h"
#include "support/TestSupport.h"

namespace {

// FromParts' result is dereferenced unchecked, so the parts have to name a real date and time.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return *TDateTime::FromParts(year, month, day, hour, minute, second);
}

// A text that does not parse fails the test but still yields an empty record, because a gtest
// ASSERT cannot be used in a function that returns a value.
TFiasRecord Record(const std::string& text)
{
    std::string why;
    std::optional<TFiasRecord> record = ParseFiasRecord(text, &why);
    EXPECT_TRUE(record) << text << ": " << why;
    return record.value_or(TFiasRecord());
}

class FiasKeyRequest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so Read can dereference gbk_ without
    // a check.
    void SetUp() override
    {
        std::string error;
        gbk_ = TCodePage::Open("GBK", error);
        ASSERT_TRUE(gbk_) << error;
        // Neither CheckInTime nor CheckOutTime is set, so the 14:00 and 12:00 expected below are
        // defaults. The file has to be written before Load reads it.
        WriteFileBytes(dir_.File("Option.ini"), "[FiasOption]\r\nPmsHost=pms\r\nPmsPort=5010\r\n");
        option_.Load();
        ASSERT_EQ(option_.Check(), "");
    }

    std::optional<TIssueCardOrder> Read(const std::string& text, TDateTime now, std::string& refusal)
    {
        return TFiasKeyService::ReadKeyRequest(Record(text), option_, *gbk_, now, refusal);
    }

    // Members are initialised in order of declaration: dir_ has to come before option_, whose
    // initialiser asks it for a path.
    TempDir dir_;
    TFiasOption option_{dir_.File("Option.ini")};
    std::unique_ptr<TCodePage> gbk_;
};

TEST_F(FiasKeyRequest, TheStayStartsNowOrAtCheckInTimeAndEndsAtDepartureTimeOrCheckOutTime)
{
    const TDateTime now = At(2026, 12, 17, 9, 30, 15);
    // An arrival up to today starts the stay at now, seconds included; a later one starts at 14:00
    // on its day. GA261220 with GD261222 and DT10:45 gives 20 December 14:00 to 22 December 10:45,
    // where DT replaces the 12:00 check-out.
    struct Case {
        const char* fields;
        TDateTime checkIn;
        TDateTime checkOut;
    } cases[] = {
        {"GA261217|GD261219|", now, At(2026, 12, 19, 12)},                   // arrives today
        {"GD261219|", now, At(2026, 12, 19, 12)},                            // no arrival date
        {"GA261201|GD261219|", now, At(2026, 12, 19, 12)},                   // arrived earlier
        {"GA261220|GD261222|DT10:45|", At(2026, 12, 20, 14), At(2026, 12, 22, 10, 45)},  // later
        {"GA261231|GD270102|", At(2026, 12, 31, 14), At(2027, 1, 2, 12)},    // over the new year
    };
    for (const Case& c : cases) {
        std::string refusal;
        const auto order = Read(std::string("KR|KC1|KTN|RN2781|G#11122|") + c.fields, now, refusal);
        ASSERT_TRUE(order) << c.fields << ": " << refusal;
        EXPECT_EQ(order->CheckIn, c.checkIn) << c.fields;
        EXPECT_EQ(order->CheckOut, c.checkOut) << c.fields;
        EXPECT_EQ(order->RoomKey(), "2781");
        EXPECT_EQ(order->RegisterId, "11122");
        EXPECT_FALSE(order->IsCopy);
        EXPECT_TRUE(order->ApplyMargins);
    }
}

TEST_F(FiasKeyRequest, TwoDigitYearsAreReadInTheCenturyNearestToday)
{
    // Seen from 2026, the year 76 is 50 years away both as 1976 and as 2076, and the later one is
    // taken. 77 would be 51 years ahead but 49 back, so it becomes 1977.
    struct Case {
        const char* text;
        TDateTime today;
        std::optional<TDateTime> date;
    } cases[] = {
        {"991229", At(2000, 1, 1), At(1999, 12, 29)},
        {"000102", At(1999, 12, 30), At(2000, 1, 2)},
        {"261217", At(2026, 12, 17), At(2026, 12, 17)},
        {"760101", At(2026, 12, 17), At(2076, 1, 1)},
        {"770101", At(2026, 12, 17), At(1977, 1, 1)},
        {"010101", At(2099, 6, 1), At(2101, 1, 1)},
        {"260230", At(2026, 12, 17), std::nullopt},  // no 30 February
        {"2612", At(2026, 12, 17), std::nullopt},
        {"26121a", At(2026, 12, 17), std::nullopt},
        {" 61217", At(2026, 12, 17), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(TFiasKeyService::ReadDate(c.text, c.today), c.date) << c.text;
}

TEST_F(FiasKeyRequest, WhatCannotBeIssuedIsRefusedNamingTheField)
{
    const TDateTime now = At(2026, 12, 17, 9, 30);
    // With now at 17 December 09:30, GD261216 ends the stay the day before. GA261220 with GD261220
    // and DT11:00 shows that times count too: check-in is at 14:00 that day, three hours after
    // check-out.
    struct Case {
        const char* text;
        const char* refusal;
    } cases[] = {
        {"KR|KC1|KTO|RN2781|GD261219|", "one-shot keys not supported"},
        {"KR|KC1|KTX|RN2781|GD261219|", "key type KTX unknown"},
        {"KR|KC1|RN2781|GD261219|", "KT missing"},
        {"KR|KC1|KTN|GD261219|", "RN missing"},
        {"KR|KC1|KTN|RN2781|", "GD missing"},
        {"KR|KC1|KTN|RN2781|GA26121|GD261219|", "GA not a date (YYMMDD)"},
        {"KR|KC1|KTN|RN2781|GD261332|", "GD not a date (YYMMDD)"},
        {"KR|KC1|KTN|RN2781|GD261219|DT1045|", "DT not a time (HH:MM)"},
        {"KR|KC1|KTN|RN2781|GD261219|DT25:00|", "DT not a time (HH:MM)"},
        {"KR|KC1|KTN|RN2781|GD261216|", "GD/DT before check-in"},
        {"KR|KC1|KTN|RN2781|GA261220|GD261220|DT11:00|", "GD/DT before check-in"},
    };
    for (const Case& c : cases) {
        std::string refusal;
        // The texts are well-formed records, so the refusal comes from ReadKeyRequest and not from
        // the parser.
        EXPECT_FALSE(Read(c.text, now, refusal)) << c.text;
        EXPECT_EQ(refusal, c.refusal) << c.text;
    }
}

TEST_F(FiasKeyRequest, TheGuestNameIsReadFromTheWiresCodePageAndACopyKeepsItsFlag)
{
    std::string refusal;
    // In GBK, D5 C5 is 张 and C8 FD is 三. KTD is the key type that sets IsCopy, where KTN in the
    // first test leaves it false.
    const auto order = Read("KR|KC1|KTD|RN0801|GD261219|GN\xD5\xC5\xC8\xFD|G#0042|", At(2026, 12, 17, 9), refusal);
    ASSERT_TRUE(order) << refusal;
    EXPECT_EQ(order->GuestName, "张三");
    EXPECT_EQ(order->RegisterId, "0042");  // leading zeros are data
    EXPECT_EQ(order->RoomNo, "0801");
    EXPECT_TRUE(order->IsCopy);
}

TEST(FiasOption, TheRoomMapTranslatesBothWaysAndLeavesUnlistedRoomsOut)
{
    TempDir dir;
    // The byte order mark, the # line, the empty line and the blanks around "101 = 1-101" must not
    // end up in a room number or a lock code.
    WriteFileBytes(dir.File("rooms.txt"), "\xEF\xBB\xBF# PMS=lock\r\n2781=0A2781\r\n\r\n 101 = 1-101 \r\n");
    // A relative name is in the data folder.
    WriteFileBytes(dir.File("Option.ini"),
                   "[FiasOption]\r\nPmsHost=pms\r\nPmsPort=5010\r\nRoomMapFile=rooms.txt\r\nEncoderIds=01, 2\r\n");
    TFiasOption option(dir.File("Option.ini"));
    option.Load();
    ASSERT_EQ(option.Check(), "");
    EXPECT_EQ(option.LockRoomOf("2781"), "0A2781");
    EXPECT_EQ(option.LockRoomOf("101"), "1-101");
    // A room missing from the map gives nullopt and not its own number, so a caller can tell the
    // two apart.
    EXPECT_EQ(option.LockRoomOf("102"), std::nullopt);
    EXPECT_EQ(option.PmsRoomOf("0A2781"), "2781");
    EXPECT_TRUE(option.AnswersTo("01"));
    EXPECT_TRUE(option.AnswersTo("2"));
    EXPECT_FALSE(option.AnswersTo("1"));  // compared byte for byte
    EXPECT_FALSE(option.AnswersTo(""));
}

TEST(FiasOption, SettingsThatCannotBeUsedStopTheStartWithTheirReason)
{
    TempDir dir;
    WriteFileBytes(dir.File("dup.txt"), "1=A\n1=B\n");
    WriteFileBytes(dir.File("bad.txt"), "1=A\nB\n");
    // PmsHost stays good throughout, so the reason can be traced to the row's own settings.
    // 24:00:00 has the right shape but is out of range.
    struct Case {
        std::string settings;
        std::string reason;
    } cases[] = {
        {"PmsPort=0", "FiasOption PmsPort 0 is not a port (1 to 65535)"},
        {"PmsPort=5010\r\nCodePage=KLINGON", "FiasOption CodePage: "},
        {"PmsPort=5010\r\nCodePage=UTF-16", "FiasOption CodePage: "},
        {"PmsPort=5010\r\nCheckInTime=2pm", "FiasOption CheckInTime \"2pm\" is not a time (HH:MM:SS or HH:MM)"},
        {"PmsPort=5010\r\nCheckOutTime=24:00:00", "FiasOption CheckOutTime \"24:00:00\" is not a time (HH:MM:SS or HH:MM)"},
        {"PmsPort=5010\r\nTls=1\r\nTlsCaFile=ca.pem", "FiasOption Tls needs TlsCaFile, TlsCertFile and TlsKeyFile"},
        {"PmsPort=5010\r\nRoomMapFile=" + dir.File("none.txt"), "FiasOption RoomMapFile " + dir.File("none.txt") + " cannot be read"},
        {"PmsPort=5010\r\nRoomMapFile=" + dir.File("dup.txt"), "FiasOption RoomMapFile " + dir.File("dup.txt") + " line 2 maps the room 1 a second time"},
        {"PmsPort=5010\r\nRoomMapFile=" + dir.File("bad.txt"), "FiasOption RoomMapFile " + dir.File("bad.txt") + " line 2 is not \"PMS room number=lock room code\""},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir.File("Option.ini"), "[FiasOption]\r\nPmsHost=pms\r\n" + c.settings + "\r\n");
        TFiasOption option(dir.File("Option.ini"));
        option.Load();
        // Just the start is compared, since the CodePage rows give no more than the prefix of
        // their reason.
        EXPECT_EQ(option.Check().substr(0, c.reason.size()), c.reason) << c.settings;
    }
}

}  // namespace
