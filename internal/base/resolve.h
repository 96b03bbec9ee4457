// Name lookups that a context can end: the lookup runs on the C library's
// own resolver threads (getaddrinfo_a) while the caller waits in short
// slices, so a DNS server that never answers holds the caller no longer
// than its context or its deadline, instead of the resolver's own timeouts
// (5 s per try and server by default, up to 30). A numeric host is taken at
// once on the calling thread.
//
//   addrinfo hints{};
//   hints.ai_socktype = SOCK_STREAM;
//   Result<AddrInfoPtr> addrs = Resolve(ctx, "db.internal", "5432", hints, deadline);
//   if (!addrs.ok()) return addrs.error();  // "lookup db.internal: ...", or the context's error
//
// A lookup given up while the resolver still runs it is left to finish on
// the resolver's thread and freed by a later call. The C library has no
// asynchronous reverse lookup: NameOf runs getnameinfo on a thread of its
// own and stops waiting for it when the context ends.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) freeaddrinfo(ai);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of host and service. The error is "lookup <host>: <the
// resolver's reason>", "lookup <host>: i/o timeout" once deadline passed,
// or the context's own error (Context::Canceled() or DeadlineExceeded()).
// An empty service asks for none.
Result<AddrInfoPtr> Resolve(const Context& ctx, const std::string& host, const std::string& service,
                            const addrinfo& hints, std::optional<Context::Clock::time_point> deadline = std::nullopt);

// The addresses of a lookup's result as text ("10.0.0.1", "::1"), in its
// order.
std::vector<std::string> NumericAddresses(const addrinfo* list);

// The name getnameinfo gives the address (host part only, with `flags`);
// "lookup <address>: <reason>" or the context's error.
Result<std::string> NameOf(const Context& ctx, const std::string& address, int flags);

}  // namespace quarnel
