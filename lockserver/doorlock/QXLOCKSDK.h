#pragma once
// The encoder driver: the door-lock device that works the card encoder through the
// encoder library (libqxlocksdk.so, declared in its own header qxlocksdk.h).
//
// Lock owner: the encoder station (doorlockservice/EncoderStationUnit.h). The driver takes no
// lock of its own; its callers are the station's thread, and start-up and exit before the
// station starts and after it has closed.

#include <cstdint>
#include <functional>
#include <string>

#include "doorlock/BaseDoorlockUnit.h"

class TOption;
class TLogFile;

// The library calls the driver makes; tests put fakes in their place.
struct QxLockApi {
    std::function<int32_t(int32_t)> OpenCom;
    std::function<int32_t()> CloseCom;
    std::function<int32_t(const char*)> HotelAuthID;
    std::function<int32_t(const char*, const char*, int32_t, int32_t, int32_t, char*)> WriteGuestCard;
    std::function<int32_t(char*, char*, int32_t*, int32_t*, int32_t*, char*)> ReadGuestCard;
    std::function<int32_t()> ClearGuestCard;
    // True when the last call failed because the library's process was lost (a DLL call past
    // its deadline, a crash): trying again at once would only cost another wait. Empty: never.
    std::function<bool()> LastCallLost;
    // Ends a call in progress on another thread at once, as lost, for a stop. Empty: the
    // library has nothing to abandon (it runs in this process).
    std::function<void()> Abandon;

    static QxLockApi Library();  // the linked encoder library
};

class TQXLOCKSDK : public TBaseDoorlock {
public:
    static constexpr size_t kBufferSize = 21;  // 20 characters and the NUL
    static constexpr int32_t kNoEncoder = 20;  // no encoder on the open port, or no port open

    TQXLOCKSDK(TOption& option, TLogFile& log, QxLockApi api = QxLockApi::Library());

    // The window layer supplies the settings dialog; without one ShowOptions does nothing.
    void SetOptionsDialog(std::function<void()> show) { showOptions_ = std::move(show); }

    void ShowOptions() override;
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override;
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override;
    std::string LastFailure() const override { return lastFailure_; }

    static std::string ResultText(int32_t code);

    // What the library says of a hotel identifier, asked without a card: empty when it takes
    // it, or when it cannot tell (no encoder, a lost call); else its reason
    // ("门锁接口授权错误！"). A card call sets the configured identifier again first.
    std::string HotelIdRefusal(const std::string& hotelId);
    // After OpenPort: the line that said the configured identifier was refused (also logged
    // there), or empty. Every card call fails until the identifier is corrected.
    const std::string& HotelIdRefusalLine() const { return hotelIdRefusalLine_; }
    static std::string RefusalLine(const std::string& hotelId, const std::string& refusal);

    // For a stop, from any thread, also while a card operation runs on another: the library
    // call in progress is given up, and that operation fails as with no encoder.
    void AbandonCalls();

private:
    // Sets the hotel identifier for a card call; true when that call was lost, which has cost
    // the operation its deadline: the card call would start a fresh host and wait once more.
    bool HotelIdLost(const std::string& hotelId);
    // Runs one card operation's library calls. When the library finds no encoder on the port
    // (or no port was ever opened), the encoder may have come back since: the port is
    // reopened once, logged like OpenPort, and the calls run again.
    int32_t CallReopening(const std::function<int32_t()>& calls);
    int32_t OpenAndLog();

    TOption& option_;
    TLogFile& log_;
    QxLockApi api_;
    std::function<void()> showOptions_;
    std::string lastFailure_;  // the last card call's failure; the caller's turn only
    std::string hotelIdRefusalLine_;  // the last OpenPort's; the caller's turn only
};
