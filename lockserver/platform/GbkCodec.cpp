#include "GbkCodec.h"

#include <iconv.h>

#include <stdexcept>

#include "IconvConvert.h"

namespace {

iconv_t OpenIconv(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    return cd;
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(OpenIconv(to, from)) {}
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    template <typename SkipBad>
    std::string Convert(std::string_view in, SkipBad skipBad)
    {
        return IconvConvert(cd_, in, skipBad);
    }

private:
    iconv_t cd_;
};

// GBK's lead bytes: 0x81-0xFE.
size_t GbkSequenceLength(std::string_view s)
{
    return DoubleByteSequenceLength(s, [](unsigned char b) { return b >= 0x81 && b <= 0xFE; });
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8)
{
    Iconv cv("GBK", "UTF-8");
    return cv.Convert(utf8, Utf8SequenceLength);
}

std::string GbkToUtf8(std::string_view gbk)
{
    Iconv cv("UTF-8", "GBK");
    return cv.Convert(gbk, GbkSequenceLength);
}

std::string ReplaceNonGbk(std::string_view utf8)
{
    return GbkToUtf8(Utf8ToGbk(utf8));
}

TGbkEncoder::TGbkEncoder() : cd_(OpenIconv("GBK", "UTF-8")) {}

TGbkEncoder::~TGbkEncoder()
{
    iconv_close(cd_);
}

std::string TGbkEncoder::Convert(std::string_view utf8)
{
    return IconvConvert(cd_, utf8, Utf8SequenceLength);
}
