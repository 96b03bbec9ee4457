// The name lookups of the scrape jobs' clients, through the agent's
// asynchronous resolver (Lookup, internal/base/resolve.h: c-ares on one
// thread) instead of a resolver thread of libcurl's per transfer, so that
// targets whose names never resolve cost no thread and a bounded amount of
// memory, however many they are, and hold nothing the names that resolve
// need:
//   - a name looked up is kept for `keep` (60 s, the time libcurl keeps
//     its own), so that a target scraped every second asks once a minute;
//     at most max_kept names are kept (a name found past that is answered
//     and not kept);
//   - a name is looked up once at a time: the scrapes of its targets wait
//     for the same lookup, each until its own deadline (a name with stale
//     addresses, below: half the time left). Of the scrapes of names
//     without addresses, max_waiting_unknown (8) wait so at once; the
//     others wait brief_wait (50 ms, time for a server that answers) and
//     then fail ("lookup <host>: i/o timeout"), their lookup going on.
//     Addresses waits on the caller's thread; a scrape loop waits without
//     one (Begin, then Finish once the lookup settled or the wait's time
//     passed), so that thousands of names a server never answers hold no
//     worker that other targets need;
//   - a lookup that outlived every scrape that waited for it (a DNS server
//     that does not answer) is not asked again until it ends (the
//     resolver's own timeout): meanwhile the scrapes of the name fail at
//     once ("lookup <host>: an earlier lookup of the name has not ended"),
//     unless they take its stale addresses;
//   - at most max_in_flight lookups run at once (10,000), those outlived
//     included, every one at once on the resolver's thread: a scrape that
//     needs one more fails at once ("lookup <host>: <n> lookups are in
//     flight already"), unless it takes the name's stale addresses.
// Whatever the name service switch file says (it and the hosts file are
// the resolver's to read), a name the DNS server answers is answered while
// thousands of names it never answers wait for their lookups.
// Names that never resolve must not take the names that do down with them:
//   - a name's last addresses stay usable (stale) for `keep_stale` (ten
//     keeps) after they were found: a scrape takes them when the name is
//     not kept any more and its lookup cannot start (too many in flight,
//     the resolver cannot be had), has not ended by half the scrape's time
//     left (the other half is the scrape's own), ended with the resolver's
//     own timeout or other failure that is no answer, or outlived the
//     scrapes that waited for it. A definite answer ("Name or service not
//     known", no addresses) forgets them at once; they are swept as kept
//     ones are, so that the table holds only names found in the last ten
//     keeps;
//   - reserved_for_known of the lookups in flight (1,000 of 10,000) are for
//     names with addresses, stale ones included: names without any (never
//     resolved, or forgotten) take the others only, so that the names that
//     resolved before are still looked up again when lookups that never
//     end hold the rest.
//
//   Result<std::vector<std::string>> addrs = SharedLookups()->Addresses(ctx, "node-1.internal");
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel {
class Lookup;
}

namespace quarnel::promengine::scrape {

// Lookups in flight at once, at most: each is two queries (IPv4 and IPv6
// addresses) of the resolver's 65,536 query numbers, and a few hundred
// bytes until it ends.
inline constexpr size_t kMaxLookupsInFlight = 10'000;
// Names kept, at most (each with 16 addresses at most: resolve_cares.h).
inline constexpr size_t kMaxKeptLookups = 50'000;
// How long a name's addresses are kept.
inline constexpr std::chrono::seconds kKeepLookups{60};
// How long after they were found a name's addresses may be used stale.
inline constexpr std::chrono::seconds kKeepStaleLookups = 10 * kKeepLookups;
// The lookups in flight that names without addresses cannot take.
inline constexpr size_t kLookupsReservedForKnown = 1'000;
// The scrapes of names without addresses that wait for their lookups until
// their deadlines, at once; the others wait kBriefLookupWait.
inline constexpr size_t kMaxWaitingForUnknown = 8;
inline constexpr std::chrono::milliseconds kBriefLookupWait{50};

class Lookups {
 public:
  struct Options {
    size_t max_in_flight = kMaxLookupsInFlight;  // 0 counts as 1
    // Fewer than max_in_flight: names without addresses have one at least.
    size_t reserved_for_known = kLookupsReservedForKnown;
    std::chrono::nanoseconds keep = kKeepLookups;
    std::chrono::nanoseconds keep_stale = kKeepStaleLookups;  // keep when shorter
    size_t max_kept = kMaxKeptLookups;
    size_t max_waiting_unknown = kMaxWaitingForUnknown;
    std::chrono::nanoseconds brief_wait = kBriefLookupWait;
    // Starts the lookup of a name (Lookup::Start when empty; tests give
    // their own resolver).
    std::function<Result<std::shared_ptr<Lookup>>(const std::string& host)> start;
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

