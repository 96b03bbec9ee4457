// Building blocks of the network inputs: listen addresses resolved and
// socket addresses described, a cache of reverse host-name lookups pruned
// every few minutes, byte sizes written with units of
// powers of 1000 (kb, mb ...) or 1024 (kib, mib ...), and the settings by
// which an input names a server authenticator extension.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "config/configauth/configauth.h"
#include "extension/references.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::helper {

// A socket address as numeric host and port; ok is false when it could not
// be described (not an IPv4 or IPv6 address).
struct Endpoint {
  std::string ip;
  std::string port;
  bool ok = false;
};

Endpoint DescribeAddress(const sockaddr_storage& ss, socklen_t len);
// The peer and local addresses of a socket.
Endpoint PeerEndpoint(int fd);
Endpoint LocalEndpoint(int fd);
// "host:port", "[host]:port" when the host holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

// "host:port" ("[v6]:port", ":port" for every interface) resolved for a
// listener of the socket type (SOCK_STREAM, SOCK_DGRAM). The lookup of a
// host name ends with ctx.
Result<std::pair<sockaddr_storage, socklen_t>> ResolveListenAddress(const Context& ctx, std::string_view address,
                                                                    int socktype);

class IPResolver {
 public:
  // Ends its wait when ctx ends (ReverseLookup's way).
  using Lookup = std::function<std::string(const Context& ctx, const std::string& address)>;

  // Starts the expiry task. `lookup` replaces the system resolver in tests.
  explicit IPResolver(Lookup lookup = nullptr,
                      std::chrono::nanoseconds invalidation_interval = std::chrono::seconds(300));
  ~IPResolver();

  // The cached name, else a reverse lookup (the address itself when there
  // is no name) cached for 300 seconds. Stop ends the wait: a DNS server
  // that never answers would otherwise hold the caller for the resolver's
  // whole timeout (up to 30 s a try).
  std::string GetHostFromIP(const std::string& address);
  // Ends the expiry task; waiting and later calls return the address at
  // once.
  void Stop();

  // Removes the entries that expired before `now` (what the expiry task does).
  void Prune(std::chrono::system_clock::time_point now);

 private:
  struct CacheEntry {
    std::string hostname;
    std::chrono::system_clock::time_point expire_time;
  };
  Lookup lookup_;
  std::chrono::nanoseconds interval_;
  std::shared_mutex mu_;
  std::map<std::string, CacheEntry, std::less<>> cache_;
  bool stopped_ = false;
  // Ended by Stop; every lookup waits under it.
  Context lookups_ = Context::Background();
  Context::CancelFunc end_lookups_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread task_;
};

// The system resolver's first name for the address, one trailing dot
// removed; the address itself when it has none, or when ctx ends first
// (the lookup then finishes on a thread of its own, its name unused).
std::string ReverseLookup(const Context& ctx, const std::string& address);

// A byte count; configurations may write "64KiB", "1.5 MB", "1024" or a
// number. A count beyond the signed 64-bit range fails as an invalid size.
struct ByteSize {
  static constexpr std::string_view kDocType = "size (bytes; text may add a unit: 64KiB, 1.5MB)";
  int64_t bytes = 0;
  Error UnmarshalText(std::string_view text);
  // Whole numbers; text goes to UnmarshalText.
  Error UnmarshalScalar(cfgmap::ScalarValue& v);
  Error MarshalScalar(cfgmap::ScalarValue& v) const { return v.Marshal(bytes); }
};

// The key `authenticator` of an input's settings: the ID of a server
// authenticator extension, or empty for none.
struct AuthConfig {
  configauth::Config auth{};

  static cfgmap::FieldList<AuthConfig> Fields() { return {cfgmap::Field(",squash", &AuthConfig::auth, "Config")}; }

  bool IsConfigured() const { return !auth.authenticator.Type().empty(); }
  // When configured, `authenticator` names a server authenticator the
  // service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const {
    if (!IsConfigured()) return {};
    return extension::CheckReference(refs, "authenticator", auth.authenticator, extension::Offer::ServerAuthenticator);
  }
  // No authenticator when not configured; else the server authenticator
  // among the host's extensions ("an authenticator is configured but no
  // host is available to resolve it" without a host).
  Result<std::shared_ptr<extensionauth::Server>> GetServer(const Context& ctx,
                                                           const std::shared_ptr<component::Host>& host) const;
};

}  // namespace quarnel::helper
