#pragma once
// One door-lock request: IssueCard, ReadCard or EraseCard, answered with a DoorResponse.

#include <cstdint>
#include <string>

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

class TDoorlockMessageHandler {
public:
    explicit TDoorlockMessageHandler(ServerContext& context) : context_(context) {}

    // Writes at most one response. A request that cannot be read leaves by an exception
    // (std::runtime_error), after which the listener closes the connection without an answer.
    void HandleRequest(RequestConnection& connection, const std::string& text);

    bool DoIssueCard(const pugi::xml_node& root, int64_t& cardNo);
    bool DoReadCard(int64_t& cardNo);
    bool DoEraseCard();
    void SendResponse(RequestConnection& connection, const TResponse& response);

private:
    ServerContext& context_;
};
