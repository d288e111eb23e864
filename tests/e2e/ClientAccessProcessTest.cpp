// Who may reach a running lockserver: the police interface, which hands out guests' identity
// records, listening on loopback only and answering one allowed client.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "net/NetTestSupport.h"
#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
// Qt has no platform plugin of this name and there is no display, so a server that tried to open a
// window could not start.
const std::vector<std::pair<std::string, std::string>> kNoWindow = {
    {"QT_QPA_PLATFORM", "no-such-platform"}, {"DISPLAY", ""}};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// One request from `from` to 127.0.0.1; the reply up to the server's close.
LoopbackClient::Reply Ask(int port, const char* from, const std::string& request)
{
    LoopbackClient client;
    client.BindTo(from);
    client.Connect(port);
    // A zero byte ends the request, so even an empty request sends one byte. It is built with a
    // count because the literal "\0" would convert to an empty string.
    client.Send(request + std::string(1, '\0'));
    return client.ReadToEnd();
}

TEST(ClientAccessProcess, OnlyTheAllowedClientReadsGuestRecords)
{
    TempDir dir;
    const int port = FreePort();
    // The second allowed entry has a prefix of 33 bits, more than an IPv4 address has. It must be
    // reported and skipped without spoiling the valid entry before it.
    WriteFileBytes(dir.File("Option.ini"),
                   "[SysOption]\r\nPolicePortNo=" + std::to_string(port) +
                       "\r\nListenAddress=127.0.0.1\r\nAllowedClients=127.0.0.2, 127.0.0.3/33\r\n"
                       "[PoliceOption]\r\nDevice=simulated\r\n");
    WriteFileBytes(dir.File("PoliceGuest.txt"), "RoomNo=0808\nName=周八\nGenderID=2\n");
    BackgroundProcess server(kServer, {"--headless", "--kind", "police", "--dir", dir.Path().string()},
                             dir.File("stdout.txt"), dir.File("stderr.txt"), kNoWindow);
    // Polls from 127.0.0.1, which is refused: the port listens all the same.
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));

    const LoopbackClient::Reply allowed = Ask(port, "127.0.0.2", "");
    EXPECT_NE(allowed.bytes.find("<Name>周八</Name>"), std::string::npos) << allowed.bytes;
    // Repeated refusals of the same address, on top of those during the port polling, must
    // together leave a single log line, which is counted below.
    for (int i = 0; i < 3; ++i) {
        const LoopbackClient::Reply refused = Ask(port, "127.0.0.1", "");
        EXPECT_TRUE(refused.closed);
        EXPECT_EQ(refused.bytes, "");
    }
    // Loopback only: the same port on another local address is not there.
    LoopbackClient elsewhere;
    elsewhere.BindTo("127.0.0.2");
    // A refusal by the allow-list happens after the connection is accepted, so ECONNREFUSED can
    // only mean that nothing listens on this address. A server bound to all addresses would accept
    // here.
    EXPECT_EQ(elsewhere.TryConnect(port, "127.0.0.2"), ECONNREFUSED);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(10000), 0);
    // The log is stored as GBK under the day's date, so it is converted to UTF-8 before the
    // Chinese text is searched for.
    const std::string log = GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    EXPECT_EQ(Occurrences(log, "AllowedClients: cannot read \"127.0.0.3/33\""), 1u) << log;
    EXPECT_EQ(Occurrences(log, "Refused a connection from 127.0.0.1"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "收到消息"), 1u) << log;  // the allowed request only
    EXPECT_NE(ReadFileBytes(dir.File("stdout.txt")).find("AllowedClients: cannot read"), std::string::npos);
}

TEST(ClientAccessProcess, AnUnreadableListenAddressEndsTheServiceWithExitCode1)
{
    TempDir dir;
    // The value is a name, not an IP address. The service must end by itself instead of falling
    // back to some other address.
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                                               "\r\nListenAddress=front-desk\r\n");
    const ProcessResult r =
        RunProgram(kServer, {"--headless", "--dir", dir.Path().string()}, "", kNoWindow, 20000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Invalid listen address \"front-desk\"."), std::string::npos) << r.err;
}

// An allow-list whose last entry the reader's limit cuts: "127.0.0.2/32" read as
// "127.0.0.2/3" would let in 96.0.0.0/3, this computer's 127.0.0.1 with it.
TEST(ClientAccessProcess, AnAllowListCutAtTheLimitLetsNobodyIn)
{
    TempDir dir;
    const int port = FreePort();
    std::string list;
    // 203 entries of 10 characters make 2030; 6 spaces and the 12 of the last entry bring the list
    // to 2048, one over the limit of 2047. Only the final "2" is lost, which turns /32 into /3.
    for (int i = 0; i < 203; ++i) list += "10.0.0.1, ";
    list += std::string(6, ' ') + "127.0.0.2/32";
    ASSERT_EQ(list.size(), 2048u);
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                               "\r\nListenAddress=127.0.0.1\r\nAllowedClients=" + list + "\r\n");
    BackgroundProcess server(kServer, {"--headless", "--dir", dir.Path().string()}, dir.File("stdout.txt"),
                             dir.File("stderr.txt"), kNoWindow);
    ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        const LoopbackClient::Reply refused = Ask(port, from, "<Request type=\"ReadCard\"/>");
        EXPECT_TRUE(refused.closed) << from;
        EXPECT_EQ(refused.bytes, "") << from;
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(10000), 0);
    const std::string log = GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    EXPECT_NE(log.find("AllowedClients: the value is longer than 2047 characters"), std::string::npos) << log;
}

// A connection string cut at the limit may lose its last options (sslmode=require, say): the
// door-lock service does not start with it, and neither does the schema set-up.
TEST(ClientAccessProcess, ACutRecordStoreStopsTheStart)
{
    TempDir dir;
    // "host=db" and 2100 spaces already pass the limit, so the cut removes sslmode=require whole.
    // What remains still looks like a valid connection string, which is why the cut itself has to
    // stop the start.
    WriteFileBytes(dir.File("Option.ini"), "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreePort()) +
                                               "\r\n[DoorlockOption]\r\nRecordStore=host=db" +
                                               std::string(2100, ' ') + "sslmode=require\r\n");
    const std::string message =
        "RecordStore: the value is longer than 2047 characters and was cut; it is not used.";
    // The normal start and the schema set-up must both refuse the value, with the same message and
    // exit code.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless", "--dir", dir.Path().string()},
          std::vector<std::string>{"--init-db", "--dir", dir.Path().string()}}) {
        const ProcessResult r = RunProgram(kServer, args, "", kNoWindow, 20000);
        EXPECT_EQ(r.exitCode, 1) << args[0];
        EXPECT_NE(r.err.find(message), std::string::npos) << args[0] << ": " << r.err;
    }
    // Both runs share the data folder and so the day's log; this check asks only that the message
    // is there, not which run wrote it.
    const std::string log = GbkToUtf8(ReadFileBytes(dir.File(TDateTime::Now().CompactDate() + ".LOG")));
    EXPECT_NE(log.find(message), std::string::npos) << log;
}

}  // namespace
