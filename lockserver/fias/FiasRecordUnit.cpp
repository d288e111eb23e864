/*
 * Converts between the link's byte stream and records. TFiasFramer cuts incoming bytes at STX and
 * ETX into pieces, each either record text or a report on skipped bytes, and ParseFiasRecord
 * splits such text into a type and fields; FormatFiasRecord and FrameFiasRecord go the other way.
 * The framer keeps its state between calls to Feed, so a frame may arrive in any number of parts.
 * The date and time helpers build the stamps that records carry.
 */
#include "fias/FiasRecordUnit.h"

#include <cstdio>

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kSeparator = '|';

// The cast matters where char is signed: bytes from 0x80 up would be negative there, and text in a
// multi-byte code page would count as control bytes.
bool IsControl(char c)
{
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

std::string HexByte(char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned char>(c));
    return text;
}

std::string Bytes(std::size_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The leading true marks a report; record text goes out with false.
void Report(std::string text, std::vector<TFiasFramer::Piece>& out)
{
    out.push_back({true, std::move(text)});
}

}  // namespace

// The first field with the ID wins. The pointer leads into the record and is valid only while
// Fields is unchanged. Null means no such field, which Get cannot tell from an empty value.
const std::string* TFiasRecord::Find(std::string_view id) const
{
    for (const TFiasField& field : Fields)
        if (field.Id == id) return &field.Value;
    return nullptr;
}

std::string TFiasRecord::Get(std::string_view id) const
{
    const std::string* value = Find(id);
    return value != nullptr ? *value : std::string();
}

TFiasRecord& TFiasRecord::Add(std::string id, std::string value)
{
    Fields.push_back({std::move(id), std::move(value)});
    return *this;
}

// One fault refuses the whole record, and why is written only then. "LA|DA240131|" gives the type
// LA and the field DA with the value 240131.
std::optional<TFiasRecord> ParseFiasRecord(std::string_view text, std::string* why)
{
    auto refuse = [why](std::string reason) -> std::optional<TFiasRecord> {
        if (why != nullptr) *why = std::move(reason);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < text.size(); ++i)
        if (IsControl(text[i]))
            return refuse("the control byte " + HexByte(text[i]) + " at byte " + std::to_string(i));
    // The size test must come first, as it keeps the three index reads in range. "LS|" passes as a
    // record without fields.
    if (text.size() < 3 || text[0] == kSeparator || text[1] == kSeparator || text[2] != kSeparator)
        return refuse("the record does not start with a two-character type and \"|\"");

    TFiasRecord record(std::string(text.substr(0, 2)));
    std::size_t start = 3;
    // In "LA|DA240131|" the field runs from 3 to 11, then start becomes 12, the text's size, and
    // the loop ends; a final "|" thus adds no empty field. "LA||" is refused for a field of 0
    // bytes.
    while (start < text.size()) {
        std::size_t end = text.find(kSeparator, start);
        if (end == std::string_view::npos) end = text.size();  // the last field without its "|"
        const std::string_view field = text.substr(start, end - start);
        if (field.size() < 2)
            return refuse("a field of " + Bytes(field.size()) + " at byte " +
                          std::to_string(start) + ", shorter than a field ID");
        record.Add(std::string(field.substr(0, 2)), std::string(field.substr(2)));
        start = end + 1;
    }
    return record;
}

std::string FormatFiasRecord(const TFiasRecord& record)
{
    std::string text = record.Type + kSeparator;
    for (const TFiasField& field : record.Fields) {
        text += field.Id;
        // A separator or control byte in a value would break the record or its frame, so it
        // becomes a blank: "A|B" goes out as "A B". The type and the field IDs are written
        // unchanged and must hold no such byte.
        for (char c : field.Value) text.push_back(c == kSeparator || IsControl(c) ? ' ' : c);
        text.push_back(kSeparator);
    }
    return text;
}

std::string FrameFiasRecord(const TFiasRecord& record)
{
    return kStx + FormatFiasRecord(record) + kEtx;
}

