#pragma once
// One police request: whatever it says, the answer is the current guest's record.

#include <string>

class RequestConnection;
struct ServerContext;

class TPoliceMessageHandler {
public:
    explicit TPoliceMessageHandler(ServerContext& context) : context_(context) {}

    // Answers with "<PoliceResponse>" + the guest XML + "</PoliceResponse>", or the empty
    // "<PoliceResponse></PoliceResponse>" without a current guest or without a police device.
    // A guest whose GenderID is no integer, or whose values hold a 0x00 byte that would cut
    // the answer short, leaves by an exception: no answer.
    void HandleRequest(RequestConnection& connection, const std::string& text);

private:
    ServerContext& context_;
};
