/*
 * Runs scraper controllers against recording telemetry and a consumer that counts what reaches it.
 * A controller test builds an Env, passes scrapers made from lambdas to a controller, starts it
 * and waits on a Sink or a Blocker until a cycle has got far enough. The first cycle needs no tick
 * once the initial delay is over; later ones run when the test ticks the manual ticker. Scrapes
 * and hand-overs happen while the test thread goes on, so Sink and Blocker guard their state with
 * a mutex, and results are mostly read after Shutdown has returned.
 */
#include "scraper/scraperhelper/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "scraper/scrapererror/scrapererror.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::scraperhelper {
namespace {

using namespace std::chrono_literals;
using telemetry::AttributeSet;

// n metrics of one gauge data point each.
tmetric::Metrics MakeMetrics(int n) {
  tmetric::Metrics md = tmetric::NewMetrics();
  // All n metrics share one resource and one scope, so the batch's data point count is n. With n =
  // 0 the resource and scope are still there, but the count is 0.
  auto metrics = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  for (int i = 0; i < n; ++i) metrics.AppendEmpty().SetEmptyGauge().DataPoints().AppendEmpty();
  return md;
}

// The next consumer: records each batch's data point count and deadline.
template <class B>
struct Sink {
  // The consumer keeps a pointer to this Sink, so the Sink must outlive the controller that holds
  // the consumer. The tests declare the sink before the controller for that reason.
  consumer::ConsumerPtr<B> Consumer() {
    return consumer::NewConsumer<B>([this](const Context& ctx, B b) {
             std::lock_guard lock(mu);
             // Metrics and logs count their content through differently named methods, so the
             // choice has to be made at compile time for the template to build for both.
             if constexpr (std::is_same_v<B, tmetric::Metrics>) {
               counts.push_back(b.DataPointCount());
             } else {
               counts.push_back(b.LogRecordCount());
             }
             // Pushed under the same lock as the count, so index i in both vectors is the same
             // batch.
             had_deadline.push_back(ctx.Deadline().has_value());
             cv.notify_all();
             // The batch is recorded before err is returned, so a sink that refuses its batches
             // still counts them.
             return err;
           })
        .value();
  }
  // Waits without a time limit for at least n batches. More than n also satisfies it, so tests
  // that need an exact number compare counts after the shutdown.
  void AwaitBatches(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return counts.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> counts;
  std::vector<bool> had_deadline;
  // Empty by default, which accepts each batch. Set it before the controller starts, as the
  // consumer reads it during the hand-over.
  Error err;
};

// The recorders and settings shared by the controllers of one test. The options and settings refer
// to it, so it has to outlive them.
struct Env {
  Env() {
    // This id comes back in the tests as the receiver attribute "hostmetrics/h" and in the name of
    // the receive span.
    set.id = component::MustNewIDWithName("hostmetrics", "h");
    set.telemetry.meter_provider = meters;
    set.telemetry.tracer_provider = tracers;
    set.telemetry.logger = Logger(core);
  }
  ControllerOptions Options(std::vector<FactoryWithConfig> factories) {
    // The requested interval is ignored, so time alone never starts another cycle. Ownership of
    // the ticker passes to the caller of new_ticker, and the test keeps a raw pointer that is good
    // only while that owner lives.
    return {.factories_with_config = std::move(factories),
            .new_ticker = [this](std::chrono::nanoseconds) -> std::unique_ptr<memorylimiter::Ticker> {
              auto t = std::make_unique<memorylimiter::ManualTicker>();
              ticker = t.get();
              return t;
            }};
  }
  // The zero initial delay replaces the default of one second, so the first cycle starts at once.
  // A zero timeout means none is set, which leaves the collection interval as the bound of a
  // cycle.
  static ControllerConfig Config(std::chrono::nanoseconds initial_delay = 0s, std::chrono::nanoseconds timeout = 0s) {
    ControllerConfig cfg = DefaultControllerConfig();
    cfg.initial_delay = initial_delay;
    cfg.timeout = timeout;
    return cfg;
  }
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  std::shared_ptr<telemetry::RecordingTracerProvider> tracers = std::make_shared<telemetry::RecordingTracerProvider>();
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  // Null until the controller asks for its ticker. Tests tick only after they have seen a batch or
  // a running scrape, because the ticker exists by then.
  memorylimiter::ManualTicker* ticker = nullptr;
};

// Drops the context, so a scraper that must see cancellation or its deadline is built with
// scraper::NewMetrics directly. Whatever fn captures by reference has to outlive the scraper.
std::shared_ptr<scraper::Metrics> MetricsScraper(std::function<scraper::Scraped<tmetric::Metrics>()> fn,
                                                 scraper::Options opts = {}) {
  return scraper::NewMetrics([fn](const Context&) { return fn(); }, opts).value();
}

// Zero is allowed for the timeout but not for the interval, and a negative initial delay is
// accepted. With interval -1s and timeout -1s both faults are reported in one message, the
// interval first.
TEST(ControllerConfigTest, Validate) {
  struct Case {
    cfgmap::Duration interval, delay, timeout;
    std::string error;
  };
  const std::vector<Case> cases = {
      {60s, 1s, 0s, ""},
      {1s, -1s, 0s, ""},
      {0s, 1s, 0s, "\"collection_interval\": requires positive value"},
      {10s, 1s, -1s, "\"timeout\": requires positive value"},
      {-1s, 1s, -1s, "\"collection_interval\": requires positive value; \"timeout\": requires positive value"},
  };
  for (const Case& c : cases) {
    ControllerConfig cfg{.collection_interval = c.interval, .initial_delay = c.delay, .timeout = c.timeout};
    Error err = cfg.Validate();
    EXPECT_EQ(err.Message(), c.error);
    if (err) {
      // Holds for the joined error of the last case as well as for single ones, and for a bad
      // timeout as well as a bad interval.
      EXPECT_TRUE(Is(err, ErrNonPositiveInterval()));
    }
  }
  ControllerConfig defaults = DefaultControllerConfig();
  EXPECT_EQ(defaults.collection_interval, 60s);
  EXPECT_EQ(defaults.initial_delay, 1s);
  EXPECT_EQ(defaults.timeout, 0s);
}

// One cycle over three scrapers that return 4, 7 and 3 points. A plain error discards the 4, while
// a partial scrape error keeps the 7 that came with it.
TEST(ControllerTest, CycleKeepsPartialDataAndDropsFailedScrapers) {
  Env env;
  Sink<tmetric::Metrics> sink;
  auto failing = MetricsScraper([] {
    return scraper::Scraped<tmetric::Metrics>{MakeMetrics(4), Error::New("no disk")};
  });
  auto partial = MetricsScraper([] {
    return scraper::Scraped<tmetric::Metrics>{MakeMetrics(7),
                                              scrapererror::NewPartialScrapeError(Error::New("one read failed"), 2)};
  });
  auto fine = MetricsScraper([] { return scraper::Scraped<tmetric::Metrics>{MakeMetrics(3)}; });
  auto ctrl = NewMetricsController(Env::Config(), env.set, sink.Consumer(),
                                   env.Options({AddMetricsScraper(component::MustNewType("disk"), failing),
                                                AddMetricsScraper(component::MustNewType("cpu"), partial),
                                                AddMetricsScraper(component::MustNewType("memory"), fine)}));
  ASSERT_TRUE(ctrl.ok()) << ctrl.error().Message();
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  sink.AwaitBatches(1);
  // The sink wakes the test before the consumer call has returned, so the receive span and
  // counters may still be open at that moment. Shutting down first lets the cycle finish before
  // they are read.
  ASSERT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  EXPECT_EQ(sink.counts, (std::vector<int64_t>{10}));  // 7 partial + 3, nothing of the failed scraper

  struct Want {
    std::string scraper;
    double scraped, errored;
  };
  // The plain failure counts nothing on either side: its 4 points are neither scraped nor errored.
  // The 2 for cpu is the number given to NewPartialScrapeError, not something derived from the 7
  // points.
  for (const Want& w : std::vector<Want>{{"disk", 0, 0}, {"cpu", 7, 2}, {"memory", 3, 0}}) {
    AttributeSet attrs{{"receiver", std::string("hostmetrics/h")}, {"scraper", w.scraper}};
    EXPECT_EQ(env.meters->Sum("tessark_scraper_scraped_metric_points", attrs), w.scraped) << w.scraper;
    EXPECT_EQ(env.meters->Sum("tessark_scraper_errored_metric_points", attrs), w.errored) << w.scraper;
  }
  // A partial scrape is logged as an error too, so there are two entries, in the order the
  // scrapers were given. The scraper that succeeded logs none.
  auto logged = env.core->WithMessage("Error scraping metrics");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].entry.level, Level::Error);
  EXPECT_EQ(logged[0].Find("scraper")->AsString(), "disk");
  EXPECT_EQ(logged[0].Find("error")->AsString(), "no disk");
  EXPECT_EQ(logged[1].Find("scraper")->AsString(), "cpu");

