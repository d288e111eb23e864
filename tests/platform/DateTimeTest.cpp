/*
 * Exercises TDateTime from text to value and back: lenient parsing, the strict stored form, minute
 * arithmetic, day differences, formatting and the current time. At builds starting and expected
 * values from calendar parts. The parsing and arithmetic tables compare through ToString, so a
 * fault in formatting would show up there too.
 */
#include <gtest/gtest.h>

#include "platform/DateTime.h"

namespace {

// Parts that FromParts refuses are reported as a failure, then a default value is returned so that
// the tables using it can still be built.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    auto t = TDateTime::FromParts(y, mo, d, h, mi, s);
    EXPECT_TRUE(t.has_value());
    return t.value_or(TDateTime{});
}

TEST(DateTimeTest, ParseAcceptsShortFieldsAndMissingSeconds)
{
    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"2024-03-05 09:07:02", "2024-03-05 09:07:02"},
        {"2024-3-5 9:7:2", "2024-03-05 09:07:02"},
        {"2024-03-05 14:30", "2024-03-05 14:30:00"},
        {"2024-12-31 23:59:59", "2024-12-31 23:59:59"},
        {"2024-02-29 00:00", "2024-02-29 00:00:00"},
    };
    // Short fields come back padded to two digits and absent seconds as 00, so 2024-3-5 9:7:2
    // prints as 2024-03-05 09:07:02.
    for (const auto& c : cases) {
        auto t = TDateTime::Parse(c.text);
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(t->ToString(), c.expected) << c.text;
    }
}

TEST(DateTimeTest, ParseRejectsImpossibleOrMalformedText)
{
    // The rows cover out-of-range fields, 29 February in a non-leap year, a trailing space or
    // letter, a three-digit month and a wrong separator; a valid beginning is not enough.
    const char* const cases[] = {
        "2024-13-01 10:00:00", "2024-02-30 10:00:00", "2023-02-29 10:00:00", "2024-01-01 24:00:00",
        "2024-01-01 10:60:00", "2024-01-01 10:00:60", "2024-01-01 10:00:00x", "2024-01-01 10:00 ",
        "24-01-01 10:00:00",   "2024-01-01",          "",                    "2024-001-01 10:00",
        "2024-01-01 10:00:",   "2024/01/01 10:00",    "2024-00-10 10:00",   "2024-01-00 10:00",
    };
    for (const char* text : cases) EXPECT_FALSE(TDateTime::Parse(text).has_value()) << text;
}

TEST(DateTimeTest, ParseStoredNeedsTheFullForm)
{
    // This comparison also fails if the returned optional is empty.
    EXPECT_EQ(TDateTime::ParseStored("2024-03-05 09:07:02"), At(2024, 3, 5, 9, 7, 2));
    EXPECT_FALSE(TDateTime::ParseStored("2024-3-5 9:7:2").has_value());
    EXPECT_FALSE(TDateTime::ParseStored("2024-03-05 09:07").has_value());
    EXPECT_FALSE(TDateTime::ParseStored("2024-02-30 09:07:02").has_value());
}

TEST(DateTimeTest, AddMinutesIsExactAcrossDaysAndBackwards)
{
    struct Case { TDateTime start; int64_t minutes; const char* expected; };
    const Case cases[] = {
        {At(2024, 3, 5, 12, 0), 30, "2024-03-05 12:30:00"},
        {At(2024, 3, 5, 12, 0), -30, "2024-03-05 11:30:00"},
        {At(2024, 3, 5, 23, 50), 20, "2024-03-06 00:10:00"},
        {At(2024, 3, 1, 0, 10), -20, "2024-02-29 23:50:00"},
        {At(2023, 12, 31, 23, 59, 59), 1, "2024-01-01 00:00:59"},
        {At(2024, 3, 5, 12, 0), 1440 * 366, "2025-03-06 12:00:00"},
    };
    // The last row adds 366 days: its start lies after 29 February 2024, so a year on is only 365
    // days and the result falls on 6 March.
    for (const auto& c : cases) EXPECT_EQ(c.start.AddMinutes(c.minutes).ToString(), c.expected);

    // Many single-minute steps land exactly where one big step does: no drift.
    TDateTime t = At(2024, 1, 1, 14, 0);
    for (int i = 0; i < 10000; ++i) t = t.AddMinutes(1);
    EXPECT_EQ(t, At(2024, 1, 1, 14, 0).AddMinutes(10000));
    // 14:00 is minute 840; 840 + 10000 = 10840, and 10840 % 1440 = 760, which is 12:40.
    EXPECT_EQ(t.Hour() * 60 + t.Minute(), (14 * 60 + 10000) % 1440);
    EXPECT_EQ(t.Second(), 0);
}

TEST(DateTimeTest, DaysBetweenCountsWholeDaysEitherWay)
{
    struct Case { TDateTime a, b; int64_t days; };
    const Case cases[] = {
        {At(2024, 3, 5, 12, 0), At(2024, 3, 5, 23, 59), 0},
        {At(2024, 3, 5, 12, 0), At(2024, 3, 6, 12, 0), 1},
        {At(2024, 3, 6, 11, 59), At(2024, 3, 5, 12, 0), 0},
        {At(2024, 3, 7, 12, 0), At(2024, 3, 5, 12, 0), 2},
        {At(2024, 2, 28), At(2024, 3, 1), 2},
        {At(2023, 1, 1), At(2024, 1, 1), 365},
    };
    // Argument order does not change the sign: 7 March and 5 March give 2. A span of 23 hours 59
    // minutes gives 0 even though the date changes.
    for (const auto& c : cases) EXPECT_EQ(TDateTime::DaysBetween(c.a, c.b), c.days) << c.a.ToString();
}

TEST(DateTimeTest, FormatsAndParts)
{
    TDateTime t = At(2024, 3, 5, 9, 7, 2);
    EXPECT_EQ(t.ToString(), "2024-03-05 09:07:02");
    EXPECT_EQ(t.DateString(), "2024-03-05");
    EXPECT_EQ(t.TimeString(), "09:07:02");
    EXPECT_EQ(t.CompactDate(), "20240305");
    EXPECT_EQ(t.Year(), 2024);
    EXPECT_EQ(t.Month(), 3);
    EXPECT_EQ(t.Day(), 5);
    EXPECT_EQ(t.Hour(), 9);
    EXPECT_EQ(t.Minute(), 7);
    EXPECT_EQ(t.Second(), 2);

    // The day count starts at 1899-12-30, so that day at midnight is the "no time" value.
    EXPECT_TRUE(At(1899, 12, 30).IsZero());
    EXPECT_EQ(At(1900, 1, 1).Milliseconds(), 2LL * 86400000);
    EXPECT_EQ(At(2024, 3, 5, 23, 59, 59).AddMinutes(-1).Hour(), 23);
}

TEST(DateTimeTest, NowIsAValidLocalTime)
{
    TDateTime now = TDateTime::Now();
    auto parsed = TDateTime::Parse(now.ToString());
    ASSERT_TRUE(parsed.has_value());
    // The text carries no milliseconds, so the parsed value may trail now by up to 999.
    EXPECT_LE(now.Milliseconds() - parsed->Milliseconds(), 999);
    EXPECT_GE(now.Year(), 2024);
}

}  // namespace