void TFiasFramer::Feed(std::string_view bytes, std::vector<Piece>& out)
{
    for (char c : bytes) {
        // STX is tested first in every state, so the framer recovers at the next frame whatever
        // came before. After a bad frame the bytes up to that STX, its ETX included, are dropped
        // without being counted.
        if (c == kStx) {
            StartFrame(out);
        } else if (state_ == State::InFrame) {
            TakeFrameByte(c, out);
        } else if (state_ == State::Outside && c != '\r' && c != '\n') {
            ++outsideBytes_;
        }
    }
}

// Drops a partial frame and the count of outside bytes without a report.
void TFiasFramer::Reset()
{
    state_ = State::Outside;
    frame_.clear();
    lineEnd_.clear();
    outsideBytes_ = 0;
}

// An STX ends whatever came before it and starts a frame.
void TFiasFramer::StartFrame(std::vector<Piece>& out)
{
    if (state_ == State::Outside && outsideBytes_ > 0)
        Report("skipped " + Bytes(outsideBytes_) + " outside frames", out);
    else if (state_ == State::InFrame)  // counting the partial frame's own STX
        Report("skipped " + Bytes(frame_.size() + 1) + " of a frame cut short by STX", out);
    state_ = State::InFrame;
    frame_.clear();
    lineEnd_.clear();
    outsideBytes_ = 0;
}

// CR and LF are held in lineEnd_ until the next byte shows whether they end the frame. "LA|" CR LF
// ETX gives "LA|", while "LA|" CR "D" is refused at the "D", and the report names the CR.
void TFiasFramer::TakeFrameByte(char byte, std::vector<Piece>& out)
{
    if (byte == kEtx) {
        // CR and LF just before ETX end the frame, as some peers write it; they are no part
        // of the record.
        if (frame_.empty())
            Report("skipped an empty frame", out);
        else
            out.push_back({false, std::move(frame_)});
        state_ = State::Outside;
        // frame_ may have been moved from, which leaves its content unspecified; clearing makes it
        // empty for certain.
        frame_.clear();
        lineEnd_.clear();
    } else if (byte == '\r' || byte == '\n') {
        // A line end is two bytes at most; more is a fault like any other control byte.
        if (lineEnd_.size() == 2)
            SkipFrame("skipped a frame holding the control byte " + HexByte(lineEnd_.front()), out);
        else
            lineEnd_.push_back(byte);
    } else if (!lineEnd_.empty()) {
        SkipFrame("skipped a frame holding the control byte " + HexByte(lineEnd_.front()), out);
    } else if (IsControl(byte)) {
        SkipFrame("skipped a frame holding the control byte " + HexByte(byte), out);
    } else if (frame_.size() == kMaxRecordBytes) {
        // Tested before the byte is added, so a frame of exactly kMaxRecordBytes is accepted and
        // the buffer never grows past that.
        SkipFrame("skipped a frame longer than " + std::to_string(kMaxRecordBytes) + " bytes", out);
    } else {
        frame_.push_back(byte);
    }
}

// Changing the state here is what limits a bad frame to one report.
void TFiasFramer::SkipFrame(std::string report, std::vector<Piece>& out)
{
    Report(std::move(report), out);
    state_ = State::SkippingBad;
    frame_.clear();
    lineEnd_.clear();
}

namespace {

// Keeps the last two digits, with a leading zero: 7 gives "07".
std::string TwoDigits(int value)
{
    return std::string(1, static_cast<char>('0' + value / 10 % 10)) + static_cast<char>('0' + value % 10);
}

}  // namespace

std::string FiasDate(TDateTime time)
{
    return TwoDigits(time.Year() % 100) + TwoDigits(time.Month()) + TwoDigits(time.Day());
}

std::string FiasTime(TDateTime time)
{
    return TwoDigits(time.Hour()) + TwoDigits(time.Minute()) + TwoDigits(time.Second());
}

std::string FiasHourMinute(TDateTime time) { return TwoDigits(time.Hour()) + ":" + TwoDigits(time.Minute()); }

// The clock is read once, so date and time belong to the same moment even around midnight. Both go
// after the fields already there.
TFiasRecord StampedNow(TFiasRecord record)
{
    const TDateTime now = TDateTime::Now();
    record.Add("DA", FiasDate(now));
    record.Add("TI", FiasTime(now));
    return record;
}