  // One wait for a name's lookup, as Addresses waits, on no thread: Begin
  // gives the outcome at once (Outcome) or the lookup to wait for, until
  // Until (or the context's deadline); Finish then gives what Addresses
  // would have. A wait dropped before Finish gives its place up. The
  // Lookups outlive their waits.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&& other) noexcept;
    Wait& operator=(Wait&& other) noexcept;
    ~Wait();
    bool Pending() const { return lookup_ != nullptr; }
    // While not pending: the outcome.
    const Result<std::vector<std::string>>& Outcome() const { return outcome_; }
    // While pending: the lookup waited for, and when the wait ends at the
    // latest (none: the context's deadline).
    const std::shared_ptr<Lookup>& Waited() const { return lookup_; }
    std::optional<Context::Clock::time_point> Until() const { return until_; }

   private:
    friend class Lookups;
    Lookups* owner_ = nullptr;
    std::string name_;
    std::string host_;  // lower case
    std::shared_ptr<Lookup> lookup_;
    bool known_ = false;
    bool brief_ = false;
    std::optional<Context::Clock::time_point> until_;
    Result<std::vector<std::string>> outcome_ = Error::New("no lookup");
  };
  Wait Begin(const Context& ctx, const std::string& host);
  // The outcome of a pending wait, once its lookup settled or its time
  // passed (else as if it had passed); the wait is then over.
  Result<std::vector<std::string>> Finish(const Context& ctx, Wait& wait);

  // The lookups the resolver still runs, those outlived included.
  size_t InFlight();

 private:
  using Clock = Context::Clock;
  struct Flight {
    std::shared_ptr<Lookup> lookup;
    size_t waiters = 0;
    bool known = false;  // the name had addresses when it started
  };
  struct Kept {
    std::vector<std::string> addresses;
    Clock::time_point until;        // fresh until
    Clock::time_point stale_until;  // usable stale until
  };
  // Keeps what the settled lookups no scrape waits for found, and forgets
  // them; forgets what is kept too long.
  // With only_when_due, only once the last pass is kSweepEvery old.
  void SweepLocked(Clock::time_point now, bool only_when_due);
  static constexpr std::chrono::milliseconds kSweepEvery{100};
  // The outcome of a settled lookup, kept when it found addresses; a
  // definite answer forgets the name's last addresses, another failure
  // gives them (stale) when the name has them.
  Result<std::vector<std::string>> SettleLocked(const std::string& host, const Lookup& l, Clock::time_point now);
  // The name's stale addresses, else err.
  Result<std::vector<std::string>> StaleLocked(const std::string& host, Error err);
  // A pending wait's place given up: it waits no more.
  void ReleaseLocked(Wait& wait);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Flight> flights_;
  std::unordered_map<std::string, Kept> kept_;
  Clock::time_point swept_{};
  size_t unknown_in_flight_ = 0;  // flights of names without addresses
  size_t waiting_unknown_ = 0;    // scrapes waiting for them until their deadlines
};

// A name's lookup a scrape waited for before it asked (Lookups::Begin and
// Finish): its context carries it, and the client's lookup of that name
// takes it instead of asking again.
struct LookedUp {
  std::string host;  // lower case
  Result<std::vector<std::string>> addresses;
};

// What a scrape's lookup error wraps when no lookup was started for it (too
// many in flight, or an earlier lookup of the name has not ended) or it
// waited only briefly for its lookup: a fault of many names at once, which
// their scrapes' warnings name in bounded numbers.
const Error& ErrLookupNotStarted();

// The lookups every scrape job of the agent shares. Tests shorten their
// keep (and the stale time with it, ten keeps) through the environment:
// QUARNEL_TEST_LOOKUP_KEEP_MS, milliseconds, read once.
const std::shared_ptr<Lookups>& SharedLookups();

}  // namespace quarnel::promengine::scrape
