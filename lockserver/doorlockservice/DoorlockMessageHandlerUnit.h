#pragma once
// One door-lock request: IssueCard, ReadCard or EraseCard, answered with a DoorResponse.
//
// The handler parses the request on the listener's worker, then queues the card operation at
// the encoder station together with the connection it holds, and returns: the worker is free
// for the next request while the operation waits for the encoder. At its turn, the operation
// checks that the client is still there (one that has gone gets no card and no issue record),
// works the encoder, answers and lets the connection close.

#include <cstdint>
#include <memory>
#include <string>

#include "doorlockservice/CardWorkflowUnit.h"
#include "doorlockservice/EncoderStationUnit.h"
#include "platform/DateTime.h"

namespace pugi { class xml_node; }
class RequestConnection;
struct ServerContext;

class TResponse {
public:
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    int64_t CardNo = 0;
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
    explicit TDoorlockMessageHandler(ServerContext& context) : context_(context) {}

    // Writes at most one response, now or at the operation's turn at the encoder station
    // (without a station in the context, at once on this thread). A request that cannot be
    // read leaves by an exception (std::runtime_error), after which the listener closes the
    // connection without an answer; an unrecognised operation is closed at once.
    void HandleRequest(RequestConnection& connection, const std::string& text);

    // IssueCard's inputs, read and checked before anything is stored or sent to the device.
    // Throws std::runtime_error for a missing element or an unreadable date-time.
    static TIssueCardOrder ReadIssueCardOrder(const pugi::xml_node& root);

    // At the operation's turn (station thread), with the held connection.
    void RunCardOperation(RequestConnection& connection, const TDoorCardOperation& operation,
                          StationTurn turn, int waitSeconds);

    bool DoIssueCard(const TIssueCardOrder& order, int64_t& cardNo);
    bool DoReadCard(int64_t& cardNo);
    bool DoEraseCard();
    void SendResponse(RequestConnection& connection, const TResponse& response);

private:
    ServerContext& context_;
};
