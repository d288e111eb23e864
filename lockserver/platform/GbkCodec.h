#pragma once
// Conversion between the UTF-8 used inside the program and GBK (code page 936),
// the narrow code page of the log and of "Option.ini".

#include <string>
#include <string_view>

// Characters that GBK cannot hold become "?"; malformed UTF-8 bytes become "?" too.
std::string Utf8ToGbk(std::string_view utf8);
// Bytes that are not valid GBK become "?".
std::string GbkToUtf8(std::string_view gbk);
// The UTF-8 text with every character that GBK cannot hold replaced by "?".
std::string ReplaceNonGbk(std::string_view utf8);
