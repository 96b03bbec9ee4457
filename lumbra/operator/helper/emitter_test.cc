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

// Which plain batches an emitter takes: only those it would hand on at once
// as entries, so that batch sizes and their order are what the entries give.
// Deliveries are logged as "e<entries>" and "p<records>".
TEST(EmitterPlainBatchTest, TakesOnlyWhatItWouldHandOnAtOnce) {
  struct Case {
    std::string name;
    bool synchronous;
    bool plain_consumer;
    size_t held;  // entries written before (batching: max_batch_size 4)
    std::vector<std::string_view> bodies;
    bool taken;
    std::vector<std::string> delivered;
  };
  const std::vector<Case> cases = {
      {"a full batch", false, true, 0, {"a", "b", "c", "d"}, true, {"p4"}},
      {"more than a batch", false, true, 0, {"a", "b", "c", "d", "e"}, true, {"p5"}},
      {"empty bodies do not count", false, true, 0, {"a", "", "c", "d", "e"}, true, {"p4"}},
      {"fewer records than a batch", false, true, 0, {"a", "b", "", "d"}, false, {}},
      {"entries held", false, true, 1, {"a", "b", "c", "d"}, false, {}},
      {"no plain consumer", false, false, 0, {"a", "b", "c", "d"}, false, {}},
      {"synchronous: one record", true, true, 0, {"", "a"}, true, {"p1"}},
      {"synchronous: no records", true, true, 0, {"", ""}, false, {}},
      {"synchronous: no plain consumer", true, false, 0, {"a"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> delivered;
    ConsumerFunc entries = [&](const Context&, std::vector<entry::EntryPtr> es) {
      delivered.push_back("e" + std::to_string(es.size()));
    };
    PlainConsumerFunc plain;
    if (c.plain_consumer) {
      plain = [&](const Context&, const PlainBatch& b) { delivered.push_back("p" + std::to_string(b.Records())); };
    }
    std::unique_ptr<OutputOperator> em;
    if (c.synchronous) {
      em = std::make_unique<SynchronousLogEmitter>(component::TelemetrySettings{}, entries, plain);
    } else {
      em = std::make_unique<BatchingLogEmitter>(component::TelemetrySettings{}, entries,
                                                BatchingOptions{.max_batch_size = 4, .flush_interval = 1h}, plain);
    }
    Context ctx = Context::Background();
    if (c.held > 0) {
      ASSERT_TRUE(em->ProcessBatch(ctx, Entries(c.held)).ok());
    }
    const PlainBatch batch{.bodies = c.bodies};
    EXPECT_EQ(dynamic_cast<PlainBatchOutput&>(*em).WritePlain(ctx, batch), c.taken);
    EXPECT_EQ(delivered, c.delivered);
  }
}

}  // namespace
}  // namespace quarnel::helper
