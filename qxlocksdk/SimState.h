#pragma once
// The simulated encoder's persistent state and its text form (the "state" file).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Result codes the simulated encoder gives.
namespace qxcode {
constexpr int32_t Ok = 0;
constexpr int32_t NoEncoder = 20;
constexpr int32_t NoCard = 22;
constexpr int32_t WrongHotel = 23;
constexpr int32_t EncoderError = 26;
constexpr int32_t BadHotelId = 27;
constexpr int32_t BlankCard = 31;
constexpr int32_t ClearedCard = 33;
constexpr int32_t BadRoomCode = 34;
constexpr int32_t BadStartTime = 35;
constexpr int32_t BadBuffer = 36;
constexpr int32_t BadTimeUnit = 38;
constexpr int32_t BadTimeLength = 39;
}  // namespace qxcode

// The library calls whose results can be forced.
enum class Operation { Open, Close, Scan, Auth, Write, Read, Clear };
constexpr size_t kOperationCount = 7;

std::string_view OperationName(Operation op);
std::optional<Operation> OperationFromName(std::string_view name);

enum class CardKind { None, Blank, Guest, Cleared };

std::string_view CardKindName(CardKind kind);

// What a guest card carries; a cleared card keeps it.
struct GuestData {
    std::string roomCode;
    std::string startTime;  // yymmddhh
    int32_t timeUnit = 0;
    int32_t timeLength = 0;
    int32_t stopFlag = 0;
    std::string cardId;   // 10 decimal digits
    std::string hotelId;  // the identifier the card was written with
};

struct Fault {
    int32_t code = 0;
    int32_t count = 0;  // calls still to fail
};

constexpr int32_t kDefaultPort = 1;
constexpr int64_t kMaxCardNumber = 9999999999;  // card identifiers have 10 digits

struct SimState {
    int32_t port = kDefaultPort;
    CardKind card = CardKind::Blank;
    GuestData guest;  // meaningful for guest and cleared cards
    int64_t lastCardNumber = 0;
    std::array<Fault, kOperationCount> faults{};
    int32_t noIdWrites = 0;  // successful writes still to leave the card id buffer alone
    int32_t latencyMs = 0;

    Fault& FaultOf(Operation op) { return faults[static_cast<size_t>(op)]; }
    const Fault& FaultOf(Operation op) const { return faults[static_cast<size_t>(op)]; }

    std::string Format() const;
    // Gives nothing, with a reason in error, when the text is not a well-formed state.
    static std::optional<SimState> Parse(std::string_view text, std::string& error);
};

// Checks shared by the encoder and the state file reader.
bool IsValidHotelId(std::string_view id);      // 4 characters 0-9 or A-F
bool IsValidRoomCode(std::string_view code);   // 1 to 12 ASCII letters or digits
bool IsValidStartTime(std::string_view text);  // yymmddhh of a real date and hour
bool IsValidTimeUnit(int32_t unit);            // -1 to 3
bool IsValidTimeLength(int32_t unit, int32_t length);
bool IsValidCardId(std::string_view id);       // 10 decimal digits
