/*
 * Tests the limited map's admission rule and its counts on one map, across two maps sharing a
 * limit, and under racing inserters, then the sharded map's store, load, delete and walk. The
 * expected strings read guard first and total second; the two agree whenever no insert or delete
 * is running.
 */
#include "processor/deltatocumulativeprocessor/internal/maps/maps.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <barrier>
#include <thread>
#include <vector>

namespace quarnel::deltatocumulative::maps {
namespace {

using Map = Parallel<int, int, std::hash<int>>;

std::shared_ptr<int> V(int v) { return std::make_shared<int>(v); }

TEST(LimitedMapTest, LimitZeroAdmitsNothing) {
  Map m(Context(0));
  EXPECT_EQ(m.String(), "(0, 0)");
  auto [v, loaded] = m.LoadOrStore(1, V(1));
  EXPECT_EQ(v, nullptr);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.String(), "(0, 0)");
}

TEST(LimitedMapTest, SharedLimitAndDelete) {
  Context ctx(2);
  Map a(ctx), b(ctx);
  auto one = V(1);
  // Comparing shared pointers compares addresses, so the map must hand back this very object, not
  // one of equal value.
  EXPECT_EQ(a.LoadOrStore(1, one), std::make_pair(one, false));
  auto other = V(9);
  EXPECT_EQ(a.LoadOrStore(1, other), std::make_pair(one, true));
  auto two = V(2);
  EXPECT_EQ(b.LoadOrStore(2, two), std::make_pair(two, false));
  // The two maps together are full.
  EXPECT_EQ(b.LoadOrStore(3, V(3)).first, nullptr);
  // Map a holds one key but shows 2, because both maps were built from ctx and share its counts.
  EXPECT_EQ(a.String(), "(2, 2)");
  EXPECT_EQ(ctx.Size(), 2);

  // Key 1 is in a, so deleting it through b misses and must leave the shared counts alone.
  EXPECT_EQ(b.LoadAndDelete(1), std::make_pair(std::shared_ptr<int>(), false));
  EXPECT_EQ(a.String(), "(2, 2)");
  EXPECT_EQ(a.LoadAndDelete(1), std::make_pair(one, true));
  EXPECT_EQ(a.String(), "(1, 1)");
  auto three = V(3);
  // The slot freed by the delete in a is taken by an insert in b.
  EXPECT_EQ(b.LoadOrStore(3, three), std::make_pair(three, false));
  EXPECT_EQ(a.Size(), 2);
}

TEST(LimitedMapTest, ConcurrentInsertersNeverExceedTheLimit) {
  struct Case {
    const char* name;
    int64_t limit;
    int threads;
    bool same_key;
  };
  const Case cases[] = {
      {"limit 1, two keys", 1, 2, false},
      {"one key, many tasks", 100, 8, true},
      {"limit 5, eight keys", 5, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 50; ++round) {
      Map m(Context(c.limit));
      // Releases the threads together so that their inserts overlap.
      std::barrier sync(c.threads);
      std::vector<std::pair<std::shared_ptr<int>, bool>> got(c.threads);
      std::vector<std::shared_ptr<int>> cands(c.threads);
      std::vector<std::thread> ts;
      for (int i = 0; i < c.threads; ++i) {
        cands[i] = V(i);
        ts.emplace_back([&, i] {
          sync.arrive_and_wait();
          // Each thread writes its own element of a vector sized beforehand, so the results need
          // no lock.
          got[i] = m.LoadOrStore(c.same_key ? 7 : i, cands[i]);
        });
      }
      for (auto& t : ts) t.join();
      int stored = 0, refused = 0, loaded = 0;
      std::shared_ptr<int> winner;
      for (int i = 0; i < c.threads; ++i) {
        if (got[i].second) {
          ++loaded;
        } else if (got[i].first) {
          ++stored;
          EXPECT_EQ(got[i].first, cands[i]);
          winner = got[i].first;
        } else {
          ++refused;
        }
      }
      // Limit 5 with eight distinct keys gives 5 stored and 3 refused; one key with eight threads
      // gives 1 stored and 7 loaded.
      int64_t keys = c.same_key ? 1 : std::min<int64_t>(c.limit, c.threads);
      EXPECT_EQ(stored, keys);
      EXPECT_EQ(refused, c.threads - keys - loaded);
      if (c.same_key) {
        EXPECT_EQ(loaded, c.threads - 1);
        for (auto& g : got) EXPECT_EQ(g.first, winner);
      }
      EXPECT_EQ(m.Size(), keys);
      // Equality here shows that refused and losing inserts gave back the slots they had reserved.
      EXPECT_EQ(m.Guard(), keys);
    }
  }
}

TEST(ConcurrentMapTest, StoreRangeDelete) {
  Concurrent<std::string, int, std::hash<std::string>> m;
  for (int i = 0; i < 200; ++i) m.Store(fmt::format("k{}", i), i);
  m.Store("k3", 33);
  EXPECT_EQ(m.Load("k3"), 33);
  EXPECT_EQ(m.LoadOrStore("k4", 0), std::make_pair(4, true));
  EXPECT_EQ(m.LoadAndDelete("k5"), 5);
  EXPECT_EQ(m.LoadAndDelete("k5"), std::nullopt);
  int n = 0;
  int64_t sum = 0;
  m.Range([&](const std::string&, int v) {
    ++n;
    sum += v;
  });
  EXPECT_EQ(n, 199);
  // 0 to 199 sum to 19900; dropping k5 takes 5 and changing k3 from 3 to 33 adds 30, giving 19925.
  EXPECT_EQ(sum, 199 * 200 / 2 - 5 + 30);
}

}  // namespace
}  // namespace quarnel::deltatocumulative::maps
