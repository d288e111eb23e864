/*
 * Answers the encoder calls of one process from a state that other processes can share. The card
 * operations check their pointers first, then hand a lambda to Call, which runs it on a snapshot
 * or inside StateStore::Update and turns exceptions into EncoderError. The open port and the hotel
 * identifier last between calls in the session object, while the card, its data, the faults and
 * the latency come from the shared state. Guest card calls therefore need a successful OpenCom
 * first, and compare the card's hotel with the identifier last given to HotelAuthID.
 */
#include "SimulatedEncoder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "StateStore.h"

namespace {

// Input texts longer than this are rejected without reading further.
constexpr size_t kMaxInput = 64;

// Looks at 65 characters at most, so a 100-character text gives a view of 65: still visibly over
// the limit, where a cut at 64 could pass for a complete text. The view points into the caller's
// buffer and must be copied to be kept.
std::string_view BoundedText(const char* text) { return {text, strnlen(text, kMaxInput + 1)}; }

bool OwnedBy(const SimState& state, const std::string& hotelId)
{
    return state.guest.hotelId == hotelId;
}

}  // namespace

SimulatedEncoder& SimulatedEncoder::Instance()
{
    static SimulatedEncoder encoder;
    return encoder;
}

int32_t SimulatedEncoder::Call(std::optional<Operation> op, Access access,
                               const std::function<int32_t(SimState&, bool&)>& body)
{
    int32_t result = qxcode::EncoderError;
    int32_t latency = 0;
    {
        // Guards the session fields as well as the snapshot. The file lock cannot do this between
        // threads: they share one open lock file, and flock does not exclude its own holder.
        std::lock_guard lock(mutex_);
        try {
            StateStore store(StateStore::DefaultFolder());
            bool done = false;
            if (access == Access::Reads) {
                const SimState* snapshot = Snapshot(store);
                // Using up a fault changes the stored count, so a pending one sends even a reading
                // call to the locked path. Without an op, faults are not looked at.
                if (snapshot && (!op || snapshot->FaultOf(*op).count == 0)) {
                    // body gets a copy, so nothing it does to the state can leak into the cached
                    // snapshot.
                    SimState state = *snapshot;
                    bool changed = false;
                    result = body(state, changed);
                    latency = state.latencyMs;
                    done = true;
                }
            }
            if (!done) {
                // Reached only when body has not run yet, so its effects on the session happen at
                // most once per call. The fault is looked up again here because the state may have
                // changed since the snapshot.
                auto change = [&](SimState& state) {
                    latency = state.latencyMs;
                    if (op) {
                        Fault& fault = state.FaultOf(*op);
                        if (fault.count > 0) {
                            --fault.count;
                            result = fault.code;
                            // Returning true stores the lowered count. With a count of 2, two
                            // calls answer fault.code without running body, and the third runs it.
                            return true;
                        }
                    }
                    bool changed = false;
                    result = body(state, changed);
                    return changed;
                };
                store.Update(change, lockFile_, snapshot_);
            }
        } catch (const std::exception&) {
            result = qxcode::EncoderError;  // the encoder's state cannot be reached
        }
    }
    // Sleeps after the mutex is released, so a slow answer does not hold up calls from other
    // threads.
    if (latency > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));
    return result;
}

const SimState* SimulatedEncoder::Snapshot(const StateStore& store)
{
    const std::filesystem::path file = store.StateFile();
    if (store.StillHolds(lockFile_, snapshot_)) return &snapshot_.state;
    StateStamp stamp;
    std::optional<std::string> text = store.ReadTextShared(lockFile_, stamp);
    // A file rewritten with the same text gets a new stamp but is not parsed again.
    if (!text || *text != snapshot_.text || file != snapshot_.file) {
        // Cleared before parsing: if Parse fails, the old state no longer matches any file and the
        // next call reads afresh.
        snapshot_.file.clear();
        if (!text) return nullptr;
        std::string error;
        std::optional<SimState> parsed = SimState::Parse(*text, error);
        if (!parsed) throw StateError(file.string() + ": " + error);
        snapshot_.state = std::move(*parsed);
        snapshot_.text = std::move(*text);
        snapshot_.file = file;
    }
    snapshot_.stamp = stamp;  // only once the text behind it is parsed
    return &snapshot_.state;
}

