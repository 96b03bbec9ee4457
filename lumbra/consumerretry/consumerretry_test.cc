#include "lumbra/consumerretry/consumerretry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "consumer/consumererror/consumererror.h"
#include "internal/memorylimiter/memorylimiter.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::consumerretry {
namespace {

using namespace std::chrono_literals;

tlog::Logs Batch(int records) {
  tlog::Logs ld = tlog::NewLogs();
  auto lrs = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < records; ++i) lrs.AppendEmpty().Body().SetInt(i);
  return ld;
}

// A next consumer that answers from a script of errors, then succeeds.
struct Next {
  std::deque<std::function<Error(const tlog::Logs&)>> script;
  std::vector<int64_t> seen;  // record counts of every attempt
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs([this](const Context&, tlog::Logs ld) {
      seen.push_back(ld.LogRecordCount());
      if (script.empty()) return Error();
      auto step = std::move(script.front());
      script.pop_front();
      return step(ld);
    });
  }
};

Error Fail(const tlog::Logs&) { return Error::New("downstream busy"); }
Error NoMemory(const tlog::Logs&) { return memorylimiter::ErrMemoryRefused(); }

struct Rig {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  Next next;
  consumer::ConsumerPtr<tlog::Logs> Wrap(Config cfg, double random = 0.5) {
    return NewLogs(cfg, Logger(core), next.Consumer(), {.random = [random] { return random; }});
  }
};

Config Enabled(cfgmap::Duration initial = 1ms, cfgmap::Duration max_elapsed = 5min) {
  Config c = NewDefaultConfig();
  c.enabled = true;
  c.initial_interval = initial;
  c.max_elapsed_time = max_elapsed;
  return c;
}

TEST(ConsumerRetryTest, Defaults) {
  Config c = NewDefaultConfig();
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.initial_interval, 1s);
  EXPECT_EQ(c.max_interval, 30s);
  EXPECT_EQ(c.max_elapsed_time, 5min);
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(
      cfgmap::Value::Map{{"enabled", cfgmap::Value(true)}, {"max_elapsed_time", cfgmap::Value("0s")}});
  ASSERT_TRUE(conf.Unmarshal(&c).ok());
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.max_elapsed_time, 0s);
  EXPECT_EQ(c.initial_interval, 1s);
}

// Disabled, refusals (a full sending queue, say) are waited out and logged
// once per batch: the batch is handed on in the end, nothing is dropped.
TEST(ConsumerRetryTest, DisabledWaitsOutRefusals) {
  Rig r;
  r.next.script = {Fail, Fail, Fail};
  auto c = r.Wrap(NewDefaultConfig());
  ASSERT_TRUE(c->ConsumeLogs(Context::Background(), Batch(2)).ok());
  EXPECT_EQ(r.next.seen, (std::vector<int64_t>{2, 2, 2, 2}));
  auto logged = r.core->All();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.message, "ConsumeLogs() refused. Reading waits until the next consumer takes the data.");
  EXPECT_EQ(logged[0].entry.level, Level::Warn);
  ASSERT_NE(logged[0].Find("error"), nullptr);
  EXPECT_EQ(*logged[0].Find("error"), Plain("downstream busy"));
}

TEST(ConsumerRetryTest, RetriesUntilAcceptedWithGrowingIntervals) {
  Rig r;
  r.next.script = {Fail, Fail};
  auto c = r.Wrap(Enabled());
  ASSERT_TRUE(c->ConsumeLogs(Context::Background(), Batch(4)).ok());
  EXPECT_EQ(r.next.seen, (std::vector<int64_t>{4, 4, 4}));
  auto waits = r.core->WithMessage("ConsumeLogs() failed. Will retry the request after interval.");
  ASSERT_EQ(waits.size(), 2u);
  // With the random value in the middle the wait is the base: 1ms, then 1.5ms.
  EXPECT_EQ(*waits[0].Find("interval"), Plain("1ms"));
  EXPECT_EQ(*waits[1].Find("interval"), Plain("1.5ms"));
  EXPECT_EQ(waits[0].entry.level, Level::Debug);
  EXPECT_EQ(*waits[0].Find("logs_count"), Plain::Signed(Plain::Kind::Int64, 4));
  EXPECT_EQ(*waits[0].Find("error"), Plain("downstream busy"));
}

