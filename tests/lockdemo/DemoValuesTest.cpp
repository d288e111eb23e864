// The rules behind the demo window's boxes: reading a typed number, the hotel identifier and
// the texts of the library's results.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "DemoValues.h"

using DemoValues::HotelIdentifier;
using DemoValues::ReadLeadingNumber;
using DemoValues::ResultCodeText;

TEST(ReadLeadingNumber, ReadsTheLeadingNumberAndRoundsHalvesToEven)
{
    struct Case {
        const char* text;
        std::optional<int32_t> expected;
    };
    // A half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, while 2.51 is past the half
    // and gives 3. An exponent counts if digits follow it, so "2.5E+1" is 25 but "7e-" is 7. Text
    // with no number at its start gives 0 rather than no value.
    const Case cases[] = {
        {"2.5", 2},          {"3.5", 4},          {"-2.5", -2},       {"-3.5", -4},
        {"0.5", 0},          {"1.5", 2},          {"2.51", 3},        {"2.49", 2},
        {"7 days", 7},       {"  12", 12},        {"\t-1", -1},       {"+5", 5},
        {"1.", 1},           {".5", 0},           {".6", 1},          {"1e2", 100},
        {"2.5E+1", 25},      {"7e", 7},           {"7e-", 7},         {"12ab34", 12},
        {"1,5", 1},          {"0x10", 0},         {"", 0},            {"abc", 0},
        {"-", 0},            {".", 0},            {"- 5", 0},         {"1e-999", 0},
        {"2147483647", 2147483647},               {"-2147483648", -2147483648LL},
        {"2147483647.4", 2147483647},             {"-2147483648.5", -2147483648LL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadLeadingNumber(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ReadLeadingNumber, RefusesNumbersOutsideTheSigned32BitRange)
{
    // The range is applied after rounding: "2147483647.5" rounds to the even 2147483648 and is
    // refused, while "-2147483648.5" in the table above rounds to the even -2147483648 and still
    // fits.
    for (const char* text : {"2147483648", "2147483647.5", "-2147483649", "-2147483648.51",
                             "4294967296", "99999999999999999999", "1e10", "1e999", "-1e999"}) {
        EXPECT_EQ(ReadLeadingNumber(text), std::nullopt) << text;
    }
}

TEST(HotelIdentifier, UsesTheTrimmedTextOnlyWhenItHasFourCharacters)
{
    struct Case {
        const char* text;
        const char* expected;
    };
    // Characters are counted, not bytes: "酒店标识" is 4 characters in 12 bytes of UTF-8. Blanks
    // inside count too, so "1 34" is kept, while four blanks trim to nothing and give FFFF.
    const Case cases[] = {
        {" 1234 ", "1234"}, {"1A2B", "1A2B"}, {"abcd", "abcd"}, {"12345", "FFFF"},
        {"123", "FFFF"},    {"", "FFFF"},     {"    ", "FFFF"}, {"1 34", "1 34"},
        {" 123 ", "FFFF"},  {"\t1234\t", "1234"}, {"酒店标识", "酒店标识"}, {"酒店标", "FFFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HotelIdentifier(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(ResultCodeText, NamesTheKnownCodesAndShowsAnyOtherNumber)
{
    // 20 and 39 are named, and 19 and 40 just outside them fall back to the text with the number,
    // its sign included.
    EXPECT_EQ(ResultCodeText(20), "没有找到读卡机");
    EXPECT_EQ(ResultCodeText(23), "比对卡片密码错误");
    EXPECT_EQ(ResultCodeText(31), "这张卡是新的用户卡");
    EXPECT_EQ(ResultCodeText(35), "传入的日期时间格式错误");
    EXPECT_EQ(ResultCodeText(39), "时间长度错误");
    EXPECT_EQ(ResultCodeText(40), "不知道的错误,错误代码:40");
    EXPECT_EQ(ResultCodeText(19), "不知道的错误,错误代码:19");
    EXPECT_EQ(ResultCodeText(-1), "不知道的错误,错误代码:-1");
    EXPECT_EQ(ResultCodeText(-32768), "不知道的错误,错误代码:-32768");
    // Wider than 16 bits: cut to 16 bits this would pass for 20 (no encoder) or 0 (success).
    EXPECT_EQ(ResultCodeText(65556), "不知道的错误,错误代码:65556");
    EXPECT_EQ(ResultCodeText(65536), "不知道的错误,错误代码:65536");
}
