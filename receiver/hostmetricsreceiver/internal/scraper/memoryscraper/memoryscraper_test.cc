/*
 * Checks MemoryScraper against a fixed record, a fabricated root directory and the machine itself.
 * The fixture holds the record, the reader's error and the clock as members, and FakeOps reads
 * them at each call, so a test changes what the next scrape sees by assigning to mem_ or err_. The
 * feature gate is process-wide state: SetUp registers it and TearDown switches it back on, so a
 * test that turns it off does not affect the next.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/memoryscraper/memoryscraper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "featuregate/registry.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"
#include "receiver/hostmetricsreceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::memoryscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

constexpr uint64_t kKiB = 1024;

class MemoryScraperTest : public ::testing::Test {
 protected:
  // Runs before each test, so RegisterGates has to tolerate being called again in the same
  // process.
  void SetUp() override { hostmetricsreceiver::metadata::RegisterGates(); }
  void TearDown() override { SetGate(true); }
  // ASSERT_FALSE returns from the function it stands in, so a failed Set ends this helper and
  // marks the test failed, but the calling test goes on.
  static void SetGate(bool on) {
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(hostmetricsreceiver::metadata::kUseLinuxMemAvailableGateID, on));
  }

  Ops FakeOps() {
    // The lambdas capture this, so a scraper built from these Ops must not be used after the
    // fixture is gone. The clock moves on by 1 at each reading, starting at 10.
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{3}; },
               .virtual_memory = [this](const Context&) -> Result<hoststats::MemInfo> {
                 if (err_) return err_;
                 return mem_;
               },
               .now = [this] { return now_++; },
               .page_size = 4096};
  }
  // Enables the 12 metrics that are off by default; system.memory.usage is on already, which makes
  // 13 in all.
  static Config AllOn() {
    Config c;
    metadata::MetricsConfig& m = c.metrics_builder_config.metrics;
    for (metadatagen::MetricConfig* p :
         {&m.system_linux_memory_available, &m.system_linux_memory_dirty, &m.system_memory_limit,
          &m.system_memory_linux_hugepages_limit, &m.system_memory_linux_hugepages_page_size,
          &m.system_memory_linux_hugepages_reserved, &m.system_memory_linux_hugepages_surplus,
          &m.system_memory_linux_shared, &m.system_memory_page_size}) {
      p->enabled = true;
    }
    m.system_memory_linux_hugepages_usage.enabled = true;
    m.system_memory_linux_hugepages_utilization.enabled = true;
    m.system_memory_utilization.enabled = true;
    return c;
  }

  // A host without MemAvailable (the reader's estimate) and with huge pages.
  hoststats::MemInfo mem_ = hoststats::ParseMemInfo(
      "MemTotal: 1000 kB\nMemFree: 300 kB\nBuffers: 100 kB\nCached: 150 kB\nSReclaimable: 50 kB\n"
      "SUnreclaim: 25 kB\nDirty: 7 kB\nShmem: 9 kB\nHugePages_Total: 8\nHugePages_Free: 2\nHugePages_Rsvd: 1\n"
      "HugePages_Surp: 0\nHugepagesize: 2048 kB\n");
  // Empty means the read succeeds; otherwise FakeOps returns it in place of mem_.
  Error err_;
  uint64_t now_ = 10;
};

TEST_F(MemoryScraperTest, DefaultsGiveUsageBySixStates) {
  MemoryScraper s(scraper::Settings{}, Config{}, FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(MetricNames(r.data), std::vector<std::string>{"system.memory.usage"});
  tmetric::NumberDataPointSlice u = Points(r.data, "system.memory.usage");
  // Cached is 200 rather than the record's 150 because the reclaimable slab of 50 is added in. The
  // estimate of available memory comes to 300 + 100 + 200 = 600 kB, which makes used 400 kB.
  const std::pair<std::string, uint64_t> want[] = {
      {"used", (1000 - 300 - 100 - 200) * kKiB},  // no MemAvailable: total - estimate
      {"free", 300 * kKiB},
      {"buffered", 100 * kKiB},
      {"cached", 200 * kKiB},
      {"slab_reclaimable", 50 * kKiB},
      {"slab_unreclaimable", 25 * kKiB}};
  ASSERT_EQ(u.Len(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Attr(u.At(i), "state"), want[i].first);
    EXPECT_EQ(u.At(i).IntValue(), static_cast<int64_t>(want[i].second)) << want[i].first;
    EXPECT_EQ(static_cast<uint64_t>(u.At(i).StartTimestamp()), 3'000'000'000u);
  }
}

TEST_F(MemoryScraperTest, UsedFollowsTheGate) {
  // Sets available apart from free + buffers + cached so that the two formulas differ: 1000 - 100
  // = 900 kB with the gate on, 1000 - 300 - 100 - 200 = 400 kB with it off.
  mem_.available = 100 * kKiB;
  SetGate(true);
  MemoryScraper on(scraper::Settings{}, Config{}, FakeOps());
  ASSERT_FALSE(on.Start(Context::Background()));
  EXPECT_EQ(Points(on.Scrape(Context::Background()).data, "system.memory.usage").At(0).IntValue(), 900 * 1024);
  SetGate(false);
  MemoryScraper off(scraper::Settings{}, Config{}, FakeOps());
  ASSERT_FALSE(off.Start(Context::Background()));
  EXPECT_EQ(Points(off.Scrape(Context::Background()).data, "system.memory.usage").At(0).IntValue(), 400 * 1024);
}

TEST_F(MemoryScraperTest, EveryMetricInTableOrderWithHugePages) {
  MemoryScraper s(scraper::Settings{}, AllOn(), FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(
      MetricNames(r.data),
      (std::vector<std::string>{"system.linux.memory.available", "system.linux.memory.dirty", "system.memory.limit",
                                "system.memory.linux.hugepages.limit", "system.memory.linux.hugepages.page_size",
                                "system.memory.linux.hugepages.reserved", "system.memory.linux.hugepages.surplus",
                                "system.memory.linux.hugepages.usage", "system.memory.linux.hugepages.utilization",
                                "system.memory.linux.shared", "system.memory.page_size", "system.memory.usage",
                                "system.memory.utilization"}));
  tmetric::NumberDataPointSlice hu = Points(r.data, "system.memory.linux.hugepages.usage");
  EXPECT_EQ(hu.At(0).IntValue(), 2);
  EXPECT_EQ(hu.At(1).IntValue(), 6);
  tmetric::NumberDataPointSlice hz = Points(r.data, "system.memory.linux.hugepages.utilization");
  EXPECT_EQ(hz.At(0).DoubleValue(), 0.3);  // 2 of 8, one decimal
  // 6 of 8 is 0.75, which rounds to 0.8, so the two rounded shares add up to 1.1 rather than 1.
  EXPECT_EQ(hz.At(1).DoubleValue(), 0.8);
  EXPECT_EQ(Points(r.data, "system.memory.linux.hugepages.page_size").At(0).IntValue(), 2048 * 1024);
  EXPECT_EQ(Points(r.data, "system.memory.utilization").At(1).DoubleValue(), 0.3);  // free 300 of 1000 kB
  EXPECT_EQ(Points(r.data, "system.memory.page_size").At(0).IntValue(), 4096);
}

TEST_F(MemoryScraperTest, AnInconsistentRecordGivesANegativeUsedAndNoShare) {
  SetGate(false);
  mem_.free = 900 * kKiB;  // free + buffers + cached exceed the total
  MemoryScraper s(scraper::Settings{}, AllOn(), FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // 1000 - 900 - 100 - 200 = -200 kB: usage keeps the negative value, while the share is held at
  // 0.
  EXPECT_EQ(Points(r.data, "system.memory.usage").At(0).IntValue(), -200 * 1024);
  EXPECT_EQ(Points(r.data, "system.memory.utilization").At(0).DoubleValue(), 0.0);
}

TEST_F(MemoryScraperTest, NoHugePagesNoHugePageUtilisation) {
  mem_.huge_pages_total = 0;
  mem_.huge_pages_free = 0;
  MemoryScraper s(scraper::Settings{}, AllOn(), FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  // 12 of the 13 metrics: only huge-page utilisation is missing, since it would be a share of 0
  // pages.
  EXPECT_EQ(MetricCount(r.data), 12);
  EXPECT_EQ(Points(r.data, "system.memory.linux.hugepages.limit").At(0).IntValue(), 0);
  EXPECT_EQ(Points(r.data, "system.memory.linux.hugepages.usage").Len(), 2);
}

TEST_F(MemoryScraperTest, ATotalOfZeroKeepsTheUsagePointsForTheNextScrape) {
  MemoryScraper s(scraper::Settings{}, Config{}, FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  const hoststats::MemInfo good = mem_;
  mem_.total = 0;
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "invalid total memory: 0");
  // The sentinel must stay reachable through the error that adds the total; matching the message
  // alone would not show that.
  EXPECT_TRUE(Is(r.err, ErrInvalidTotalMem()));
  EXPECT_EQ(Failed(r.err), 2);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
  mem_ = good;
  r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // 6 points left in the builder by the failed scrape plus 6 from this one.
  EXPECT_EQ(Points(r.data, "system.memory.usage").Len(), 12);
  // Repeated failures carry only the last failed scrape.
  mem_.total = 0;
  // Five failed scrapes record 30 usage points, but the next success sends 12: 6 from the last
  // failure and its own 6.
  for (int i = 0; i < 5; ++i) (void)s.Scrape(Context::Background());
  mem_ = good;
  EXPECT_EQ(Points(s.Scrape(Context::Background()).data, "system.memory.usage").Len(), 12);
}

TEST_F(MemoryScraperTest, ReaderErrorsAndCollapsedAttributes) {
  err_ = Error::New("open /hostfs/proc/meminfo: Permission denied");
  MemoryScraper s(scraper::Settings{}, Config{}, FakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "open /hostfs/proc/meminfo: Permission denied");
  EXPECT_EQ(Failed(r.err), 2);
  err_ = {};
  Config cfg;
  // With no attributes left the six states cannot be told apart, so their points merge into one
  // holding the sum, 1075 kB.
  cfg.metrics_builder_config.metrics.system_memory_usage.attributes = {};
  MemoryScraper collapsed(scraper::Settings{}, cfg, FakeOps());
  ASSERT_FALSE(collapsed.Start(Context::Background()));
  tmetric::Metrics u_md = collapsed.Scrape(Context::Background()).data;
  tmetric::NumberDataPointSlice u = Points(u_md, "system.memory.usage");
  ASSERT_EQ(u.Len(), 1);
  EXPECT_EQ(u.At(0).IntValue(), static_cast<int64_t>((400 + 300 + 100 + 200 + 50 + 25) * kKiB));
}

TEST_F(MemoryScraperTest, AnUnreadableOrTruncatedMeminfoUnderTheRootPath) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from sharing a directory.
  const fs::path root = fs::path(::testing::TempDir()) / ("memory-" + std::to_string(::getpid()));
  // On Linux a directory can be opened for reading and only the read fails, which is why the
  // expected message begins with "read".
  fs::create_directories(root / "proc/meminfo");  // unreadable as a file
  std::ofstream(root / "proc/stat") << "cpu0 1 1 1 1\nbtime 10\n";
  // The root travels in the context, so both Start and Scrape must be given ctx to read below it.
  const Context ctx = hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root.string()));
  MemoryScraper s(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_FALSE(s.Start(ctx));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(ctx);
  EXPECT_EQ(r.err.Message(), "read " + (root / "proc/meminfo").string() + ": Is a directory");
  EXPECT_EQ(Failed(r.err), 2);
  fs::remove(root / "proc/meminfo");
  // The cut MemFr line yields no value, so available stays 0 and used is 8 - 0 = 8 kB.
  std::ofstream(root / "proc/meminfo") << "MemTotal: 8 kB\nMemFr";  // cut short while read
  r = s.Scrape(ctx);
  // Removed before the ASSERT, which on failure would return and leave the directory behind.
  fs::remove_all(root);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Points(r.data, "system.memory.usage").At(0).IntValue(), 8 * 1024);  // nothing known free: all used
}

TEST_F(MemoryScraperTest, ThisMachineAgreesWithFree) {
  MemoryScraper s(scraper::Settings{}, AllOn(), DefaultOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  // Prints the total and used columns in bytes. The shell discards error output, so a machine
  // without free yields no numbers and the test is skipped below.
  std::FILE* p = ::popen("free -b 2>/dev/null | awk '/^Mem:/ {print $2, $3}'", "r");
  ASSERT_NE(p, nullptr);
  unsigned long long total = 0, used = 0;
  const int n = std::fscanf(p, "%llu %llu", &total, &used);
  ::pclose(p);
  if (n != 2) GTEST_SKIP() << "free is not available";
  EXPECT_EQ(Points(r.data, "system.memory.limit").At(0).IntValue(), static_cast<int64_t>(total));
  const auto ours = static_cast<double>(Points(r.data, "system.memory.usage").At(0).IntValue());
  // The two readings are taken at different moments, so used may differ by up to 2% of the total,
  // while the total has to match exactly.
  EXPECT_NEAR(ours, static_cast<double>(used), 0.02 * static_cast<double>(total));
}

}  // namespace
}  // namespace quarnel::memoryscraper