  AttributeSet recv{{"receiver", std::string("hostmetrics/h")}, {"transport", std::string("")}};
  // The receiver accepts the merged batch, so this is 7 + 3 and matches what the sink counted.
  EXPECT_EQ(env.meters->Sum("tessark_receiver_accepted_metric_points", recv), 10);
  std::vector<std::string> names;
  for (const auto& s : env.tracers->Spans()) names.push_back(s.name);
  // Scrapers run in the order they were configured, and the hand-over comes after the last of
  // them. The index checks below rely on this order: 0 is disk and 1 is cpu.
  EXPECT_EQ(names,
            (std::vector<std::string>{"scraper/disk/ScrapeMetrics", "scraper/cpu/ScrapeMetrics",
                                      "scraper/memory/ScrapeMetrics", "receiver/hostmetrics/h/MetricsReceived"}));
  auto spans = env.tracers->Spans();
  EXPECT_EQ(std::get<std::string>(*spans[1].Attr("format")), "metrics");
  EXPECT_EQ(std::get<int64_t>(*spans[1].Attr("scraped_metric_points")), 7);
  EXPECT_EQ(std::get<int64_t>(*spans[1].Attr("errored_metric_points")), 2);
  EXPECT_EQ(spans[0].error, "no disk");
}

// An exception thrown by a scrape must not end the cycle or the controller. It is turned into an
// ordinary scrape error, and the scraper is called again at the next tick.
TEST(ControllerTest, ScrapeOutOfMemoryFailsThatScrapeOnly) {
  Env env;
  Sink<tmetric::Metrics> sink;
  std::atomic<int> calls{0};
  // Half a batch built, then an allocation fails; the next scrape is fine.
  auto hungry = MetricsScraper([&] {
    // The post-increment yields 0 only on the first call, so that call alone throws, after its 5
    // points were built.
    if (calls++ == 0) {
      tmetric::Metrics partial = MakeMetrics(5);
      throw std::bad_alloc();
    }
    return scraper::Scraped<tmetric::Metrics>{MakeMetrics(2)};
  });
  auto fine = MetricsScraper([] { return scraper::Scraped<tmetric::Metrics>{MakeMetrics(3)}; });
  auto ctrl = NewMetricsController(Env::Config(), env.set, sink.Consumer(),
                                   env.Options({AddMetricsScraper(component::MustNewType("kubelet"), hungry),
                                                AddMetricsScraper(component::MustNewType("memory"), fine)}));
  ASSERT_TRUE(ctrl.ok()) << ctrl.error().Message();
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  sink.AwaitBatches(1);
  // Batch 1 reaches the sink before its cycle has ended, so the test waits on the ticker before it
  // ticks for the second cycle.
  env.ticker->AwaitTaken();
  env.ticker->Tick();
  sink.AwaitBatches(2);
  ASSERT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  // The failed scrape's data is dropped, the other scraper's kept; the
  // next cycle scrapes both again.
  EXPECT_EQ(sink.counts, (std::vector<int64_t>{3, 5}));
  auto logged = env.core->WithMessage("Error scraping metrics");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("scraper")->AsString(), "kubelet");
  EXPECT_EQ(logged[0].Find("error")->AsString(), "scrape ran out of memory");
  AttributeSet attrs{{"receiver", std::string("hostmetrics/h")}, {"scraper", std::string("kubelet")}};
  // Only the second scrape counts. The 5 points built before the exception appear neither as
  // scraped nor as errored.
  EXPECT_EQ(env.meters->Sum("tessark_scraper_scraped_metric_points", attrs), 2);
  EXPECT_EQ(env.meters->Sum("tessark_scraper_errored_metric_points", attrs), 0);
  auto spans = env.tracers->Spans();
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans[0].name, "scraper/kubelet/ScrapeMetrics");
  EXPECT_EQ(spans[0].error, "scrape ran out of memory");
}

