#pragma once
// One door-lock request: IssueCard, ReadCard or EraseCard, answered with a DoorResponse.
//
// The handler parses the request on the listener's I/O thread, then queues the card operation
// at the encoder station together with the connection it holds, and returns: the thread is free
// for the next request while the operation waits for the encoder. At its turn, the operation
// checks that the client is still there (one that has gone gets no card and no issue record),
// works the encoder and ends its turn. It answers then, or for a card issue once the record
// committer has made the issue's records durable, and lets the connection close.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "doorlockservice/CardWorkflowUnit.h"
#include "doorlockservice/DoorlockServicesUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "platform/DateTime.h"

namespace pugi { class xml_node; }
class RequestConnection;
class TLogFile;

class TResponse {
public:
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
    std::string Failure;  // a failed card operation: why, as the device says (not sent to the desk)
};

// The UTF-8 text of the DoorResponse document (without the terminating 0x00).
std::string BuildDoorResponse(const TResponse& response);

// The card operation of one recognised request, as read from it.
struct TDoorCardOperation {
    enum class Kind { IssueCard, ReadCard, EraseCard };
    Kind Type = Kind::ReadCard;
    TIssueCardOrder Order;  // IssueCard only
};

class TDoorlockMessageHandler {
public:
    TDoorlockMessageHandler(TLogFile& log, const DoorlockServices& services)
        : log_(log), services_(services)
    {
    }

    // Writes at most one response, now or at the operation's turn at the encoder station
    // (without a station, at once on this thread). A request that cannot be
    // read leaves by an exception (std::runtime_error), after which the listener closes the
    // connection without an answer; an unrecognised operation is closed at once.
    void HandleRequest(RequestConnection& connection, const std::string& text);

    // IssueCard's inputs, read and checked before anything is stored or sent to the device.
    // Throws std::runtime_error for a missing element or an unreadable date-time.
    static TIssueCardOrder ReadIssueCardOrder(const pugi::xml_node& root);

    // At the operation's turn (station thread): works the encoder and logs the outcome. answer
    // is called once: with the answer, or none when the station closed first or the client has
    // gone (clientGone is asked just before the device is called: nobody is left to take the
    // card). For a card issue that is on the committer's thread once its records are durable,
    // otherwise before this returns.
    using Answer = std::function<void(std::optional<TResponse> response)>;
    void RunCardOperation(const TDoorCardOperation& operation, StationTurn turn, int waitSeconds,
                          const std::function<bool()>& clientGone, Answer answer);

private:
    // The station's call for an operation: its answer goes to the held connection.
    void AnswerAtTurn(RequestConnection& connection, const TDoorCardOperation& operation,
                      StationTurn turn, int waitSeconds);
    void IssueCard(const TIssueCardOrder& order, Answer answer);
    bool DoReadCard(int64_t& cardNo);
    std::string DeviceFailure() const;  // at the turn of the failed call
    bool DoEraseCard();

    TLogFile& log_;
    const DoorlockServices& services_;
};
