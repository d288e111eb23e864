#pragma once
// The conversion loop of this folder's code page converters (GbkCodec, CodePage), which differ
// only in how many bytes they take for a character that cannot be converted.

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

// Converts the whole input; an unconvertible or malformed input character becomes "?".
// skipBad tells how many input bytes one bad character occupies. For stateless code pages
// only: no shift sequence is written at the end.
template <typename SkipBad>
std::string IconvConvert(iconv_t cd, std::string_view in, SkipBad skipBad)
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
            size_t n = std::clamp<size_t>(skipBad(std::string_view(src, srcLeft)), 1, srcLeft);
            src += n;
            srcLeft -= n;
            out.push_back('?');
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

// Length of the UTF-8 sequence that starts the text (1 for a stray byte).
inline size_t Utf8SequenceLength(std::string_view s)
{
    auto b = static_cast<unsigned char>(s[0]);
    size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    if (n > s.size()) return s.size();
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
    return n;
}

// Length of the bad character that starts the text in a code page of one- and two-byte
// characters (GBK, Big5, Shift-JIS): a lead byte takes the next byte with it only when that
// byte can be a second byte, so a stray lead byte never swallows a line break, a blank, a "|"
// or an "=".
template <typename IsLeadByte>
size_t DoubleByteSequenceLength(std::string_view s, IsLeadByte isLeadByte)
{
    if (s.size() < 2 || !isLeadByte(static_cast<unsigned char>(s[0]))) return 1;
    auto t = static_cast<unsigned char>(s[1]);
    return ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFE)) ? 2 : 1;
}
