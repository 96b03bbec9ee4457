/*
 * Computes the Community ID of a network flow: "1:" and the Base64 of a SHA-1 over the seed,
 * addresses, protocol and ports. Compute first puts the endpoints in a fixed order through
 * ShouldSwap, so both directions of a flow give the same text.
 */
#include "tsl/tslfuncs/internal/communityid/communityid.h"

#include <cstring>
#include <string_view>

#include "internal/hash/digest.h"

namespace quarnel::tsl::communityid {
namespace {

bool ShouldSwap(const Flow& f) {
  const cidr::Address& a = f.source.address;
  const cidr::Address& b = f.destination.address;
  // The shorter address goes first; the memcmp below needs equal sizes.
  if (a.size != b.size) return b.size < a.size;
  const int cmp = std::memcmp(a.bytes.data(), b.bytes.data(), a.size);
  // Ports decide between equal addresses; identical endpoints stay as they are.
  return cmp > 0 || (cmp == 0 && f.destination.port < f.source.port);
}

// Most significant byte first on any host: 443 is written as 01 bb.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t stop a negative char from setting higher bits; v stays below 2^24, so v
    // >> 18 is at most 63.
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 | uint32_t{static_cast<uint8_t>(in[i + 1])} << 8 |
                       static_cast<uint8_t>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // A 20-byte digest ends here: six groups of three leave two bytes, giving 28 characters with
    // one '='.
    const uint32_t v = uint32_t{static_cast<uint8_t>(in[i])} << 16 | uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::optional<uint8_t> ProtocolNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, uint8_t> kProtocols[] = {
      {"ICMP", 1}, {"TCP", 6}, {"UDP", 17}, {"RSVP", 46}, {"ICMP6", 58}, {"SCTP", 132},
  };
  // The match is exact, so "tcp" finds nothing.
  for (const auto& [n, number] : kProtocols) {
    if (n == name) return number;
  }
  return std::nullopt;
}

std::string Compute(const Flow& flow) {
  const bool swap = ShouldSwap(flow);
  const Endpoint& first = swap ? flow.destination : flow.source;
  const Endpoint& second = swap ? flow.source : flow.destination;
  std::string bytes;
  Put16(bytes, flow.seed);
  bytes.append(first.address.View());
  bytes.append(second.address.View());
  bytes.push_back(static_cast<char>(flow.protocol));
  bytes.push_back('\0');
  Put16(bytes, first.port);
  Put16(bytes, second.port);
  const std::string digest = hash::CryptoDigestBytes(hash::CryptoDigest::kSha1, bytes);
  // Without a digest the result is empty, not a bare "1:".
  if (digest.empty()) return {};
  return "1:" + Base64(digest);
}

}  // namespace quarnel::tsl::communityid
