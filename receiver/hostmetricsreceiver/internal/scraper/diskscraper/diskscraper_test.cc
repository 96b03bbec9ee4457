/*
 * Tests the disk scraper in two ways: with a fake reader that returns made-up devices or an error,
 * and with the real reader on a temporary host root or on this machine. The fake gives each
 * counter a different offset, so a swapped field or direction shows up as a wrong number. Points
 * are checked by index, which relies on the scraper's order: devices as listed, read before write.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/diskscraper/diskscraper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/devices.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::diskscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

// Most counters are base plus their own offset, so a value tells both the device and the field:
// 104 can only be merged writes of the device with base 100. The fixed times are in milliseconds
// and come out as 1.5 and 2.5 seconds.
procparse::DiskCounters Dev(std::string name, uint64_t base) {
  return procparse::DiskCounters{.name = std::move(name),
                                 .read_count = base + 1,
                                 .write_count = base + 2,
                                 .merged_read_count = base + 3,
                                 .merged_write_count = base + 4,
                                 .read_bytes = base + 5,
                                 .write_bytes = base + 6,
                                 .read_time = 1500,
                                 .write_time = base + 8,
                                 .io_time = 1500,
                                 .weighted_io = 2500,
                                 .iops_in_progress = base + 9};
}

// Holds what the fake reader returns. The reader captures this object by pointer, so it must
// outlive any scraper built from MakeOps, and a change to devices or err takes effect at the next
// scrape.
struct Fake {
  std::vector<procparse::DiskCounters> devices{Dev("sda", 0), Dev("sda1", 100)};
  Error err;
  Ops MakeOps() {
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{42}; },
               .io_counters = [this](const Context&) -> Result<std::vector<procparse::DiskCounters>> {
                 // A set error wins over the devices, as in a failed read.
                 if (err) return err;
                 return devices;
               },
               .now = [] { return uint64_t{777}; }};
  }
};

// Builds and starts a scraper on the fake. It returns null when creation fails, so callers check
// for null before they scrape.
std::shared_ptr<DiskScraper> Started(Fake& f, const Config& cfg) {
  Result<std::shared_ptr<DiskScraper>> s = DiskScraper::New(scraper::Settings{}, cfg, f.MakeOps());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return nullptr;
  EXPECT_FALSE((*s)->Start(Context::Background()));
  return *s;
}

std::set<std::string> Devices(const tmetric::Metrics& md) {
  std::set<std::string> out;
  // This metric has one point per device and no direction, which makes it a simple list of the
  // devices that were kept.
  tmetric::NumberDataPointSlice pts = Points(md, "system.disk.pending_operations");
  for (int i = 0; i < pts.Len(); ++i) out.insert(Attr(pts.At(i), "device"));
  return out;
}

TEST(DiskScraper, TwoDevicesWithTheDefaults) {
  Fake f;
  auto s = Started(f, Config{});
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"system.disk.io", "system.disk.io_time", "system.disk.merged",
                                      "system.disk.operation_time", "system.disk.operations",
                                      "system.disk.pending_operations", "system.disk.weighted_io_time"}));
  // Metrics split by direction have 2 devices x 2 directions = 4 points; those below have one
  // point per device.
  for (const char* m :
       {"system.disk.io", "system.disk.merged", "system.disk.operation_time", "system.disk.operations"}) {
    EXPECT_EQ(Points(r.data, m).Len(), 4) << m;
  }
  for (const char* m : {"system.disk.io_time", "system.disk.pending_operations", "system.disk.weighted_io_time"}) {
    EXPECT_EQ(Points(r.data, m).Len(), 2) << m;
  }
  tmetric::NumberDataPointSlice io = Points(r.data, "system.disk.io");
  EXPECT_EQ(Attr(io.At(0), "device"), "sda");
  EXPECT_EQ(Attr(io.At(0), "direction"), "read");
  EXPECT_EQ(io.At(0).IntValue(), 5);
  EXPECT_EQ(Attr(io.At(1), "direction"), "write");
  EXPECT_EQ(io.At(1).IntValue(), 6);
  // Index 3 is the write point of the second device, sda1: 100 + 4. Index 2 on the next line is
  // its read point: 100 + 1.
  EXPECT_EQ(Points(r.data, "system.disk.merged").At(3).IntValue(), 104);
  EXPECT_EQ(Points(r.data, "system.disk.operations").At(2).IntValue(), 101);
  EXPECT_EQ(Points(r.data, "system.disk.pending_operations").At(1).IntValue(), 109);
  EXPECT_EQ(Points(r.data, "system.disk.io_time").At(0).DoubleValue(), 1.5);
  EXPECT_EQ(Points(r.data, "system.disk.weighted_io_time").At(0).DoubleValue(), 2.5);
  tmetric::NumberDataPointSlice op = Points(r.data, "system.disk.operation_time");
  EXPECT_EQ(op.At(0).DoubleValue(), 1.5);
  // sda's write time is 0 + 8 milliseconds, so 0.008 seconds.
  EXPECT_EQ(op.At(1).DoubleValue(), 0.008);
  for (const char* m : {"system.disk.io", "system.disk.weighted_io_time"}) {
    tmetric::NumberDataPointSlice pts = Points(r.data, m);
    for (int i = 0; i < pts.Len(); ++i) {
      // The point time is the fake clock's value as it is; the start time is the boot time of 42
      // seconds turned into nanoseconds.
      EXPECT_EQ(static_cast<uint64_t>(pts.At(i).Timestamp()), 777u);
      EXPECT_EQ(static_cast<uint64_t>(pts.At(i).StartTimestamp()), 42'000'000'000u);
    }
  }
}

// Runs the same five devices through different filters and compares the names that are left.
TEST(DiskScraper, DeviceFilters) {
  struct Case {
    std::string include_type;
    std::vector<std::string> include;
    std::string exclude_type;
    std::vector<std::string> exclude;
    std::set<std::string> kept;
  };
  // In the second row "^sd" lets in sda and sda1, then the strict exclude removes sda1. In the
  // third the pattern is not anchored, so the disk and its partition both match. In the fourth
  // only nvme0n1p1 ends in "p" and digits; sda1 has no "p" and stays.
  const Case cases[] = {
      {"strict", {"sda"}, "", {}, {"sda"}},
      {"regexp", {"^sd"}, "strict", {"sda1"}, {"sda"}},
      {"regexp", {"nvme"}, "", {}, {"nvme0n1", "nvme0n1p1"}},
      {"", {}, "regexp", {"p[0-9]+$"}, {"sda", "sda1", "nvme0n1", "dm-0"}},
      // A type without a list builds no matcher.
      {"bogus", {}, "", {}, {"sda", "sda1", "nvme0n1", "nvme0n1p1", "dm-0"}},
  };
  for (const Case& c : cases) {
    Fake f;
    // All have base 0, since this test looks at names and not at values.
    f.devices = {Dev("sda", 0), Dev("sda1", 0), Dev("nvme0n1", 0), Dev("nvme0n1p1", 0), Dev("dm-0", 0)};
    Config cfg;
    cfg.include = {.config = {.match_type = c.include_type}, .devices = c.include};
    cfg.exclude = {.config = {.match_type = c.exclude_type}, .devices = c.exclude};
    auto s = Started(f, cfg);
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Devices(r.data), c.kept);
  }
}

// A filter that can't be built must fail New itself, so the error appears before any scrape, and
// it must say which side, include or exclude, is wrong.
TEST(DiskScraper, FilterErrorsFailCreation) {
  struct Case {
    MatchConfig include, exclude;
    std::string err;
  };
  // The first row lists a device but leaves the match type empty; the second names a type that
  // does not exist. Both have a non-empty list, without which the type would not be checked.
  const Case cases[] = {
      {{.devices = {"sda"}},
       {},
       "error creating device include filters: unrecognized match_type: '', valid types are: [regexp strict]"},
      {{},
       {.config = {.match_type = "glob"}, .devices = {"sda"}},
       "error creating device exclude filters: unrecognized match_type: 'glob', valid types are: [regexp strict]"},
  };
  for (const Case& c : cases) {
    Fake f;
    Config cfg;
    cfg.include = c.include;
    cfg.exclude = c.exclude;
    Result<std::shared_ptr<DiskScraper>> s = DiskScraper::New(scraper::Settings{}, cfg, f.MakeOps());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
  }
  // The unclosed parenthesis makes the pattern invalid. Only the prefix is compared, so the test
  // does not depend on the wording of the pattern error.
  Config bad;
  bad.include = {.config = {.match_type = "regexp"}, .devices = {"(sd"}};
  Fake f;
  Result<std::shared_ptr<DiskScraper>> s = DiskScraper::New(scraper::Settings{}, bad, f.MakeOps());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("error creating device include filters: ")) << s.error().Message();
}

// Separates an empty result from a failed one: a filter that matches nothing and a config with
// every metric off both succeed without data, while a reader error returns no data and an error.
TEST(DiskScraper, EmptyBatchesAndReaderFailures) {
  Fake f;
  Config none;
  // No fake device is called sdz, so the filter drops them all and the batch has no resource at
  // all, rather than a resource without points.
  none.include = {.config = {.match_type = "strict"}, .devices = {"sdz"}};
  auto dropped = Started(f, none);
  ASSERT_NE(dropped, nullptr);
  scraper::Scraped<tmetric::Metrics> r = dropped->Scrape(Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);

  Config disabled;
  metadata::MetricsConfig& m = disabled.metrics_builder_config.metrics;
  for (auto* e : {&m.system_disk_io.enabled, &m.system_disk_io_time.enabled, &m.system_disk_merged.enabled,
                  &m.system_disk_operation_time.enabled, &m.system_disk_operations.enabled,
                  &m.system_disk_pending_operations.enabled, &m.system_disk_weighted_io_time.enabled}) {
    *e = false;
  }
  // Counts the reads, to show that a scrape still calls the reader when every metric is disabled.
  int reads = 0;
  Ops ops = f.MakeOps();
  // Wraps the fake's reader; the references are good as long as reads and f are in scope, which
  // covers both uses below.
  ops.io_counters = [&reads, &f](const Context& ctx) {
    ++reads;
    return f.MakeOps().io_counters(ctx);
  };
  Result<std::shared_ptr<DiskScraper>> off = DiskScraper::New(scraper::Settings{}, disabled, ops);
  ASSERT_TRUE(off.ok());
  ASSERT_FALSE((*off)->Start(Context::Background()));
  r = (*off)->Scrape(Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);

  auto s = Started(f, Config{});
  ASSERT_NE(s, nullptr);
  // Set after Start, so only the scrape fails. The message must come through unchanged, with all
  // seven metrics counted as failed.
  f.err = Error::New("/root/proc/diskstats:3: expected at least 14 fields, got 5");
  r = s->Scrape(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "/root/proc/diskstats:3: expected at least 14 fields, got 5");
  EXPECT_EQ(Failed(r.err), 7);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
  // The next scrape tries again.
  f.err = Error();
  // The failure left nothing behind in the scraper: the same instance delivers all seven metrics
  // again.
  r = s->Scrape(Context::Background());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(MetricCount(r.data), 7);
}

// Checks two builder settings through the scraper: fewer attributes on one metric, and one metric
// switched off.
TEST(DiskScraper, NarrowedAttributesMergeAcrossDevicesAndDisabledMetricsKeepOrder) {
  Fake f;
  Config cfg;
  // Without the device attribute, points that differ only by device become one and their values
  // are added: 5 + 105 read and 6 + 106 written. Two points are left, one per direction.
  cfg.metrics_builder_config.metrics.system_disk_io.attributes = {"direction"};
  cfg.metrics_builder_config.metrics.system_disk_merged.enabled = false;
  auto s = Started(f, cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  tmetric::NumberDataPointSlice io = Points(r.data, "system.disk.io");
  ASSERT_EQ(io.Len(), 2);
  EXPECT_EQ(Attr(io.At(0), "direction"), "read");
  EXPECT_EQ(Attr(io.At(0), "device"), "<none>");
  EXPECT_EQ(io.At(0).IntValue(), 5 + 105);
  EXPECT_EQ(io.At(1).IntValue(), 6 + 106);
  // The other six stay in the same order, with only system.disk.merged gone.
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"system.disk.io", "system.disk.io_time", "system.disk.operation_time",
                                      "system.disk.operations", "system.disk.pending_operations",
                                      "system.disk.weighted_io_time"}));
}

// A proc root of another machine: device-mapper and long NVMe names, a
// partition of an old kernel with 4 counters, an idle loop device.
class DiskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/diskscraper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::mkdir((root_ + "/proc").c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  // Opening the stream truncates the file, so a second call replaces the table instead of adding
  // to it.
  void Write(const std::string& text) { std::ofstream(root_ + "/proc/diskstats") << text; }
  // Carries the temporary root in the context, which is how the real reader is led to root_/proc
  // instead of the machine's own /proc.
  Context Ctx() const { return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root_)); }
  std::string root_;
};

// Runs the real reader and parser on a written table, then on a broken one, then with the file
// gone.
TEST_F(DiskFixture, ReadsThroughTheHostRoot) {
  Write(
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 100 2 3 1500 50 4 16 700 1 2500 3000 0 0 0 0 0 0\n"
      " 259       1 nvme0n1p1 10 0 3 20 5 0 8 30 0 40 50 0 0 0 0 0 0\n"
      " 253       0 dm-0 7 0 56 9 8 0 64 11 0 12 13\n"
      "   8       1 sda1 6 48 2 16\n");
  Ops ops = DefaultOps();
  // The temporary root holds nothing but diskstats, so the boot time is supplied here.
  ops.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{1}; };
  Result<std::shared_ptr<DiskScraper>> s = DiskScraper::New(scraper::Settings{}, Config{}, ops);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Ctx()));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Ctx());
  ASSERT_FALSE(r.err) << r.err.Message();
  // loop0, whose counters are all zero, is left out, while sda1 with its short line of four
  // counters is kept.
  EXPECT_EQ(Devices(r.data), (std::set<std::string>{"nvme0n1", "nvme0n1p1", "dm-0", "sda1"}));
  tmetric::NumberDataPointSlice io = Points(r.data, "system.disk.io");
  // Four devices with a read and a write point each.
  ASSERT_EQ(io.Len(), 8);
  // The table counts sectors of 512 bytes; nvme0n1 comes first and has read 3 of them.
  EXPECT_EQ(io.At(0).IntValue(), 3 * 512);
  EXPECT_EQ(Points(r.data, "system.disk.operation_time").At(0).DoubleValue(), 1.5);

  // Three counters are too few for a valid line, so the whole read fails rather than this one
  // device.
  Write(" 259 0 nvme0n1 100 2 3\n");
  r = (*s)->Scrape(Ctx());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(Failed(r.err), 7);
  EXPECT_NE(r.err.Message().find(root_ + "/proc/diskstats"), std::string::npos) << r.err.Message();
  ::unlink((root_ + "/proc/diskstats").c_str());
  // With the file removed, the error names the full path under the temporary root, which shows
  // that the host root was used.
  r = (*s)->Scrape(Ctx());
  EXPECT_EQ(r.err.Message(), "open " + root_ + "/proc/diskstats: No such file or directory");
}

TEST(DiskScraper, ThisMachine) {
  Result<std::shared_ptr<DiskScraper>> s = DiskScraper::New(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
  // Without a readable diskstats there is nothing to compare, so the result is not judged.
  if (::access("/proc/diskstats", R_OK) != 0) GTEST_SKIP() << "no diskstats";
  ASSERT_FALSE(r.err) << r.err.Message();
  // A second, direct read. The counters may have moved on since the scrape, so only the number of
  // devices is compared, at two points each.
  Result<std::vector<procparse::DiskCounters>> direct = hoststats::IOCounters(Context::Background());
  ASSERT_TRUE(direct.ok());
  if (!direct->empty()) {
    EXPECT_EQ(Points(r.data, "system.disk.io").Len(), 2 * static_cast<int>(direct->size()));
  }
}

}  // namespace
}  // namespace quarnel::diskscraper
