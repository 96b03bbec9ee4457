/*
 * Runs LoadScraper against fixed readings and checks names, values, timestamps and errors. Fake
 * supplies the Ops, and each scraper is started before it is scraped. The cases cover per-CPU
 * division, disabled metrics, a failing reader and a config key that is refused.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/loadscraper/loadscraper.h"

#include <gtest/gtest.h>

#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::loadscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// The reader looks through err at every call, so a test can make a running scraper fail by
// assigning to its Error after construction. That Error must outlive the scraper's reads. The boot
// time of 7 and the clock of 99 are what the start and point timestamps are checked against.
Ops Fake(Error* err) {
  return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{7}; },
             .load = [err](const Context&) -> Result<hoststats::LoadAvg> {
               if (*err) return *err;
               return hoststats::LoadAvg{2.0, 1.5, 1.0};
             },
             .now = [] { return uint64_t{99}; },
             .cpus = 4};
}

TEST(LoadScraper, AveragesInEmitOrderOptionallyPerCPU) {
  struct Case {
    bool cpu_average;
    int64_t cpus;
    double m15, m1, m5;
  };
  // The value columns follow the emit order 15m, 1m, 5m, not the reader's 1, 5, 15. With 4 CPUs,
  // 1.0, 2.0 and 1.5 become 0.25, 0.5 and 0.375, all exact in binary, so plain equality holds.
  const Case cases[] = {{false, 4, 1.0, 2.0, 1.5}, {true, 4, 0.25, 0.5, 0.375}, {true, 1, 1.0, 2.0, 1.5}};
  for (const Case& c : cases) {
    Error err;
    Ops ops = Fake(&err);
    ops.cpus = c.cpus;
    Config cfg;
    cfg.cpu_average = c.cpu_average;
    LoadScraper s(scraper::Settings{}, cfg, ops);
    ASSERT_FALSE(s.Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(MetricNames(r.data),
              (std::vector<std::string>{"system.cpu.load_average.15m", "system.cpu.load_average.1m",
                                        "system.cpu.load_average.5m"}));
    EXPECT_EQ(Points(r.data, "system.cpu.load_average.15m").At(0).DoubleValue(), c.m15);
    EXPECT_EQ(Points(r.data, "system.cpu.load_average.1m").At(0).DoubleValue(), c.m1);
    tmetric::NumberDataPoint p5 = Points(r.data, "system.cpu.load_average.5m").At(0);
    EXPECT_EQ(p5.DoubleValue(), c.m5);
    // The boot time is in seconds and the timestamp in nanoseconds: 7 becomes 7,000,000,000.
    EXPECT_EQ(static_cast<uint64_t>(p5.StartTimestamp()), 7'000'000'000u);
    EXPECT_EQ(static_cast<uint64_t>(p5.Timestamp()), 99u);
  }
}

TEST(LoadScraper, DisabledMetricsAndReaderFailures) {
  Error err;
  Config cfg;
  cfg.metrics_builder_config.metrics.system_cpu_load_average_1m.enabled = false;
  LoadScraper s(scraper::Settings{}, cfg, Fake(&err));
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"system.cpu.load_average.15m", "system.cpu.load_average.5m"}));
  err = Error::New("open /proc/loadavg: No such file or directory");
  r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "open /proc/loadavg: No such file or directory");
  // 3 although the 1m metric is disabled: the count is fixed, not taken from the config.
  EXPECT_EQ(Failed(r.err), 3);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST(LoadScraper, AllDisabledStillReads) {
  bool read = false;
  Error err;
  Ops ops = Fake(&err);
  ops.load = [&read](const Context&) -> Result<hoststats::LoadAvg> {
    read = true;
    return hoststats::LoadAvg{};
  };
  Config cfg;
  cfg.metrics_builder_config.metrics.system_cpu_load_average_1m.enabled = false;
  cfg.metrics_builder_config.metrics.system_cpu_load_average_5m.enabled = false;
  cfg.metrics_builder_config.metrics.system_cpu_load_average_15m.enabled = false;
  LoadScraper s(scraper::Settings{}, cfg, ops);
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  // The scraper calls the reader without consulting the enabled flags; the disabled points are
  // then dropped, which leaves no resource metrics.
  EXPECT_TRUE(read);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST(LoadScraper, UnknownKeysAreRefused) {
  auto cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"metrics",
       cfgmap::Value::Map{{"system.cpu.load_average.1m", cfgmap::Value::Map{{"aggregation_strategy", "sum"}}}}}});
  // True means Unmarshal returned an error: aggregation_strategy is not a key this metric accepts.
  EXPECT_TRUE(conf.Unmarshal(cfg.get()));
}

}  // namespace
}  // namespace quarnel::loadscraper
