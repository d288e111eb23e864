/*
 * Parses the allow list once and then tests client addresses against it. Parse cuts the text at
 * commas and ParseEntry turns each piece into a network with its host bits cleared; Allows masks
 * the client with each network's prefix and compares bytes. Both sides pass through Unmapped
 * first, so an IPv4 address in its IPv6-mapped form matches as plain IPv4.
 */
#include "net/ClientAllowListUnit.h"

#include <array>
#include <charconv>
#include <optional>
#include <string_view>

namespace {

using Bytes = std::array<unsigned char, 16>;

std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

asio::ip::address Unmapped(const asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

unsigned MaxPrefix(const asio::ip::address& address) { return address.is_v4() ? 32 : 128; }

// The address as 16 bytes (IPv4 in the first four), for one masking routine for both.
Bytes ToBytes(const asio::ip::address& address)
{
    Bytes bytes{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        bytes = address.to_v6().to_bytes();
    }
    return bytes;
}

// Keeps the first prefixLength bits and clears the rest. With 20, bytes 0 and 1 keep 8 bits each,
// byte 2 keeps 20 - 16 = 4 (0xFF00 >> 4 is 0x0FF0, cut to the mask 0xF0), and the later bytes keep
// none.
Bytes Masked(Bytes bytes, unsigned prefixLength)
{
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned bitsKept = prefixLength > i * 8 ? std::min(8u, prefixLength - i * 8) : 0;
        bytes[i] &= static_cast<unsigned char>(0xFF00u >> bitsKept);
    }
    return bytes;
}

// Only plain decimal digits: "24", not "+24", "024x" or " 24".
std::optional<unsigned> ParsePrefix(std::string_view text, unsigned max)
{
    unsigned value = 0;
    if (text.empty() || text.size() > 3) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters, which from_chars would leave unread without an
    // error: "24x" stops after 24.
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TClientAllowList::Network> TClientAllowList::ParseEntry(std::string_view entry)
{
    const auto slash = entry.find('/');
    std::error_code ec;
    const auto address = Unmapped(asio::ip::make_address(std::string(entry.substr(0, slash)), ec));
    if (ec) return std::nullopt;
    // A scoped IPv6 address (fe80::1%eth0) names an interface, not a client.
    if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
    const std::optional<unsigned> prefix = slash == std::string_view::npos
                                               ? MaxPrefix(address)
                                               : ParsePrefix(entry.substr(slash + 1), MaxPrefix(address));
    if (!prefix) return std::nullopt;
    const Bytes masked = Masked(ToBytes(address), *prefix);
    if (address.is_v4())
        return Network{asio::ip::address_v4({masked[0], masked[1], masked[2], masked[3]}), *prefix};
    return Network{asio::ip::address_v6(masked), *prefix};
}

TClientAllowList TClientAllowList::Parse(const std::string& text)
{
    TClientAllowList list;
    if (Trim(text).empty()) return list;
    // Set before any entry is read, so a list whose entries are all malformed admits nobody.
    list.everyone_ = false;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view entry = Trim(rest.substr(0, comma));
        // An empty piece ("a,,b", a trailing comma) is malformed too, so the log shows the slip.
        if (const auto network = ParseEntry(entry))
            list.networks_.push_back(*network);
        else
            list.malformed_.emplace_back(entry);
        // Tested after the piece is handled, so the last one counts too; "a," leaves an empty last
        // piece, which is recorded as malformed.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return list;
}

TClientAllowList TClientAllowList::Nobody()
{
    TClientAllowList list;
    list.everyone_ = false;
    return list;
}

bool TClientAllowList::Allows(const asio::ip::address& client) const
{
    if (everyone_) return true;
    const asio::ip::address address = Unmapped(client);
    for (const Network& network : networks_) {
        if (network.address.is_v4() != address.is_v4()) continue;
        if (Masked(ToBytes(address), network.prefixLength) == ToBytes(network.address)) return true;
    }
    return false;
}
