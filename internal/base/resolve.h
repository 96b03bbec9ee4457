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

// A lookup that failed: "lookup <host>: <reason>", the reason the
// resolver's (gai_strerror) or "i/o timeout". A caller that names the
// lookup its own way reads the parts with As<LookupError>.
class LookupError final : public ErrorBase {
 public:
  LookupError(std::string host, std::string reason) : host_(std::move(host)), reason_(std::move(reason)) {}
  std::string Message() const override { return "lookup " + host_ + ": " + reason_; }
  const std::string& Host() const { return host_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string host_;
  std::string reason_;
};

// The addresses of host and service. The error is a LookupError ("lookup
// <host>: <the resolver's reason>", "lookup <host>: i/o timeout" once
// deadline passed), or the context's own error (Context::Canceled() or DeadlineExceeded()).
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
