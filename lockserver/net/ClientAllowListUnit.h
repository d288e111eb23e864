#pragma once
// Which client addresses may connect: a comma-separated list of single addresses and networks
// ("192.168.1.20, 192.168.1.0/24, fd00::/8"). An empty list lets everyone in. An entry that
// cannot be read lets nobody in, but the readable entries still apply: a mistyped entry must
// never widen the list to everyone.

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TClientAllowList {
public:
    TClientAllowList() = default;  // everyone
    // Never throws; the entries that could not be read are kept in Malformed().
    static TClientAllowList Parse(const std::string& text);
    // A list that lets nobody in, for a setting that cannot be trusted as it stands.
    static TClientAllowList Nobody();

    // An IPv4 client seen through an IPv6 socket (::ffff:a.b.c.d) is matched as IPv4.
    bool Allows(const asio::ip::address& client) const;
    bool AllowsEveryone() const { return everyone_; }
    const std::vector<std::string>& Malformed() const { return malformed_; }

private:
    struct Network {
        asio::ip::address address;  // host bits cleared
        unsigned prefixLength = 0;
    };

    static std::optional<Network> ParseEntry(std::string_view entry);

    bool everyone_ = true;
    std::vector<Network> networks_;
    std::vector<std::string> malformed_;
};
