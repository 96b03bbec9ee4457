// Concurrent maps for the stream state: a sharded hash map safe for lookups,
// conditional inserts, deletions and walks beside each other, and a limited
// map over it that refuses new keys once the streams of every map sharing
// one limit record reach the limit.
//
// A key's shard is chosen by its hash; each shard has its own reader-writer
// lock, held only for the one map operation (never while calling back into
// the caller, except by Range, which holds one shard's read lock at a time).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarnel::deltatocumulative::maps {

template <class K, class V, class Hash>
class Concurrent {
 public:
  std::optional<V> Load(const K& key) const {
    size_t h = Hash{}(key);
    const Shard& s = ShardOf(h);
    std::shared_lock lock(s.mu);
    auto it = s.m.find(Keyed{key, h});
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }
  // (the stored value, true) when key was present, else (v, false) with v
  // now stored.
  std::pair<V, bool> LoadOrStore(const K& key, const V& v) {
    size_t h = Hash{}(key);
    Shard& s = ShardOf(h);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.m.try_emplace(Keyed{key, h}, v);
    return {it->second, !inserted};
  }
  void Store(const K& key, const V& v) {
    size_t h = Hash{}(key);
    Shard& s = ShardOf(h);
    std::unique_lock lock(s.mu);
    s.m.insert_or_assign(Keyed{key, h}, v);
  }
  std::optional<V> LoadAndDelete(const K& key) {
    size_t h = Hash{}(key);
    Shard& s = ShardOf(h);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(Keyed{key, h});
    if (it == s.m.end()) return std::nullopt;
    V v = std::move(it->second);
    s.m.erase(it);
    return v;
  }
  // Removes key when it still holds v; true when it did.
  bool CompareAndDelete(const K& key, const V& v) {
    size_t h = Hash{}(key);
    Shard& s = ShardOf(h);
    std::unique_lock lock(s.mu);
    auto it = s.m.find(Keyed{key, h});
    if (it == s.m.end() || !(it->second == v)) return false;
    s.m.erase(it);
    return true;
  }
  // Calls fn(key, value) for every entry; fn must not change this map.
  template <class F>
  void Range(F&& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.m) fn(k.key, v);
    }
  }

 private:
  struct Keyed {
    K key;
    size_t hash;
    bool operator==(const Keyed& o) const { return hash == o.hash && key == o.key; }
  };
  struct KeyedHash {
    size_t operator()(const Keyed& k) const { return k.hash; }
  };
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Keyed, V, KeyedHash> m;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(size_t h) { return shards_[(h >> 7) % kShards]; }
  const Shard& ShardOf(size_t h) const { return shards_[(h >> 7) % kShards]; }

  std::array<Shard, kShards> shards_;
};

// The limit shared by several limited maps: the most keys they may hold
// together, the slots reserved or taken (guard) and the keys stored (total).
// Copies share the two counts.
class Context {
 public:
  explicit Context(int64_t limit)
      : limit_(limit),
        guard_(std::make_shared<std::atomic<int64_t>>(0)),
        total_(std::make_shared<std::atomic<int64_t>>(0)) {}

  int64_t Limit() const { return limit_; }
  int64_t Size() const { return total_->load(); }
  int64_t Guard() const { return guard_->load(); }
  // "(guard, total)".
  std::string String() const;

 protected:
  int64_t limit_;
  std::shared_ptr<std::atomic<int64_t>> guard_;
  std::shared_ptr<std::atomic<int64_t>> total_;
};

// A concurrent map from K to a shared V that admits a new key only while a
// slot under the shared limit is free.
template <class K, class V, class Hash>
class Parallel : public Context {
 public:
  explicit Parallel(const Context& ctx) : Context(ctx) {}

  // (stored value, true); (candidate, false) when it was stored now; or
  // (null, false) when the key is absent and no slot is free.
  std::pair<std::shared_ptr<V>, bool> LoadOrStore(const K& key, const std::shared_ptr<V>& candidate) {
    if (auto v = elems_.Load(key)) return {*v, true};
    while (total_->load() < limit_) {
      int64_t g = guard_->fetch_add(1) + 1;
      if (g <= limit_) {
        auto [v, loaded] = elems_.LoadOrStore(key, candidate);
        if (loaded) {
          guard_->fetch_sub(1);
          return {v, true};
        }
        total_->fetch_add(1);
        return {v, false};
      }
      guard_->fetch_sub(1);
    }
    if (auto v = elems_.Load(key)) return {*v, true};
    return {nullptr, false};
  }
  // Removes key; (its value, true) when it was there, which frees its slot.
  std::pair<std::shared_ptr<V>, bool> LoadAndDelete(const K& key) {
    auto v = elems_.LoadAndDelete(key);
    if (!v) return {nullptr, false};
    total_->fetch_sub(1);
    guard_->fetch_sub(1);
    return {*v, true};
  }

 private:
  Concurrent<K, std::shared_ptr<V>, Hash> elems_;
};

}  // namespace quarnel::deltatocumulative::maps
