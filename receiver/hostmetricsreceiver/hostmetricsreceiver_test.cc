/*
 * Tests the receiver from decoding to delivery. Decode runs a section through the factory's
 * default configuration, HostTree provides a small fake host under a temporary root_path, and Sink
 * collects batches and lets a test wait for them. The first tests look only at decoding,
 * validation, the scraper table and the gates; the later ones create receivers and check what they
 * send. Root path and gates are process-wide state, so the fixture resets the first, and the test
 * that changes gates puts them back.
 */
#include "receiver/hostmetricsreceiver/factory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/base/log.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/config.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/filesystemscraper.h"
#include "receiver/hostmetricsreceiver/scrapers.h"
#include "tdata/tlog/logs.h"

namespace quarnel::hostmetricsreceiver {
namespace {

namespace fs = std::filesystem;

// Returns a copy of the decoded record, or the decoding error. Validation is not part of it, so a
// test can look at a record that Validate would refuse.
Result<Config> Decode(const cfgmap::Value::Map& section) {
  std::shared_ptr<component::Config> cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(section);
  if (Error err = conf.Unmarshal(cfg.get())) return err;
  return *component::RecordOf<Config>(cfg);
}

// The root path is remembered for the whole process, so it is reset on both sides of each test;
// otherwise one test's host tree would carry over into the next.
class HostMetricsReceiver : public ::testing::Test {
 protected:
  void SetUp() override { hostrootenv::ResetRootPathForTesting(); }
  void TearDown() override { hostrootenv::ResetRootPathForTesting(); }
};

TEST_F(HostMetricsReceiver, ScrapersAreDecodedThroughTheTable) {
  // `cpu` has a null value and `load` a map, the two ways to name a scraper: with its defaults
  // only, or with settings of its own.
  Result<Config> cfg = Decode({{"collection_interval", "10s"},
                               {"scrapers", cfgmap::Value::Map{{"cpu", cfgmap::Value()},
                                                               {"load", cfgmap::Value::Map{{"cpu_average", true}}}}}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->controller_config.collection_interval, std::chrono::seconds(10));
  // Not in the section, so the default of five minutes has to survive the decoding.
  EXPECT_EQ(cfg->metadata_collection_interval, std::chrono::minutes(5));
  ASSERT_EQ(cfg->scrapers.size(), 2u);
  const auto* cpu = component::RecordOf<cpuscraper::Config>(cfg->scrapers.at("cpu"));
  ASSERT_NE(cpu, nullptr);
  // Shows that the null value left the cpu scraper's own defaults in place.
  EXPECT_TRUE(cpu->metrics_builder_config.metrics.system_cpu_time.enabled);
  EXPECT_FALSE(cfg->Validate());
}

TEST_F(HostMetricsReceiver, DecodingErrors) {
  struct Case {
    cfgmap::Value::Map scrapers;
    std::string want;
  };
  // One case for each way a scraper key can fail: a valid name without a scraper, a name that is
  // not a valid type, and a known scraper with a setting it does not take.
  const Case cases[] = {
      {{{"cpus", cfgmap::Value()}}, "invalid scraper key: cpus"},
      {{{"cp-u", cfgmap::Value()}}, "invalid scraper key name: cp-u"},
      {{{"cpu", cfgmap::Value::Map{{"bogus", 1}}}}, "error reading settings for scraper type \"cpu\": "},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Decode({{"scrapers", c.scrapers}});
    ASSERT_FALSE(cfg.ok()) << c.want;
    // The decoder puts the section's key path before the receiver's text.
    EXPECT_NE(cfg.error().Message().find(c.want), std::string::npos) << cfg.error().Message();
  }
  // Here the section itself is a string and not a map, so the failure comes from fetching it,
  // before any scraper key is looked at.
  Result<Config> scalar = Decode({{"scrapers", "cpu"}});
  ASSERT_FALSE(scalar.ok());
  EXPECT_NE(scalar.error().Message().find("unexpected sub-config value kind for key:scrapers"), std::string::npos)
      << scalar.error().Message();
}

TEST_F(HostMetricsReceiver, ValidationJoinsItsChecks) {
  // The default record has no scrapers, so together with the two changes below all three checks
  // fail at once.
  Config cfg = DefaultConfig();
  cfg.metadata_collection_interval = std::chrono::seconds(-1);
  cfg.root_path = "/no/such/root";
  // The messages come one per line, in the order in which Validate makes its checks.
  EXPECT_EQ(cfg.Validate().Message(),
            "must specify at least one scraper when using host_metrics receiver\n"
            "metadata_collection_interval must not be negative\n"
            "invalid root_path: stat /no/such/root: No such file or directory");
  // `mode` is no attribute of system.cpu.time, but it is well-formed, so decoding accepts it and
  // only validation can find it.
  Result<Config> bad = Decode(
      {{"scrapers",
        cfgmap::Value::Map{
            {"cpu", cfgmap::Value::Map{
                        {"metrics",
                         cfgmap::Value::Map{{"system.cpu.time",
                                             cfgmap::Value::Map{{"attributes", cfgmap::Value::List{"mode"}}}}}}}}}}});
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  std::shared_ptr<component::Config> holder = component::NewConfig(*bad);
  // Goes through cfgmap::Validate and not Config::Validate, because the latter does not look into
  // the scrapers' settings.
  Error err = cfgmap::Validate(*holder);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("metric system.cpu.time doesn't have an attribute mode, valid attributes: [cpu, state]"),
            std::string::npos)
      << err.Message();
}

// Pins the order as well as the set, since the table's order is also that of the names offered in
// the error for an unknown scraper.
TEST_F(HostMetricsReceiver, TheScraperTableHasTheBuiltScrapersInOrder) {
  std::vector<std::string> types;
  for (const ScraperEntry& e : ScraperFactories()) types.push_back(e.factory->Type().String());
  EXPECT_EQ(types, (std::vector<std::string>{"cpu", "disk", "filesystem", "load", "memory", "network", "nfs", "paging",
                                             "processes", "process", "system"}));
  EXPECT_EQ(NewFactory()->Type().String(), "host_metrics");
}

TEST_F(HostMetricsReceiver, GatesAreRegisteredWithTheirStages) {
  (void)NewFactory();
  // Two gates are on by default and two are off. A test that switches one must restore it, or this
  // check would depend on the order of the tests.
  EXPECT_TRUE(metadata::BootTimeCacheGate().IsEnabled());
  EXPECT_TRUE(metadata::UseLinuxMemAvailableGate().IsEnabled());
  EXPECT_FALSE(metadata::DontEmitV0SystemConventionsGate().IsEnabled());
  EXPECT_FALSE(metadata::EmitV1SystemConventionsGate().IsEnabled());
  EXPECT_EQ(metadata::EmitV1SystemConventionsGate().ID(), "receiver.hostmetrics.EmitV1SystemConventions");
}

// A host tree under root_path: the load scraper reads its loadavg.
struct HostTree {
  HostTree() {
    // The process id keeps test processes that run at the same time apart. Within one process each
    // HostTree has the same path, so only one may exist at a time.
    root = fs::path(::testing::TempDir()) / ("hostmetrics-" + std::to_string(::getpid()));
    fs::create_directories(root / "proc");
    // One CPU line gives one logical core, and btime is the boot time in seconds since the epoch.
    std::ofstream(root / "proc/stat") << "cpu0 1 1 1 1\nbtime 1234\n";
    // The load averages over 1, 5 and 15 minutes, all different so that a mix-up would show.
    std::ofstream(root / "proc/loadavg") << "4.00 3.00 2.00 1/1 1\n";
  }
  ~HostTree() { fs::remove_all(root); }
  fs::path root;
};

// Collects batches of one signal type, metrics or logs. The callback refers to this object, so it
// has to outlive the receiver that delivers to it.
template <class B>
struct Sink {
  consumer::ConsumerPtr<B> Consumer() {
    return consumer::NewConsumer<B>([this](const Context&, B b) {
             std::lock_guard lock(mu);
             batches.push_back(b);
             cv.notify_all();
             return Error();
           })
        .value();
  }
  // Blocks until at least n batches have come, without a time limit. The predicate is checked
  // under the lock before the first wait, so batches that came earlier count.
  void Await(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return batches.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<B> batches;
};

component::CreateSettings Settings() {
  component::CreateSettings set;
  set.id = component::MustNewID("host_metrics");
  return set;
}

// The filesystem scraper has no settings here, so the root path in its configuration can only have
// come from the table's hook. `disk` has no hook and learns of the root path through the
// environment passed to its factory.
TEST_F(HostMetricsReceiver, OnlyTheFilesystemScraperTakesTheRootPath) {
  HostTree tree;
  Result<Config> cfg = Decode(
      {{"root_path", tree.root.string()},
       {"scrapers", cfgmap::Value::Map{{"filesystem", cfgmap::Value()}, {"disk", cfgmap::Value()}}}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const auto* fs = component::RecordOf<filesystemscraper::Config>(cfg->scrapers.at("filesystem"));
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->root_path, tree.root.string());
  EXPECT_EQ(FindScraper("disk")->set_root_path, nullptr);
}

TEST_F(HostMetricsReceiver, ScrapersReadTheHostUnderRootPath) {
  // Clears host variables inherited from the shell, so that the paths follow from root_path alone.
  for (const auto& v : hostrootenv::kHostVariables) ::unsetenv(std::string(v.name).c_str());
  HostTree tree;
  // The short initial delay brings the first scrape almost at once; one scrape is all the test
  // waits for.
  Result<Config> cfg = Decode({{"initial_delay", "1ms"},
                               {"root_path", tree.root.string()},
                               {"scrapers", cfgmap::Value::Map{{"load", cfgmap::Value()}}}});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_FALSE(cfg->Validate());
  Sink<tmetric::Metrics> sink;
  auto rcv = NewFactory()->CreateMetrics(Context::Background(), Settings(), component::NewConfig(*cfg),
                                         sink.Consumer());
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  ASSERT_FALSE((*rcv)->Start(Context::Background(), nullptr));
  sink.Await(1);
  ASSERT_FALSE((*rcv)->Shutdown(Context::Background()));
  const tmetric::Metrics md = sink.batches[0];
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  tmetric::MetricSlice ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  // One metric for each of the three averages in loadavg.
  ASSERT_EQ(ms.Len(), 3);
  EXPECT_EQ(ms.At(0).Name(), "system.cpu.load_average.15m");
  tmetric::NumberDataPoint dp = ms.At(0).Gauge().DataPoints().At(0);
  // The metric at index 0 is the 15 minute average, the third number of `4.00 3.00 2.00`.
  EXPECT_EQ(dp.DoubleValue(), 2.0);
  // The start time is btime in nanoseconds: 1234 x 1,000,000,000.
  EXPECT_EQ(static_cast<uint64_t>(dp.StartTimestamp()), 1234'000'000'000u);
}

// The process scraper counts the logical cores when it is made: under
// root_path, those of the host tree, so a tree without a stat file fails
// the creation and names the tree's file.
TEST_F(HostMetricsReceiver, TheProcessScraperCountsTheCoresOfTheRootPath) {
  for (const auto& v : hostrootenv::kHostVariables) ::unsetenv(std::string(v.name).c_str());
  HostTree tree;
  fs::remove(tree.root / "proc/stat");
  Result<Config> cfg = Decode(
      {{"root_path", tree.root.string()}, {"scrapers", cfgmap::Value::Map{{"process", cfgmap::Value()}}}});
  // Decoding succeeds without the stat file; the host is read only when the scraper is created.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<tmetric::Metrics> sink;
  auto rcv = NewFactory()->CreateMetrics(Context::Background(), Settings(), component::NewConfig(*cfg),
                                         sink.Consumer());
  ASSERT_FALSE(rcv.ok());
  EXPECT_EQ(rcv.error().Message(), "error getting number of logical cores: open " + (tree.root / "proc/stat").string() +
                                       ": No such file or directory");
}

TEST_F(HostMetricsReceiver, TheV1GateSwitchesTheProcessScraperGateForTheProcess) {
  (void)NewFactory();
  // Registered by the process scraper when it is linked; here if it is not.
  (void)featuregate::GlobalRegistry().Register(metadata::kProcessEmitV1GateID, featuregate::Stage::Alpha);
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace(metadata::kEmitV1GateID, true);
  auto core = std::make_shared<ObserverCore>();
  component::CreateSettings set = Settings();
  set.telemetry.logger = Logger(core);
  // Only the system scraper is configured: the gate is switched whether or not this receiver runs
  // a process scraper.
  Config cfg = DefaultConfig();
  cfg.scrapers["system"] = FindScraper("system")->factory->CreateDefaultConfig();
  Sink<tmetric::Metrics> sink;
  auto rcv = NewFactory()->CreateMetrics(Context::Background(), set, component::NewConfig(cfg), sink.Consumer());
  // Ends the receiver gate's scope right after creation, so the check below shows that the scraper
  // gate stays on by itself.
  scoped_gate.reset();
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  bool on = false;
  // Looks the gate up by its ID in the registry, where the receiver switched it.
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    if (g.ID() == metadata::kProcessEmitV1GateID) on = g.IsEnabled();
  });
  EXPECT_TRUE(on);
  // Puts the scraper gate back for the tests that follow, since the receiver leaves it on.
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(metadata::kProcessEmitV1GateID, false));
  std::vector<ObserverCore::Logged> warned = core->WithMessage(
      "receiver-level gate enabled, enabling process scraper gate for the entire collector process. This affects all "
      "process scrapers running in this process, not just this receiver instance");
  // Exactly one, as the v0 gate is off and so gives no warning of its own.
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_NE(warned[0].Find("scraper-gate"), nullptr);
  EXPECT_EQ(warned[0].Find("scraper-gate")->AsString(), metadata::kProcessEmitV1GateID);
}

TEST_F(HostMetricsReceiver, OneEntityEventWithoutAnIntervalAtZero) {
  Config cfg = DefaultConfig();
  cfg.metadata_collection_interval = std::chrono::nanoseconds(0);
  Sink<tlog::Logs> sink;
  auto rcv = NewFactory()->CreateLogs(Context::Background(), Settings(), component::NewConfig(cfg), sink.Consumer());
  ASSERT_TRUE(rcv.ok());
  // A null host is fine here, because this receiver's Start does not use it.
  ASSERT_FALSE((*rcv)->Start(Context::Background(), nullptr));
  ASSERT_FALSE((*rcv)->Shutdown(Context::Background()));
  // Start sent the event on this thread and, with an interval of 0, started no other, so the
  // batches can be read without the lock.
  ASSERT_EQ(sink.batches.size(), 1u);
  tlog::LogRecord lr = sink.batches[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  bool has_interval = false;
  std::string type;
  lr.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
    // Matches any key that contains the word, so the check does not hang on the exact attribute
    // name.
    if (k.find("interval") != std::string_view::npos) has_interval = true;
    if (k == "otel.entity.type" || k == "entity.type") type = v.Str();
    // Returning true keeps the iteration going through all the attributes.
    return true;
  });
  EXPECT_FALSE(has_interval);
  EXPECT_EQ(type, "host");
  EXPECT_NE(static_cast<uint64_t>(lr.Timestamp()), 0u);
}

TEST_F(HostMetricsReceiver, PeriodicEntityEventsStopWithShutdown) {
  Config cfg = DefaultConfig();
  cfg.metadata_collection_interval = std::chrono::milliseconds(5);
  Sink<tlog::Logs> sink;
  auto rcv = NewFactory()->CreateLogs(Context::Background(), Settings(), component::NewConfig(cfg), sink.Consumer());
  ASSERT_TRUE(rcv.ok());
  ASSERT_FALSE((*rcv)->Start(Context::Background(), nullptr));
  // The first event comes from Start itself, so waiting for three proves that the thread's loop
  // has run at least twice.
  sink.Await(3);
  ASSERT_FALSE((*rcv)->Shutdown(Context::Background()));
  size_t after;
  {
    // Scoped so that the mutex is free during the sleep; held any longer, it would block a late
    // event and hide it from the test.
    std::lock_guard lock(sink.mu);
    after = sink.batches.size();
  }
  // Six periods of 5 ms, enough for a loop that was still running to add further batches.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.batches.size(), after);  // the task has ended: nothing after Shutdown
}

}  // namespace
}  // namespace quarnel::hostmetricsreceiver
