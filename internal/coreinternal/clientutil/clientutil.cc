#include "internal/coreinternal/clientutil/clientutil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace quarnel::clientutil {

namespace {

// The standard text form of an IPv4 or IPv6 address, or nullopt.
std::optional<std::string> FormatIP(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return std::string(inet_ntop(AF_INET, &v4, buf, sizeof(buf)));
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    // An IPv4-mapped address is shown as IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      return std::string(inet_ntop(AF_INET, &v4, buf, sizeof(buf)));
    }
    return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof(buf)));
  }
  return std::nullopt;
}

bool IsIPNetwork(std::string_view network) {
  for (std::string_view n : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"}) {
    if (network == n) return true;
  }
  return false;
}

// The host of "host:port", "[host]:port", "[host%zone]:port" or a bare IP
// (with an optional zone).
std::string_view HostOf(std::string_view address) {
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end != std::string_view::npos) address = address.substr(1, end - 1);
  } else if (std::count(address.begin(), address.end(), ':') == 1) {
    address = address.substr(0, address.find(':'));
  }
  return address.substr(0, address.find('%'));
}

}  // namespace

std::string Address(const client::Info& info) {
  if (!info.addr) return "";
  const client::Addr& addr = *info.addr;
  if (IsIPNetwork(addr.network)) {
    if (std::optional<std::string> ip = FormatIP(HostOf(addr.address))) return *ip;
    return std::string(HostOf(addr.address));
  }
  size_t colon = addr.address.rfind(':');
  if (colon != std::string::npos) {
    if (std::optional<std::string> ip = FormatIP(std::string_view(addr.address).substr(0, colon))) return *ip;
  }
  return addr.address;
}

}  // namespace quarnel::clientutil
