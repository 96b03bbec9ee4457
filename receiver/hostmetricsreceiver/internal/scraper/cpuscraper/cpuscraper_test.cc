/*
 * Tests the CPU scraper mostly on made-up readings. Fake supplies reader functions that look at
 * its fields on each call, so a test starts a scraper, scrapes, changes a field and scrapes again
 * to imitate passing time, a lost CPU or a read error. The expected values follow from Reading,
 * whose eight modes hold 1 to 8 times a scale. The last test reads the machine it runs on.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/cpuscraper/cpuscraper.h"

#include <gtest/gtest.h>

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::cpuscraper {
namespace {

// The modes of one CPU add up to 36 times scale, the denominator behind the utilisation checks.
std::vector<hoststats::CPUTimes> Reading(int n, double scale) {
  std::vector<hoststats::CPUTimes> out;
  for (int i = 0; i < n; ++i) {
    hoststats::CPUTimes t;
    t.cpu = "cpu" + std::to_string(i);
    t.user = 1 * scale;
    t.system = 2 * scale;
    t.idle = 3 * scale;
    t.irq = 4 * scale;
    t.nice = 5 * scale;
    t.softirq = 6 * scale;
    t.steal = 7 * scale;
    t.iowait = 8 * scale;
    out.push_back(t);
  }
  return out;
}

// The functions from MakeOps capture this, so a Fake must outlive its scraper and must not be
// moved or copied in its place.
struct Fake {
  int cpus = 4;
  double scale = 1;
  // Empty means the read succeeds; once set, every read of the times fails with it.
  Error times_err;
  Ops MakeOps() {
    // 100 seconds, which Start turns into a start timestamp of 100,000,000,000 nanoseconds.
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{100}; },
               .times = [this](const Context&) -> Result<std::vector<hoststats::CPUTimes>> {
                 if (times_err) return times_err;
                 return Reading(cpus, scale);
               },
               .logical_count = [this](const Context&) -> Result<int64_t> { return int64_t{cpus}; },
               .physical_count = [](const Context&) -> Result<int64_t> { return int64_t{2}; },
               .cpu_info = [](const Context&) -> Result<std::vector<hoststats::CPUInfo>> {
                 // A single entry, with a processor number other than its index 0, shows that the
                 // cpu attribute comes from the number.
                 return std::vector<hoststats::CPUInfo>{{.processor = 3,
                                                         .mhz = 2400.5,
                                                         .physical_id = "0",
                                                         .core_id = "3",
                                                         .vendor_id = {},
                                                         .family = {},
                                                         .model = {},
                                                         .model_name = {}}};
               },
               .now = [] { return uint64_t{5'000'000'000}; }};
  }
};

// The batch must hold at least one metric. If the name is absent, the test is marked failed and
// the first metric is returned, so the caller can go on to its own checks.
tmetric::Metric Find(const tmetric::Metrics& md, std::string_view name) {
  tmetric::MetricSlice ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  for (int i = 0; i < ms.Len(); ++i) {
    if (ms.At(i).Name() == name) return ms.At(i);
  }
  ADD_FAILURE() << "no metric " << name;
  return ms.At(0);
}

// Turns an absent attribute into a visible marker, so that a test can check that a point has no
// such attribute.
std::string Attr(const tmetric::NumberDataPoint& dp, std::string_view key) {
  auto [v, ok] = dp.Attributes().Get(key);
  return ok ? std::string(v.Str()) : "<none>";
}

// In the default configuration the time points carry only the state, so the four CPUs collapse
// into one point per mode.
TEST(CPUScraper, DefaultsSumTheCPUsPerMode) {
  Fake f;
  CPUScraper s(scraper::Settings{}, Config{}, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // The time and the logical count are the two metrics enabled by default.
  EXPECT_EQ(r.data.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len(), 2);
  tmetric::NumberDataPointSlice dps = Find(r.data, "system.cpu.time").Sum().DataPoints();
  ASSERT_EQ(dps.Len(), 8);
  // Four CPUs times the mode's value: system is 4 * 2 = 8 and wait is 4 * 8 = 32. The order is
  // that of recording.
  const std::pair<std::string, double> want[] = {{"user", 4},  {"system", 8},   {"idle", 12},  {"interrupt", 16},
                                                 {"nice", 20}, {"softirq", 24}, {"steal", 28}, {"wait", 32}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Attr(dps.At(i), "state"), want[i].first);
    EXPECT_EQ(Attr(dps.At(i), "cpu"), "<none>");
    EXPECT_DOUBLE_EQ(dps.At(i).DoubleValue(), want[i].second);
    EXPECT_EQ(static_cast<uint64_t>(dps.At(i).StartTimestamp()), 100'000'000'000u);
    EXPECT_EQ(static_cast<uint64_t>(dps.At(i).Timestamp()), 5'000'000'000u);
  }
  EXPECT_EQ(Find(r.data, "system.cpu.logical.count").Sum().DataPoints().At(0).IntValue(), 4);
}

// Enables the metrics that are off by default and keeps the cpu attribute, so points are not
// summed over the CPUs. The logical count is already on.
Config AllOn() {
  Config c;
  metadata::MetricsConfig& m = c.metrics_builder_config.metrics;
  m.system_cpu_time.attributes = {"cpu", "state"};
  m.system_cpu_utilization.enabled = true;
  m.system_cpu_utilization.attributes = {"cpu", "state"};
  m.system_cpu_frequency.enabled = true;
  m.system_cpu_physical_count.enabled = true;
  return c;
}

TEST(CPUScraper, PerCPUPointsUtilisationFromTheSecondScrapeAndFrequencies) {
  Fake f;
  CPUScraper s(scraper::Settings{}, AllOn(), f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> first = s.Scrape(Context::Background());
  ASSERT_FALSE(first.err);
  // Four CPUs with eight modes each.
  EXPECT_EQ(Find(first.data, "system.cpu.time").Sum().DataPoints().Len(), 32);
  // Time, frequency, physical count and logical count.
  EXPECT_EQ(first.data.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().Len(), 4);  // no utilisation yet
  tmetric::NumberDataPoint hz = Find(first.data, "system.cpu.frequency").Gauge().DataPoints().At(0);
  EXPECT_EQ(hz.DoubleValue(), 2'400'500'000.0);
  EXPECT_EQ(Attr(hz, "cpu"), "cpu3");
  EXPECT_EQ(Find(first.data, "system.cpu.physical.count").Sum().DataPoints().At(0).IntValue(), 2);
  // Doubling the scale adds 36 seconds to each CPU. The clock stays fixed, so the shares can come
  // only from the CPU times, not from the time between scrapes.
  f.scale = 2;
  scraper::Scraped<tmetric::Metrics> second = s.Scrape(Context::Background());
  ASSERT_FALSE(second.err);
  tmetric::NumberDataPointSlice u = Find(second.data, "system.cpu.utilization").Gauge().DataPoints();
  ASSERT_EQ(u.Len(), 32);
  double sum = 0;
  // The first eight points are the modes of the first CPU, as points are recorded CPU by CPU;
  // their shares make up the whole.
  for (int i = 0; i < 8; ++i) sum += u.At(i).DoubleValue();
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(u.At(0).DoubleValue(), 1.0 / 36, 1e-12);  // user: 1 of 36 seconds
}

TEST(CPUScraper, FailuresArePartialWithTwoMetrics) {
  Fake f;
  CPUScraper s(scraper::Settings{}, AllOn(), f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  // Set after Start, so the failure hits the scrape alone.
  f.times_err = Error::New("open /proc/stat: Permission denied");
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_TRUE(scrapererror::IsPartialScrapeError(r.err));
  EXPECT_EQ(r.err.Message(), "open /proc/stat: Permission denied");
  // The batch that comes with the error has no resource at all, so Find must not be called on it.
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
  const auto* partial = As<scrapererror::PartialScrapeError>(r.err);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->Failed(), 2);
  // The same scraper works again once the read succeeds; a failure needs no new Start.
  f.times_err = {};
  EXPECT_FALSE(s.Scrape(Context::Background()).err);
}

TEST(CPUScraper, AnOfflineCPUFailsOneScrapeAndTheNextRecovers) {
  Fake f;
  CPUScraper s(scraper::Settings{}, AllOn(), f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  // This reading, with cpu0 to cpu3, is what the next one is compared with.
  ASSERT_FALSE(s.Scrape(Context::Background()).err);
  // Reading now stops at cpu2, so the calculator cannot find cpu3, which it knows from the reading
  // before.
  f.cpus = 3;
  scraper::Scraped<tmetric::Metrics> failed = s.Scrape(Context::Background());
  ASSERT_TRUE(scrapererror::IsPartialScrapeError(failed.err));
  EXPECT_EQ(failed.err.Message(), "getting time for cpu cpu3: cpu cpu3 : cannot find CPUTimes for cpu");
  // The scale goes from 1 to 3 so that the times have moved on since the failed scrape. That
  // scrape's reading has replaced the older one; otherwise cpu3 would be missed again.
  f.scale = 3;
  scraper::Scraped<tmetric::Metrics> next = s.Scrape(Context::Background());
  ASSERT_FALSE(next.err) << next.err.Message();
  // Three CPUs with eight modes each.
  EXPECT_EQ(Find(next.data, "system.cpu.utilization").Gauge().DataPoints().Len(), 24);
  // The failed scrape's time points leave with this batch (same timestamp
  // here, so per CPU and state they merge into one point of twice the value).
  EXPECT_EQ(Find(next.data, "system.cpu.time").Sum().DataPoints().Len(), 24);
}

// The reader's message must come out of Start without added text. Scrape is not called, as no
// builder was made.
TEST(CPUScraper, ABootTimeFailureFailsStart) {
  Fake f;
  Ops ops = f.MakeOps();
  ops.boot_time = [](const Context&) -> Result<uint64_t> { return Error::New("no btime"); };
  CPUScraper s(scraper::Settings{}, Config{}, ops);
  EXPECT_EQ(s.Start(Context::Background()).Message(), "no btime");
}

// Under a host root every read is the host's: times, counts and the CPU
// information file.
TEST(CPUScraper, EveryReadUsesTheHostRoot) {
  Fake f;
  Ops ops = f.MakeOps();
  bool times_had_env = false, count_had_env = false, info_had_env = false;
  ops.times = [&](const Context& ctx) -> Result<std::vector<hoststats::CPUTimes>> {
    // Value gives null when the context carries no map, so the flag shows whether the scraper
    // passed its own context on to the reader.
    times_had_env = ctx.Value<hostrootenv::EnvMap>() != nullptr;
    return Reading(1, 1);
  };
  ops.logical_count = [&](const Context& ctx) -> Result<int64_t> {
    count_had_env = ctx.Value<hostrootenv::EnvMap>() != nullptr;
    return int64_t{1};
  };
  ops.cpu_info = [&](const Context& ctx) -> Result<std::vector<hoststats::CPUInfo>> {
    info_had_env = ctx.Value<hostrootenv::EnvMap>() != nullptr;
    // An empty list is a valid reading: it records no frequency and the scrape still succeeds.
    return std::vector<hoststats::CPUInfo>{};
  };
  CPUScraper s(scraper::Settings{}, AllOn(), ops);
  // Puts the map into the context directly, as the wrapping factory does for a configured scraper.
  // Start and Scrape each need it, since a scraper does not keep the context of Start.
  const Context ctx = hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars("/hostfs"));
  ASSERT_FALSE(s.Start(ctx));
  ASSERT_FALSE(s.Scrape(ctx).err);
  EXPECT_TRUE(times_had_env);
  EXPECT_TRUE(count_had_env);
  EXPECT_TRUE(info_had_env);
}

// Uses the real readers, so it needs a machine where the times, both counts and the CPU
// information can be read.
TEST(CPUScraper, ThisMachine) {
  CPUScraper s(scraper::Settings{}, AllOn(), DefaultOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  // The number of CPUs online, which must match both the CPUs in the times and the logical count.
  // A CPU going on or off during the test would break this.
  const int64_t n = ::sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(Find(r.data, "system.cpu.time").Sum().DataPoints().Len(), 8 * n);
  EXPECT_EQ(Find(r.data, "system.cpu.logical.count").Sum().DataPoints().At(0).IntValue(), n);
}

}  // namespace
}  // namespace quarnel::cpuscraper
