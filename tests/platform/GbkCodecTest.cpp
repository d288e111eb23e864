#include <gtest/gtest.h>

#include "platform/GbkCodec.h"

namespace {

TEST(GbkCodecTest, ChineseTextRoundTripsThroughGbkBytes)
{
    const std::string text = "收到消息: 酒店标示：H8门锁接口配置 abc 123";
    std::string gbk = Utf8ToGbk(text);
    // "收" is CA D5 in GBK; ASCII stays as it is.
    EXPECT_EQ(gbk.substr(0, 2), "\xCA\xD5");
    EXPECT_NE(gbk, text);
    EXPECT_EQ(GbkToUtf8(gbk), text);
    EXPECT_EQ(ReplaceNonGbk(text), text);
}

TEST(GbkCodecTest, CharactersOutsideGbkBecomeQuestionMarks)
{
    struct Case { std::string utf8; std::string gbk; };
    const Case cases[] = {
        {"a\xF0\x9F\x98\x80" "b", "a?b"},                 // emoji
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "??"},        // two in a row
        {"x\xE4\xB8", "x?"},                               // cut-off character at the end
        {"\xFF" "a", "?a"},                                // stray byte
        {"\xC3\x28" "z", "?(z"},                            // broken two-byte character
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
    EXPECT_EQ(ReplaceNonGbk("房\xF0\x9F\x98\x80间"), "房?间");
}

// Names with rarer Chinese characters (U+20000 and beyond) keep them; what GBK lacks within
// the Basic Multilingual Plane is still replaced.
TEST(GbkCodecTest, ReplaceNonGbkInBmpKeepsFourByteCharacters)
{
    struct Case { std::string utf8; std::string kept; };
    const Case cases[] = {
        {"\xF0\xA0\x80\x80张\xF0\xA0\x80\x81", "\xF0\xA0\x80\x80张\xF0\xA0\x80\x81"},  // U+20000, U+20001
        {"房\xF0\x9F\x98\x80间", "房\xF0\x9F\x98\x80间"},       // emoji
        {"a\xE0\xB8\x81\xF0\xA0\x80\x80", "a?\xF0\xA0\x80\x80"},  // Thai is not in GBK
        {"\xF0\xA0\x80", "?"},                                  // cut short: not a character
        {"收到", "收到"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceNonGbkInBmp(c.utf8), c.kept) << c.utf8;
}

TEST(GbkCodecTest, BadGbkBytesBecomeQuestionMarksWithoutEatingNeighbours)
{
    struct Case { std::string gbk; std::string utf8; };
    const Case cases[] = {
        {"\xCA\xD5", "收"},
        {"a\x81\r\nb", "a?\r\nb"},   // lead byte without a second byte before a line break
        {"k\x81=v", "k?=v"},
        {"end\xCA", "end?"},          // lead byte at the very end
        {"\xFF" "x", "?x"},
    };
    for (const auto& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
}

TEST(GbkCodecTest, LongTextConvertsCompletely)
{
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "门锁";
    EXPECT_EQ(Utf8ToGbk(text).size(), 4u * 5000);
    EXPECT_EQ(GbkToUtf8(Utf8ToGbk(text)), text);
}

}  // namespace
