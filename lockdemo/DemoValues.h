#pragma once
// The values the demo window hands to the encoder library and the texts it shows for its
// results: no window, no library, so each rule can be checked on its own.

#include <cstdint>
#include <optional>
#include <string>

namespace DemoValues {

// The leading number of a box: leading blanks skipped, then an optional sign, digits with an
// optional decimal part and exponent; reading stops at the first character that cannot continue
// the number, and no number gives 0. Rounded to the nearest whole number, halves to the even
// neighbour. Nothing when the rounded value does not fit a signed 32-bit number.
std::optional<int32_t> ReadLeadingNumber(const std::string& text);

// The hotel identifier handed to the library: the UTF-8 text without leading and trailing blanks
// when that is exactly 4 characters long, otherwise "FFFF".
std::string HotelIdentifier(const std::string& text);

// The message for a non-zero library result.
std::string ResultCodeText(int32_t result);

}  // namespace DemoValues
