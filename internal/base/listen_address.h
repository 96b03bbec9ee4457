// The order in which a listener tries the addresses its host resolves to:
// IPv4 first, each family in the resolver's order.
//
//   for (const addrinfo* ai : ListenOrder(res)) { if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) ...; }
//
// A host name listens on one address, its first IPv4 one when it has one:
// "localhost:4318" then takes the clients of 127.0.0.1 on a machine whose
// hosts file lists ::1 first (Debian's does), as every client of
// "localhost" expects. An IPv6-only name keeps its own addresses.
//
// ListenAddresses looks up what a listener binds: "host:port",
// "[v6]:port", ":port" for every address. A numeric or empty host is taken
// at once on the calling thread; a name is asked of the resolver (Resolve),
// and the wait ends with the context, so a DNS server that never answers
// holds a start no longer than its context.
//
//   Result<AddrInfoPtr> res = ListenAddresses(ctx, "collector.internal:4318", AF_UNSPEC, SOCK_STREAM);
//   if (!res.ok()) return Errorf("listen tcp {}: {}", endpoint, res.error());
#pragma once

#include <netdb.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/resolve.h"

namespace quarnel {

std::vector<const addrinfo*> ListenOrder(const addrinfo* list);

// A listen address without a port: "address <address>: missing port in
// address".
class MissingPortError final : public ErrorBase {
 public:
  explicit MissingPortError(std::string address) : address_(std::move(address)) {}
  std::string Message() const override { return "address " + address_ + ": missing port in address"; }

 private:
  std::string address_;
};

// The addresses a listener on `address` may bind (AI_PASSIVE), of the
// family (AF_UNSPEC for any) and socket type. Errors: MissingPortError, a
// LookupError naming the host ("lookup <host>: <reason>", the host empty
// for ":port"), or the context's own error.
Result<AddrInfoPtr> ListenAddresses(const Context& ctx, std::string_view address, int family, int socktype);

}  // namespace quarnel
