#pragma once
// The encoder host's framed protocol, spoken over the host's standard input and output.
// Built into both sides: the Windows host (MinGW) and the Linux client. Plain C++, no system
// headers.
//
// Frame: payload length (4 bytes, little-endian, at most kMaxFrame), then the payload.
// Payload: message kind (1 byte), then the message's fields in order. Numbers are little-endian
// two's complement; a text is its length (2 bytes) and its bytes, no NUL.
//
//   Hello   host -> client, once at start:
//           version u16, pointer bits u8, exported functions u32 (HostFunction bits),
//           error text (empty: the DLL is loaded)
//   Call    client -> host: call number u32, function u8, the function's inputs
//   Result  host -> client: call number u32, result i32, the function's outputs,
//           overrun u8 (bit n: output text n was written past its contracted length)
//   Crash   host -> client, from the host's last-chance exception filter:
//           call number u32, exception code u32, address u64
//
// Inputs and outputs by function (t: text, i: i32):
//   OpenCom        in: i port                           out: -
//   CloseCom       in: -                                out: -
//   ScanReaderPort in: i port, i reserved               out: i port, i reserved
//   HotelAuthID    in: t hotel id                       out: -
//   WriteGuestCard in: t room, t start, i unit, i length, i stop, t card id (pre-filled)
//                  out: t card id
//   ReadGuestCard  in: t room, t start (pre-filled), i unit, i length, i stop, t card id (pre-filled)
//                  out: t room, t start, i unit, i length, i stop, t card id
//   ClearGuestCard in: -                                out: -
// An output text comes back cut to its contracted length (room 12, start 8, card id 10).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostproto {

constexpr uint16_t kVersion = 1;
constexpr uint32_t kMaxFrame = 64 * 1024;
constexpr size_t kMaxText = 1024;  // longest input text passed on

enum class Message : uint8_t { Hello = 1, Call = 2, Result = 3, Crash = 4 };

// Function numbers on the wire; bit (number - 1) in the exported-functions mask.
enum class Function : uint8_t {
    OpenCom = 1,
    CloseCom = 2,
    ScanReaderPort = 3,
    HotelAuthID = 4,
    WriteGuestCard = 5,
    ReadGuestCard = 6,
    ClearGuestCard = 7,
};
constexpr int kFunctionCount = 7;

constexpr uint32_t Bit(Function f) { return 1u << (static_cast<unsigned>(f) - 1); }
const char* FunctionName(Function f);  // "SDK_QXOpenCom", ...
// Bytes of the arguments of f on a 32-bit stack (the N of a decorated _Name@N).
int ArgumentBytes32(Function f);

// Contracted output lengths, without the NUL.
constexpr size_t kRoomCodeLength = 12;
constexpr size_t kStartTimeLength = 8;
constexpr size_t kCardIdLength = 10;

// Builds one payload.
class Writer {
public:
    explicit Writer(Message kind) { bytes_.push_back(static_cast<uint8_t>(kind)); }
    Writer& U8(uint8_t v);
    Writer& U16(uint16_t v);
    Writer& U32(uint32_t v);
    Writer& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
    Writer& U64(uint64_t v);
    Writer& Text(const std::string& v);  // cut to 65535 bytes
    // Length prefix and payload, ready to write.
    std::vector<uint8_t> Frame() const;

private:
    std::vector<uint8_t> bytes_;
};

// Reads one payload; every read fails (returns false, and keeps failing) past its end.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit Reader(const std::vector<uint8_t>& payload) : Reader(payload.data(), payload.size()) {}

    bool U8(uint8_t& v);
    bool U16(uint16_t& v);
    bool U32(uint32_t& v);
    bool I32(int32_t& v);
    bool U64(uint64_t& v);
    bool Text(std::string& v);
    bool AtEnd() const { return ok_ && pos_ == size_; }
    bool Ok() const { return ok_; }

private:
    bool Take(size_t n, const uint8_t*& p);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The payload length from a frame's 4-byte prefix; false when it exceeds kMaxFrame or is 0.
bool PayloadLength(const uint8_t prefix[4], uint32_t& length);

}  // namespace hostproto
