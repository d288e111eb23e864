// The host's frames: what one side writes the other reads back, and a short or oversized frame
// is refused instead of being read past its end.

#include <gtest/gtest.h>

#include "HostProtocol.h"

namespace {

using namespace hostproto;

// Returns what follows the four-byte length prefix, after checking that the prefix counts the
// payload alone and not itself. The checks are EXPECT because gtest's ASSERT macros return without
// a value, which a function returning a vector cannot do.
std::vector<uint8_t> Payload(const Writer& w)
{
    const std::vector<uint8_t> frame = w.Frame();
    uint32_t length = 0;
    EXPECT_TRUE(PayloadLength(frame.data(), length));
    EXPECT_EQ(length + 4, frame.size());
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

TEST(HostProtocolTest, EveryFieldReadsBackAsWritten)
{
    Writer w(Message::Result);
    w.U8(0xFE).U16(0xBEEF).U32(0xDEADBEEF).I32(-20).U64(0x0123456789ABCDEFull);
    // The explicit length 3 keeps the zero byte and the b; built from the bare literal, the string
    // would end after the a.
    w.Text("").Text(std::string("a\0b", 3)).Text("房间0312");
    const std::vector<uint8_t> payload = Payload(w);

    Reader r(payload);
    uint8_t kind = 0, u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    // Starts as "x" so that the later comparison with "" passes only if reading an empty text
    // really overwrites it.
    std::string empty = "x", zero, chinese;
    // Fields carry no names, so they must be read in the order written, the message kind from the
    // constructor first.
    ASSERT_TRUE(r.U8(kind) && r.U8(u8) && r.U16(u16) && r.U32(u32) && r.I32(i32) && r.U64(u64) &&
                r.Text(empty) && r.Text(zero) && r.Text(chinese));
    EXPECT_EQ(kind, static_cast<uint8_t>(Message::Result));
    EXPECT_EQ(u8, 0xFE);
    EXPECT_EQ(u16, 0xBEEF);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(i32, -20);
    EXPECT_EQ(u64, 0x0123456789ABCDEFull);
    EXPECT_EQ(empty, "");
    EXPECT_EQ(zero, std::string("a\0b", 3));
    EXPECT_EQ(chinese, "房间0312");
    EXPECT_TRUE(r.AtEnd());
}

TEST(HostProtocolTest, AShortPayloadFailsAndKeepsFailing)
{
    Writer w(Message::Call);
    w.U32(7).U8(static_cast<uint8_t>(Function::WriteGuestCard)).Text("0312").Text("24030514");
    const std::vector<uint8_t> payload = Payload(w);
    // Stops one byte short of the full payload, so every length tried, from the empty one up, must
    // fail.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        Reader r(payload.data(), cut);
        uint8_t kind = 0, function = 0;
        uint32_t call = 0;
        std::string room, start;
        const bool all = r.U8(kind) && r.U32(call) && r.U8(function) && r.Text(room) && r.Text(start);
        EXPECT_FALSE(all) << "cut at " << cut;
        EXPECT_FALSE(r.Ok());
        uint8_t more = 0;
        // With cut 3, the kind takes one byte and U32 finds two of its four. Those two would
        // satisfy a U8, so only a remembered failure refuses it.
        EXPECT_FALSE(r.U8(more)) << "a failed reader must not read on";
    }
}

TEST(HostProtocolTest, FrameLengthsOutsideTheLimitAreRefused)
{
    struct Case {
        uint32_t length;
        bool ok;
    };
    // Tries both sides of each bound. 0xFFFFFFFF also catches a check that adds the prefix size
    // first: in 32 bits, plus 4 wraps to 3.
    for (const Case& c : {Case{0, false}, Case{1, true}, Case{kMaxFrame, true},
                          Case{kMaxFrame + 1, false}, Case{0xFFFFFFFFu, false}}) {
        // Lowest byte first: length 1 becomes 1, 0, 0, 0.
        const uint8_t prefix[4] = {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8),
                                   static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 24)};
        uint32_t length = 0;
        EXPECT_EQ(PayloadLength(prefix, length), c.ok) << c.length;
    }
}

TEST(HostProtocolTest, ALongTextIsCutToWhatItsLengthFieldHolds)
{
    Writer w(Message::Call);
    // 70000 wrapped to 16 bits would be 4464. The text must instead be cut to 65535, with the
    // dropped bytes left out of the frame too, or AtEnd would fail.
    w.Text(std::string(70000, 'x'));
    const std::vector<uint8_t> frame = w.Frame();
    Reader r(frame.data() + 4, frame.size() - 4);
    uint8_t kind = 0;
    std::string text;
    ASSERT_TRUE(r.U8(kind) && r.Text(text));
    EXPECT_EQ(text.size(), 0xFFFFu);
    EXPECT_TRUE(r.AtEnd());
}

TEST(HostProtocolTest, DecoratedNamesCountTheArgumentBytesOfA32BitStack)
{
    // _Name@N: four bytes per argument (ints and pointers alike).
    struct Case {
        Function f;
        const char* name;
        int bytes;
    };
    // Write and read take six arguments each, so 6 * 4 = 24; the port scan takes two pointers, so
    // 8.
    for (const Case& c : {Case{Function::OpenCom, "SDK_QXOpenCom", 4},
                          Case{Function::CloseCom, "SDK_QXCloseCom", 0},
                          Case{Function::ScanReaderPort, "SDK_QXScanReaderPort", 8},
                          Case{Function::HotelAuthID, "SDK_QXHotelAuthID", 4},
                          Case{Function::WriteGuestCard, "SDK_QXWriteGuestCard", 24},
                          Case{Function::ReadGuestCard, "SDK_QXReadGuestCard", 24},
                          Case{Function::ClearGuestCard, "SDK_QXClearGuestCard", 0}}) {
        EXPECT_STREQ(FunctionName(c.f), c.name);
        EXPECT_EQ(ArgumentBytes32(c.f), c.bytes) << c.name;
    }
}

}  // namespace
