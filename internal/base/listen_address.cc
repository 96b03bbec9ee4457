#include "internal/base/listen_address.h"

#include <sys/socket.h>

namespace quarnel {

Result<AddrInfoPtr> ListenAddresses(const Context& ctx, std::string_view address, int family, int socktype) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error::Make<MissingPortError>(std::string(address));
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_PASSIVE;
  // Every address, or a numeric one: nothing to ask of a DNS server (a
  // numeric host with a port the services file does not know ends here too).
  addrinfo numeric_hints = hints;
  if (!host.empty()) numeric_hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &numeric_hints, &res);
  if (rc == 0) return AddrInfoPtr(res);
  if (host.empty() || rc != EAI_NONAME) return Error::Make<LookupError>(host, gai_strerror(rc));
  return Resolve(ctx, host, port, hints);
}

std::vector<const addrinfo*> ListenOrder(const addrinfo* list) {
  std::vector<const addrinfo*> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) out.push_back(ai);
  }
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) out.push_back(ai);
  }
  return out;
}

}  // namespace quarnel
