#include "internal/base/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

struct Item {
  int uses = 0;
};

TEST(ObjectPool, ReusesWhatIsGivenBackAndCreatesOnlyWhenEmpty) {
  int made = 0;
  ObjectPool<Item> pool([&] {
    ++made;
    return std::make_unique<Item>();
  });
  std::unique_ptr<Item> a = pool.Get();
  Item* first = a.get();
  a->uses = 7;
  pool.Put(std::move(a));
  EXPECT_EQ(pool.Idle(), 1u);
  std::unique_ptr<Item> b = pool.Get();
  EXPECT_EQ(b.get(), first);
  EXPECT_EQ(b->uses, 7);  // the pool does not reset objects
  std::unique_ptr<Item> c = pool.Get();
  EXPECT_NE(c.get(), first);
  EXPECT_EQ(made, 2);
  pool.Put(nullptr);
  EXPECT_EQ(pool.Idle(), 0u);
}

TEST(ObjectPool, KeepsAtMostMaxIdle) {
  ObjectPool<Item> pool([] { return std::make_unique<Item>(); }, 2);
  std::vector<std::unique_ptr<Item>> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(pool.Get());
  for (auto& t : taken) pool.Put(std::move(t));
  EXPECT_EQ(pool.Idle(), 2u);
}

// Put tells whether it kept the object; DropIdleIf destroys the idle
// objects its test picks, and the others stay and are handed out.
TEST(ObjectPool, DropsTheIdleObjectsItIsToldTo) {
  ObjectPool<Item> pool([] { return std::make_unique<Item>(); }, 3);
  std::vector<std::unique_ptr<Item>> taken;
  for (int i = 0; i < 4; ++i) {
    taken.push_back(pool.Get());
    taken.back()->uses = i;
  }
  std::vector<bool> kept;
  for (auto& t : taken) kept.push_back(pool.Put(std::move(t)));
  EXPECT_EQ(kept, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(pool.DropIdleIf([](const Item* it) { return it->uses == 1; }), 1u);
  EXPECT_EQ(pool.Idle(), 2u);
  std::set<int> left = {pool.Get()->uses, pool.Get()->uses};
  EXPECT_EQ(left, (std::set<int>{0, 2}));
  EXPECT_EQ(pool.DropIdleIf([](const Item*) { return true; }), 0u);
}

// Handles of a C library: what the pool drops, beyond max_idle or when it
// goes, is freed by its deleter, and nothing it keeps or hands out is.
TEST(ObjectPool, DropsThroughItsDeleter) {
  static std::vector<int*> freed;
  freed.clear();
  struct Free {
    void operator()(int* p) const {
      freed.push_back(p);
      delete p;
    }
  };
  using Pool = ObjectPool<int, Free>;
  std::vector<Pool::Ptr> taken;
  int* kept = nullptr;
  {
    Pool pool([] { return Pool::Ptr(new int(0)); }, 1);
    for (int i = 0; i < 3; ++i) taken.push_back(pool.Get());
    kept = taken[0].get();
    for (auto& t : taken) pool.Put(std::move(t));
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_EQ(pool.Idle(), 1u);
    Pool::Ptr again = pool.Get();
    EXPECT_EQ(again.get(), kept);
    pool.Put(std::move(again));
    EXPECT_EQ(freed.size(), 2u);
  }
  ASSERT_EQ(freed.size(), 3u);
  EXPECT_EQ(freed.back(), kept);
}

// Under ThreadSanitizer or ASan this also shows that no object is handed to
// two users at once: each user marks its object and checks the mark.
TEST(ObjectPool, ConcurrentUsersNeverShareAnObject) {
  std::atomic<int> made{0};
  ObjectPool<Item> pool(
      [&] {
        made.fetch_add(1);
        return std::make_unique<Item>();
      },
      4);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_ptr<Item> it = pool.Get();
        if (it->uses != 0) shared = true;
        it->uses = t + 1;
        std::this_thread::yield();
        if (it->uses != t + 1) shared = true;
        it->uses = 0;
        pool.Put(std::move(it));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared.load());
  EXPECT_LE(pool.Idle(), 4u);
}

}  // namespace
}  // namespace quarnel
