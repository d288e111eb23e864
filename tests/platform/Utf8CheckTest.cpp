#include "platform/Utf8Check.h"

#include <gtest/gtest.h>

#include <string>

#include "support/Utf8Cases.h"

namespace {

TEST(Utf8Check, TellsWellFormedTextFromEverythingElse)
{
    for (const Utf8Case& c : Utf8Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidUtf8(c.bytes), c.wellFormed);
    }
}

// `code` written in `length` bytes, whether or not that is its shortest form.
std::string Encode(char32_t code, int length)
{
    if (length == 1) return std::string(1, static_cast<char>(code));
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    std::string bytes(static_cast<size_t>(length), '\0');
    for (int k = length - 1; k > 0; --k) {
        bytes[static_cast<size_t>(k)] = static_cast<char>(0x80 | (code & 0x3F));
        code >>= 6;
    }
    bytes[0] = static_cast<char>(kLead[length] | code);
    return bytes;
}

// Every value that fits a length, written in that length: only the shortest form of a code
// point that is no surrogate and not above U+10FFFF passes, also between other characters.
TEST(Utf8Check, EveryCodePointInEveryLengthThatHoldsIt)
{
    static constexpr char32_t kLargest[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF};
    size_t wrong = 0;
    for (int length = 1; length <= 4; ++length) {
        for (char32_t code = 0; code <= kLargest[length]; ++code) {
            const bool shortest = length == 1 || code > kLargest[length - 1];
            const bool scalar = code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
            const std::string bytes = Encode(code, length);
            const bool expected = shortest && scalar;
            if (IsValidUtf8(bytes) != expected || IsValidUtf8("a" + bytes + "b") != expected) {
                if (++wrong <= 10)
                    ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(code) << " in "
                                  << length << " bytes: expected " << expected;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