// With no scrapers the batch is empty but is still handed over. The sink refuses the first one,
// and the second tick shows that such a refusal does not stop the cycles.
TEST(ControllerTest, EveryTickHandsOverABatchEvenWithoutScrapers) {
  Env env;
  Sink<tmetric::Metrics> sink;
  sink.err = Error::New("pipeline full");
  // The timeout of 5s is what the deadline check at the end looks for: the context given to the
  // consumer carries it too.
  auto ctrl = NewMetricsController(Env::Config(0s, 5s), env.set, sink.Consumer(), env.Options({}));
  ASSERT_TRUE(ctrl.ok());
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  sink.AwaitBatches(1);
  env.ticker->AwaitTaken();
  env.ticker->Tick();
  sink.AwaitBatches(2);
  ASSERT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  EXPECT_EQ(sink.counts, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(sink.had_deadline, (std::vector<bool>{true, true}));  // the timeout covers the hand-over
}

// The delay of an hour keeps the controller from its first cycle, so Shutdown has to interrupt the
// wait. The scrapers are shut down even though they never scraped.
TEST(ControllerTest, ShutdownDuringInitialDelayRunsNoCycle) {
  Env env;
  Sink<tmetric::Metrics> sink;
  int scrapes = 0;
  // The comma expression counts the call first and then yields the batch, so scrapes would be
  // above 0 if a cycle had run.
  auto a = MetricsScraper([&] { return ++scrapes, scraper::Scraped<tmetric::Metrics>{MakeMetrics(1)}; },
                          {.shutdown = {[](const Context&) { return Error::New("a busy"); }}});
  auto b = MetricsScraper([&] { return ++scrapes, scraper::Scraped<tmetric::Metrics>{MakeMetrics(1)}; },
                          {.shutdown = {[](const Context&) { return Error::New("b busy"); }}});
  auto ctrl = NewMetricsController(Env::Config(1h), env.set, sink.Consumer(),
                                   env.Options({AddMetricsScraper(component::MustNewType("a"), a),
                                                AddMetricsScraper(component::MustNewType("b"), b)}));
  ASSERT_TRUE(ctrl.ok());
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  Error err = (*ctrl)->Shutdown(Context::Background());
  // An error from the first scraper does not keep the second from being shut down; both messages
  // are joined in scraper order.
  EXPECT_EQ(err.Message(), "a busy; b busy");
  EXPECT_EQ(scrapes, 0);
  EXPECT_TRUE(sink.counts.empty());
  EXPECT_EQ(env.ticker, nullptr);  // the ticker is made only after the delay
}

// The state of a scraper that blocks in its scrape until released or, if it
// heeds its context, until the context ends.
struct Blocker {
  // Publishes entered and the deadline, then blocks. Waiting gives up the mutex, so the test can
  // read the state or call Release meanwhile. The result is one point without an error even after
  // cancellation, which leaves it to the controller to drop a late batch.
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx, bool heed) {
    std::unique_lock lock(mu);
    entered = true;
    deadline = ctx.Deadline();
    cv.notify_all();
    if (heed) {
      // Ends on release or when the context ends, whichever comes first. The other branch sees
      // only the release and so stands for a scraper that ignores cancellation.
      ctx.Wait(cv, lock, [&] { return released; });
    } else {
      cv.wait(lock, [&] { return released; });
    }
    // Recorded while the mutex is held again, so a test that polls it under the lock sees it only
    // once the wait is over.
    ctx_err = ctx.Err();
    return {MakeMetrics(1)};
  }
  // Gives up after a minute and returns false, so a controller that never scrapes fails the test
  // at its assertion.
  bool AwaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return entered; });
  }
  // The flag stays set, so a scrape that starts after the release does not block. The mutex is let
  // go before the notification so that the woken thread can take it at once.
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  bool entered = false;
  bool released = false;
  // Stays empty if the context carries no deadline.
  std::optional<Context::Clock::time_point> deadline;
  Error ctx_err;
};

