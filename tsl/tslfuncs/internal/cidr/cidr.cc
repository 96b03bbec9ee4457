/*
 * Parses IP addresses and CIDR networks into bytes and tests containment by comparing leading
 * bits. ParseAddress folds the IPv4-mapped form to 4 bytes, and ParseNetwork undoes that when the
 * prefix is too short for an IPv4 network. Contains relies on ParseNetwork having cleared the
 * base's host bits.
 */
#include "tsl/tslfuncs/internal/cidr/cidr.h"

#include <arpa/inet.h>

#include <cstring>

namespace quarnel::tsl::cidr {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const uint8_t* b) { return std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0; }

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  // inet_pton needs a terminated text; the longest IPv6 text form is 45
  // characters.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.size = 4;
    return a;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, buf, v6) != 1) return std::nullopt;
  if (IsMapped(v6)) {
    // The other 12 bytes stay zero; the defaulted == compares the whole array, so both spellings
    // of an address are equal.
    std::memcpy(a.bytes.data(), v6 + 12, 4);
    a.size = 4;
  } else {
    std::memcpy(a.bytes.data(), v6, 16);
    a.size = 16;
  }
  return a;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128 and keep prefix at 999 or less, so the sum below cannot
  // overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  const std::string_view addr_text = text.substr(0, slash);
  std::optional<Address> addr = ParseAddress(addr_text);
  if (!addr) return std::nullopt;
  // A mapped address parses to 4 bytes; its prefix counts the 96 bits of the
  // mapping too.
  const bool written_v6 = addr_text.find(':') != std::string_view::npos;
  if (addr->size == 4 && written_v6) {
    if (prefix > 128) return std::nullopt;
    if (prefix < 96) {
      // Not an IPv4 network: keep the 16 bytes.
      Address v6;
      std::memcpy(v6.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
      std::memcpy(v6.bytes.data() + 12, addr->bytes.data(), 4);
      v6.size = 16;
      addr = v6;
    } else {
      prefix -= 96;
    }
  }
  const int max_prefix = addr->size * 8;
  if (prefix > max_prefix) return std::nullopt;
  Network n{*addr, prefix};
  // Bits count from the top of byte 0: with prefix 25 the first one cleared is 0x40 of byte 3.
  for (int bit = prefix; bit < max_prefix; ++bit) n.base.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  return n;
}

std::string InvalidNetworkText(std::string_view text) { return "invalid CIDR address: " + std::string(text); }

bool Contains(const Network& net, const Address& addr) {
  if (addr.size != net.base.size) return false;
  const int full = net.prefix / 8;
  if (std::memcmp(net.base.bytes.data(), addr.bytes.data(), full) != 0) return false;
  const int rest = net.prefix % 8;
  // With a full-length prefix, full equals the address size, so returning here also avoids reading
  // past the address.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  return (addr.bytes[full] & mask) == net.base.bytes[full];
}

}  // namespace quarnel::tsl::cidr
