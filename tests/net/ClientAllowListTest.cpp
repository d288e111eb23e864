/*
 * Checks a comma-separated list of allowed clients through two tables: which addresses a list lets
 * in, and which entries it reports as malformed. Each row is parsed on its own, so rows do not
 * affect each other and their order is free. Together they fix the main rule: an empty or blank
 * list admits everyone, but a list with text and no usable entry admits nobody.
 */
#include "net/ClientAllowListUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* list;
    const char* client;
    bool allowed;
};

TEST(ClientAllowList, MatchesAddressesAndNetworks)
{
    const Case cases[] = {
        // Empty means everyone, as before the setting existed.
        {"", "203.0.113.9", true},
        {"  ", "::1", true},
        // Single addresses.
        {"192.168.1.20", "192.168.1.20", true},
        {"192.168.1.20", "192.168.1.21", false},
        {" 10.0.0.1 , 192.168.1.20 ", "192.168.1.20", true},
        // IPv4 networks, at the edges and across byte boundaries.
        {"192.168.1.0/24", "192.168.1.0", true},
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.77/24", "192.168.1.3", true},  // host bits in the entry do not matter
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"127.0.0.0/31", "127.0.0.1", true},
        {"127.0.0.0/31", "127.0.0.2", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"192.168.1.20/32", "192.168.1.20", true},
        {"192.168.1.20/32", "192.168.1.21", false},
        // IPv6, and IPv4 clients seen through an IPv6 socket.
        {"::1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"192.168.1.0/24", "::ffff:192.168.1.5", true},
        {"::ffff:192.168.1.5", "192.168.1.5", true},
        {"::1", "127.0.0.1", false},
        {"127.0.0.1", "::1", false},
        {"0.0.0.0/0", "::1", false},  // an IPv4 network never matches an IPv6 client
        // A malformed entry allows nobody; the readable ones still apply.
        {"192.168.1.0/24, nonsense", "192.168.1.5", true},
        {"192.168.1.0/24, nonsense", "10.0.0.1", false},
        {"nonsense", "10.0.0.1", false},
        {"192.168.1.0/33", "192.168.1.5", false},
        {"192.168.1.0/24x", "192.168.1.5", false},
        {"*", "10.0.0.1", false},
        {",", "10.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\" / " + c.client);
        // make_address throws on text that is no address, so the client column must hold valid
        // ones.
        EXPECT_EQ(TClientAllowList::Parse(c.list).Allows(asio::ip::make_address(c.client)), c.allowed);
    }
}

TEST(ClientAllowList, ReportsEachMalformedEntryAsWritten)
{
    struct Malformed {
        const char* list;
        std::vector<std::string> entries;
    };
    const Malformed cases[] = {
        {"192.168.1.0/24, 10.0.0.1, ::1, fd00::/8", {}},
        {"192.168.1.0/33", {"192.168.1.0/33"}},
        {"192.168.1.0/", {"192.168.1.0/"}},
        {"192.168.1.0/-1", {"192.168.1.0/-1"}},
        {"192.168.1.0/+8", {"192.168.1.0/+8"}},
        {"192.168.1.0/ 8", {"192.168.1.0/ 8"}},
        {"192.168.1.0/8/8", {"192.168.1.0/8/8"}},
        {"::1/129", {"::1/129"}},
        {"256.1.1.1", {"256.1.1.1"}},
        {"192.168.1", {"192.168.1"}},
        {"hotel-pc", {"hotel-pc"}},
        {"fe80::1%1", {"fe80::1%1"}},
        {"10.0.0.1 10.0.0.2", {"10.0.0.1 10.0.0.2"}},  // a forgotten comma
        {"10.0.0.1;10.0.0.2", {"10.0.0.1;10.0.0.2"}},
        {"10.0.0.1,,10.0.0.2,", {"", ""}},
        {" bad , 10.0.0.1 , worse ", {"bad", "worse"}},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.list);
        const TClientAllowList list = TClientAllowList::Parse(c.list);
        // Holds even for rows where nothing could be read: a typing error must not turn the list
        // into one that admits everyone.
        EXPECT_FALSE(list.AllowsEveryone());
        EXPECT_EQ(list.Malformed(), c.entries);
    }
    EXPECT_TRUE(TClientAllowList::Parse("").AllowsEveryone());
    // A list built without parsing behaves like an empty setting.
    EXPECT_TRUE(TClientAllowList().AllowsEveryone());
}

}  // namespace