int32_t SimulatedEncoder::CardAccess(const SimState& state) const
{
    // The port is compared on every call because the shared state can change after OpenCom: opened
    // on 3, a session gets NoEncoder once the state says 4.
    if (openPort_ == 0 || openPort_ != state.port) return qxcode::NoEncoder;
    if (!IsValidHotelId(hotelId_)) return qxcode::BadHotelId;
    return qxcode::Ok;
}

int32_t SimulatedEncoder::GuestCardAccess(const SimState& state) const
{
    // Relies on Ok being zero: any other code ends the check here.
    if (int32_t r = CardAccess(state)) return r;
    switch (state.card) {
    case CardKind::None: return qxcode::NoCard;
    case CardKind::Blank: return qxcode::BlankCard;
    default: break;
    }
    // Comes after None and Blank, which carry no owner to compare, and before Cleared, so another
    // hotel's cleared card answers WrongHotel.
    if (!OwnedBy(state, hotelId_)) return qxcode::WrongHotel;
    if (state.card == CardKind::Cleared) return qxcode::ClearedCard;
    return qxcode::Ok;
}

int32_t SimulatedEncoder::OpenCom(int32_t port)
{
    // Reads is enough: only openPort_ changes, and it is not part of the shared state.
    return Call(Operation::Open, Access::Reads, [&](SimState& state, bool&) {
        // A failed open leaves no port open, like a library that drops the old handle first.
        openPort_ = port == state.port ? port : 0;
        return openPort_ != 0 ? qxcode::Ok : qxcode::NoEncoder;
    });
}

int32_t SimulatedEncoder::CloseCom()
{
    return Call(Operation::Close, Access::Reads, [&](SimState&, bool&) {
        if (openPort_ == 0) return qxcode::NoEncoder;
        openPort_ = 0;
        return qxcode::Ok;
    });
}

int32_t SimulatedEncoder::ScanReaderPort(int32_t* port, int32_t* reserved)
{
    if (!port || !reserved) return qxcode::BadBuffer;
    return Call(Operation::Scan, Access::Reads, [&](SimState& state, bool&) {
        *port = state.port;
        *reserved = 0;
        return qxcode::Ok;
    });
}

int32_t SimulatedEncoder::HotelAuthID(const char* hotelId)
{
    if (!hotelId) return qxcode::BadBuffer;
    return Call(Operation::Auth, Access::Reads, [&](SimState&, bool&) {
        // Kept even when malformed, so that the card calls that follow fail with its code.
        hotelId_ = std::string(BoundedText(hotelId));
        return IsValidHotelId(hotelId_) ? qxcode::Ok : qxcode::BadHotelId;
    });
}