// Calls Shutdown on a thread of its own and waits (a generous minute) for it
// to return; if it does not, runs unblock and waits on, so that a shutdown
// that hangs fails the test instead of hanging it.
bool ShutdownReturns(component::Component& c, const std::function<void()>& unblock) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    EXPECT_TRUE(c.Shutdown(Context::Background()).ok());
    // The flag is set under the mutex, so the waiter cannot miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool returned = false;
  {
    std::unique_lock lock(mu);
    returned = cv.wait_for(lock, 60s, [&] { return done; });
  }
  // The mutex is free again here. The thread needs it to set done, so holding it through the join
  // would deadlock.
  if (!returned) unblock();
  // The thread refers to locals of this function, so it has to be joined before they go. A
  // shutdown that ends only after unblock still returns false, because returned was fixed before.
  t.join();
  return returned;
}

TEST(ControllerTest, ShutdownCancelsTheRunningCycle) {
  // Either bound, the interval of 2h or the timeout of 1h, is far beyond the minute
  // ShutdownReturns waits. A shutdown that returns in time was therefore brought about by
  // cancellation and not by the deadline.
  for (std::chrono::nanoseconds timeout : {0ns, std::chrono::nanoseconds(1h)}) {
    SCOPED_TRACE(timeout.count());
    Env env;
    Sink<tmetric::Metrics> sink;
    // Shared with the scraper's lambda, so the state lives as long as a scrape can still use it.
    auto blocker = std::make_shared<Blocker>();
    auto s = scraper::NewMetrics([blocker](const Context& ctx) { return blocker->Scrape(ctx, true); }).value();
    ControllerConfig cfg = Env::Config(0s, timeout);
    cfg.collection_interval = 2h;
    // Taken before the controller exists, so the deadline can lie a little later than started plus
    // the bound. The extra minute below allows for that.
    const auto started = Context::Clock::now();
    auto ctrl = NewMetricsController(cfg, env.set, sink.Consumer(),
                                     env.Options({AddMetricsScraper(component::MustNewType("slow"), s)}));
    ASSERT_TRUE(ctrl.ok());
    ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
    ASSERT_TRUE(blocker->AwaitEntered());
    EXPECT_TRUE(ShutdownReturns(**ctrl, [&] { blocker->Release(); }));
    EXPECT_EQ(blocker->ctx_err, Context::Canceled());
    // The cycle is bounded even without a timeout: by the collection interval.
    EXPECT_LE(blocker->deadline.value_or(Context::Clock::time_point::max()),
              started + (timeout.count() > 0 ? timeout : cfg.collection_interval) + 1min);
    EXPECT_TRUE(
        env.core->WithMessage("Scraper did not return by its deadline; shutting down without waiting for it").empty());
  }
}

