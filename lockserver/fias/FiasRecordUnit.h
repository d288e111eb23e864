#pragma once
// FIAS records and their framing, without any I/O: bytes in, records out, and back.
//
// A frame is STX (0x02), a record, ETX (0x03). A record is a two-character record type and
// "|", then fields, each a two-character field ID, its value and "|": "KA|WS9|KC3|ASOK|".
// Field IDs are any two printable characters ("G#", "$2", "A0"); values are kept byte for
// byte (never trimmed: "KC01" is not "KC1") and cannot hold "|". Bytes 0x00-0x1F and 0x7F
// never occur inside a record; 0x80-0xFF are the site's code page, which this unit leaves
// alone (records hold wire bytes).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"

struct TFiasField {
    std::string Id;  // two characters
    std::string Value;
};

class TFiasRecord {
public:
    TFiasRecord() = default;
    explicit TFiasRecord(std::string type) : Type(std::move(type)) {}

    std::string Type;                // two characters: "LS", "KR", ...
    std::vector<TFiasField> Fields;  // in the order they came or are to be sent

    // The first field with this ID, or null.
    const std::string* Find(std::string_view id) const;
    // Its value, empty when absent.
    std::string Get(std::string_view id) const;
    bool Has(std::string_view id) const { return Find(id) != nullptr; }
    // Appends a field; returns the record for chaining.
    TFiasRecord& Add(std::string id, std::string value);
};

// The record a frame held: "RT|" then fields "IDvalue|". nullopt (and why, when given) when the
// text is no record: a type that is not two characters and "|", a field shorter than its ID, a
// control byte. A last field without its closing "|" is taken as it is.
std::optional<TFiasRecord> ParseFiasRecord(std::string_view text, std::string* why = nullptr);

// "RT|IDvalue|...|". A "|" or a control byte inside a value (which the wire cannot carry)
// becomes a blank; the type and the field IDs are written as they are.
std::string FormatFiasRecord(const TFiasRecord& record);
// STX, FormatFiasRecord, ETX.
std::string FrameFiasRecord(const TFiasRecord& record);

// Dates and times as records write them: "YYMMDD", "HHMMSS", and a departure time "HH:MM".
std::string FiasDate(TDateTime time);
std::string FiasTime(TDateTime time);
std::string FiasHourMinute(TDateTime time);
// The record with DA and TI of the local time now appended.
TFiasRecord StampedNow(TFiasRecord record);

// Cuts a byte stream into frames. Several frames in one Feed and one frame over many Feeds
// both work. What is not a well-formed frame is skipped and reported once per skipped run,
// the reader resynchronising at the next STX:
// - bytes outside frames, ETX among them (CR and LF alone between frames are skipped without a
//   report, as some peers end each frame with them), reported at the next STX;
// - a frame that grows beyond kMaxRecordBytes or holds a control byte, reported when found and
//   skipped up to the next STX; CR and LF just before the ETX are not part of the record (some
//   peers end their records with them inside the frame) and skip nothing;
// - an empty frame (STX ETX);
// - a partial frame cut short by an STX (which starts the next frame).
// A report is a short text that never holds the skipped bytes. Record texts are not parsed.
class TFiasFramer {
public:
    static constexpr std::size_t kMaxRecordBytes = 2000;

    struct Piece {
        bool Skipped = false;  // true: Text says what was skipped (for the log)
        std::string Text;      // the record's text between STX and ETX, or the report
    };

    // Appends to `out`, in stream order, each frame completed and each skip reported by these
    // bytes.
    void Feed(std::string_view bytes, std::vector<Piece>& out);
    // Forgets any partial frame (a new connection starts clean).
    void Reset();

private:
    // SkippingBad: a frame found too long or holding a control byte, reported when found and
    // skipped up to the next STX.
    enum class State { Outside, InFrame, SkippingBad };

    void StartFrame(std::vector<Piece>& out);
    void TakeFrameByte(char byte, std::vector<Piece>& out);
    void SkipFrame(std::string report, std::vector<Piece>& out);

    State state_ = State::Outside;
    std::string frame_;             // the partial frame's bytes after STX
    std::string lineEnd_;           // CR and LF after them: dropped at ETX, a fault before more
    std::size_t outsideBytes_ = 0;  // the current run of stray bytes (CR/LF not counted)
};