TEST(ConsumerRetryTest, StopsOnPermanentBudgetAndContext) {
  struct Case {
    std::string name;
    Config cfg;
    std::function<Error(const tlog::Logs&)> first;
    bool cancelled;
    std::string want_err;
    std::string want_log;  // error record, if any
  };
  auto permanent = [](const tlog::Logs&) { return consumererror::NewPermanent(Error::New("bad data")); };
  std::vector<Case> cases = {
      {"permanent", Enabled(), permanent, false, "Permanent error: bad data",
       "ConsumeLogs() failed. The error is not retryable. Dropping data."},
      // The first wait (at least 2 s) already ends after the 1 s budget.
      {"budget", Enabled(4s, 1s), Fail, false, "downstream busy", "Max elapsed time expired. Dropping data."},
      {"context", Enabled(1h, 0s), Fail, true, "context is cancelled or timed out downstream busy", ""},
      // Disabled: a permanent error is dropped at once, a refusal waits
      // until the caller's context ends.
      {"disabled, permanent", NewDefaultConfig(), permanent, false, "Permanent error: bad data",
       "ConsumeLogs() failed. The error is not retryable. Dropping data."},
      {"disabled, context", NewDefaultConfig(), Fail, true, "context is cancelled or timed out downstream busy", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.next.script = {c.first};
    auto consumer = r.Wrap(c.cfg);
    auto [ctx, cancel] = Context::Background().WithCancel();
    if (c.cancelled) cancel();
    Error err = consumer->ConsumeLogs(ctx, Batch(3));
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(r.next.seen, std::vector<int64_t>{3});  // one attempt, no second one
    std::vector<ObserverCore::Logged> errors;
    for (auto& l : r.core->All()) {
      if (l.entry.level == Level::Error) errors.push_back(l);
    }
    if (c.want_log.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].entry.message, c.want_log);
      EXPECT_EQ(*errors[0].Find("dropped_items"), Plain::Signed(Plain::Kind::Int64, 3));
    }
  }
}

// A refusal that lasts holds the caller until the receiver stops (the stop
// context of the options), even when the caller's own context never ends:
// disabled, and enabled with a pause far longer than the test (the stop
// cuts the pause short). The error says the wait ended (WaitEnded); a
// permanent refusal does not.
TEST(ConsumerRetryTest, TheWaitEndsWhenTheReceiverStops) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled, 1 h pauses" : "disabled");
    std::atomic<int> tries{0};
    auto refusing = *consumer::NewLogs([&](const Context&, tlog::Logs ld) {
      ++tries;
      return Fail(ld);
    });
    auto [stop, cancel] = Context::Background().WithCancel();
    const Config cfg = enabled ? Enabled(1h, 0s) : NewDefaultConfig();
    auto c = NewLogs(cfg, Logger(std::make_shared<ObserverCore>()), refusing, {.stop = stop});
    std::thread stopper([&, cancel = cancel] {
      while (tries.load() == 0) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    const auto before = std::chrono::steady_clock::now();
    Error err = c->ConsumeLogs(Context::Background(), Batch(1));
    stopper.join();
    EXPECT_EQ(err.Message(), "context is cancelled or timed out downstream busy");
    EXPECT_TRUE(WaitEnded(err));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10min);  // not the hour of the pause
    EXPECT_GE(tries.load(), enabled ? 1 : 2);
  }
  auto permanent = *consumer::NewLogs(
      [](const Context&, tlog::Logs) { return consumererror::NewPermanent(Error::New("bad")); });
  EXPECT_FALSE(WaitEnded(NewLogs(NewDefaultConfig(), Logger(std::make_shared<ObserverCore>()), permanent)
                             ->ConsumeLogs(Context::Background(), Batch(1))));
}

TEST(ConsumerRetryTest, PartialFailureResendsOnlyTheFailedPart) {
  Rig r;
  tlog::Logs part = Batch(3);
  r.next.script = {[&](const tlog::Logs&) { return consumererror::NewLogs(Error::New("3 refused"), part); }};
  auto c = r.Wrap(Enabled());
  ASSERT_TRUE(c->ConsumeLogs(Context::Background(), Batch(10)).ok());
  EXPECT_EQ(r.next.seen, (std::vector<int64_t>{10, 3}));
  auto waits = r.core->WithMessage("ConsumeLogs() failed. Will retry the request after interval.");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(*waits[0].Find("logs_count"), Plain::Signed(Plain::Kind::Int64, 3));
}