// Told that the service's stop begins, every controller cancels its running
// cycle at once, before any is shut down: the scrapes of many receivers end
// together instead of one after another.
TEST(ControllerTest, StopBeginsCancelsTheRunningCycleOfEveryController) {
  Env env;
  Sink<tmetric::Metrics> sink;
  ControllerConfig cfg = Env::Config(0s, 0ns);
  cfg.collection_interval = 2h;
  std::vector<std::shared_ptr<Blocker>> blockers;
  std::vector<std::shared_ptr<component::Component>> controllers;
  for (int i = 0; i < 3; ++i) {
    auto blocker = std::make_shared<Blocker>();
    auto s = scraper::NewMetrics([blocker](const Context& ctx) { return blocker->Scrape(ctx, true); }).value();
    auto ctrl = NewMetricsController(cfg, env.set, sink.Consumer(),
                                     env.Options({AddMetricsScraper(component::MustNewType("slow"), s)}));
    ASSERT_TRUE(ctrl.ok());
    ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
    // Waiting here for each scrape makes sure that all three are blocked before the first
    // StopBegins is sent.
    ASSERT_TRUE(blocker->AwaitEntered());
    blockers.push_back(blocker);
    controllers.push_back(*ctrl);
  }
  for (auto& c : controllers) {
    // The controller is held as a plain component, so the listener interface has to be looked up
    // at run time; null would mean that the controller does not offer it.
    auto* listener = dynamic_cast<component::StopListener*>(c.get());
    ASSERT_NE(listener, nullptr);
    listener->StopBegins();
  }
  // Every scrape ended with its context, none of the controllers shut down.
  for (auto& b : blockers) {
    const auto ended = [&] {
      std::lock_guard lock(b->mu);
      return static_cast<bool>(b->ctx_err);
    };
    // Nothing is notified when ctx_err is set, so the test polls, for at most a minute. The
    // expectation after the loop decides, whichever condition ended it.
    for (const auto end = Context::Clock::now() + 60s; !ended() && Context::Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(b->mu);
    EXPECT_EQ(b->ctx_err, Context::Canceled());
  }
  // StopBegins ends only the running cycle, so each controller still gets its Shutdown.
  for (auto& c : controllers) EXPECT_TRUE(ShutdownReturns(*c, [] {}));
}

// The scraper waits only for Release, so Shutdown can wait for it no longer than the cycle's
// deadline. In both cases that bound is 20ms, once from the timeout and once from the interval.
TEST(ControllerTest, ShutdownLeavesAScraperThatIgnoresCancellationBehind) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout, interval;
  };
  const Case cases[] = {
      {"bounded by the timeout", 20ms, 2h},
      {"no timeout: bounded by the collection interval", 0ns, 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Sink<tmetric::Metrics> sink;
    auto blocker = std::make_shared<Blocker>();
    auto s = scraper::NewMetrics([blocker](const Context& ctx) { return blocker->Scrape(ctx, false); }).value();
    // Watches the scraper's lifetime without prolonging it. Once s is reset below, only the
    // controller and its running task can keep it alive.
    const std::weak_ptr<scraper::Metrics> kept = s;
    ControllerConfig cfg = Env::Config(0s, c.timeout);
    cfg.collection_interval = c.interval;
    auto ctrl = NewMetricsController(cfg, env.set, sink.Consumer(),
                                     env.Options({AddMetricsScraper(component::MustNewType("stuck"), s)}));
    s.reset();
    ASSERT_TRUE(ctrl.ok());
    ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
    ASSERT_TRUE(blocker->AwaitEntered());
    EXPECT_TRUE(ShutdownReturns(**ctrl, [&] { blocker->Release(); }));
    // Left behind: the scraper stays alive while it still runs, even once
    // the controller is gone.
    ctrl = Error::New("gone");
    EXPECT_FALSE(kept.expired());
    // Once it returns, the task ends and frees what it held; what the
    // scraper returned so late is not handed over.
    blocker->Release();
    for (auto end = Context::Clock::now() + 60s; !kept.expired() && Context::Clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(kept.expired());
    {
      // The lock is needed although the controller is gone, since the task it left behind ran past
      // the shutdown.
      std::lock_guard lock(sink.mu);
      EXPECT_TRUE(sink.counts.empty());
    }
    auto warned = env.core->WithMessage("Scraper did not return by its deadline; shutting down without waiting for it");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].entry.level, Level::Warn);
    EXPECT_EQ(warned[0].Find("scraper")->AsString(), "stuck");
  }
}

