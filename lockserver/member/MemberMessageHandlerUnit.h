#pragma once
// One member-card request: WriteMemberCard or ReadMemberCard, answered with a DoorResponse
// that also carries the card's expiry date, holder, score and password.

#include <string>

class RequestConnection;
struct ServerContext;

// The answer of one member-card request. Its own namespace keeps it apart from the door-lock
// answer, which bears the same name.
namespace member {
class TResponse {
public:
    std::string RequestID;  // never filled
    std::string ResultCode;
    std::string ResultMessage;
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};
}  // namespace member

// The UTF-8 text of the answer (without the terminating 0x00); Password comes last on the wire.
std::string BuildMemberResponse(const member::TResponse& response);

class TMemberMessageHandler {
public:
    explicit TMemberMessageHandler(ServerContext& context) : context_(context) {}

    // Writes at most one response. A request that cannot be read leaves by an exception
    // (std::runtime_error), after which the listener closes the connection without an answer;
    // an unknown type returns without an answer. So does an answer that would hold a 0x00
    // byte (from the device), which would cut it short on the wire.
    void HandleRequest(RequestConnection& connection, const std::string& text);

private:
    void SendResponse(RequestConnection& connection, const member::TResponse& response);

    ServerContext& context_;
};
