// Building blocks of the network inputs: a cache of reverse host-name
// lookups pruned every few minutes, and byte sizes written with units of
// powers of 1000 (kb, mb ...) or 1024 (kib, mib ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace quarnel::helper {

class IPResolver {
 public:
  using Lookup = std::function<std::string(const std::string& address)>;

  // Starts the expiry task. `lookup` replaces the system resolver in tests.
  explicit IPResolver(Lookup lookup = nullptr,
                      std::chrono::nanoseconds invalidation_interval = std::chrono::seconds(300));
  ~IPResolver();

  // The cached name, else a reverse lookup (the address itself when there
  // is no name) cached for 300 seconds.
  std::string GetHostFromIP(const std::string& address);
  // Ends the expiry task; later calls return at once.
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
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread task_;
};

// The system resolver's first name for the address, one trailing dot
// removed; the address itself when it has none.
std::string ReverseLookup(const std::string& address);

// A byte count; configurations may write "64KiB", "1.5 MB", "1024".
struct ByteSize {
  int64_t bytes = 0;
  Error UnmarshalText(std::string_view text);
};

}  // namespace quarnel::helper
