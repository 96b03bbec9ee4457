/*
 * Tests the cache's eviction order, its expiry and its size bound under several threads. Expiry
 * runs on a hand-moved clock, so hours pass without waiting and the exact moment of expiry can be
 * checked.
 */
#include "internal/common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarnel::lru {
namespace {

using namespace std::chrono_literals;

// The returned function reads t through this, so the clock must outlive the cache that uses it and
// must not move.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  Cache<std::string, int>::NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(LruTest, EvictsTheLeastRecentlyUsed) {
  Cache<std::string, int> c(2);
  EXPECT_FALSE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("b", 2));
  EXPECT_EQ(c.Get("a"), 1);  // a is now the most recent
  EXPECT_TRUE(c.Add("c", 3));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("c"), 3);
  EXPECT_FALSE(c.Add("a", 10));  // replaced, nothing evicted
  EXPECT_EQ(c.Get("a"), 10);
  EXPECT_TRUE(c.Remove("a"));
  EXPECT_FALSE(c.Remove("a"));
  EXPECT_EQ(c.Len(), 1u);
  Cache<std::string, int> one(0);  // taken as 1
  one.Add("x", 1);
  EXPECT_TRUE(one.Add("y", 2));
  EXPECT_EQ(one.Get("x"), std::nullopt);
  EXPECT_EQ(one.Get("y"), 2);
}

TEST(LruTest, EntriesExpireAfterTheirTimeToLive) {
  FakeClock clock;
  Cache<std::string, int> c(10, 1h, clock.Func());
  c.Add("a", 1);
  clock.t += 30min;
  c.Add("b", 2);
  EXPECT_EQ(c.Get("a"), 1);  // a use does not extend the life
  clock.t += 30min;
  // Exactly one hour old: an age equal to the time to live already counts as expired.
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("b"), 2);
  EXPECT_EQ(c.Len(), 1u);
  c.Add("b", 3);  // adding again starts the time to live again
  clock.t += 59min;
  EXPECT_EQ(c.Get("b"), 3);
  clock.t += 1min;
  EXPECT_EQ(c.Len(), 0u);
  // No time to live: never expires.
  Cache<std::string, int> forever(1, {}, clock.Func());
  forever.Add("k", 1);
  clock.t += 10000h;
  EXPECT_EQ(forever.Get("k"), 1);
}

TEST(LruTest, ConcurrentUseKeepsTheBound) {
  Cache<int, int> c(64);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Adds use a separate key range per thread, but each Remove aims at keys 0 to 199, those of
    // thread 0, so threads also contend for the same entries.
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 5000; ++i) {
        c.Add(i % 200 + t * 1000, i);
        (void)c.Get((i * 7) % 200 + t * 1000);
        if (i % 13 == 0) c.Remove(i % 200);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run after all the work is done.
  threads.clear();
  EXPECT_LE(c.Len(), 64u);
  c.Add(-1, 5);
  EXPECT_EQ(c.Get(-1), 5);
}

}  // namespace
}  // namespace quarnel::lru
