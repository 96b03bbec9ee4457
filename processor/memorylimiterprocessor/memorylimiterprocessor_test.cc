/*
 * Drives the factory through its public interface with fake memory figures, hand-driven tickers
 * and recording telemetry. Env supplies those parts, makes configuration records and provides
 * sinks that count what gets through. The tests create processors from shared or separate records,
 * then look at the tickers, log messages, counters and returned errors. Memory pressure is
 * simulated by storing a figure in alloc and ticking once, since a new figure has no effect until
 * the limiter checks.
 */
#include "processor/memorylimiterprocessor/factory.h"

#include <gtest/gtest.h>

#include "consumer/tdatabatch/tdatabatch.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::memorylimiterprocessor {
namespace {

using memorylimiter::ManualTicker;
using telemetry::AttributeSet;

// The complete set of counter names, so that one loop can also look at those a test leaves
// untouched.
const std::vector<std::string> kCounters = {
    "tessark_processor_memory_limiter_accepted_log_records",  "tessark_processor_memory_limiter_accepted_metric_points",
    "tessark_processor_memory_limiter_accepted_spans",        "tessark_processor_memory_limiter_refused_log_records",
    "tessark_processor_memory_limiter_refused_metric_points", "tessark_processor_memory_limiter_refused_spans"};

// Puts n empty records under one resource and one scope, so the item count is n while the batch
// count stays 1.
tlog::Logs MakeLogs(int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty();
  return logs;
}

// A factory whose limiters read an injected heap figure and tick by hand.
struct Env {
  // The lambdas below capture this, so an Env must stay at its address and outlive the processors
  // made from it. The ID set here turns up as the attribute value "memory_limiter/a".
  Env() {
    set.id = component::MustNewIDWithName("memory_limiter", "a");
    set.telemetry.meter_provider = meters;
    set.telemetry.logger = Logger(core);
    // The empty run_gc leaves the heap figure exactly as the test stored it. total_err is read at
    // call time, so a test can switch the failure on or off after construction.
    factory = NewFactory(
        {.limiter = {.read_mem_stats = [this] { return memorylimiter::MemStats{.alloc = alloc.load()}; },
                     .run_gc = [] {},
                     .total_memory_source = [this]() -> Result<uint64_t> {
                       if (total_err) return total_err;
                       return uint64_t{1000};
                     },
                     .new_ticker = [this](memorylimiter::Duration) -> std::unique_ptr<memorylimiter::Ticker> {
                       // The limiter takes ownership; the vector keeps a bare pointer that is good
                       // only while the limiter holds on to its ticker. One ticker is made per
                       // limiter, at creation and before any Start, so the vector's size counts
                       // limiters.
                       auto t = std::make_unique<ManualTicker>();
                       tickers.push_back(t.get());
                       return t;
                     }}});
  }
  // Each call returns a new record, even for the same limit. The interval has to be set because
  // the default configuration fails validation without one.
  static component::ConfigPtr Config(uint32_t limit_mib = 100) {
    memorylimiter::Config cfg = memorylimiter::NewDefaultConfig();
    cfg.check_interval = std::chrono::seconds(1);
    cfg.limit_mib = limit_mib;
    return component::NewConfig(cfg);
  }
  // Counts batches, not items, and all sinks of one Env add to the same number. The plain int is
  // enough because Consume runs on the calling thread.
  template <class B>
  consumer::ConsumerPtr<B> Sink() {
    return consumer::NewConsumer<B>([this](const Context&, B) {
             ++received;
             return Error();
           })
        .value();
  }
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  std::shared_ptr<xprocessor::Factory> factory;
  // Atomic because the test writes it while the limiter's check task may be reading it.
  std::atomic<uint64_t> alloc{0};
  // Empty by default, which makes the memory source succeed with 1000.
  Error total_err;
  std::vector<ManualTicker*> tickers;
  int received = 0;
};

TEST(MemoryLimiterProcessorTest, FactoryDeclaresItsTypeSignalsAndDefaults) {
  Env env;
  EXPECT_EQ(env.factory->Type().String(), "memory_limiter");
  EXPECT_EQ(env.factory->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(env.factory->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(env.factory->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(env.factory->ProfilesStability(), component::StabilityLevel::Alpha);
  component::ConfigPtr default_cfg = env.factory->CreateDefaultConfig();
  const auto* cfg = component::RecordOf<memorylimiter::Config>(default_cfg);
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->min_gc_interval_when_soft_limited, std::chrono::seconds(10));
  EXPECT_EQ(cfg->max_gc_interval_when_soft_limited, std::chrono::seconds(30));
  EXPECT_EQ(cfg->max_gc_interval_when_hard_limited, std::chrono::seconds(30));
  // The defaults are deliberately incomplete: a user has to choose an interval.
  EXPECT_EQ(cfg->Validate().Message(), "'check_interval' must be greater than zero");
}

// Checks sharing from both sides: two signals on one record give one limiter, and a second record
// with equal settings gives another.
TEST(MemoryLimiterProcessorTest, OneLimiterPerConfigurationRecord) {
  Env env;
  component::ConfigPtr shared = Env::Config();
  auto traces = env.factory->CreateTraces(Context::Background(), env.set, shared, env.Sink<ttrace::Traces>());
  auto logs = env.factory->CreateLogs(Context::Background(), env.set, shared, env.Sink<tlog::Logs>());
  ASSERT_TRUE(traces.ok()) << traces.error().Message();
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  // This message is logged once per limiter, so its count tells how many were built, independently
  // of the ticker count.
  EXPECT_EQ(env.core->WithMessage("Memory limiter configured").size(), 1u);
  ASSERT_EQ(env.tickers.size(), 1u);
  // The helper would report true had the factory not passed its own capabilities.
  EXPECT_FALSE((*logs)->Capabilities().mutates_data);

  // Both processors start before either stops, so the limiter has two users and the first shutdown
  // must leave the ticker running.
  ASSERT_TRUE((*traces)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE((*logs)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE((*traces)->Shutdown(Context::Background()).ok());
  EXPECT_FALSE(env.tickers[0]->Stopped());  // the logs pipeline still uses it
  ASSERT_TRUE((*logs)->Shutdown(Context::Background()).ok());
  EXPECT_TRUE(env.tickers[0]->Stopped());

  // Equal settings in another record: a limiter of its own.
  auto other = env.factory->CreateLogs(Context::Background(), env.set, Env::Config(), env.Sink<tlog::Logs>());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(env.core->WithMessage("Memory limiter configured").size(), 2u);
  EXPECT_EQ(env.tickers.size(), 2u);
}

// A reload: the processors of the old record are all shut down, then new
// ones are made from a new record. The factory keeps nothing of the old one.
TEST(MemoryLimiterProcessorTest, TheLastShutdownLetsGoOfTheRecordAndItsLimiter) {
  Env env;
  component::ConfigPtr old_cfg = Env::Config();
  // A weak pointer watches the record without adding an owner of its own.
  const std::weak_ptr<component::Config> old_record = old_cfg;
  auto traces = env.factory->CreateTraces(Context::Background(), env.set, old_cfg, env.Sink<ttrace::Traces>());
  auto logs = env.factory->CreateLogs(Context::Background(), env.set, old_cfg, env.Sink<tlog::Logs>());
  ASSERT_TRUE(traces.ok());
  ASSERT_TRUE(logs.ok());
  ASSERT_TRUE((*traces)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE((*logs)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE((*traces)->Shutdown(Context::Background()).ok());

  // One of them still runs: a processor made now shares its limiter.
  auto metrics = env.factory->CreateMetrics(Context::Background(), env.set, old_cfg, env.Sink<tmetric::Metrics>());
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(env.tickers.size(), 1u);
  // Has to come before the shutdown of logs: the limiter then always has a user, and its first
  // ticker carries on without a break.
  ASSERT_TRUE((*metrics)->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE((*logs)->Shutdown(Context::Background()).ok());
  EXPECT_FALSE(env.tickers[0]->Stopped());
  ASSERT_TRUE((*metrics)->Shutdown(Context::Background()).ok());
  EXPECT_TRUE(env.tickers[0]->Stopped());

  component::ConfigPtr new_cfg = Env::Config(200);
  auto next = env.factory->CreateLogs(Context::Background(), env.set, new_cfg, env.Sink<tlog::Logs>());
  ASSERT_TRUE(next.ok());
  // The new record has a different address, so the lookup misses and a second limiter brings a
  // second ticker.
  ASSERT_EQ(env.tickers.size(), 2u);
  ASSERT_TRUE((*next)->Start(Context::Background(), nullptr).ok());
  EXPECT_FALSE(env.tickers[1]->Stopped());

  // The old processors are shut down but still held: the factory has let
  // go of their record all the same.
  old_cfg.reset();
  EXPECT_TRUE(old_record.expired());
  ASSERT_TRUE((*next)->Shutdown(Context::Background()).ok());
}

TEST(MemoryLimiterProcessorTest, AProcessorLetsGoOfItsLimiterWhenShutOrDropped) {
  struct Case {
    std::string name;
    bool start;
    bool shut_down;
    bool drop;
  };
  const Case cases[] = {
      {"started and shut down", true, true, false},
      {"shut down without a start", false, true, false},
      {"dropped without a start or shutdown", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Env per case, so no factory state or ticker carries over from the one before.
    Env env;
    component::ConfigPtr cfg = Env::Config();
    const std::weak_ptr<component::Config> record = cfg;
    auto created = env.factory->CreateLogs(Context::Background(), env.set, cfg, env.Sink<tlog::Logs>());
    ASSERT_TRUE(created.ok());
    std::shared_ptr<processor::Logs> logs = std::move(created).value();
    cfg.reset();
    EXPECT_FALSE(record.expired());  // held while the processor may run
    if (c.start) {
      ASSERT_TRUE(logs->Start(Context::Background(), nullptr).ok());
    }
    if (c.shut_down) {
      ASSERT_TRUE(logs->Shutdown(Context::Background()).ok());
    }
    if (c.drop) logs.reset();
    EXPECT_TRUE(record.expired());
  }
}

// Uses a 100 MiB limit and passes one batch of each kind before and after the figure rises, so the
// same two processors are seen in both states.
TEST(MemoryLimiterProcessorTest, RefusesWhileTheFlagIsSetAndCountsByProcessor) {
  Env env;
  component::ConfigPtr cfg = Env::Config(100);
  auto logs = env.factory->CreateLogs(Context::Background(), env.set, cfg, env.Sink<tlog::Logs>());
  auto profiles = env.factory->CreateProfiles(Context::Background(), env.set, cfg, env.Sink<tprofile::Profiles>());
  ASSERT_TRUE(logs.ok());
  ASSERT_TRUE(profiles.ok());
  // Starting logs alone is enough: profiles shares the limiter and so follows the same flag
  // without a start of its own.
  ASSERT_TRUE((*logs)->Start(Context::Background(), nullptr).ok());
  const AttributeSet attrs{{"processor", std::string("memory_limiter/a")}};

  EXPECT_TRUE((*logs)->ConsumeLogs(Context::Background(), MakeLogs(4)).ok());
  EXPECT_TRUE((*profiles)->ConsumeProfiles(Context::Background(), tprofile::NewProfiles()).ok());
  // One logs batch and one profiles batch, whereas the counter below gives 4 for the records
  // inside the first.
  EXPECT_EQ(env.received, 2);
  EXPECT_EQ(env.meters->Sum("tessark_processor_memory_limiter_accepted_log_records", attrs), 4);

  // 90 MiB also lies below the 100 MiB limit, so this shows that passing the soft limit is enough
  // for refusal.
  env.alloc = 90ull * 1048576;  // above the soft limit of 80 MiB
  // The order matters: the figure is stored first, then the tick makes the limiter read it, and
  // the wait keeps the next batch from overtaking the check task.
  env.tickers[0]->Tick();
  env.tickers[0]->AwaitTaken();
  // Ten records rather than four, so the refused sum cannot be mistaken for the accepted one.
  Error err = (*logs)->ConsumeLogs(Context::Background(), MakeLogs(10));
  EXPECT_EQ(err.Message(), "data refused due to high memory usage");
  // The helper turns only the skip sentinel into success, so this error reaches the caller and can
  // still be matched.
  EXPECT_TRUE(Is(err, memorylimiter::ErrMemoryRefused()));
  Error profiles_err = (*profiles)->ConsumeProfiles(Context::Background(), tprofile::NewProfiles());
  EXPECT_TRUE(Is(profiles_err, memorylimiter::ErrMemoryRefused()));
  EXPECT_EQ(env.received, 2);  // nothing more reached the next consumer
  EXPECT_EQ(env.meters->Sum("tessark_processor_memory_limiter_refused_log_records", attrs), 10);
  for (const std::string& name : kCounters) {
    // Counters that were never added to must be found as well, with a sum of 0; the profiles
    // batches sent above must not have raised them.
    const auto* s = env.meters->Find(name, attrs);
    ASSERT_NE(s, nullptr) << name;  // bound to the processor attribute alone
    if (name.find("log_records") == std::string::npos) {
      EXPECT_EQ(s->sum, 0) << name;
    }
  }
  const auto* counter = env.meters->Find("tessark_processor_memory_limiter_refused_spans", attrs);
  EXPECT_EQ(counter->unit, "{span}");
  EXPECT_EQ(counter->meter, "quarnel/memorylimiterprocessor");
  EXPECT_EQ(counter->description, "Number of spans that were rejected by the next component in the pipeline. [Alpha]");
  EXPECT_EQ(env.meters->Find("tessark_processor_memory_limiter_accepted_metric_points", attrs)->description,
            "Number of metric points successfully pushed into the next component in the pipeline. [Alpha]");
  // One start was made in this test, so one shutdown ends the check task.
  ASSERT_TRUE((*logs)->Shutdown(Context::Background()).ok());
}

// A percentage limit needs the total memory figure, which makes the injected source's failure
// reach CreateLogs.
TEST(MemoryLimiterProcessorTest, LimiterErrorsFailTheCreation) {
  Env env;
  env.total_err = Error::New("cgroup unreadable");
  memorylimiter::Config percent = memorylimiter::NewDefaultConfig();
  percent.check_interval = std::chrono::seconds(1);
  percent.limit_percentage = 50;
  // The same record serves both attempts, so a failed entry left in the factory's map would show
  // in the second.
  component::ConfigPtr cfg = component::NewConfig(percent);
  auto logs = env.factory->CreateLogs(Context::Background(), env.set, cfg, env.Sink<tlog::Logs>());
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().Message(),
            "failed to get total memory, use fixed memory settings (limit_mib): cgroup unreadable");
  // Nothing was stored: a later attempt asks again.
  env.total_err = Error();
  EXPECT_TRUE(env.factory->CreateLogs(Context::Background(), env.set, cfg, env.Sink<tlog::Logs>()).ok());
}

}  // namespace
}  // namespace quarnel::memorylimiterprocessor
