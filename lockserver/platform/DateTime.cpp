/*
 * Turns calendar parts and text into a count of milliseconds from 1899-12-30 00:00 and back again.
 * Both parsers read the text from left to right through a shared position and hand the numbers to
 * FromParts, which checks them and builds the count. Output goes the other way: Split takes the
 * count apart, and the accessors and formatters print from its result. No time zone is stored; the
 * local zone matters just in Now, which asks the system for local parts.
 */
#include "DateTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days from 1899-12-30 to 1970-01-01.
constexpr int64_t kEpochOffsetDays = 25569;

// The caller checks the date first, since sys_days does not reject an impossible one. 1970-01-01
// gives 0 + 25569, and 1899-12-30 gives 0.
int64_t DaysFromCivil(int y, int m, int d)
{
    using namespace std::chrono;
    return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}
               .time_since_epoch().count() + kEpochOffsetDays;
}

// Rounds down where C++ division rounds toward zero, so times before 1899-12-30 fall on the right
// day: for -1 ms, a / b is 0 and the correction makes it -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads 1 to maxDigits decimal digits at pos; advances pos.
std::optional<int> Digits(std::string_view s, size_t& pos, size_t minDigits, size_t maxDigits)
{
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9')
        value = value * 10 + (s[pos++] - '0');
    if (pos - start < minDigits) return std::nullopt;
    // With maxDigits 2, "123" stops before the "3" and is refused here, instead of leaving the "3"
    // for the next Expect.
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') return std::nullopt;  // too many digits
    return value;
}

bool Expect(std::string_view s, size_t& pos, char c)
{
    // The position moves just on a match, so a failed call leaves it at the unexpected character.
    if (pos < s.size() && s[pos] == c) { ++pos; return true; }
    return false;
}

}  // namespace

std::optional<TDateTime> TDateTime::FromParts(int year, int month, int day, int hour, int minute,
                                              int second, int millisecond)
{
    using namespace std::chrono;
    // The ranges are checked before the chrono types are built, because those hold month and day
    // in a small integer where a large number could turn into a valid one.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Catches days that the month lacks, such as 2023-02-29 or April 31.
    if (!year_month_day{std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                        std::chrono::day{static_cast<unsigned>(day)}}.ok())
        return std::nullopt;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999)
        return std::nullopt;
    // 60LL makes the time part 64-bit arithmetic. 1970-01-01 00:00:01.500 gives 25569 * 86400000 +
    // 1500 = 2209161601500.
    int64_t ms = DaysFromCivil(year, month, day) * kMsPerDay +
                 ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
    return FromMilliseconds(ms);
}

TDateTime TDateTime::Now()
{
    using namespace std::chrono;
    // One clock reading supplies both the seconds and the milliseconds, so the two belong to the
    // same instant.
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    // A leap second may be reported as 60, which FromParts refuses; it is held at 59 because the
    // result is dereferenced without a check.
    return *FromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, std::min(local.tm_sec, 59), ms < 0 ? 0 : ms);
}

std::optional<TDateTime> TDateTime::Parse(std::string_view s)
{
    size_t pos = 0;
    auto y = Digits(s, pos, 4, 4);
    if (!y || !Expect(s, pos, '-')) return std::nullopt;
    auto mo = Digits(s, pos, 1, 2);
    if (!mo || !Expect(s, pos, '-')) return std::nullopt;
    auto d = Digits(s, pos, 1, 2);
    if (!d || !Expect(s, pos, ' ')) return std::nullopt;
    auto h = Digits(s, pos, 1, 2);
    if (!h || !Expect(s, pos, ':')) return std::nullopt;
    auto mi = Digits(s, pos, 1, 2);
    if (!mi) return std::nullopt;
    int sec = 0;
    // "2024-3-5 7:08" ends here and gets 0 seconds; once more text follows, it must be a colon and
    // one or two digits.
    if (pos < s.size()) {
        if (!Expect(s, pos, ':')) return std::nullopt;
        auto se = Digits(s, pos, 1, 2);
        if (!se) return std::nullopt;
        sec = *se;
    }
    if (pos != s.size()) return std::nullopt;
    return FromParts(*y, *mo, *d, *h, *mi, sec);
}

std::optional<TDateTime> TDateTime::ParseStored(std::string_view s)
{
    // The fixed widths below add up to exactly 19 characters, so this check also rules out
    // trailing text.
    if (s.size() != 19) return std::nullopt;
    size_t pos = 0;
    auto y = Digits(s, pos, 4, 4);
    if (!y || !Expect(s, pos, '-')) return std::nullopt;
    auto mo = Digits(s, pos, 2, 2);
    if (!mo || !Expect(s, pos, '-')) return std::nullopt;
    auto d = Digits(s, pos, 2, 2);
    if (!d || !Expect(s, pos, ' ')) return std::nullopt;
    auto h = Digits(s, pos, 2, 2);
    if (!h || !Expect(s, pos, ':')) return std::nullopt;
    auto mi = Digits(s, pos, 2, 2);
    if (!mi || !Expect(s, pos, ':')) return std::nullopt;
    auto se = Digits(s, pos, 2, 2);
    if (!se) return std::nullopt;
    return FromParts(*y, *mo, *d, *h, *mi, *se);
}

TDateTime::Civil TDateTime::Split() const
{
    using namespace std::chrono;
    // Rounding down keeps rest within 0 to 86399999 even for a negative count: -1 becomes day -1
    // with rest 86399999, which is 1899-12-29 23:59:59.999.
    int64_t days = FloorDiv(ms_, kMsPerDay);
    int64_t rest = ms_ - days * kMsPerDay;
    year_month_day ymd{sys_days{std::chrono::days{days - kEpochOffsetDays}}};
    Civil c{};
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.hour = static_cast<int>(rest / 3600000);
    c.minute = static_cast<int>(rest / 60000 % 60);
    c.second = static_cast<int>(rest / 1000 % 60);
    c.millisecond = static_cast<int>(rest % 1000);
    return c;
}

int TDateTime::Year() const { return Split().year; }
int TDateTime::Month() const { return Split().month; }
int TDateTime::Day() const { return Split().day; }
int TDateTime::Hour() const { return Split().hour; }
int TDateTime::Minute() const { return Split().minute; }
int TDateTime::Second() const { return Split().second; }

int64_t TDateTime::DaysBetween(TDateTime a, TDateTime b)
{
    // The absolute value makes the order of the arguments irrelevant; 47 hours apart counts as 1
    // day, whatever midnights lie between.
    int64_t diff = a.ms_ - b.ms_;
    if (diff < 0) diff = -diff;
    return diff / kMsPerDay;
}

std::string TDateTime::ToString() const
{
    // Milliseconds are dropped, so a time read back by ParseStored equals the original just when
    // that fell on a whole second.
    Civil c = Split();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second);
    return buf;
}

// Both cuts go by position in ToString's text and rely on a four-digit year: 10 characters of
// date, a blank, then the time from index 11.
std::string TDateTime::DateString() const { return ToString().substr(0, 10); }
std::string TDateTime::TimeString() const { return ToString().substr(11); }

std::string TDateTime::CompactDate() const
{
    Civil c = Split();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", c.year, c.month, c.day);
    return buf;
}
