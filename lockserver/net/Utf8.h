#pragma once

#include <string>
#include <string_view>

// The request bytes as text: unchanged when they are well-formed UTF-8 (one to four bytes per
// character, no overlong forms, no surrogates, nothing above U+10FFFF); otherwise empty.
std::string DecodeRequestUtf8(std::string_view bytes);
