#pragma once
// The encoder behind the library: a card encoder simulated over the shared state folder.
// What a real library keeps per process (the open port, the hotel identifier) lives here;
// the encoder itself (its port, the card on it, faults) lives in the state folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "SimState.h"
#include "StateStore.h"

class SimulatedEncoder {
public:
    // The one encoder session of this process.
    static SimulatedEncoder& Instance();

    int32_t OpenCom(int32_t port);
    int32_t CloseCom();
    int32_t ScanReaderPort(int32_t* port, int32_t* reserved);
    int32_t HotelAuthID(const char* hotelId);
    int32_t WriteGuestCard(const char* roomCode, const char* startTime, int32_t timeUnit,
                           int32_t timeLength, int32_t stopFlag, char* cardId);
    int32_t ReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit, int32_t* timeLength,
                          int32_t* stopFlag, char* cardId);
    int32_t ClearGuestCard();
    int32_t ReadCardBuff(char* buffer, int32_t size);

private:
    // Whether a call may change the encoder's state (the card on it).
    enum class Access { Reads, Writes };

    // Runs body on the shared state; a pending fault of op answers instead (and is used up).
    // body sets changed when the state must be written back. A call that reads, and finds no
    // fault to use up, works on a snapshot read under the shared lock; every other call holds
    // the exclusive lock from reading the state to writing it back. Never throws.
    int32_t Call(std::optional<Operation> op, Access access,
                 const std::function<int32_t(SimState&, bool&)>& body);
    // The state as last read while the state file is unchanged; otherwise read again from the
    // file (parsed again only when its text has changed). nullptr when there is no state file
    // yet (the locked path then sets up the folder, as ever).
    const SimState* Snapshot(const StateStore& store);
    // The checks every card call starts with.
    int32_t CardAccess(const SimState& state) const;
    // CardAccess, then a guest card of this hotel that has not been cleared.
    int32_t GuestCardAccess(const SimState& state) const;

    std::mutex mutex_;
    int32_t openPort_ = 0;  // 0: no port open
    std::string hotelId_ = "FFFF";
    StateLockFile lockFile_;
    StateSnapshot snapshot_;
};
