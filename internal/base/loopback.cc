/*
 * Strips a bracket pair or one final dot, then tries the host as localhost, IPv4 and IPv6 in turn;
 * no name is resolved.
 */
#include "internal/base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "internal/base/ascii.h"

namespace quarnel {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (AsciiEqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Bytes 12 to 15 hold the mapped IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace quarnel
