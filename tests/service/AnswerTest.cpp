#include "service/AnswerUnit.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/FakeDevices.h"

namespace {

// An answer goes out with its 0x00; one holding a 0x00 goes out not at all, and a client that
// has gone costs the handler nothing.
TEST(Answer, FramedOnceUncutOrNotAtAll)
{
    RecordingConnection connection;
    SendAnswer(connection, "<DoorResponse/>");
    EXPECT_EQ(connection.Bytes, std::string("<DoorResponse/>") + '\0');

    RecordingConnection cut;
    EXPECT_THROW(SendAnswer(cut, std::string("<Name>a") + '\0' + "b</Name>"), std::invalid_argument);
    EXPECT_EQ(cut.Writes, 0);

    RecordingConnection gone;
    gone.Fail = true;
    EXPECT_NO_THROW(SendAnswer(gone, "<PoliceResponse></PoliceResponse>"));
    EXPECT_EQ(gone.Writes, 1);
}

}  // namespace
