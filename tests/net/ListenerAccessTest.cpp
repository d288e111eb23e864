// Who may reach the listener: the allow-list, checked on real connections from two loopback
// addresses (Linux routes all of 127/8 to this computer), and the address it listens on.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/ClientAllowListUnit.h"
#include "net/NetTestSupport.h"
#include "net/TcpListener.h"

namespace {

const std::string kZero(1, '\0');

class ListenerAccessTest : public ::testing::Test {
protected:
    void Start(const std::string& address, const std::string& allowed)
    {
        listener_ = std::make_unique<TcpListener>(recorder_.Serve(), 2, lines_.Report());
        listener_->Start(0, address, TClientAllowList::Parse(allowed));
    }

    // One request from `from` to `to`; the reply up to the server's close.
    LoopbackClient::Reply Ask(const char* from, const char* to = "127.0.0.1")
    {
        LoopbackClient client;
        client.BindTo(from);
        client.Connect(listener_->Port(), to);
        client.Send("ping" + kZero);
        return client.ReadToEnd();
    }

    // Served: the answer came and the handler saw the request. Refused: closed without a
    // byte, and no request reached the handler.
    void ExpectServed(const char* from, bool served, const char* to = "127.0.0.1")
    {
        SCOPED_TRACE(std::string("from ") + from);
        const size_t requestsBefore = recorder_.Texts().size();
        const LoopbackClient::Reply reply = Ask(from, to);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, served ? Recorder::Answer("ping") : "");
        EXPECT_EQ(recorder_.Texts().size(), requestsBefore + (served ? 1 : 0));
    }

    Recorder recorder_;
    ReportedLines lines_;
    std::unique_ptr<TcpListener> listener_;
};

TEST_F(ListenerAccessTest, TheAllowListLetsInOnlyItsClients)
{
    struct Case {
        const char* allowed;
        bool first;   // 127.0.0.1 served
        bool second;  // 127.0.0.2 served
    };
    const Case cases[] = {
        {"", true, true},
        {"127.0.0.1", true, false},
        {"127.0.0.2", false, true},
        {"127.0.0.0/8", true, true},
        {"127.0.0.0/31", true, false},
        {"127.0.0.2/31", false, true},
        {"192.168.1.0/24, 127.0.0.2", false, true},
        {"::1", false, false},
        {"127.0.0.1, not-an-address", true, false},
        {"not-an-address", false, false},
        {"127.0.0.0/40", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("AllowedClients=") + c.allowed);
        Start("", c.allowed);
        ExpectServed("127.0.0.1", c.first);
        ExpectServed("127.0.0.2", c.second);
        EXPECT_EQ(lines_.Mentioning("127.0.0.1"), c.first ? 0u : 1u);
        EXPECT_EQ(lines_.Mentioning("127.0.0.2"), c.second ? 0u : 1u);
        listener_.reset();
        lines_.Clear();
    }
}

// A client that retries does not fill the log: one line per address and minute.
TEST_F(ListenerAccessTest, ARefusedClientIsToldOncePerAddress)
{
    Start("", "127.0.0.1");
    for (int i = 0; i < 3; ++i) ExpectServed("127.0.0.2", false);
    for (int i = 0; i < 2; ++i) ExpectServed("127.0.0.3", false);
    ExpectServed("127.0.0.1", true);
    EXPECT_EQ(lines_.Mentioning("Refused a connection from 127.0.0.2"), 1u);
    EXPECT_EQ(lines_.Mentioning("Refused a connection from 127.0.0.3"), 1u);
    EXPECT_EQ(lines_.Count(), 2u);
}

TEST_F(ListenerAccessTest, TheListenAddressLimitsTheListeningSocket)
{
    struct Case {
        const char* listen;
        const char* reached;
        const char* unreached;  // nullptr: every local address is reached
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.2"},
        {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
        {"", "127.0.0.2", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ListenAddress=") + c.listen);
        Start(c.listen, "");
        ExpectServed("127.0.0.1", true, c.reached);
        if (c.unreached) {
            LoopbackClient client;
            EXPECT_EQ(client.TryConnect(listener_->Port(), c.unreached), ECONNREFUSED);
        }
        listener_.reset();
    }
}

TEST_F(ListenerAccessTest, AListenAddressThatCannotBeUsedRefusesToStart)
{
    struct Case {
        const char* listen;
        const char* error;
    };
    const Case cases[] = {
        {"localhost", "Invalid listen address \"localhost\"."},
        {"127.0.0.256", "Invalid listen address \"127.0.0.256\"."},
        {"127.0.0.1:8886", "Invalid listen address \"127.0.0.1:8886\"."},
        {"192.0.2.1", "Could not bind socket to 192.0.2.1 port 0: "},  // not this computer's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen);
        TcpListener listener(recorder_.Serve(), 2);
        try {
            listener.Start(0, c.listen);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
        EXPECT_FALSE(listener.Active());
    }
}

// On an IPv6 socket that takes IPv4 too, an IPv4 client arrives as ::ffff:a.b.c.d and must
// still be matched against the IPv4 entries.
TEST_F(ListenerAccessTest, IPv4ClientsOfADualStackSocketAreMatchedAsIPv4)
{
    try {
        Start("::", "127.0.0.1");
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 here: " << e.what();
    }
    ExpectServed("127.0.0.1", true);
    ExpectServed("127.0.0.2", false);
    EXPECT_EQ(lines_.Mentioning("127.0.0.2"), 1u);
}

}  // namespace
