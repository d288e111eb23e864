#pragma once
// Conversion between the UTF-8 used inside the program and GBK (code page 936),
// the narrow code page of the log and of "Option.ini".

#include <iconv.h>

#include <string>
#include <string_view>

// Characters that GBK cannot hold become "?"; malformed UTF-8 bytes become "?" too.
std::string Utf8ToGbk(std::string_view utf8);
// Bytes that are not valid GBK become "?".
std::string GbkToUtf8(std::string_view gbk);
// The UTF-8 text with every character that GBK cannot hold replaced by "?".
std::string ReplaceNonGbk(std::string_view utf8);
// As ReplaceNonGbk, but characters beyond the Basic Multilingual Plane (four-byte sequences:
// the rarer Chinese characters of real names among them) are kept as they are.
std::string ReplaceNonGbkInBmp(std::string_view utf8);

// Utf8ToGbk for a caller that converts often (the log): opening a converter costs more than
// converting a line, so one is opened here and kept. Not for use by two threads at once.
class TGbkEncoder {
public:
    TGbkEncoder();
    ~TGbkEncoder();
    TGbkEncoder(const TGbkEncoder&) = delete;
    TGbkEncoder& operator=(const TGbkEncoder&) = delete;

    std::string Convert(std::string_view utf8);  // as Utf8ToGbk

private:
    iconv_t cd_;
};
