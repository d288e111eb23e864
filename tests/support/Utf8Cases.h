/*
 * A table of named byte strings, each with the verdict a strict UTF-8 checker must give. The cases
 * sit in pairs on both sides of the limits: shortest and overlong forms, the surrogate range, the
 * last code point, and sequences cut short in the middle or at the end.
 */
#pragma once
// Byte strings that are or are not well-formed UTF-8, for the checker and for what relies on it.

#include <string>
#include <vector>

struct Utf8Case {
    const char* name;
    // A std::string and not a pointer, because a case may hold a zero byte and its length must
    // survive.
    std::string bytes;
    bool wellFormed;
};

// Being inline with a static local, it gives every source file of a program the same table, built
// on the first call.
inline const std::vector<Utf8Case>& Utf8Cases()
{
    using namespace std::string_literals;
    // Limits worked out: E0 A0 80 is U+0800, the first to need three bytes, while E0 9F BF would
    // be U+07FF, which fits in two. ED 9F BF is U+D7FF and ED A0 80 the surrogate U+D800. F4 8F BF
    // BF is U+10FFFF and F4 90 80 80 would be 0x110000. Two spellings matter: the s suffix keeps
    // the bytes after an embedded zero, and "\x94" "A" is split because A is a hex digit that the
    // escape would otherwise swallow.
    static const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ascii with CR LF", "<Door type=\"IssueCard\">\r\n</Door>\r\n", true},
        {"byte-order mark", "\xEF\xBB\xBF<a/>", true},
        {"control characters", "\x01\t\x7F", true},
        {"embedded NUL", "a\0b"s, true},
        {"two-byte", "\xC2\x80\xDF\xBF", true},
        {"first three-byte (U+0800)", "\xE0\xA0\x80", true},
        {"three-byte Chinese", "\xE6\x88\xBF\xE9\x97\xB4", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", true},
        {"first four-byte (U+10000)", "\xF0\x90\x80\x80", true},
        {"four-byte", "\xF0\x9F\x94\x91", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},

        {"lone continuation", "a\x80", false},
        {"continuation as the first byte", "\xBF", false},
        {"continuation after complete character", "\xC3\xA9\xA9", false},
        {"missing continuation", "\xC3(", false},
        {"lead byte where a continuation belongs", "\xC3\xC3\xA9", false},
        {"three-byte missing its last byte mid-text", "\xE6\x88(", false},
        {"four-byte missing its last byte mid-text", "\xF0\x9F\x94" "A", false},
        {"cut short at end (2)", "ab\xC3", false},
        {"cut short at end (3)", "ab\xE6\x88", false},
        {"cut short at end (4)", "\xF0\x9F\x94", false},
        {"cut short at end (4, two bytes)", "\xF0\x9F", false},
        {"broken at the very end of good text", "\xE6\x88\xBF\xE9\x97", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong two-byte C0", "\xC0\xAF", false},
        {"overlong two-byte C1", "\xC1\xBF", false},
        {"overlong three-byte '/'", "\xE0\x80\xAF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte '/'", "\xF0\x80\x80\xAF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"surrogate pair in three-byte halves", "\xED\xA0\xBD\xED\xB2\xA9", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lead F7 (U+1FFFFF)", "\xF7\xBF\xBF\xBF", false},
        {"lead F8", "\xF8\x88\x80\x80\x80", false},
        {"lead FC (six bytes)", "\xFC\x84\x80\x80\x80\x80", false},
        {"byte FE", "a\xFE", false},
        {"byte FF", "a\xFF", false},
    };
    return cases;
}
