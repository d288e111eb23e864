/*
 * Runs every shared UTF-8 case through DecodeRequestUtf8, expecting the same bytes back or an
 * empty string.
 */
#include "net/Utf8.h"

#include <gtest/gtest.h>

#include "support/Utf8Cases.h"

namespace {

TEST(DecodeRequestUtf8, KeepsWellFormedTextAndEmptiesAnythingElse)
{
    for (const Utf8Case& c : Utf8Cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeRequestUtf8(c.bytes), c.wellFormed ? c.bytes : std::string());
    }
}

}  // namespace
