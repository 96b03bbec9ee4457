#include "lumbra/operator/helper/emitter.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace quarnel::helper {
namespace {

using namespace std::chrono_literals;

struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> sizes;
  std::vector<std::optional<Context::Clock::time_point>> deadlines;

  ConsumerFunc Func() {
    return [this](const Context& ctx, std::vector<entry::EntryPtr> es) {
      std::lock_guard lock(mu);
      sizes.push_back(es.size());
      deadlines.push_back(ctx.Deadline());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t calls, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return sizes.size() >= calls; });
  }
};

std::vector<entry::EntryPtr> Entries(size_t n) {
  std::vector<entry::EntryPtr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(entry::New());
  return out;
}

TEST(BatchingEmitterTest, FullBatchOnCallerAndRestOnTick) {
  Consumer c;
  BatchingLogEmitter em({}, c.Func());
  EXPECT_EQ(em.ID(), "batching_log_emitter");
  ASSERT_TRUE(em.Start(nullptr).ok());
  Context ctx = Context::Background();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(em.Process(ctx, entry::New()).ok());
  {
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.sizes, std::vector<size_t>{100});  // delivered before Process returned
  }
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(em.Process(ctx, entry::New()).ok());
  ASSERT_TRUE(c.WaitFor(2, 2s));
  {
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.sizes, (std::vector<size_t>{100, 99}));
  }
  ASSERT_TRUE(em.Stop().ok());
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.sizes.size(), 2u);  // nothing left: no empty final call
}

TEST(BatchingEmitterTest, BatchesAreNotSplit) {
  Consumer c;
  BatchingLogEmitter em({}, c.Func(), {.max_batch_size = 100, .flush_interval = 1h});
  Context ctx = Context::Background();
  ASSERT_TRUE(em.ProcessBatch(ctx, Entries(250)).ok());
  ASSERT_TRUE(em.ProcessBatch(ctx, Entries(80)).ok());
  ASSERT_TRUE(em.ProcessBatch(ctx, Entries(30)).ok());
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.sizes, (std::vector<size_t>{250, 110}));
}

TEST(BatchingEmitterTest, StopFlushesWithDeadline) {
  Consumer c;
  BatchingLogEmitter em({}, c.Func(), {.max_batch_size = 100, .flush_interval = 1h});
  ASSERT_TRUE(em.Start(nullptr).ok());
  ASSERT_TRUE(em.ProcessBatch(Context::Background(), Entries(5)).ok());
  auto before = Context::Clock::now();
  ASSERT_TRUE(em.Stop().ok());
  {
    std::lock_guard lock(c.mu);
    ASSERT_EQ(c.sizes, std::vector<size_t>{5});
    ASSERT_TRUE(c.deadlines[0].has_value());
    EXPECT_GE(*c.deadlines[0], before + 4s);
    EXPECT_LE(*c.deadlines[0], Context::Clock::now() + 5s);
  }
  ASSERT_TRUE(em.Stop().ok());
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.sizes.size(), 1u);
}

TEST(SynchronousEmitterTest, HandsOnAtOnce) {
  Consumer c;
  SynchronousLogEmitter em({}, c.Func());
  EXPECT_EQ(em.ID(), "synchronous_log_emitter");
  ASSERT_TRUE(em.Process(Context::Background(), entry::New()).ok());
  ASSERT_TRUE(em.ProcessBatch(Context::Background(), {}).ok());
  std::lock_guard lock(c.mu);
  EXPECT_EQ(c.sizes, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(em.SetOutputs({}).Message(), "Operator can not output, but is attempting to set an output.");
}

}  // namespace
}  // namespace quarnel::helper
