#include "service/AnswerUnit.h"

#include <stdexcept>
#include <utility>

#include "net/RequestConnection.h"

void SendAnswer(RequestConnection& connection, std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("the answer holds a 0x00 byte");
    std::string bytes(text);
    bytes.push_back('\0');
    try {
        connection.Write(bytes);
    } catch (const std::exception&) {
        // The front desk has gone (std::system_error), or the write failed otherwise: either
        // way there is nobody left to tell, and the handler's work is done.
    }
}

TcpListener::Serve Answering(AnswerHandler handler)
{
    return [handler = std::move(handler)](RequestConnection& connection, const std::string& text) {
        if (std::optional<std::string> answer = handler(text)) SendAnswer(connection, *answer);
    };
}
