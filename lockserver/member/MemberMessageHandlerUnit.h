#pragma once
// One member-card request: WriteMemberCard or ReadMemberCard, answered with a DoorResponse
// that also carries the card's expiry date, holder, score and password.

#include <optional>
#include <string>

#include "service/LockedDeviceUnit.h"

class TBaseMember;
class TLogFile;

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
    TMemberMessageHandler(TLogFile& log, TLockedDevice<TBaseMember>& member)
        : log_(log), member_(member)
    {
    }

    // The answer's text. A request that cannot be read leaves by an exception
    // (std::runtime_error), after which the listener closes the connection without an answer;
    // an unknown type gives no answer.
    std::optional<std::string> HandleRequest(const std::string& text);

private:
    TLogFile& log_;
    TLockedDevice<TBaseMember>& member_;
};
