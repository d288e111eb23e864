#include "DemoValues.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace DemoValues {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Index after the digits starting at i.
size_t SkipDigits(const std::string& s, size_t i)
{
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i;
}

}  // namespace

std::optional<int32_t> ReadLeadingNumber(const std::string& text)
{
    size_t begin = 0;
    while (begin < text.size() && IsBlank(text[begin])) ++begin;

    size_t i = begin;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t intEnd = SkipDigits(text, i);
    size_t end = intEnd;
    bool digits = intEnd > i;
    if (end < text.size() && text[end] == '.') {
        const size_t fracEnd = SkipDigits(text, end + 1);
        digits = digits || fracEnd > end + 1;
        end = fracEnd;
    }
    if (!digits) return 0;
    // An exponent counts only when digits follow it: "7e" reads as 7.
    bool negativeExponent = false;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t j = end + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            negativeExponent = text[j] == '-';
            ++j;
        }
        const size_t expEnd = SkipDigits(text, j);
        if (expEnd > j) end = expEnd;
        else negativeExponent = false;
    }

    // from_chars takes no leading '+' and, unlike strtod, ignores the locale that Qt sets.
    const char* first = text.data() + begin;
    if (*first == '+') ++first;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, text.data() + end, value);
    if (ec == std::errc::result_out_of_range) {
        // Too small to tell from zero rounds to 0; too large never fits.
        if (negativeExponent) return 0;
        return std::nullopt;
    }
    if (ec != std::errc()) return 0;

    // Halves go to the even neighbour, whatever the floating-point rounding mode is.
    const double below = std::floor(value);
    const double fraction = value - below;
    double rounded = below;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(below, 2.0) != 0.0)) rounded = below + 1;
    if (rounded < std::numeric_limits<int32_t>::min() || rounded > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(rounded);
}

std::string HotelIdentifier(const std::string& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    std::string trimmed = text.substr(first, last - first);
    // Characters, not bytes: the text is UTF-8, and only lead bytes start a character.
    size_t characters = 0;
    for (unsigned char c : trimmed) characters += (c & 0xC0) != 0x80;
    return characters == 4 ? trimmed : "FFFF";
}

std::string ResultCodeText(int32_t result)
{
    static const char* const kTexts[] = {
        "没有找到读卡机",        // 20
        "读卡机型号不对",        // 21
        "没有找到可用的卡片",    // 22
        "比对卡片密码错误",      // 23
        "读卡失败",              // 24
        "写卡失败",              // 25
        "卡机错误",              // 26
        "酒店标识号错误",        // 27
        "酒店标识失败",          // 28
        "卡片数据错误",          // 29
        "这张卡不是客人开门卡",  // 30
        "这张卡是新的用户卡",    // 31
        "这张卡是已退房的卡",    // 32
        "这张卡是已注销的卡",    // 33
        "房号编码格式有错误",    // 34
        "传入的日期时间格式错误",  // 35
        "内存空间错误",          // 36
        "这张卡不是客人卡",      // 37
        "时间单位错误",          // 38
        "时间长度错误",          // 39
    };
    // Results are 16-bit codes. A wider value is shown whole: cut to 16 bits it could pass for
    // a known code (65556 would read as 20).
    if (result >= std::numeric_limits<int16_t>::min() && result <= std::numeric_limits<int16_t>::max()) {
        const int16_t code = static_cast<int16_t>(result);
        if (code >= 20 && code <= 39) return kTexts[code - 20];
    }
    return "不知道的错误,错误代码:" + std::to_string(result);
}

}  // namespace DemoValues
