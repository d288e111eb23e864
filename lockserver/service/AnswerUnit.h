#pragma once
// The one way every interface answers: the answer's text and its terminating 0x00.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/TcpListener.h"

class RequestConnection;

// Writes the text followed by 0x00. Throws std::invalid_argument, writing nothing, when the
// text itself holds a 0x00 (a device's value, say): the client would take a cut answer for
// the whole one, so the connection ends unanswered instead. A failed write is dropped: the
// client has gone and there is nobody left to tell.
void SendAnswer(RequestConnection& connection, std::string_view text);

// A handler that gives its answer's text, or none for a request that gets no answer. An
// exception that leaves it ends the connection unanswered.
using AnswerHandler = std::function<std::optional<std::string>(const std::string& request)>;

// The listener's form of such a handler: its answer, if any, sent with SendAnswer.
TcpListener::Serve Answering(AnswerHandler handler);
