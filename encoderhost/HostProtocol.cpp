/*
 * Builds and takes apart the payloads of the host's protocol byte by byte, so neither side depends
 * on its machine's byte order or struct layout. Writer gathers the kind byte and the fields in
 * bytes_, and Frame puts the length before them. On the way in, PayloadLength judges that length
 * and Reader walks the payload; fields carry no tags, so they must be read in the order they were
 * written.
 */
#include "HostProtocol.h"

namespace hostproto {

const char* FunctionName(Function f)
{
    switch (f) {
    case Function::OpenCom: return "SDK_QXOpenCom";
    case Function::CloseCom: return "SDK_QXCloseCom";
    case Function::ScanReaderPort: return "SDK_QXScanReaderPort";
    case Function::HotelAuthID: return "SDK_QXHotelAuthID";
    case Function::WriteGuestCard: return "SDK_QXWriteGuestCard";
    case Function::ReadGuestCard: return "SDK_QXReadGuestCard";
    case Function::ClearGuestCard: return "SDK_QXClearGuestCard";
    }
    return "?";
}

// Four bytes for each argument, pointers included: WriteGuestCard has six, so 24. An unknown
// number gives 0, as a function without arguments does.
int ArgumentBytes32(Function f)
{
    switch (f) {
    case Function::OpenCom: return 4;
    case Function::CloseCom: return 0;
    case Function::ScanReaderPort: return 8;
    case Function::HotelAuthID: return 4;
    case Function::WriteGuestCard: return 24;
    case Function::ReadGuestCard: return 24;
    case Function::ClearGuestCard: return 0;
    }
    return 0;
}

Writer& Writer::U8(uint8_t v)
{
    bytes_.push_back(v);
    return *this;
}

Writer& Writer::U16(uint16_t v)
{
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::U32(uint32_t v)
{
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::U64(uint64_t v)
{
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::Text(const std::string& v)
{
    // The length field has 16 bits. Uncut, a text of 70000 bytes would announce 4464 and the
    // reader would take the rest for the next fields.
    const size_t n = v.size() < 0xFFFF ? v.size() : 0xFFFF;
    U16(static_cast<uint16_t>(n));
    bytes_.insert(bytes_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}

std::vector<uint8_t> Writer::Frame() const
{
    std::vector<uint8_t> frame;
    frame.reserve(4 + bytes_.size());
    const uint32_t n = static_cast<uint32_t>(bytes_.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), bytes_.begin(), bytes_.end());
    return frame;
}

bool Reader::Take(size_t n, const uint8_t*& p)
{
    // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could.
    if (!ok_ || size_ - pos_ < n) {
        ok_ = false;
        return false;
    }
    p = data_ + pos_;
    pos_ += n;
    return true;
}

bool Reader::U8(uint8_t& v)
{
    const uint8_t* p;
    if (!Take(1, p)) return false;
    v = p[0];
    return true;
}

bool Reader::U16(uint16_t& v)
{
    const uint8_t* p;
    if (!Take(2, p)) return false;
    v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool Reader::U32(uint32_t& v)
{
    const uint8_t* p;
    if (!Take(4, p)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return true;
}

bool Reader::I32(int32_t& v)
{
    uint32_t u;
    if (!U32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
}

bool Reader::U64(uint64_t& v)
{
    const uint8_t* p;
    if (!Take(8, p)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return true;
}

bool Reader::Text(std::string& v)
{
    uint16_t n;
    const uint8_t* p;
    // U16 must succeed before n is used. If the bytes then fall short, v keeps its old value.
    if (!U16(n) || !Take(n, p)) return false;
    v.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool PayloadLength(const uint8_t prefix[4], uint32_t& length)
{
    length = 0;
    for (int i = 3; i >= 0; --i) length = (length << 8) | prefix[i];
    // Even the shortest payload has its kind byte, so 0 is refused; 65536 passes, 65537 does not.
    return length > 0 && length <= kMaxFrame;
}

}  // namespace hostproto
