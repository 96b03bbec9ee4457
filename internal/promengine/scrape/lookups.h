// The name lookups of the scrape jobs' clients, through the agent's
// resolver (internal/base/resolve.h) instead of a resolver thread of
// libcurl's per transfer, so that targets whose names never resolve cost a
// bounded number of threads and descriptors, however many they are:
//   - a name looked up is kept for `keep` (60 s, the time libcurl keeps
//     its own), so that a target scraped every second asks once a minute;
//   - a name is looked up once at a time: the scrapes of its targets wait
//     for the same lookup, each until its own deadline (a name with stale
//     addresses, below: half the time left);
//   - a lookup that outlived every scrape that waited for it (a DNS server
//     that does not answer) is not asked again until it ends: meanwhile the
//     scrapes of the name fail at once ("lookup <host>: an earlier lookup of
//     the name has not ended"), unless they take its stale addresses;
//   - at most max_in_flight lookups run at once, those outlived included: a
//     scrape that needs one more fails at once ("lookup <host>: <n> lookups
//     are in flight already"), unless it takes the name's stale addresses.
// Names that never resolve must not take the names that do down with them,
// when their lookups hold every slot for the resolver's own timeout (up to
// minutes):
//   - a name's last addresses stay usable (stale) for `keep_stale` (ten
//     keeps) after they were found: a scrape takes them when the name is
//     not kept any more and its lookup cannot start (no free slot, the
//     resolver refuses), has not ended by half the scrape's time left (the
//     other half is the scrape's own), ended with the resolver's own
//     timeout or other failure that is no answer, or outlived the scrapes
//     that waited for it. A definite answer ("Name or service not known",
//     no addresses) forgets them at once; they are swept as kept ones are,
//     so that the table holds only names found in the last ten keeps;
//   - reserved_for_known of the slots (2 of 10) are for names with
//     addresses, stale ones included: names without any (never resolved, or
//     forgotten) take the others only, so that the names that resolved
//     before are still looked up again while lookups that never end hold
//     the rest;
//   - a name the hosts file gives addresses (when the hosts database asks
//     the file first, as /etc/nsswitch.conf says) is answered from the file
//     on the calling thread and takes no slot: its answer needs no network,
//     so names that never resolve cannot starve it, however many they are.
//     It is kept as a found name is; the file is read again when it changed
//     (looked at once a second at most).
//
//   Result<std::vector<std::string>> addrs = SharedLookups()->Addresses(ctx, "node-1.internal");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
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
// How long after they were found a name's addresses may be used stale.
inline constexpr std::chrono::seconds kKeepStaleLookups = 10 * kKeepLookups;
// The slots in flight that names without addresses cannot take.
inline constexpr size_t kLookupsReservedForKnown = 2;

class Lookups {
 public:
  struct Options {
    size_t max_in_flight = kMaxLookupsInFlight;  // 0 counts as 1
    // Fewer than max_in_flight: names without addresses have one at least.
    size_t reserved_for_known = kLookupsReservedForKnown;
    std::chrono::nanoseconds keep = kKeepLookups;
    std::chrono::nanoseconds keep_stale = kKeepStaleLookups;  // keep when shorter
    // Starts the lookup of a name (Lookup::Start when empty; tests give
    // their own resolver).
    std::function<Result<std::shared_ptr<Lookup>>(const std::string& host)> start;
    // The hosts file answered first, when the name service switch file
    // names the file first for hosts (a missing switch file: the C
    // library's default, which asks DNS first). Empty: none.
    std::string hosts_file = "/etc/hosts";
    std::string switch_file = "/etc/nsswitch.conf";
    // How often the two files are looked at for a change.
    std::chrono::nanoseconds hosts_look = std::chrono::seconds(1);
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
    bool known = false;  // the name had addresses when it started
  };
  struct Kept {
    std::vector<std::string> addresses;
    Clock::time_point until;        // fresh until
    Clock::time_point stale_until;  // usable stale until
  };
  // Keeps what the settled lookups no scrape waits for found, and forgets
  // them; forgets what is kept too long.
  void SweepLocked(Clock::time_point now);
  // The outcome of a settled lookup, kept when it found addresses; a
  // definite answer forgets the name's last addresses, another failure
  // gives them (stale) when the name has them.
  Result<std::vector<std::string>> SettleLocked(const std::string& host, const Lookup& l, Clock::time_point now);
  // The name's stale addresses, else err.
  Result<std::vector<std::string>> StaleLocked(const std::string& host, Error err);
  // The addresses the hosts file gives host (lower case), when it is asked
  // first; none otherwise.
  const std::vector<std::string>* FromHostsFileLocked(const std::string& host, Clock::time_point now);

  Options opts_;
  std::mutex mu_;
  std::unordered_map<std::string, Flight> flights_;
  std::unordered_map<std::string, Kept> kept_;
  // The hosts file as last read: its addresses by lower-case name, empty
  // when the switch file does not ask it first.
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const FileStamp& o) const;
  };
  std::unordered_map<std::string, std::vector<std::string>> hosts_;
  FileStamp hosts_stamp_;
  FileStamp switch_stamp_;
  bool hosts_read_ = false;
  Clock::time_point hosts_looked_{};
};

// What a scrape's lookup error wraps when no lookup was started for it (no
// slot free, or an earlier lookup of the name has not ended): a fault of
// many names at once, which their scrapes' warnings name in bounded
// numbers.
const Error& ErrLookupNotStarted();

// The lookups every scrape job of the agent shares. Tests shorten their
// keep (and the stale time with it, ten keeps) through the environment:
// QUARNEL_TEST_LOOKUP_KEEP_MS, milliseconds, read once.
const std::shared_ptr<Lookups>& SharedLookups();

}  // namespace quarnel::promengine::scrape
