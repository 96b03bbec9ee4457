// Name lookups that a context can end. Resolve: the lookup runs on the C library's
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
// A wait sees its context end at once, and the lookup's end as soon as the
// resolver's notice comes (a thread the C library starts as each lookup
// ends; without it, within 50 ms). A lookup given up while the resolver
// still runs it is left to finish on the resolver's thread and freed by a
// later call. Lookup is one that many callers may wait for and that goes on
// when their waits end, for callers that keep count of the lookups they
// leave running. The C library has no
// asynchronous reverse lookup: NameOf runs getnameinfo on a thread of its
// own and stops waiting for it when the context ends.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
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

struct AsyncLookup;

// A lookup under way that outlives the waits for it: each caller waits
// until its own context ends or deadline passes, and the lookup goes on.
// It runs on the asynchronous resolver (c-ares, resolve_cares.h), which
// runs every lookup at once on one thread: a name that never answers
// holds no thread, however many there are. Dropping the last reference
// before the resolver began it drops it; else it ends on the resolver's
// thread (its own timeout at most) and is freed then. The service is not
// looked up (only a numeric host takes it).
//
//   Result<std::shared_ptr<Lookup>> l = Lookup::Start("db.internal", "", hints);
//   if (Error err = (*l)->Wait(ctx)) return err;  // the lookup may still go on
//   Result<const addrinfo*> addrs = (*l)->Addresses();
class Lookup {
 public:
  // Hands host to the resolver (a numeric host is taken at once); an
  // error when the resolver cannot be had ("lookup <host>: cannot load
  // libcares (libcares.so.2): ..."). What the resolver refuses (the hints'
  // family) is the settled lookup's error.
  static Result<std::shared_ptr<Lookup>> Start(const std::string& host, const std::string& service,
                                               const addrinfo& hints);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // The resolver is done with it.
  bool Settled() const;
  // Waits until it settles; else the context's error, or "lookup <host>:
  // i/o timeout" once deadline passed.
  Error Wait(const Context& ctx, std::optional<Context::Clock::time_point> deadline = std::nullopt) const;
  // Has fn called on the resolver's thread once the lookup settles (it
  // must not block); false, and fn dropped, when it settled already.
  bool OnSettled(std::function<void()> fn) const;
  // Once settled: its addresses, owned by the lookup, or its LookupError.
  Result<const addrinfo*> Addresses() const;
  const std::string& Host() const { return host_; }

 private:
  Lookup();
  std::string host_;
  AddrInfoPtr numeric_;
  std::shared_ptr<AsyncLookup> pending_;
};

// The addresses of a lookup's result as text ("10.0.0.1", "::1"), in its
// order.
std::vector<std::string> NumericAddresses(const addrinfo* list);

// The name getnameinfo gives the address (host part only, with `flags`);
// "lookup <address>: <reason>" or the context's error.
Result<std::string> NameOf(const Context& ctx, const std::string& address, int flags);

}  // namespace quarnel
