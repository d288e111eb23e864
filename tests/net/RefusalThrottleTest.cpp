/*
 * Checks how often a refusal is told per address, passing ShouldTell made-up times so that nothing
 * sleeps. A throttle remembers earlier calls, so the order of the steps matters.
 */
#include "net/RefusalThrottleUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

TEST(RefusalThrottle, TellsEachAddressAtMostOncePerInterval)
{
    using namespace std::chrono_literals;
    TRefusalThrottle throttle(60s);
    const TRefusalThrottle::Clock::time_point t0{};
    struct Step {
        const char* address;
        std::chrono::seconds at;
        bool told;
    };
    const Step steps[] = {
        {"127.0.0.2", 0s, true},   {"127.0.0.2", 1s, false}, {"127.0.0.3", 1s, true},
        {"127.0.0.2", 59s, false}, {"127.0.0.2", 60s, true}, {"127.0.0.2", 61s, false},
        {"127.0.0.3", 61s, true},  {"127.0.0.2", 130s, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.address) + " at " + std::to_string(s.at.count()) + " s");
        EXPECT_EQ(throttle.ShouldTell(s.address, t0 + s.at), s.told);
    }
}

// Forgetting old addresses (so that a flood of them cannot take the memory) must not forget a
// recent one.
TEST(RefusalThrottle, ForgetsOnlyAddressesPastTheirInterval)
{
    using namespace std::chrono_literals;
    TRefusalThrottle throttle(60s);
    const TRefusalThrottle::Clock::time_point t0{};
    for (int i = 0; i < 10000; ++i) {
        const auto at = t0 + i * 100ms;
        ASSERT_TRUE(throttle.ShouldTell("10.0." + std::to_string(i), at));
        // Step 9900 falls at 990 s, so at 1000 s "recent" is 10 s old and still held back, while
        // 10.0.0, told at 0 s, is past its 60 s.
        if (i == 9900) {
            ASSERT_TRUE(throttle.ShouldTell("recent", at));
        }
    }
    EXPECT_FALSE(throttle.ShouldTell("recent", t0 + 1000s));
    EXPECT_FALSE(throttle.ShouldTell("10.0.9999", t0 + 1000s));
    EXPECT_TRUE(throttle.ShouldTell("10.0.0", t0 + 1000s));
}

}  // namespace