// A cycle that outlasts the interval: the ticks that came meanwhile make one
// more cycle right after it, not one each, and cycles never overlap.
TEST(ControllerTest, OverrunningCycleIsFollowedByOneCycleNotABacklog) {
  Env env;
  Sink<tmetric::Metrics> sink;
  auto blocker = std::make_shared<Blocker>();
  // running counts the scrapes under way and most keeps the highest value seen, so 1 at the end
  // means that no two overlapped.
  std::atomic<int> scrapes{0}, running{0}, most{0};
  auto s = scraper::NewMetrics([&, blocker](const Context& ctx) {
             int now = ++running;
             most = std::max(most.load(), now);
             scraper::Scraped<tmetric::Metrics> out{MakeMetrics(1)};
             // Only the first scrape blocks. Its result replaces the batch built above, so each
             // cycle hands over one point.
             if (++scrapes == 1) out = blocker->Scrape(ctx, false);
             --running;
             return out;
           }).value();
  // The timeout is longer than the interval on purpose. Without it the blocked cycle would be
  // bounded by the 10ms interval and cancelled before the ticks are through.
  ControllerConfig cfg = Env::Config(0s, 1h);
  cfg.collection_interval = 10ms;
  auto ctrl = NewMetricsController(cfg, env.set, sink.Consumer(),
                                   env.Options({AddMetricsScraper(component::MustNewType("slow"), s)}));
  ASSERT_TRUE(ctrl.ok());
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(blocker->AwaitEntered());
  for (int i = 0; i < 5; ++i) env.ticker->Tick();  // five intervals pass during the first cycle
  blocker->Release();
  sink.AwaitBatches(2);
  env.ticker->AwaitTaken();  // the controller waits for the next tick again
  // The five ticks made one cycle, so there are 2 scrapes in all and not 6. A further tick then
  // starts the third, which shows that no tick was left over.
  EXPECT_EQ(scrapes.load(), 2);
  env.ticker->Tick();
  sink.AwaitBatches(3);
  ASSERT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  EXPECT_EQ(scrapes.load(), 3);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(sink.counts, (std::vector<int64_t>{1, 1, 1}));
}

