#pragma once
// A local date-time held exactly, as whole milliseconds since 1899-12-30 00:00.
// The value 0 stands for "no time".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TDateTime {
public:
    TDateTime() = default;

    // Returns nothing when the parts do not form a real date and time of day.
    static std::optional<TDateTime> FromParts(int year, int month, int day,
                                              int hour = 0, int minute = 0, int second = 0,
                                              int millisecond = 0);
    static TDateTime FromMilliseconds(int64_t ms) { TDateTime t; t.ms_ = ms; return t; }
    static TDateTime Now();  // local wall-clock time

    // Reads the process-wide forms "yyyy-MM-dd hh:mm:ss": month, day, hour, minute and second
    // may have one or two digits, the seconds may be missing; anything else gives nothing.
    static std::optional<TDateTime> Parse(std::string_view text);
    // Reads "yyyy-MM-dd hh:mm:ss" exactly as ToString writes it (the stored form).
    static std::optional<TDateTime> ParseStored(std::string_view text);

    int64_t Milliseconds() const { return ms_; }
    bool IsZero() const { return ms_ == 0; }

    TDateTime AddMinutes(int64_t minutes) const { return FromMilliseconds(ms_ + minutes * 60000); }
    TDateTime AddHours(int64_t hours) const { return AddMinutes(hours * 60); }
    TDateTime AddDays(int64_t days) const { return AddMinutes(days * 1440); }

    int Year() const;
    int Month() const;
    int Day() const;
    int Hour() const;
    int Minute() const;
    int Second() const;

    // Whole days between two times, absolute and truncated toward zero.
    static int64_t DaysBetween(TDateTime a, TDateTime b);

    std::string ToString() const;      // "yyyy-MM-dd hh:mm:ss"
    std::string DateString() const;    // "yyyy-MM-dd"
    std::string TimeString() const;    // "hh:mm:ss"
    std::string CompactDate() const;   // "yyyymmdd"

    friend bool operator==(TDateTime a, TDateTime b) { return a.ms_ == b.ms_; }
    friend auto operator<=>(TDateTime a, TDateTime b) { return a.ms_ <=> b.ms_; }

private:
    struct Civil { int year, month, day, hour, minute, second, millisecond; };
    Civil Split() const;

    int64_t ms_ = 0;
};
