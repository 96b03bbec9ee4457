#include "lumbra/operator/helper/emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lumbra/lumbraerrors/errors.h"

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
      return Error();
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

// Long records: the batch is handed on once its bodies hold 4 MiB, a text
// body or the texts of a map body (a tcp connection's 1 MiB lines once held
// 100 MiB in one batch that a refusal kept).
TEST(BatchingEmitterTest, ABatchOfLongBodiesIsHandedOnAtFourMiB) {
  for (const bool map_body : {false, true}) {
    SCOPED_TRACE(map_body ? "map body" : "text body");
    Consumer c;
    BatchingLogEmitter em({}, c.Func(), {.max_batch_size = 100, .flush_interval = 1h});
    Context ctx = Context::Background();
    for (int i = 0; i < 12; ++i) {
      entry::EntryPtr e = entry::New();
      std::string text(1 << 20, 'x');
      if (map_body) {
        entry::Map m;
        m.Put("MESSAGE", entry::Value(std::move(text)));
        e->body = entry::Value(std::move(m));
      } else {
        e->body = entry::Value(std::move(text));
      }
      ASSERT_TRUE(em.Process(ctx, std::move(e)).ok());
    }
    ASSERT_TRUE(em.ProcessBatch(ctx, Entries(3)).ok());  // empty bodies count nothing
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.sizes, (std::vector<size_t>{4, 4, 4}));
  }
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

// A call from an input that reads again what the pipeline did not take
// (WithRereads) learns the outcome of its entries: held in the batch, it
// waits for the hand-on (here the tick) and answers what the consumer
// answered; the consumer sees the mark only when every entry of the batch
// came from such a call. Other calls return at once with success.
TEST(BatchingEmitterTest, ACallThatRereadsWaitsForTheOutcomeOfItsEntries) {
  struct Case {
    std::string name;
    bool earlier_plain;  // entries of a call without the mark are held first
    Error answer;        // the consumer's
    bool want_mark;
    bool want_err;
  };
  const std::vector<Case> cases{
      {"taken", false, Error(), true, false},
      {"not taken", false, lumbraerrors::ErrNotTaken(), true, true},
      {"mixed with entries that are not read again", true, Error(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<bool> marks;
    ConsumerFunc consume = [&](const Context& ctx, std::vector<entry::EntryPtr>) {
      std::lock_guard lock(mu);
      marks.push_back(Rereads(ctx));
      return c.answer;
    };
    BatchingLogEmitter em({}, consume, {.max_batch_size = 100, .flush_interval = 20ms});
    ASSERT_TRUE(em.Start(nullptr).ok());
    if (c.earlier_plain) {
      ASSERT_TRUE(em.ProcessBatch(Context::Background(), Entries(3)).ok());
    }
    const Error err = em.ProcessBatch(WithRereads(Context::Background()), Entries(5));
    EXPECT_EQ(Is(err, lumbraerrors::ErrNotTaken()), c.want_err) << err.Message();
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(marks, std::vector<bool>{c.want_mark});  // handed on before the call returned
    }
    ASSERT_TRUE(em.Stop().ok());
  }
}

// A call that brings its own Takes returns at once; the Takes learns the
// outcome of every batch that held its entries, however many calls added
// them (a transformer writing entry by entry).
TEST(BatchingEmitterTest, ATakesLearnsTheOutcomeOfTheBatchesThatHeldItsEntries) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "not taken");
    std::atomic<int> calls{0};
    ConsumerFunc consume = [&](const Context&, std::vector<entry::EntryPtr>) {
      ++calls;
      return taken ? Error() : lumbraerrors::ErrNotTaken();
    };
    BatchingLogEmitter em({}, consume, {.max_batch_size = 100, .flush_interval = 20ms});
    ASSERT_TRUE(em.Start(nullptr).ok());
    auto takes = std::make_shared<Takes>();
    const Context marked = WithRereads(Context::Background(), takes);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(em.Process(marked, entry::New()).ok());
    EXPECT_EQ(Is(takes->Wait(), lumbraerrors::ErrNotTaken()), !taken);
    EXPECT_GE(calls.load(), 1);
    ASSERT_TRUE(em.Stop().ok());
  }
}

// A call that fills the batch answers the outcome of the whole batch, to
// itself and to the calls waiting on entries of it; after the final flush a
// call hands its entries on at once, as nothing would hand them on later.
TEST(BatchingEmitterTest, TheCallThatFillsTheBatchAnswersForAllItsEntries) {
  std::atomic<int> calls{0};
  ConsumerFunc consume = [&](const Context&, std::vector<entry::EntryPtr>) {
    ++calls;
    return lumbraerrors::ErrNotTaken();
  };
  BatchingLogEmitter em({}, consume, {.max_batch_size = 10, .flush_interval = 1h});
  ASSERT_TRUE(em.Start(nullptr).ok());
  const Context marked = WithRereads(Context::Background());
  Error waited;
  // Whichever call comes second fills the batch (4 + 6) and hands it on;
  // the first waits for that.
  std::thread waiter([&] { waited = em.ProcessBatch(marked, Entries(4)); });
  EXPECT_TRUE(Is(em.ProcessBatch(marked, Entries(6)), lumbraerrors::ErrNotTaken()));
  waiter.join();
  EXPECT_TRUE(Is(waited, lumbraerrors::ErrNotTaken()));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(em.Stop().ok());
  EXPECT_TRUE(Is(em.ProcessBatch(marked, Entries(1)), lumbraerrors::ErrNotTaken()));
  EXPECT_EQ(calls.load(), 2);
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
      return Error();
    };
    PlainConsumerFunc plain;
    if (c.plain_consumer) {
      plain = [&](const Context&, const PlainBatch& b) {
        delivered.push_back("p" + std::to_string(b.Records()));
        return Error();
      };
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
    EXPECT_EQ(dynamic_cast<PlainBatchOutput&>(*em).WritePlain(ctx, batch).has_value(), c.taken);
    EXPECT_EQ(delivered, c.delivered);
  }
}

}  // namespace
}  // namespace quarnel::helper
