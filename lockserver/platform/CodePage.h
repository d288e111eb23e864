#pragma once
// Conversion between UTF-8 and a narrow code page named by a setting ("GBK", "CP1252",
// "CP850", "UTF-8", any name iconv knows), for text that crosses a wire in that code page.

#include <iconv.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class TCodePage {
public:
    // The code page by its iconv name; null, with the reason in error, when iconv does not
    // know it, when it does not keep the printable ASCII bytes 0x20-0x7E as they are (UTF-16,
    // say, which a byte-oriented wire cannot carry), or when it shifts between character sets
    // with control bytes (ISO-2022-JP). An empty name (the locale's code page) and iconv's
    // "//" options are refused too.
    static std::unique_ptr<TCodePage> Open(const std::string& name, std::string& error);
    ~TCodePage();
    TCodePage(const TCodePage&) = delete;
    TCodePage& operator=(const TCodePage&) = delete;

    // Bytes of the code page to UTF-8; a byte sequence that is not valid becomes "?".
    std::string ToUtf8(std::string_view bytes) const;
    // UTF-8 to the code page; a character it cannot hold (or malformed UTF-8) becomes "?".
    // In GBK, Big5 and Shift-JIS the second byte of a character may be "|" (0x7C: Big5 "四",
    // Shift-JIS "ポ"), which a record's value cannot carry.
    std::string FromUtf8(std::string_view utf8) const;

    const std::string& Name() const { return name_; }

private:
    TCodePage(std::string name, iconv_t toUtf8, iconv_t fromUtf8);

    const std::string name_;
    mutable std::mutex mutex_;  // an iconv descriptor serves one conversion at a time
    iconv_t toUtf8_;
    iconv_t fromUtf8_;
};