// A caller that reads the batch again (the file and journald inputs) is not
// held for memory: each refusal of the memory limiter ends the call after
// one attempt, with the wait before the batch is read again; the waits grow
// from refusal to refusal until a batch is taken, then start afresh.
// Enabled they are the configured back-off, disabled 200 ms and up. A
// refusal for room (a full queue) is still waited out.
TEST(ConsumerRetryTest, ACallerThatReadsAgainIsLetGoWithGrowingWaits) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    Rig r;
    r.next.script = {NoMemory, NoMemory};
    auto c = r.Wrap(enabled ? Enabled(10ms, 0s) : NewDefaultConfig());
    const Context ctx = ReadsAgain(Context::Background());
    const auto first = enabled ? 10ms : 200ms;
    Error err = c->ConsumeLogs(ctx, Batch(2));
    EXPECT_TRUE(Is(err, lumbraerrors::ErrNotTaken()));
    EXPECT_FALSE(WaitEnded(err));
    EXPECT_EQ(err.Message(), "data refused due to high memory usage");
    EXPECT_EQ(lumbraerrors::ReadAgainAfter(err), first);
    EXPECT_EQ(lumbraerrors::ReadAgainAfter(c->ConsumeLogs(ctx, Batch(2))), first * 3 / 2);
    EXPECT_EQ(r.next.seen, (std::vector<int64_t>{2, 2}));
    ASSERT_TRUE(c->ConsumeLogs(ctx, Batch(2)).ok());
    r.next.script = {NoMemory};
    EXPECT_EQ(lumbraerrors::ReadAgainAfter(c->ConsumeLogs(ctx, Batch(2))), first);
    EXPECT_EQ(r.next.seen, (std::vector<int64_t>{2, 2, 2, 2}));
    r.next.script = {Fail, Fail};
    ASSERT_TRUE(c->ConsumeLogs(ctx, Batch(2)).ok());  // waited out
    EXPECT_EQ(r.next.seen, (std::vector<int64_t>{2, 2, 2, 2, 2, 2, 2}));
    // Enabled every refusal is a debug record; disabled one warning for a
    // row of refusals, at most once a minute.
    if (enabled) {
      EXPECT_EQ(r.core->WithMessage("ConsumeLogs() failed. Will retry the request after interval.").size(), 5u);
    } else {
      auto warned = r.core->WithMessage(
          "ConsumeLogs() refused. The records are read again once the next consumer takes data.");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].entry.level, Level::Warn);
    }
    for (auto& l : r.core->All()) EXPECT_NE(l.entry.level, Level::Error) << l.entry.message;
  }
}

// Of a caller that reads again: refusals that outlast the budget drop the
// batch refused then, counted, and the next batch has a budget of its own;
// a partial failure holds the call and sends only the failed part again
// (the part taken must not be read twice); a permanent one is dropped.
TEST(ConsumerRetryTest, ACallerThatReadsAgainDropsAtTheBudgetAndIsHeldForAPartialFailure) {
  const Context ctx = ReadsAgain(Context::Background());
  {
    SCOPED_TRACE("budget");
    Rig r;
    r.next.script = {NoMemory, NoMemory};
    auto c = r.Wrap(Enabled(4s, 1s));  // the first wait (at least 2 s) already passes the budget
    Error err = c->ConsumeLogs(ctx, Batch(3));
    EXPECT_TRUE(Is(err, memorylimiter::ErrMemoryRefused()));
    EXPECT_FALSE(Is(err, lumbraerrors::ErrNotTaken()));
    auto dropped = r.core->WithMessage("Max elapsed time expired. Dropping data.");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(*dropped[0].Find("dropped_items"), Plain::Signed(Plain::Kind::Int64, 3));
    EXPECT_FALSE(Is(c->ConsumeLogs(ctx, Batch(2)), lumbraerrors::ErrNotTaken()));  // its own budget, also spent
  }
  {
    SCOPED_TRACE("partial");
    Rig r;
    tlog::Logs part = Batch(3);
    r.next.script = {[&](const tlog::Logs&) { return consumererror::NewLogs(memorylimiter::ErrMemoryRefused(), part); },
                     NoMemory};
    auto c = r.Wrap(Enabled());
    ASSERT_TRUE(c->ConsumeLogs(ctx, Batch(10)).ok());
    EXPECT_EQ(r.next.seen, (std::vector<int64_t>{10, 3, 3}));
  }
  {
    SCOPED_TRACE("permanent");
    Rig r;
    r.next.script = {[](const tlog::Logs&) { return consumererror::NewPermanent(Error::New("bad data")); }};
    auto c = r.Wrap(NewDefaultConfig());
    Error err = c->ConsumeLogs(ctx, Batch(1));
    EXPECT_TRUE(consumererror::IsPermanent(err));
    EXPECT_FALSE(Is(err, lumbraerrors::ErrNotTaken()));
  }
}

TEST(BackoffTest, BaseGrowsToTheCapAndTheBudgetStops) {
  // Random 0 gives the low end, half the base.
  auto now = std::chrono::steady_clock::time_point{};
  Config cfg = Enabled(1s, 0s);
  Backoff b(
      cfg, [] { return 0.0; }, [&] { return now; });
  std::vector<std::chrono::nanoseconds> want = {
      500ms, 750ms, 1125ms, 1687500us, 2531250us, 3796875us, 5695312500ns, 8542968750ns, 12814453125ns, 15s, 15s};
  for (auto w : want) {
    auto d = b.Next();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, w);
  }
  // The high end is the base and a half.
  Backoff high(
      cfg, [] { return 0.999999999; }, [&] { return now; });
  auto d = high.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, 1499999999ns);
  EXPECT_LE(*d, 1500000000ns);

  // A budget: stop once elapsed + wait would pass it.
  Backoff budget(
      Enabled(1s, 10s), [] { return 0.0; }, [&] { return now; });
  now += 9s;
  EXPECT_TRUE(budget.Next().has_value());  // 9 s + 0.5 s
  now += 750ms;
  EXPECT_FALSE(budget.Next().has_value());  // 9.75 s + 0.75 s
}

}  // namespace
}  // namespace quarnel::consumerretry
