#pragma once
// Collects the bytes of one request up to its terminating 0x00, at most a set number of bytes
// before it. Does no I/O, so the framing can be tested and fuzzed alone.

#include <cstddef>
#include <string>
#include <string_view>

class RequestFramer {
public:
    enum class State { NeedMore, Complete, TooLong };

    explicit RequestFramer(size_t maxBytes) : maxBytes_(maxBytes) {}

    // Takes the next bytes received. Once Complete or TooLong, further bytes are ignored:
    // anything after the 0x00 is never part of the request.
    State Feed(std::string_view chunk);

    State Current() const { return state_; }
    // The bytes before the 0x00 (without it).
    const std::string& Request() const { return request_; }

private:
    const size_t maxBytes_;
    State state_ = State::NeedMore;
    std::string request_;
};
