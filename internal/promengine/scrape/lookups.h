// The name lookups of the scrape jobs' clients, through the agent's
// resolver (internal/base/resolve.h) instead of a resolver thread of
// libcurl's per transfer, so that targets whose names never resolve cost a
// bounded number of threads and descriptors, however many they are:
//   - a name looked up is kept for `keep` (60 s, the time libcurl keeps
//     its own), so that a target scraped every second asks once a minute;
//   - a name is looked up once at a time: the scrapes of its targets wait
//     for the same lookup, each until its own deadline;
//   - a lookup that outlived every scrape that waited for it (a DNS server
//     that does not answer) is not asked again until it ends: meanwhile the
//     scrapes of the name fail at once ("lookup <host>: an earlier lookup of
//     the name has not ended");
//   - at most max_in_flight lookups run at once, those outlived included: a
//     scrape that needs one more fails at once ("lookup <host>: <n> lookups
//     are in flight already").
//
//   Result<std::vector<std::string>> addrs = SharedLookups()->Addresses(ctx, "node-1.internal");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel {
class Lookup;
}

namespace quarnel::promengine::scrape {

// Lookups in flight at once, at most: half the C library's resolver
// threads (20), so that the agent's other lookups keep the rest.
inline constexpr size_t kMaxLookupsInFlight = 10;
// How long a name's addresses are kept.
inline constexpr std::chrono::seconds kKeepLookups{60};

class Lookups {
 public:
  struct Options {
    size_t max_in_flight = kMaxLookupsInFlight;  // 0 counts as 1
    std::chrono::nanoseconds keep = kKeepLookups;
  };

  explicit Lookups(Options opts);
  Lookups() : Lookups(Options{}) {}
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // The addresses of host as text ("10.0.0.1", "::1"), in the resolver's
  // order; else a LookupError ("lookup <host>: ..."; "i/o timeout" once the
  // context's deadline passed) or the context's error when it was cancelled.
  Result<std::vector<std::string>> Addresses(const Context& ctx, const std::string& host);

  // The lookups the resolver still runs, those outlived included.
  size_t InFlight();

 private:
  using Clock = Context::Clock;
  struct Flight {
    std::shared_ptr<Lookup> lookup;
    size_t waiters = 0;
  };
  struct Kept {
    std::vector<std::string> addresses;
    Clock::time_point until;
  };
  // Keeps what the settled lookups no scrape waits for found, and forgets
  // them; forgets what is kept too long.
  void SweepLocked(Clock::time_point now);
  // The outcome of a settled lookup, kept when it found addresses.
  Result<std::vector<std::string>> SettleLocked(const std::string& host, const Lookup& l, Clock::time_point now);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Flight> flights_;
  std::unordered_map<std::string, Kept> kept_;
};

// The lookups every scrape job of the agent shares.
const std::shared_ptr<Lookups>& SharedLookups();

}  // namespace quarnel::promengine::scrape
