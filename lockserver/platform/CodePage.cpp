#include "CodePage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "IconvConvert.h"

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Text in many scripts: a code page that writes control bytes for any of it shifts between
// character sets (ISO-2022-JP, say), which a record cannot carry and these converters do not
// finish.
constexpr std::string_view kShiftProbe = "é€中Жא한ü";

std::string PrintableAscii()
{
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii.push_back(c);
    return ascii;
}

bool HasControlByte(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

bool IsUtf8(const std::string& name)
{
    std::string plain;
    for (char c : name)
        if (c != '-' && c != '_') plain.push_back(std::toupper(static_cast<unsigned char>(c)));
    return plain == "UTF8";
}

// Whether the code page reads this byte alone as the start of a longer character: iconv finds
// it incomplete rather than bad.
bool IsLeadByte(iconv_t cd, unsigned char b)
{
    char in = static_cast<char>(b);
    char* src = &in;
    size_t srcLeft = 1;
    char out[16];
    char* dst = out;
    size_t dstLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    bool incomplete =
        iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1) && errno == EINVAL;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return incomplete;
}

}  // namespace

std::unique_ptr<TCodePage> TCodePage::Open(const std::string& name, std::string& error)
{
    // An empty name would be the locale's code page; "//" adds iconv options that drop or
    // approximate characters instead of giving "?".
    if (name.empty() || name.find('/') != std::string::npos) {
        error = "\"" + name + "\" is not a code page name";
        return nullptr;
    }
    iconv_t toUtf8 = iconv_open("UTF-8", name.c_str());
    iconv_t fromUtf8 = iconv_open(name.c_str(), "UTF-8");
    if (toUtf8 == kNoConverter || fromUtf8 == kNoConverter) {
        if (toUtf8 != kNoConverter) iconv_close(toUtf8);
        if (fromUtf8 != kNoConverter) iconv_close(fromUtf8);
        error = "iconv does not know the code page \"" + name + "\"";
        return nullptr;
    }
    std::unique_ptr<TCodePage> page(new TCodePage(name, toUtf8, fromUtf8));
    // Record types, field IDs and the "|" between fields must reach the wire as they are.
    const std::string ascii = PrintableAscii();
    if (page->FromUtf8(ascii) != ascii || page->ToUtf8(ascii) != ascii) {
        error = "the code page \"" + name + "\" does not keep ASCII bytes as they are";
        return nullptr;
    }
    if (HasControlByte(page->FromUtf8(kShiftProbe))) {
        error = "the code page \"" + name + "\" shifts between character sets with control bytes";
        return nullptr;
    }
    return page;
}

TCodePage::TCodePage(std::string name, iconv_t toUtf8, iconv_t fromUtf8)
    : name_(std::move(name)), toUtf8_(toUtf8), fromUtf8_(fromUtf8)
{
}

TCodePage::~TCodePage()
{
    iconv_close(toUtf8_);
    iconv_close(fromUtf8_);
}

std::string TCodePage::ToUtf8(std::string_view bytes) const
{
    // One "?" for each bad character, however many bytes the code page gives it.
    auto badLength = [this](std::string_view s) {
        if (IsUtf8(name_)) return Utf8SequenceLength(s);
        return DoubleByteSequenceLength(s,
                                        [this](unsigned char b) { return IsLeadByte(toUtf8_, b); });
    };
    std::lock_guard lock(mutex_);
    return IconvConvert(toUtf8_, bytes, badLength);
}

std::string TCodePage::FromUtf8(std::string_view utf8) const
{
    std::lock_guard lock(mutex_);
    return IconvConvert(fromUtf8_, utf8, Utf8SequenceLength);
}