TEST(ControllerTest, StartStopsAtTheFirstFailingScraper) {
  Env env;
  Sink<tmetric::Metrics> sink;
  std::vector<std::string> started, stopped;
  // The name and error are captured by copy because they are parameters of make, which has
  // returned by the time the callbacks run. The two vectors are captured by reference and collect
  // the order of calls.
  auto make = [&](std::string name, Error start_err) {
    return MetricsScraper([] { return scraper::Scraped<tmetric::Metrics>{MakeMetrics(0)}; },
                          {.start = {[&, name, start_err](const Context&, const std::shared_ptr<component::Host>&) {
                             started.push_back(name);
                             return start_err;
                           }},
                           .shutdown = {[&, name](const Context&) {
                             stopped.push_back(name);
                             return Error();
                           }}});
  };
  const Error refused = Error::New("no permission");
  auto ctrl = NewMetricsController(Env::Config(), env.set, sink.Consumer(),
                                   env.Options({AddMetricsScraper(component::MustNewType("a"), make("a", {})),
                                                AddMetricsScraper(component::MustNewType("b"), make("b", refused)),
                                                AddMetricsScraper(component::MustNewType("c"), make("c", {}))}));
  ASSERT_TRUE(ctrl.ok());
  // The scraper's own error comes back unchanged, and c is never started.
  EXPECT_TRUE((*ctrl)->Start(Context::Background(), nullptr) == refused);
  EXPECT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
  // Shutdown covers every scraper, including b, whose start failed, and c, which was not started.
  // A scraper's shutdown must therefore cope with a start that did not succeed or never came.
  EXPECT_EQ(stopped, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(sink.counts.empty());
}

TEST(ControllerTest, ConstructionErrors) {
  Env env;
  Sink<tmetric::Metrics> sink;
  const Error broken = Error::New("bad config");
  // Creates metrics scrapers only, and each attempt fails. The metrics controller thus returns the
  // factory's own error, while the logs controller fails because the factory has no logs side.
  auto failing = scraper::NewFactory(
      component::MustNewType("x"), {},
      {.metrics = {[&](const Context&, const scraper::Settings&,
                       const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Metrics>> { return broken; },
                   component::StabilityLevel::Alpha}});
  auto ctrl = NewMetricsController(Env::Config(), env.set, sink.Consumer(),
                                   env.Options({AddFactoryWithConfig(failing, nullptr)}));
  ASSERT_FALSE(ctrl.ok());
  EXPECT_TRUE(ctrl.error() == broken);
  Sink<tlog::Logs> logs_sink;
  auto logs = NewLogsController(Env::Config(), env.set, logs_sink.Consumer(),
                                env.Options({AddFactoryWithConfig(failing, nullptr)}));
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().Message(), "telemetry type is not supported");
}

TEST(ControllerTest, LogsScrapersAreObservedAsLogs) {
  Env env;
  Sink<tlog::Logs> sink;
  // Returns 3 records together with a partial error that reports 1 failure, so the batch is kept
  // and both counters move.
  auto s = scraper::NewLogs([](const Context&) {
             tlog::Logs ld = tlog::NewLogs();
             auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
             for (int i = 0; i < 3; ++i) records.AppendEmpty();
             return scraper::Scraped<tlog::Logs>{ld, scrapererror::NewPartialScrapeError(Error::New("slow query"), 1)};
           }).value();
  auto f = scraper::NewFactory(component::MustNewType("sqlquery"), {},
                               {.logs = {[s](const Context&, const scraper::Settings& sset,
                                             const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Logs>> {
                                           // The scraper is given an id made of the factory's
                                           // type, not the receiver's id from the settings in env.
                                           EXPECT_EQ(sset.id.String(), "sqlquery");
                                           return s;
                                         },
                                         component::StabilityLevel::Alpha}});
  auto ctrl = NewLogsController(Env::Config(), env.set, sink.Consumer(),
                                env.Options({AddFactoryWithConfig(f, nullptr)}));
  ASSERT_TRUE(ctrl.ok()) << ctrl.error().Message();
  ASSERT_TRUE((*ctrl)->Start(Context::Background(), nullptr).ok());
  sink.AwaitBatches(1);
  ASSERT_TRUE((*ctrl)->Shutdown(Context::Background()).ok());
  EXPECT_EQ(sink.counts, (std::vector<int64_t>{3}));
  auto spans = env.tracers->Spans();
  ASSERT_GE(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "scraper/sqlquery/ScrapeLogs");
  EXPECT_EQ(std::get<std::string>(*spans[0].Attr("format")), "logs");
  EXPECT_EQ(std::get<int64_t>(*spans[0].Attr("scraped_log_records")), 3);
  // Comes from the count in the partial error and is not taken off the 3 scraped records.
  EXPECT_EQ(std::get<int64_t>(*spans[0].Attr("errored_log_records")), 1);
  AttributeSet attrs{{"receiver", std::string("hostmetrics/h")}, {"scraper", std::string("sqlquery")}};
  EXPECT_EQ(env.meters->Sum("tessark_scraper_scraped_log_records", attrs), 3);
  EXPECT_EQ(env.meters->Sum("tessark_scraper_errored_log_records", attrs), 1);
  EXPECT_EQ(env.core->WithMessage("Error scraping logs").size(), 1u);
  EXPECT_EQ(env.meters->Find("tessark_scraper_scraped_log_records", attrs)->description,
            "Number of log records successfully scraped. [Alpha]");
}

}  // namespace
}  // namespace quarnel::scraperhelper
