#include "GbkCodec.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

iconv_t OpenIconv(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    return cd;
}

// Converts the whole input; an unconvertible or malformed input character becomes "?".
// skipBad tells how many input bytes one bad character occupies.
template <typename SkipBad>
std::string Convert(iconv_t cd, std::string_view in, SkipBad skipBad)
{
    std::string out;
    out.reserve(in.size() * 2 + 4);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char buf[1024];
    while (srcLeft > 0) {
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        int error = errno;  // before anything else can change it
        out.append(buf, dst - buf);
        if (r == static_cast<size_t>(-1)) {
            if (error == E2BIG) continue;
            // EILSEQ or EINVAL: replace one bad character and go on.
            size_t n = std::min(skipBad(std::string_view(src, srcLeft)), srcLeft);
            src += n;
            srcLeft -= n;
            out.push_back('?');
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(OpenIconv(to, from)) {}
    ~Iconv() { iconv_close(cd_); }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    template <typename SkipBad>
    std::string Convert(std::string_view in, SkipBad skipBad) { return ::Convert(cd_, in, skipBad); }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence that starts the text (1 for a stray byte).
size_t Utf8SequenceLength(std::string_view s)
{
    auto b = static_cast<unsigned char>(s[0]);
    size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    if (n > s.size()) return s.size();
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    return n;
}

// A bad character takes the next byte with it only when that byte can be a second byte of GBK,
// so a stray lead byte never swallows a line break, a blank or an "=".
size_t GbkSequenceLength(std::string_view s)
{
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x81 || b > 0xFE || s.size() < 2) return 1;
    auto t = static_cast<unsigned char>(s[1]);
    return ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) ? 2 : 1;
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
    return ::Convert(cd_, utf8, Utf8SequenceLength);
}
