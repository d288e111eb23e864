#pragma once
// The FIAS key service: turns the PMS's key records into the door-lock kind's card
// operations and their outcomes into answers. KR (a new key or a copy; one key per KR, as the
// encoder cannot tell that the card on it was changed: K# above 1 is refused) issues a guest card,
// KZ reads one, KD is answered (an offline lock cannot take back a card that is out), other
// key records are refused. Card operations queue at the encoder station with the desks' XML
// requests, in arrival order; one that cannot start before the controller would give up is
// answered BY and never written afterwards, and one whose connection has ended is not run.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "doorlockservice/DoorlockServicesUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "fias/FiasLinkUnit.h"
#include "platform/DateTime.h"

class TCodePage;
class TFiasOption;
class TLogFile;
struct TIssueCardOrder;

class TFiasKeyService {
public:
    // When neither the controller (LC) nor "EncoderWaitSeconds" says how long the PMS waits.
    static constexpr std::chrono::seconds kDefaultDoorLockTimeout{10};
    // What a card operation itself may take after its turn comes: a request that waits at the
    // encoder longer than the controller's timeout less this is answered BY.
    static constexpr std::chrono::seconds kOperationTime{3};

    TFiasKeyService(const TFiasOption& option, const TCodePage& codePage, TLogFile& log,
                    const DoorlockServices& services);

    // On the link's thread: never waits for the encoder or the store.
    void Handle(const TFiasRecord& record, const TFiasExchange& exchange) const;
    // A stop is under way: key records from now on are answered RY and reach no card.
    void StopTaking() { stopping_ = true; }

    // A KR's card order, or the CT of its UR answer. now is the local time of its arrival.
    static std::optional<TIssueCardOrder> ReadKeyRequest(const TFiasRecord& record, const TFiasOption& option,
                                                         const TCodePage& codePage, TDateTime now,
                                                         std::string& refusal);
    // A two-digit-year date "YYMMDD" in the century that puts it nearest to today.
    static std::optional<TDateTime> ReadDate(const std::string& text, TDateTime today);

    // How long a request may wait for its turn at the encoder.
    std::chrono::milliseconds WaitBound(const TFiasExchange& exchange) const;

private:
    void KeyRequest(const TFiasRecord& record, const TFiasExchange& exchange) const;
    void KeyDelete(const TFiasRecord& record, const TFiasExchange& exchange) const;
    void KeyRead(const TFiasRecord& record, const TFiasExchange& exchange) const;
    // KA with WS, KC and G# as the request had them.
    TFiasRecord KeyAnswer(const TFiasRecord& request, const std::string& status,
                          const std::string& text) const;
    // KZ with KC and WS as the request had them, what was found of the card, AS and CT.
    TFiasRecord ReadAnswer(const TFiasRecord& request, const std::string& status, const std::string& text,
                           const TFiasRecord& found = TFiasRecord()) const;
    // The text in the wire's code page, at most maxBytes, never cut inside a character; a
    // character that the code page would write with a "|" in it becomes "?".
    std::string WireText(const std::string& utf8, std::size_t maxBytes) const;
    // The CT of a failed card operation: the device's reason when the wire's code page carries
    // it, else the reason in English with the library's result code; none when it gave none.
    std::string FailureText(const std::string& failure, const std::string& none) const;
    // Queues a card operation at the station; run gets its turn.
    void AtEncoder(const TFiasExchange& exchange, std::function<void(StationTurn turn, int waitSeconds)> run) const;

    const TFiasOption& option_;
    const TCodePage& codePage_;
    TLogFile& log_;
    const DoorlockServices& services_;
    std::atomic<bool> stopping_{false};
};
