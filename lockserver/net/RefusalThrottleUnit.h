#pragma once
// Keeps the log of refused clients readable: a client that retries every second is told
// about once per interval, not once per attempt.

#include <chrono>
#include <string>
#include <unordered_map>

class TRefusalThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit TRefusalThrottle(Clock::duration interval = std::chrono::minutes(1))
        : interval_(interval)
    {
    }

    // True when this address was last told an interval or more ago (or never); then the
    // refusal counts as told now.
    bool ShouldTell(const std::string& address, Clock::time_point now);

private:
    // Bounds the memory a flood of addresses can take; only entries past their interval go.
    static constexpr size_t kPruneAbove = 4096;

    const Clock::duration interval_;
    std::unordered_map<std::string, Clock::time_point> lastTold_;
};
