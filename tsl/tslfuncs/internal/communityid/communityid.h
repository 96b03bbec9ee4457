// The Community ID flow hash, version 1: one identifier for a flow seen
// from either end.
//
// The identifier is "1:" and the standard base64 (with padding) of the
// SHA-1 of: seed (2 bytes), the lower endpoint's address, the other's
// address, the protocol number, a zero byte, the lower endpoint's port, the
// other's port (numbers big-endian). Endpoints are ordered by address bytes,
// then by port; a 4-byte address always comes before a 16-byte one. Ports
// enter as given, for every protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tsl/tslfuncs/internal/cidr/cidr.h"

namespace quarnel::tsl::communityid {

struct Endpoint {
  cidr::Address address;
  uint16_t port = 0;
};

struct Flow {
  Endpoint source;
  Endpoint destination;
  uint8_t protocol = 6;
  uint16_t seed = 0;
};

// The protocol number of a name: "ICMP" 1, "TCP" 6, "UDP" 17, "RSVP" 46,
// "ICMP6" 58, "SCTP" 132, matched exactly (case-sensitive); empty for any
// other text.
std::optional<uint8_t> ProtocolNumber(std::string_view name);

// The 30-character identifier. Needs libcrypto loaded (hash::LoadDigests);
// empty when it is not.
std::string Compute(const Flow& flow);

}  // namespace quarnel::tsl::communityid
