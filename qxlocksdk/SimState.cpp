/*
 * Names the operations and card kinds of the simulated encoder, checks the fields of a guest card,
 * and converts a SimState to "key=value" text and back. Format writes the header and then one line
 * for each value. Parse checks the header, collects the remaining lines in a map and only then
 * examines the keys, so their order in the file does not matter. It stops at the first bad value
 * with a reason in error, and the caller never receives a half-filled state.
 */
#include "SimState.h"

#include <charconv>
#include <map>

namespace {

// Parse compares the whole first line with this text, so any change here makes existing state
// files unreadable.
constexpr std::string_view kHeader = "qxsim-state 1";

// The order must match the Operation enum, because the enum value is used as the index and the
// index is cast back to the enum. The names are also part of the "fault." keys in the state file.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "open", "close", "scan", "auth", "write", "read", "clear"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for empty text as well, so callers check the length first.
bool AllDigits(std::string_view text)
{
    for (char c : text)
        if (!IsDigit(c)) return false;
    return true;
}

// Reads at and at + 1 without checking them: the caller must already know that both exist and are
// digits.
int TwoDigits(std::string_view text, size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// The whole text must be the number. For "12x" the result is false although value has already
// become 12, so callers must drop the value on failure.
template <typename T>
bool ParseNumber(std::string_view text, T& value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string_view OperationName(Operation op) { return kOperationNames[static_cast<size_t>(op)]; }

std::optional<Operation> OperationFromName(std::string_view name)
{
    for (size_t i = 0; i < kOperationCount; ++i)
        if (kOperationNames[i] == name) return static_cast<Operation>(i);
    return std::nullopt;
}

std::string_view CardKindName(CardKind kind)
{
    switch (kind) {
    case CardKind::None: return "none";
    case CardKind::Blank: return "blank";
    case CardKind::Guest: return "guest";
    case CardKind::Cleared: return "cleared";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "none";
}

bool IsValidHotelId(std::string_view id)
{
    if (id.size() != 4) return false;
    // Lower-case a to f is refused.
    for (char c : id)
        if (!IsDigit(c) && !(c >= 'A' && c <= 'F')) return false;
    return true;
}

bool IsValidRoomCode(std::string_view code)
{
    if (code.empty() || code.size() > 12) return false;
    for (char c : code)
        if (!IsDigit(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z')) return false;
    return true;
}

bool IsValidStartTime(std::string_view text)
{
    if (text.size() != 8 || !AllDigits(text)) return false;
    int year = 2000 + TwoDigits(text, 0);
    int month = TwoDigits(text, 2);
    int day = TwoDigits(text, 4);
    int hour = TwoDigits(text, 6);
    // The month must be checked before it is used as an index into kDays below.
    if (month < 1 || month > 12 || day < 1 || hour > 23) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // For "24022923" the year is 2024, a leap year, so last is 28 + 1 = 29 and day 29 is accepted;
    // "23022923" is refused because last stays 28.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

bool IsValidTimeUnit(int32_t unit) { return unit >= -1 && unit <= 3; }

// The allowed length depends on the unit: 15 is valid for unit 2, but 16 is not, while unit 1
// takes up to 63. An unknown unit makes every length invalid.
bool IsValidTimeLength(int32_t unit, int32_t length)
{
    switch (unit) {
    case -1: return true;  // a card without a valid period: its length means nothing
    case 0:
    case 1: return length >= 1 && length <= 63;
    case 2: return length >= 1 && length <= 15;
    case 3: return length >= 1 && length <= 3;
    default: return false;
    }
}

bool IsValidCardId(std::string_view id) { return id.size() == 10 && AllDigits(id); }

std::string SimState::Format() const
{
    std::string out(kHeader);
    out += '\n';
    auto line = [&out](std::string_view key, const std::string& value) {
        out.append(key).append("=").append(value).append("\n");
    };
    line("port", std::to_string(port));
    line("card", std::string(CardKindName(card)));
    // Parse demands these lines for the same two kinds, so both conditions must change together.
    if (card == CardKind::Guest || card == CardKind::Cleared) {
        line("room", guest.roomCode);
        line("start", guest.startTime);
        line("unit", std::to_string(guest.timeUnit));
        line("length", std::to_string(guest.timeLength));
        line("stop", std::to_string(guest.stopFlag));
        line("cardid", guest.cardId);
        line("hotel", guest.hotelId);
    }
    line("lastcard", std::to_string(lastCardNumber));
    // A fault with no calls left is not written, so its code is lost and Parse gives back a zero
    // fault. Code 22 with three calls left on scan becomes "fault.scan=22,3".
    for (size_t i = 0; i < kOperationCount; ++i)
        if (faults[i].count > 0)
            line("fault." + std::string(kOperationNames[i]),
                 std::to_string(faults[i].code) + "," + std::to_string(faults[i].count));
    line("noid", std::to_string(noIdWrites));
    line("latency", std::to_string(latencyMs));
    return out;
}

std::optional<SimState> SimState::Parse(std::string_view text, std::string& error)
{
    // std::less<> lets find take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> values;
    bool first = true;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a line break is still read: substr then takes the rest, and the text
        // becomes empty to end the loop.
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (first) {
            if (line != kHeader) {
                error = "not a state file (first line is not \"" + std::string(kHeader) + "\")";
                return std::nullopt;
            }
            first = false;
            continue;
        }
        if (line.empty()) continue;
        // Only the first '=' splits the line, so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = "line without '=': " + std::string(line);
            return std::nullopt;
        }
        // A repeated key keeps its last value. Keys that nothing below asks for are ignored
        // without an error.
        values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    // Still true only when the text was empty and the loop never ran.
    if (first) {
        error = "empty state file";
        return std::nullopt;
    }

    SimState state;
    auto bad = [&error](std::string_view key) {
        error = "bad value for " + std::string(key);
        return std::nullopt;
    };
    auto get = [&values](std::string_view key) -> const std::string* {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    // The bounds are inclusive. The type of field selects the parser, so a number too large for it
    // fails in ParseNumber before the range is compared.
    auto number = [&](std::string_view key, auto& field, auto low, auto high) {
        const std::string* v = get(key);
        if (!v) return true;  // missing keys keep their defaults
        return ParseNumber(*v, field) && field >= low && field <= high;
    };

    if (!number("port", state.port, 1, 255)) return bad("port");
    if (!number("lastcard", state.lastCardNumber, int64_t{0}, kMaxCardNumber)) return bad("lastcard");
    if (!number("noid", state.noIdWrites, 0, INT32_MAX)) return bad("noid");
    if (!number("latency", state.latencyMs, 0, 60000)) return bad("latency");

    // Without a "card" line the state keeps its default, a blank card.
    if (const std::string* kind = get("card")) {
        if (*kind == "none") state.card = CardKind::None;
        else if (*kind == "blank") state.card = CardKind::Blank;
        else if (*kind == "guest") state.card = CardKind::Guest;
        else if (*kind == "cleared") state.card = CardKind::Cleared;
        else return bad("card");
    }
    if (state.card == CardKind::Guest || state.card == CardKind::Cleared) {
        GuestData& g = state.guest;
        // A missing key becomes empty text, which all four checks below refuse, so these keys are
        // required without a separate test.
        auto text_of = [&](std::string_view key) { const std::string* v = get(key); return v ? *v : std::string(); };
        g.roomCode = text_of("room");
        g.startTime = text_of("start");
        g.cardId = text_of("cardid");
        g.hotelId = text_of("hotel");
        if (!IsValidRoomCode(g.roomCode)) return bad("room");
        if (!IsValidStartTime(g.startTime)) return bad("start");
        if (!IsValidCardId(g.cardId)) return bad("cardid");
        if (!IsValidHotelId(g.hotelId)) return bad("hotel");
        // number accepts a missing key, so get has to be asked first to make this one required.
        if (!get("unit") || !number("unit", g.timeUnit, -1, 3)) return bad("unit");
        // The full int32 range lets any parsed number through; the real limit comes from
        // IsValidTimeLength, which needs the unit read just before.
        if (!get("length") || !number("length", g.timeLength, INT32_MIN, INT32_MAX) ||
            !IsValidTimeLength(g.timeUnit, g.timeLength))
            return bad("length");
        if (!get("stop") || !number("stop", g.stopFlag, INT32_MIN, INT32_MAX)) return bad("stop");
    }

    for (size_t i = 0; i < kOperationCount; ++i) {
        const std::string* v = get("fault." + std::string(kOperationNames[i]));
        if (!v) continue;
        // For "22,3" comma is 2, so the code is read from "22" and the count from "3". A count of
        // 0 is accepted, a negative one is not.
        size_t comma = v->find(',');
        Fault& f = state.faults[i];
        if (comma == std::string::npos || !ParseNumber(std::string_view(*v).substr(0, comma), f.code) ||
            !ParseNumber(std::string_view(*v).substr(comma + 1), f.count) || f.count < 0 ||
            f.code == 0)  // a fault that answers 0 would report undone work as done
            return bad("fault." + std::string(kOperationNames[i]));
    }
    return state;
}
