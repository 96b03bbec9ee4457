// A least-recently-used cache of bounded size whose entries may expire a
// fixed time after they were added; safe for concurrent use.
//
//   lru::Cache<std::string, std::string> plans(1000, std::chrono::hours(1));
//   plans.Add(key, plan);
//   if (std::optional<std::string> p = plans.Get(key)) ...
//
// Adding beyond the capacity evicts the least recently used entry (Get and
// Add make an entry the most recent). An entry past its time to live is
// gone: Get misses it and removes it. A time to live of zero never expires.
// A capacity below 1 is taken as 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quarnel::lru {

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  explicit Cache(size_t capacity, std::chrono::nanoseconds ttl = {}, NowFunc now = {})
      : capacity_(capacity < 1 ? 1 : capacity), ttl_(ttl), now_(now ? std::move(now) : NowFunc(Clock::now)) {}

  // Adds or replaces; the entry's time to live starts again. True when an
  // entry was evicted to make room.
  bool Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->added = now;
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, order_.begin());
    if (order_.size() <= capacity_) return false;
    index_.erase(order_.back().key);
    order_.pop_back();
    return true;
  }

  // The value, now the most recently used; none when absent or expired.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (Expired(*it->second, now_())) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The entries not expired.
  size_t Len() const {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_();
    size_t n = 0;
    for (const Entry& e : order_) n += Expired(e, now) ? 0 : 1;
    return n;
  }

  void Purge() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
  }

 private:
  struct Entry {
    K key;
    V value;
    Clock::time_point added;
  };

  bool Expired(const Entry& e, Clock::time_point now) const { return ttl_.count() > 0 && now - e.added >= ttl_; }

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const NowFunc now_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace quarnel::lru
