#include "net/Utf8.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool wellFormed;
};

TEST(DecodeRequestUtf8, KeepsWellFormedTextAndEmptiesAnythingElse)
{
    using namespace std::string_literals;
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with CR LF", "<Door type=\"IssueCard\">\r\n</Door>\r\n", true},
        {"byte-order mark", "\xEF\xBB\xBF<a/>", true},
        {"control characters", "\x01\t\x7F", true},
        {"two-byte", "\xC2\x80\xDF\xBF", true},
        {"three-byte Chinese", "\xE6\x88\xBF\xE9\x97\xB4", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"four-byte", "\xF0\x9F\x94\x91", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"embedded NUL", "a\0b"s, true},

        {"lone continuation", "a\x80", false},
        {"continuation after complete character", "\xC3\xA9\xA9", false},
        {"missing continuation", "\xC3(", false},
        {"cut short at end (2)", "ab\xC3", false},
        {"cut short at end (3)", "ab\xE6\x88", false},
        {"cut short at end (4)", "\xF0\x9F\x94", false},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lead F8", "\xF8\x88\x80\x80\x80", false},
        {"byte FF", "a\xFF", false},
        {"broken at the very end of good text", "\xE6\x88\xBF\xE9\x97", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeRequestUtf8(c.bytes), c.wellFormed ? c.bytes : std::string());
    }
}

}  // namespace
