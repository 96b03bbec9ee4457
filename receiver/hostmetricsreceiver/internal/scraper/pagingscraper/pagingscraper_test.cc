/*
 * Checks the paging scraper against canned swap-table and vmstat text, then against a temporary
 * host root and the running machine. Fake supplies the Ops: its text goes through the real
 * parsers, so the cases cover parsing, unit conversion and recording together. The scraper cases
 * call Start and then Scrape, and pick points by metric name and position, which makes the
 * recording order part of what is tested.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/pagingscraper/pagingscraper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::pagingscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// The lambdas from MakeOps capture this, so a Fake must outlive the scrapers built from it, and
// changes to its fields show up in later scrapes.
struct Fake {
  std::string swaps = "Filename Type Size Used Priority\n/dev/sda2 partition 1048576 262144 -2\n";
  Error swap_err;
  // Advances on each reading, which lets a test tell from a timestamp which half read the clock
  // first.
  uint64_t clock = 100;
  Ops MakeOps() {
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{1}; },
               .page_file_stats = [this](const Context&) { return hoststats::ParseSwaps(swaps); },
               .swap_memory = [this](const Context&) -> Result<hoststats::SwapStats> {
                 if (swap_err) return swap_err;
                 return hoststats::ParseVMStat("pswpin 1\npswpout 2\npgpgin 3\npgpgout 4\npgfault 100\npgmajfault 3\n");
               },
               .now = [this] { return clock++; }};
  }
};

Config WithUtilisation() {
  Config c;
  // Utilization is off by default, so tests that look at it must switch it on.
  c.metrics_builder_config.metrics.system_paging_utilization.enabled = true;
  return c;
}

TEST(PagingScraper, OneDeviceWithTheDefaults) {
  Fake f;
  PagingScraper s(scraper::Settings{}, WithUtilisation(), f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  tmetric::NumberDataPointSlice usage = Points(r.data, "system.paging.usage");
  ASSERT_EQ(usage.Len(), 2);
  // The table is in KiB: 262144 * 1024 = 268435456 bytes used, and (1048576 - 262144) * 1024 =
  // 805306368 free.
  EXPECT_EQ(usage.At(0).IntValue(), 268435456);
  EXPECT_EQ(Attr(usage.At(0), "state"), "used");
  EXPECT_EQ(Attr(usage.At(0), "device"), "/dev/sda2");
  EXPECT_EQ(usage.At(1).IntValue(), 805306368);
  tmetric::NumberDataPointSlice util = Points(r.data, "system.paging.utilization");
  EXPECT_EQ(util.At(0).DoubleValue(), 0.25);
  EXPECT_EQ(util.At(1).DoubleValue(), 0.75);
  tmetric::NumberDataPointSlice faults = Points(r.data, "system.paging.faults");
  EXPECT_EQ(faults.At(0).IntValue(), 3);
  EXPECT_EQ(Attr(faults.At(0), "type"), "major");
  EXPECT_EQ(faults.At(1).IntValue(), 97);
  tmetric::NumberDataPointSlice ops = Points(r.data, "system.paging.operations");
  ASSERT_EQ(ops.Len(), 4);
  // Index 2 is the third operation recorded, after the two swap ones, and carries pgpgin, 3.
  EXPECT_EQ(Attr(ops.At(2), "direction"), "page_in");
  EXPECT_EQ(Attr(ops.At(2), "type"), "minor");
  EXPECT_EQ(ops.At(2).IntValue(), 3);
  // Two timestamps: the usage half's, then the counter half's.
  EXPECT_EQ(static_cast<uint64_t>(usage.At(0).Timestamp()), 100u);
  EXPECT_EQ(static_cast<uint64_t>(faults.At(0).Timestamp()), 101u);
}

TEST(PagingScraper, TheHalvesFailIndependently) {
  struct Case {
    std::string swaps;
    bool swap_fails;
    std::string err;
    // Metrics reported as lost; -1 goes with a scrape that has no error.
    int64_t failed;
    int metrics;
  };
  // In order: a table without devices is valid and merely yields no usage metric; a wrong header
  // name fails; one short row discards the whole table, the good /a row included; a vmstat failure
  // leaves only usage; with both failing, 2 + 2 metrics are lost and the messages are joined in
  // scrape order.
  const Case cases[] = {
      {"Filename Type Size Used\n", false, "", -1, 2},
      {"Filename Type Size Use\n", false,
       "failed to read page file stats: couldn't parse \"/proc/swaps\": expected \"Use\" to be \"Used\"", 2, 2},
      {"Filename Type Size Used\n/a p 1 0\n/b p 1\n", false,
       "failed to read page file stats: couldn't parse \"/proc/swaps\": expected ≥4 fields in row but got [/b p 1]", 2,
       2},
      {"Filename Type Size Used\n/a p 4 1\n", true, "failed to read swap info: open /proc/vmstat: Permission denied", 2,
       1},
      {"", true,
       "failed to read page file stats: unexpected end-of-file in \"/proc/swaps\"; failed to read swap info: open "
       "/proc/vmstat: Permission denied",
       4, 0},
  };
  for (const Case& c : cases) {
    Fake f;
    f.swaps = c.swaps;
    if (c.swap_fails) f.swap_err = Error::New("open /proc/vmstat: Permission denied");
    PagingScraper s(scraper::Settings{}, Config{}, f.MakeOps());
    ASSERT_FALSE(s.Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    EXPECT_EQ(Failed(r.err), c.failed) << c.err;
    EXPECT_EQ(MetricCount(r.data), c.metrics) << c.err;
  }
}

TEST(PagingScraper, ASizeOfZeroAndMergedDevices) {
  Fake f;
  // /a has size zero, so its used and free ratios are both 0 / 0. Its points come first, at
  // indexes 0 and 1, ahead of those of /b.
  f.swaps = "Filename Type Size Used\n/a p 0 0\n/b p 8 2\n";
  Config cfg = WithUtilisation();
  PagingScraper s(scraper::Settings{}, cfg, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  tmetric::NumberDataPointSlice util = Points(r.data, "system.paging.utilization");
  EXPECT_TRUE(std::isnan(util.At(0).DoubleValue()));
  EXPECT_TRUE(std::isnan(util.At(1).DoubleValue()));
  // Without the device attribute the two devices fall together into one point per state: used 0
  // and 2 KiB give 2048 bytes, free 0 and 6 KiB give 6144.
  cfg.metrics_builder_config.metrics.system_paging_usage.attributes = {"state"};
  PagingScraper merged(scraper::Settings{}, cfg, f.MakeOps());
  ASSERT_FALSE(merged.Start(Context::Background()));
  tmetric::Metrics usage_md = merged.Scrape(Context::Background()).data;
  tmetric::NumberDataPointSlice usage = Points(usage_md, "system.paging.usage");
  ASSERT_EQ(usage.Len(), 2);
  EXPECT_EQ(usage.At(0).IntValue(), 2 * 1024);
  EXPECT_EQ(usage.At(1).IntValue(), 6 * 1024);
}

// Under a host root the swap table is the host's, and its errors name it.
TEST(PagingScraper, TheSwapTableOfTheHostRoot) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("paging-" + std::to_string(::getpid()));
  fs::create_directories(root / "proc");
  const Context ctx = hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root.string()));
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // table is read; the second write below truncates the file first.
  std::ofstream(root / "proc/swaps") << "Filename Type Size Used Priority\n/hostfs-swap file 8 2 -2\n";
  Result<std::vector<hoststats::PageFileStats>> rows = GetPageFileStats(ctx);
  std::ofstream(root / "proc/swaps") << "Filename Type Size\n";
  Result<std::vector<hoststats::PageFileStats>> bad = GetPageFileStats(ctx);
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the tree
  // behind.
  fs::remove_all(root);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].device_name, "/hostfs-swap");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "couldn't parse " + Quote((root / "proc/swaps").string()) +
                                       ": expected ≥4 fields in header but got [Filename Type Size]");
}

// Reads the real kernel files, so beyond success only the number of fault points is checked, one
// major and one minor; their values depend on the machine.
TEST(PagingScraper, ThisMachine) {
  PagingScraper s(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Points(r.data, "system.paging.faults").Len(), 2);
}

}  // namespace
}  // namespace quarnel::pagingscraper
