// The asynchronous resolver under Lookup (resolve.h): c-ares, loaded when
// the first lookup needs it (libcares.so.2, not linked), runs every lookup
// at once on one thread of its own ("name-lookups"), which waits on the
// resolver's few sockets. It reads resolv.conf (again when it changed,
// looked at once a second at most; the time of a try and the tries under
// the C library's names, "options timeout:N attempts:N", which c-ares 1.18
// would not read), the name service switch order, and for each lookup the
// hosts file, as the C library's resolver does. A
// name that never answers holds no thread: only its lookup's few hundred
// bytes until the resolver's own timeout.
//
//   Result<std::shared_ptr<AsyncLookup>> q = StartAsyncLookup("db.internal", hints);
//   ... wait until (*q)->Settled() (AsyncLookupNotices() tells each end) ...
//   Result<const addrinfo*> addrs = (*q)->Addresses();
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarnel {

// The addresses kept of one lookup, at most: a name that gives more keeps
// the first ones, so that what a lookup holds is bounded.
inline constexpr size_t kMaxAddressesPerLookup = 16;

// One lookup handed to the resolver's thread; what it found once Settled().
struct AsyncLookup {
  std::string host;
  int family = AF_UNSPEC;
  int socktype = 0;
  int protocol = 0;
  // Written by the resolver's thread before settled is set.
  std::string reason;  // empty when it found addresses
  std::vector<sockaddr_storage> storage;
  std::vector<addrinfo> nodes;  // linked, each pointing into storage
  std::atomic<bool> settled = false;
  // Its Lookup was dropped: a lookup not handed to the resolver yet is not.
  std::atomic<bool> dropped = false;
  // Called on the resolver's thread once it settled (under
  // AsyncLookupsEnded().mu until then).
  std::vector<std::function<void()>> on_settled;

  bool Settled() const { return settled.load(std::memory_order_acquire); }
  // Once settled: the addresses, or "lookup <host>: <reason>".
  Result<const addrinfo*> Addresses() const;
};

// Hands host to the resolver's thread (started, and the library loaded, on
// first use). An error when the library cannot be loaded ("lookup <host>:
// cannot load libcares (libcares.so.2): ...") or the resolver cannot start.
Result<std::shared_ptr<AsyncLookup>> StartAsyncLookup(const std::string& host, const addrinfo& hints);

// The notices of settled lookups: the resolver's thread notifies cv (under
// mu) whenever lookups settle.
struct AsyncLookupNotices {
  std::mutex mu;
  std::condition_variable_any cv;
};
AsyncLookupNotices& AsyncLookupsEnded();

}  // namespace quarnel