int32_t SimulatedEncoder::WriteGuestCard(const char* roomCode, const char* startTime,
                                         int32_t timeUnit, int32_t timeLength, int32_t stopFlag,
                                         char* cardId)
{
    if (!roomCode || !startTime || !cardId) return qxcode::BadBuffer;
    // Handed out only once the new card is stored: a write that fails to be kept gives no id.
    std::string issuedId;
    const int32_t result = Call(Operation::Write, Access::Writes, [&](SimState& state, bool& changed) {
        if (int32_t r = CardAccess(state)) return r;
        std::string_view room = BoundedText(roomCode);
        std::string_view start = BoundedText(startTime);
        if (!IsValidRoomCode(room)) return qxcode::BadRoomCode;
        if (!IsValidStartTime(start)) return qxcode::BadStartTime;
        if (!IsValidTimeUnit(timeUnit)) return qxcode::BadTimeUnit;
        // Needs a valid unit first, since the allowed length depends on it.
        if (!IsValidTimeLength(timeUnit, timeLength)) return qxcode::BadTimeLength;
        if (state.card == CardKind::None) return qxcode::NoCard;
        // A blank card can be taken by any hotel; a guest or cleared card can be overwritten only
        // by the hotel that wrote it.
        if (state.card != CardKind::Blank && !OwnedBy(state, hotelId_)) return qxcode::WrongHotel;
        if (state.lastCardNumber >= kMaxCardNumber) return qxcode::EncoderError;  // ids used up

        char id[24];
        // Counts up before printing, padded to ten digits: after 41 comes 0000000042. The number
        // is stored with the card, so a later write continues from it.
        std::snprintf(id, sizeof id, "%010lld", static_cast<long long>(++state.lastCardNumber));
        state.card = CardKind::Guest;
        state.guest = GuestData{std::string(room), std::string(start), timeUnit, timeLength,
                                stopFlag, id, hotelId_};
        if (state.noIdWrites > 0)
            --state.noIdWrites;  // the card is written, but its id never reaches the caller
        else
            issuedId = id;
        changed = true;
        return qxcode::Ok;
    });
    // Ok with an empty issuedId is the noIdWrites case: the caller sees success and cardId stays
    // untouched. Otherwise cardId must have room for the id and its terminator.
    if (result == qxcode::Ok && !issuedId.empty())
        std::memcpy(cardId, issuedId.c_str(), issuedId.size() + 1);
    return result;
}

int32_t SimulatedEncoder::ReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                        int32_t* timeLength, int32_t* stopFlag, char* cardId)
{
    if (!roomCode || !startTime || !timeUnit || !timeLength || !stopFlag || !cardId)
        return qxcode::BadBuffer;
    return Call(Operation::Read, Access::Reads, [&](SimState& state, bool&) {
        if (int32_t r = GuestCardAccess(state)) return r;
        // Lengths were checked when the card was written or the state was read: they fit.
        const GuestData& g = state.guest;
        // No sizes are passed in, so the caller's buffers must hold each text plus its terminator.
        // On a failed check none of the outputs is touched.
        std::memcpy(roomCode, g.roomCode.c_str(), g.roomCode.size() + 1);
        std::memcpy(startTime, g.startTime.c_str(), g.startTime.size() + 1);
        std::memcpy(cardId, g.cardId.c_str(), g.cardId.size() + 1);
        *timeUnit = g.timeUnit;
        *timeLength = g.timeLength;
        *stopFlag = g.stopFlag;
        return qxcode::Ok;
    });
}

int32_t SimulatedEncoder::ClearGuestCard()
{
    return Call(Operation::Clear, Access::Writes, [&](SimState& state, bool& changed) {
        if (int32_t r = GuestCardAccess(state)) return r;
        // Only the kind changes. The guest data stays, so the owner can still be checked and a
        // second clear answers ClearedCard.
        state.card = CardKind::Cleared;
        changed = true;
        return qxcode::Ok;
    });
}

int32_t SimulatedEncoder::ReadCardBuff(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return qxcode::BadBuffer;
    return Call(std::nullopt, Access::Reads, [&](SimState& state, bool&) {
        // Checks the port alone, not the hotel, so the card of any hotel can be dumped, cleared
        // ones included.
        if (openPort_ == 0 || openPort_ != state.port) return qxcode::NoEncoder;
        std::string line(CardKindName(state.card));
        if (state.card == CardKind::None) return qxcode::NoCard;
        if (state.card != CardKind::Blank) {
            const GuestData& g = state.guest;
            line += ";" + g.roomCode + ";" + g.startTime + ";" + std::to_string(g.timeUnit) + ";" +
                    std::to_string(g.timeLength) + ";" + std::to_string(g.stopFlag) + ";" + g.cardId;
        }
        // The terminator counts: a line of 40 characters needs a size of 41. A smaller buffer is
        // left unwritten rather than given a cut line.
        if (line.size() + 1 > static_cast<size_t>(size)) return qxcode::BadBuffer;
        std::memcpy(buffer, line.c_str(), line.size() + 1);
        return qxcode::Ok;
    });
}
