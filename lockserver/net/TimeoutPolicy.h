#pragma once
// How long a client has to deliver its whole request once it is accepted, and again to take
// its whole answer once the handler is done (zero: no limit); and the lines that say a
// connection was closed for it, at most once a minute per address. I/O thread only.

#include <chrono>
#include <string>

#include "net/RefusalThrottleUnit.h"
#include "net/TcpListener.h"

class TimeoutPolicy {
public:
    TimeoutPolicy(std::chrono::milliseconds limit, TcpListener::Report report);

    bool On() const { return limit_.count() > 0; }
    std::chrono::milliseconds Limit() const { return limit_; }

    void TellRequestTimeout(const std::string& client);
    void TellAnswerTimeout(const std::string& client);

    // A time limit as a log line writes it: "30 s", "0.4 s".
    static std::string SecondsText(std::chrono::milliseconds limit);

private:
    const std::chrono::milliseconds limit_;
    const TcpListener::Report report_;
    TRefusalThrottle requests_;
    TRefusalThrottle answers_;
};
