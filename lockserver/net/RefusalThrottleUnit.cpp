/*
 * Remembers when each address was last told; attempts that stay silent leave that time alone, so
 * steady retries are still told once per interval.
 */
#include "net/RefusalThrottleUnit.h"

#include <iterator>

bool TRefusalThrottle::ShouldTell(const std::string& address, Clock::time_point now)
{
    const auto found = lastTold_.find(address);
    if (found != lastTold_.end()) {
        if (now - found->second < interval_) return false;
        found->second = now;
        return true;
    }
    // Only a new address triggers this walk. Entries within their interval stay, so the map can
    // grow past the limit.
    if (lastTold_.size() >= kPruneAbove) {
        for (auto it = lastTold_.begin(); it != lastTold_.end();)
            it = now - it->second >= interval_ ? lastTold_.erase(it) : std::next(it);
    }
    lastTold_.emplace(address, now);
    return true;
}
