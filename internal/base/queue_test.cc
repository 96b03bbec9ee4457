#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.TryPush(a));
  EXPECT_TRUE(q.TryPush(b));
  EXPECT_FALSE(q.TryPush(c));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseDrainsThenEndsAndRefusesPushes) {
  BoundedQueue<int> q(4);
  q.Push(1);
  q.Push(2);
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_FALSE(q.Pop());
}

TEST(BoundedQueue, CloseWakesBlockedProducerAndConsumer) {
  BoundedQueue<int> full(1);
  full.Push(0);
  BoundedQueue<int> empty(1);
  std::atomic<int> woken{0};
  std::jthread producer([&] {
    if (!full.Push(1)) woken++;
  });
  std::jthread consumer([&] {
    if (!empty.Pop()) woken++;
  });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  producer.join();
  consumer.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(BoundedQueue, StopTokenWakesWaiterAndPopForTimesOut) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(q.Pop(stop.get_token()));
  EXPECT_FALSE(q.PopFor(5ms));
}

TEST(BoundedQueue, ManyProducersConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i)
      consumers.emplace_back([&] {
        while (auto v = q.Pop()) sum += *v;
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Push(i));
        });
    }
    q.Close();
  }
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace quarnel
