/*
 * Feeds request bytes to a framer in differently cut chunks and compares its final state and text,
 * which must not depend on the cuts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/RequestFramer.h"

namespace {

using State = RequestFramer::State;

TEST(RequestFramer, TakesTheBytesBeforeTheFirstZeroHoweverTheyArrive)
{
    struct Case {
        std::vector<std::string> chunks;
        State state;
        std::string request;
    };
    const std::string z(1, '\0');
    // The limit leaves out the terminator: 16384 bytes and a zero are complete, 16000 + 385 =
    // 16385 are too long. TooLong is final, so a later "A" and zero yield no request.
    const Case cases[] = {
        {{"A" + z}, State::Complete, "A"},
        {{z}, State::Complete, ""},
        {{"<Req", "uest/>", z + "junk"}, State::Complete, "<Request/>"},
        {{"A" + z + "B" + z}, State::Complete, "A"},
        {{"A" + z, "more bytes"}, State::Complete, "A"},
        {{"no end yet"}, State::NeedMore, "no end yet"},
        {{std::string(16384, 'x') + z}, State::Complete, std::string(16384, 'x')},
        {{std::string(16384, 'x'), z}, State::Complete, std::string(16384, 'x')},
        {{std::string(16385, 'x') + z}, State::TooLong, ""},
        {{std::string(16000, 'x'), std::string(385, 'x'), z}, State::TooLong, ""},
        {{std::string(16385, 'x'), "A" + z}, State::TooLong, ""},
    };
    for (const Case& c : cases) {
        RequestFramer framer(16384);
        for (const std::string& chunk : c.chunks) framer.Feed(chunk);
        // front() needs at least one chunk in each case; 20 characters keep the long runs of x out
        // of the message.
        EXPECT_EQ(framer.Current(), c.state) << c.chunks.front().substr(0, 20);
        EXPECT_EQ(framer.Request(), c.request);
    }
}

}  // namespace
