// IP addresses and CIDR networks: parsing and the containment test.
//
// An address is held in its 4-byte form when it has one (dotted decimal, or
// the IPv4-mapped IPv6 form ::ffff:a.b.c.d), else in its 16 bytes. A network
// written in the mapped form with a prefix of at least 96 bits is the IPv4
// network of the remaining bits, so either spelling of an IPv4 address or
// network matches the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::tsl::cidr {

struct Address {
  std::array<uint8_t, 16> bytes{};
  uint8_t size = 0;  // 4 or 16

  std::string_view View() const { return {reinterpret_cast<const char*>(bytes.data()), size}; }
  friend bool operator==(const Address&, const Address&) = default;
};

// Dotted decimal IPv4 (no leading zeros) or any RFC 4291 text form of IPv6,
// the form with an embedded IPv4 address included; no zone, no brackets.
std::optional<Address> ParseAddress(std::string_view text);

struct Network {
  Address base;  // the address with the bits after the prefix cleared
  int prefix = 0;
};

// "address/prefix": prefix in decimal, 0..32 for IPv4 and 0..128 for IPv6.
// Empty on any other text.
std::optional<Network> ParseNetwork(std::string_view text);

// The parse failure's text: "invalid CIDR address: " and the text.
std::string InvalidNetworkText(std::string_view text);

// Whether the address lies in the network. An IPv4 address is never in an
// IPv6 network that has no IPv4 form, and the other way round.
bool Contains(const Network& net, const Address& addr);

}  // namespace quarnel::tsl::cidr
