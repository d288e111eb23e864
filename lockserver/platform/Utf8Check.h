#pragma once

#include <string_view>

// Well-formed UTF-8: one to four bytes per character, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);
