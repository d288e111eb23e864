/*
 * Converts text between UTF-8 and GBK with iconv, putting "?" where a character has no
 * counterpart. The free functions open a converter for one call and close it on return, while the
 * encoder class keeps its own for its lifetime. Both ways end in IconvConvert, which is given a
 * function that measures how many bytes a bad character takes.
 */
#include "GbkCodec.h"

#include <iconv.h>

#include <stdexcept>

#include "IconvConvert.h"

namespace {

// Throwing here, while cd_ is still being initialised, means the destructors do not run and
// iconv_close never gets the failed descriptor.
iconv_t OpenIconv(const char* to, const char* from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("iconv cannot convert ") + from + " to " + to);
    return cd;
}

// Owns one descriptor and closes it once; a copy would close it a second time.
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
    // What GBK cannot hold turns into "?" on the way out, and that "?" comes back as plain ASCII.
    return GbkToUtf8(Utf8ToGbk(utf8));
}

std::string ReplaceNonGbkInBmp(std::string_view utf8)
{
    // Text between four-byte characters is collected as a run and converted in one piece: "a", a
    // four-byte character and "b" give two runs with the character copied between them.
    std::string result;
    size_t runStart = 0;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[pos]);
        // A well-formed four-byte sequence: lead F0-F4, three continuation bytes (U+10000 and
        // above; the precise bounds were checked when the request was decoded).
        const bool fourBytes = lead >= 0xF0 && lead <= 0xF4 && pos + 4 <= utf8.size() &&
                               (static_cast<unsigned char>(utf8[pos + 1]) & 0xC0) == 0x80 &&
                               (static_cast<unsigned char>(utf8[pos + 2]) & 0xC0) == 0x80 &&
                               (static_cast<unsigned char>(utf8[pos + 3]) & 0xC0) == 0x80;
        if (!fourBytes) {
            // Stepping by single bytes is enough, since a continuation byte (0x80-0xBF) cannot
            // pass for a lead byte F0-F4. Malformed bytes stay in the run and become "?" there.
            ++pos;
            continue;
        }
        result += ReplaceNonGbk(utf8.substr(runStart, pos - runStart));
        result += utf8.substr(pos, 4);
        pos += 4;
        runStart = pos;
    }
    result += ReplaceNonGbk(utf8.substr(runStart));
    return result;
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
