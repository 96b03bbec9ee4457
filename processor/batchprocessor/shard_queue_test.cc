#include "processor/batchprocessor/shard_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel::batchprocessor {
namespace {

using Value = std::unique_ptr<int>;

// Values come out in push order over many rounds of the slots, a full queue
// refuses without taking the value, and Empty and Tickets follow.
TEST(ShardQueueTest, FirstInFirstOutOverManyRoundsAtEveryCapacity) {
  for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}, size_t{15}}) {
    SCOPED_TRACE(capacity);
    ShardQueue<Value> q(capacity);
    EXPECT_TRUE(q.Empty());
    int next_in = 0;
    int next_out = 0;
    for (int round = 0; round < 5; ++round) {
      for (size_t i = 0; i < capacity; ++i) {
        Value v = std::make_unique<int>(next_in);
        ASSERT_TRUE(q.TryPush(v));
        EXPECT_EQ(v, nullptr);
        ++next_in;
      }
      Value extra = std::make_unique<int>(-1);
      EXPECT_FALSE(q.TryPush(extra));
      ASSERT_NE(extra, nullptr);
      EXPECT_EQ(*extra, -1);
      EXPECT_FALSE(q.Empty());
      EXPECT_EQ(q.Tickets(), static_cast<uint64_t>(next_in));
      // Take one less than all, so the next round starts in the middle.
      const size_t take = round % 2 == 0 ? capacity : capacity - 1;
      for (size_t i = 0; i < take; ++i) {
        std::optional<Value> v = q.TryPop();
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(**v, next_out++);
      }
      while (std::optional<Value> v = q.TryPop()) EXPECT_EQ(**v, next_out++);
      EXPECT_TRUE(q.Empty());
      EXPECT_FALSE(q.TryPop().has_value());
    }
    EXPECT_EQ(next_out, next_in);
  }
}

// Push on a full queue does not return before a slot is freed, and then
// stores its value after the ones already queued.
TEST(ShardQueueTest, PushWaitsForRoomThenQueuesBehind) {
  ShardQueue<Value> q(2);
  Value a = std::make_unique<int>(1);
  Value b = std::make_unique<int>(2);
  ASSERT_TRUE(q.TryPush(a));
  ASSERT_TRUE(q.TryPush(b));
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    q.Push(std::make_unique<int>(3));
    returned = true;
  });
  // Past the spinning phase, so the producer sleeps.
  std::this_thread::sleep_for(ShardQueue<Value>::kSpinFor * 20);
  EXPECT_FALSE(returned.load());
  std::optional<Value> first = q.TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  q.WakeWaiters();
  producer.join();
  EXPECT_TRUE(returned.load());
  std::vector<int> rest;
  while (std::optional<Value> v = q.TryPop()) rest.push_back(**v);
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
}

// Many producers against one consumer on small queues: every value arrives
// once, and each producer's values arrive in the order it pushed them.
TEST(ShardQueueTest, ConcurrentProducersLoseAndReorderNothing) {
  for (size_t capacity : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 6;
    constexpr int kEach = 5000;
    ShardQueue<std::pair<int, int>> q(capacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kEach; ++i) q.Push({p, i});
      });
    }
    std::vector<int> next(kProducers, 0);
    int got = 0;
    while (got < kProducers * kEach) {
      std::optional<std::pair<int, int>> v = q.TryPop();
      if (!v) {
        std::this_thread::yield();
        continue;
      }
      q.WakeWaiters();
      ASSERT_EQ(v->second, next[v->first]) << "producer " << v->first;
      ++next[v->first];
      ++got;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(q.Empty());
    EXPECT_EQ(q.Tickets(), static_cast<uint64_t>(kProducers * kEach));
  }
}

}  // namespace
}  // namespace quarnel::batchprocessor
