/*
 * Drives the scraper mostly against a faked host, through the hooks in Ops: a mount table, a usage
 * read that records the paths it is given, a fixed clock and a fixed boot time. A typical test
 * fills a Fake, starts a scraper on it, scrapes and compares the paths read, the points and the
 * error. A fixture writes proc and sys files into a temporary directory to exercise the real
 * partition listing, and the last test sets real readings against df. The Fake's callbacks point
 * back at it, so it must outlive the scrapes that use it.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/filesystemscraper/filesystemscraper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::filesystemscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

hoststats::Partition Part(std::string dev, std::string mp, std::string type = "ext4",
                          std::vector<std::string> opts = {"rw"}) {
  return {
      .device = std::move(dev), .mount_point = std::move(mp), .fs_type = std::move(type), .options = std::move(opts)};
}

// Stands in for the host. Tests set parts, usage and container before scraping and read asked and
// all_asked afterwards. The lambdas from MakeOps capture this, so a Fake must not be moved or
// destroyed while a scraper still holds its Ops.
struct Fake {
  hoststats::Partitions parts{.list = {Part("/dev/sda1", "/"), Part("/dev/sda2", "/boot"), Part("/dev/sdb", "/data")}};
  std::map<std::string, hoststats::FsUsage> usage{};
  std::vector<std::string> asked;
  bool all_asked = false;
  bool container = false;
  Ops MakeOps() {
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{5}; },
               .partitions =
                   [this](const Context&, bool all) {
                     all_asked = all;
                     return parts;
                   },
               .usage = [this](const std::string& path) -> Result<hoststats::FsUsage> {
                 // BoundedUsage calls this on a reading thread. The waiter takes the result under
                 // the call's mutex after this push, so a test may look at asked without a lock
                 // once a read has returned in time.
                 asked.push_back(path);
                 // An explicit entry in usage wins over the "/fail" rule, and any other path gets
                 // the default figures below. Keys are the translated paths, root path included,
                 // not the mount points of the table.
                 if (auto it = usage.find(path); it != usage.end()) return it->second;
                 if (path.starts_with("/fail")) return Error::New("statfs " + path + ": Permission denied");
                 // Total is deliberately more than used plus free: 100 - 50 - 30 leaves the 20
                 // that the tests expect as "reserved".
                 return hoststats::FsUsage{.total = 100, .free = 50, .used = 30, .inodes_used = 7, .inodes_free = 9};
               },
               .now = [] { return uint64_t{1234}; },
               .in_container = [this] { return container; },
               .usage_deadline = std::chrono::milliseconds(100)};
  }
};

// Builds and starts a scraper on the fake. A failed build is reported here and gives nullptr, so
// callers need an ASSERT_NE before they use it; a failed Start is reported, but the scraper is
// still returned.
std::shared_ptr<FilesystemScraper> Started(Fake& f, const Config& cfg, scraper::Settings set = {}) {
  Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(std::move(set), cfg, f.MakeOps());
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (!s.ok()) return nullptr;
  EXPECT_FALSE((*s)->Start(Context::Background()));
  return *s;
}

// Pins the default output: two metrics, with utilization absent until it is enabled, and only
// device-backed partitions asked for.
TEST(FilesystemScraper, ThreeFileSystemsWithTheDefaults) {
  Fake f;
  auto s = Started(f, Config{});
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(f.all_asked);
  EXPECT_EQ(MetricNames(r.data),
            (std::vector<std::string>{"system.filesystem.inodes.usage", "system.filesystem.usage"}));
  tmetric::NumberDataPointSlice usage = Points(r.data, "system.filesystem.usage");
  // Three file systems times the states used, free and reserved make 9 points, in mount table
  // order. Point 3 is therefore the first one of the second file system, /boot.
  ASSERT_EQ(usage.Len(), 9);
  EXPECT_EQ(usage.At(0).IntValue(), 30);
  EXPECT_EQ(Attr(usage.At(0), "state"), "used");
  EXPECT_EQ(usage.At(1).IntValue(), 50);
  EXPECT_EQ(Attr(usage.At(1), "state"), "free");
  EXPECT_EQ(usage.At(2).IntValue(), 20);
  EXPECT_EQ(Attr(usage.At(2), "state"), "reserved");
  EXPECT_EQ(Attr(usage.At(3), "mountpoint"), "/boot");
  EXPECT_EQ(Attr(usage.At(3), "device"), "/dev/sda2");
  EXPECT_EQ(Attr(usage.At(3), "mode"), "rw");
  EXPECT_EQ(Attr(usage.At(3), "type"), "ext4");
  EXPECT_EQ(static_cast<uint64_t>(usage.At(8).Timestamp()), 1234u);
  // The fake boot time is 5 seconds, and start timestamps are in nanoseconds.
  EXPECT_EQ(static_cast<uint64_t>(usage.At(8).StartTimestamp()), 5'000'000'000u);
  tmetric::NumberDataPointSlice inodes = Points(r.data, "system.filesystem.inodes.usage");
  // Inodes have two states for each file system, used then free, so three file systems give 6
  // points.
  ASSERT_EQ(inodes.Len(), 6);
  EXPECT_EQ(inodes.At(0).IntValue(), 7);
  EXPECT_EQ(inodes.At(1).IntValue(), 9);
}

// Covers which table entries count as repeats, how the mode attribute follows from the mount
// options, and the utilization values, including a file system of size zero.
TEST(FilesystemScraper, RepeatedEntriesModesAndUtilisation) {
  Fake f;
  f.parts.list = {Part("/dev/sda1", "/"),
                  Part("/dev/sda1", "/", "xfs"),  // same pair: not read
                  Part("/dev/sdc", "/"),          // mounted over: read at the same path
                  Part("none", "", "tmpfs", {"ro"}),
                  Part("none", "", "tmpfs", {"defaults"}),
                  Part("/dev/sdd", "/both", "ext4", {"ro", "rw"})};
  f.usage["/"] = {.total = 7, .free = 4, .used = 3};
  // All figures are zero here, so the utilization has nothing to divide by and is expected to be
  // NaN rather than 0 or a dropped point.
  f.usage["/both"] = {};
  Config cfg;
  cfg.metrics_builder_config.metrics.system_filesystem_utilization.enabled = true;
  auto s = Started(f, cfg);
  ASSERT_NE(s, nullptr);
  scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // Six entries give five reads: only the xfs entry is dropped, as its device and mount point
  // repeat the first one's. The two "none" entries share device, mount point and type but differ
  // in options, and both are expected to be read.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"/", "/", "", "", "/both"}));
  tmetric::NumberDataPointSlice util = Points(r.data, "system.filesystem.utilization");
  ASSERT_EQ(util.Len(), 5);
  // An exact comparison: 3 used of 7 is about 0.4286, and the value expected is 0.4, with one
  // decimal.
  EXPECT_EQ(util.At(0).DoubleValue(), 0.4);
  EXPECT_EQ(Attr(util.At(1), "device"), "/dev/sdc");
  EXPECT_EQ(Attr(util.At(2), "mode"), "ro");
  // Options with neither "ro" nor "rw" give "unknown". When both are present, as for /both below,
  // "rw" is the expected mode although "ro" comes first.
  EXPECT_EQ(Attr(util.At(3), "mode"), "unknown");
  EXPECT_EQ(Attr(util.At(4), "mode"), "rw");
  EXPECT_TRUE(std::isnan(util.At(4).DoubleValue()));
}

// The cases pin three rules. A mount point already under the root is not moved again, but only
// whole path components count, so /hostfsdata is not under /hostfs. The result is cleaned of
// double slashes, ".." and trailing slashes, even when the root is empty or "/". An empty root
// with an empty mount point stays empty.
TEST(FilesystemScraper, TranslateMountpoint) {
  struct Case {
    const char* root;
    const char* mp;
    const char* want;
  };
  const Case cases[] = {
      {"/hostfs", "/boot", "/hostfs/boot"}, {"/hostfs", "/hostfs/boot", "/hostfs/boot"},
      {"/hostfs", "/", "/hostfs"},          {"/hostfs", "/hostfsdata", "/hostfs/hostfsdata"},
      {"/hostfs/", "/hostfs", "/hostfs"},   {"", "/var//log/", "/var/log"},
      {"/", "/var//log/", "/var/log"},      {"", "", ""},
      {"/hostfs", "/a/../b", "/hostfs/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(TranslateMountpoint(c.root, c.mp), c.want) << c.root << " " << c.mp;
}

// The first table lists which paths are still read under each filter, and the second the error of
// each filter that does not build.
TEST(FilesystemScraper, Filters) {
  struct Case {
    std::function<void(Config&)> set;
    std::vector<std::string> read;
  };
  // The regexp "loop" need not match the whole device name: it drops /dev/loop0 and /dev/loop1. An
  // unknown match_type with no devices listed is no error and filters nothing, so the last case
  // reads all four distinct mounts.
  const Case cases[] = {
      {[](Config& c) { c.exclude_devices = {.config = {.match_type = "regexp"}, .devices = {"loop"}}; },
       {"/hostfs", "/hostfs/boot"}},
      {[](Config& c) { c.include_mount_points = {.config = {.match_type = "strict"}, .mount_points = {"/boot"}}; },
       {"/hostfs/boot"}},
      {[](Config& c) { c.include_fs_types = {.config = {.match_type = "strict"}, .fs_types = {"squashfs"}}; },
       {"/hostfs/snap/a", "/hostfs/snap/b"}},
      // The first of a repeated pair is refused; the second is skipped too.
      {[](Config& c) { c.exclude_fs_types = {.config = {.match_type = "strict"}, .fs_types = {"ext4"}}; },
       {"/hostfs/snap/a", "/hostfs/snap/b"}},
      {[](Config& c) { c.include_devices = {.config = {.match_type = "unknown"}}; },
       {"/hostfs", "/hostfs/boot", "/hostfs/snap/a", "/hostfs/snap/b"}},
  };
  for (const Case& c : cases) {
    Fake f;
    f.parts.list = {Part("/dev/sda1", "/"), Part("/dev/sda2", "/boot"), Part("/dev/sda2", "/boot", "vfat"),
                    Part("/dev/loop0", "/snap/a", "squashfs"), Part("/dev/loop1", "/snap/b", "squashfs")};
    Config cfg;
    cfg.SetRootPath("/hostfs");
    c.set(cfg);
    auto s = Started(f, cfg);
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(f.asked, c.read);
    tmetric::NumberDataPointSlice usage = Points(r.data, "system.filesystem.usage");
    // A mount is read under the root path but reported under its own name, so /hostfs/boot must
    // appear as /boot.
    if (usage.Len() > 0) {
      EXPECT_FALSE(Attr(usage.At(0), "mountpoint").starts_with("/hostfs"));
    }
  }
  struct Bad {
    std::function<void(Config&)> set;
    std::string err;
  };
  const std::string unknown = "unrecognized match_type: '', valid types are: [regexp strict]";
  // Values without a match_type are refused, and the message names the filter at fault. The last
  // case breaks two filters at once and expects exclude_fs_types in the error, so that filter is
  // built before exclude_mount_points.
  const Bad bad[] = {
      {[](Config& c) { c.include_devices.devices = {"a"}; }, "error creating include_devices filter: " + unknown},
      {[](Config& c) { c.exclude_devices.devices = {"a"}; }, "error creating exclude_devices filter: " + unknown},
      {[](Config& c) { c.include_fs_types.fs_types = {"a"}; }, "error creating include_fs_types filter: " + unknown},
      {[](Config& c) { c.exclude_fs_types.fs_types = {"a"}; }, "error creating exclude_fs_types filter: " + unknown},
      {[](Config& c) { c.include_mount_points.mount_points = {"a"}; },
       "error creating include_mount_points filter: " + unknown},
      {[](Config& c) {
         c.exclude_mount_points.mount_points = {"a"};
         c.exclude_fs_types.fs_types = {"b"};
       },
       "error creating exclude_fs_types filter: " + unknown},
  };
  for (const Bad& b : bad) {
    Config cfg;
    b.set(cfg);
    Fake f;
    Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(scraper::Settings{}, cfg, f.MakeOps());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), b.err);
  }
}

// Checks how listing errors and read errors are combined, and what data survives them.
TEST(FilesystemScraper, Failures) {
  struct Case {
    hoststats::Partitions parts;
    std::string err;
    // The failed count expected from the error: 0 if some file system still gave points, 2 if none
    // did, and -1 for a scrape without an error.
    int64_t failed;
    // Expected points of the usage metric, three for each file system read; -1 means that no
    // resource metrics may be produced at all.
    int usage_points;
  };
  const Error listing = Error::New("open /proc/1/mountinfo: Permission denied");
  // A listing error with an empty list is passed on as it is, while one that comes with entries is
  // prefixed and the entries are still read. An error containing "locked" in any letter case is
  // dropped. Several errors are joined with "; ", the listing error first.
  const Case cases[] = {
      {{.err = listing}, "open /proc/1/mountinfo: Permission denied", 2, -1},
      {{.list = {Part("/dev/sda1", "/")}, .err = Error::New("/proc/1/mountinfo:3: too few fields")},
       "failed collecting partitions information: /proc/1/mountinfo:3: too few fields",
       0,
       3},
      {{.list = {Part("/dev/sda1", "/")}, .err = Error::New("a LoCkEd mount")}, "", -1, 3},
      {{.list = {Part("/dev/sda1", "/"), Part("/dev/x", "/fail/a")}},
       "failed to read usage at /fail/a: statfs /fail/a: Permission denied",
       0,
       3},
      {{.list = {Part("/dev/x", "/fail/a"), Part("/dev/y", "/fail/b")}},
       "failed to read usage at /fail/a: statfs /fail/a: Permission denied; failed to read usage at /fail/b: statfs "
       "/fail/b: Permission denied",
       2,
       -1},
      {{.list = {Part("/dev/x", "/fail/a")}, .err = Error::New("bad line")},
       "failed collecting partitions information: bad line; failed to read usage at /fail/a: statfs /fail/a: "
       "Permission denied",
       2,
       -1},
  };
  for (const Case& c : cases) {
    Fake f;
    f.parts = c.parts;
    auto s = Started(f, Config{});
    ASSERT_NE(s, nullptr);
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    EXPECT_EQ(Failed(r.err), c.failed) << c.err;
    if (c.usage_points < 0) {
      EXPECT_EQ(r.data.ResourceMetrics().Len(), 0) << c.err;
    } else {
      EXPECT_EQ(Points(r.data, "system.filesystem.usage").Len(), c.usage_points) << c.err;
    }
  }
}

// A read that never returns must cost one deadline in the first scrape, be refused in the next,
// and be tried again once it has ended.
TEST(FilesystemScraper, AHungMountIsSkippedAndScrapingGoesOn) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared and captured by value, because the blocked reading thread is detached and may still use
  // the gate after this test's frame is gone.
  auto gate = std::make_shared<Gate>();
  Fake f;
  f.parts.list = {Part("/dev/sda1", "/"), Part("server:/export", "/mnt/nfs", "nfs4"), Part("/dev/sdb", "/data")};
  Ops ops = f.MakeOps();
  ops.usage = [gate](const std::string& path) -> Result<hoststats::FsUsage> {
    if (path == "/mnt/nfs") {
      std::unique_lock<std::mutex> lock(gate->mu);
      // The predicate keeps later reads from blocking: once open is set they pass straight
      // through, even though the notification is long over.
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return hoststats::FsUsage{.total = 10, .free = 5, .used = 5};
  };
  ops.usage_deadline = std::chrono::milliseconds(30);
  Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(scraper::Settings{}, Config{}, ops);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Context::Background()));
  // The first scrape waits out the 30 ms and abandons the read. The second finds the path still
  // marked as blocked and fails without starting another thread.
  for (const char* want : {"failed to read usage at /mnt/nfs: timed out reading usage at /mnt/nfs",
                           "failed to read usage at /mnt/nfs: usage at /mnt/nfs is still blocked in an earlier read"}) {
    scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), want);
    EXPECT_EQ(Failed(r.err), 0);
    tmetric::NumberDataPointSlice usage = Points(r.data, "system.filesystem.usage");
    // Two of three mounts were read, so 6 points. Point 3 belongs to /data, which shows that the
    // mounts after the hung one are still reached.
    ASSERT_EQ(usage.Len(), 6);
    EXPECT_EQ(Attr(usage.At(3), "mountpoint"), "/data");
  }
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  scraper::Scraped<tmetric::Metrics> r;
  // The path is freed by the reading thread some time after the gate opens, so early scrapes may
  // still report it as blocked. The loop allows about 2 seconds (1000 times 2 ms) before the check
  // below fails.
  for (int i = 0; i < 1000; ++i) {
    r = (*s)->Scrape(Context::Background());
    if (!r.err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Points(r.data, "system.filesystem.usage").Len(), 9);
}

// A host root of another machine: overlay, bind and device-mapper mounts, a
// /dev/root, escaped mount points, virtual file systems.
class FilesystemFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's directory.
    root_ = std::filesystem::path(::testing::TempDir()) / ("fsscraper-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "proc/1");
    std::filesystem::create_directories(root_ / "sys/dev/block/253:0");
    std::filesystem::create_directories(root_ / "sys/dev/block/8:1");
    // Types marked "nodev" have no block device behind them. The listing without virtual file
    // systems should keep ext4, xfs and vfat.
    Write("proc/filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\toverlay\nnodev\ttmpfs\n\text4\n\txfs\n\tvfat\n");
    // These uevent files map a device number to its kernel name: 253:0 turns /dev/mapper/vg-root
    // into /dev/dm-0, and 8:1 turns /dev/root into /dev/sda1. There is none for 259:3, whose entry
    // keeps the name from the table.
    Write("sys/dev/block/253:0/uevent", "MAJOR=253\nMINOR=0\nDEVNAME=dm-0\nDEVTYPE=disk\n");
    Write("sys/dev/block/8:1/uevent", "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\n");
    // The fourth field is the root of the mount within its file system, so /srv/docker is a bind
    // mount of a subdirectory. The text \040 is the table's octal escape for a space.
    Write("proc/1/mountinfo",
          "22 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
          "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n"
          "24 22 8:1 / /boot ro,relatime shared:3 - vfat /dev/root rw\n"
          "25 22 253:0 /var/lib/docker /srv/docker rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
          "26 22 253:0 / /mnt/again rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
          "27 22 0:50 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw,lowerdir=/l\n"
          "28 22 259:3 / /mnt/with\\040space rw - xfs /dev/nvme0n1p3 rw\n"
          "29 22 0:22 / /run rw - tmpfs tmpfs rw\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // Points the listing at root_ through the host root variables in the context, so the process
  // environment stays untouched.
  Context Ctx() const {
    return hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root_.string()));
  }
  std::filesystem::path root_;
};

TEST_F(FilesystemFixture, ThePartitionsOfAnotherMachine) {
  hoststats::Partitions devices = hoststats::ListPartitions(Ctx(), false);
  ASSERT_FALSE(devices.err) << devices.err.Message();
  std::vector<std::string> got;
  for (const hoststats::Partition& p : devices.list) got.push_back(p.device + " " + p.mount_point + " " + p.options[0]);
  // Three of eight entries remain. Gone are proc, overlay and tmpfs, the bind mount, and
  // /mnt/again, which mounts device 253:0 a second time. /boot is "ro" by its mount options,
  // although its superblock options say "rw".
  EXPECT_EQ(got,
            (std::vector<std::string>{"/dev/dm-0 / rw", "/dev/sda1 /boot ro", "/dev/nvme0n1p3 /mnt/with space rw"}));

  hoststats::Partitions all = hoststats::ListPartitions(Ctx(), true);
  ASSERT_FALSE(all.err);
  // With all set, nothing is dropped and the table order is kept, so index 5 is the overlay entry.
  EXPECT_EQ(all.list.size(), 8u);
  EXPECT_EQ(all.list[5].fs_type, "overlay");

  // Through the scraper, with the mount points read under the root path.
  Fake f;
  Ops ops = f.MakeOps();
  // Only the listing is real here; usage still comes from the fake, which records the translated
  // paths.
  ops.partitions = hoststats::ListPartitions;
  Config cfg;
  cfg.SetRootPath(root_.string());
  Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(scraper::Settings{}, cfg, ops);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Ctx()));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Ctx());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(f.asked,
            (std::vector<std::string>{root_.string(), (root_ / "boot").string(), (root_ / "mnt/with space").string()}));
  EXPECT_EQ(Attr(Points(r.data, "system.filesystem.usage").At(3), "mode"), "ro");

  // Truncated and garbage tables: what parses is listed, the rest reported.
  Write("proc/1/mountinfo", "22 1 253:0 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\ngarbage\n24 22 8:1");
  devices = hoststats::ListPartitions(Ctx(), false);
  ASSERT_TRUE(devices.err);
  EXPECT_EQ(devices.list.size(), 1u);
  std::filesystem::remove(root_ / "proc/1/mountinfo");
  devices = hoststats::ListPartitions(Ctx(), false);  // falls back to the proc root's self/mountinfo
  // The fixture has no self/mountinfo either, so the fallback fails too and the result is an error
  // with an empty list.
  ASSERT_TRUE(devices.err);
  EXPECT_TRUE(devices.list.empty());
}

TEST(FilesystemScraper, ContainerWarningOnlyWithoutRootPath) {
  for (const bool with_root : {false, true}) {
    Fake f;
    f.container = true;
    Config cfg;
    if (with_root) cfg.SetRootPath("/hostfs");
    int warned = 0;
    Ops ops = f.MakeOps();
    // Counts how often the container question is asked, not the log lines. With a root path set it
    // must not be asked at all, and without one exactly once, while the scraper is being built.
    ops.in_container = [&warned, &f] {
      ++warned;
      return f.container;
    };
    Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(scraper::Settings{}, cfg, ops);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(warned, with_root ? 0 : 1);
  }
}

// This machine's root file system against `df -B1`, read before and after
// each of our readings: other writers on the machine (a CI run writes
// gigabytes) move the figures in between, so ours must lie within the two
// readings of df around it, give or take a little.
TEST(FilesystemScraper, ThisMachineAgainstDf) {
  struct Df {
    double used = 0, avail = 0;
  };
  // Gives nullopt if df cannot be run or does not print two numbers; tail drops the header line.
  auto df = []() -> std::optional<Df> {
    FILE* p = ::popen("df -B1 --output=used,avail / 2>/dev/null | tail -n 1", "r");
    if (p == nullptr) return std::nullopt;
    unsigned long long used = 0, avail = 0;
    const int n = std::fscanf(p, "%llu %llu", &used, &avail);
    ::pclose(p);
    if (n != 2) return std::nullopt;
    return Df{static_cast<double>(used), static_cast<double>(avail)};
  };
  const double tolerance = 64.0 * 1024 * 1024;
  // The bounds are sorted first, since usage may fall as well as rise between two df readings. The
  // tolerance of 64 MiB widens both ends.
  auto between = [&](double v, double a, double b) {
    return v >= std::min(a, b) - tolerance && v <= std::max(a, b) + tolerance;
  };
  const std::optional<Df> before = df();
  if (!before) GTEST_SKIP() << "no df";
  Result<hoststats::FsUsage> u = hoststats::Usage("/");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  const std::optional<Df> mid = df();
  ASSERT_TRUE(mid);
  EXPECT_TRUE(between(static_cast<double>(u->used), before->used, mid->used))
      << u->used << " not within " << before->used << " .. " << mid->used;
  // The free figure is held against df's "avail", the space open to ordinary users, and not
  // against all unused blocks.
  EXPECT_TRUE(between(static_cast<double>(u->free), before->avail, mid->avail))
      << u->free << " not within " << before->avail << " .. " << mid->avail;

  Result<std::shared_ptr<FilesystemScraper>> s = FilesystemScraper::New(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
  // The middle df reading closes the bracket around the direct read and opens the one around the
  // scrape.
  const std::optional<Df> after = df();
  ASSERT_TRUE(after);
  if (r.data.ResourceMetrics().Len() == 0) GTEST_SKIP() << "no device-backed file system listed";
  tmetric::NumberDataPointSlice pts = Points(r.data, "system.filesystem.usage");
  // Other mounts of the machine are ignored, and so is r.err, as one of them may fail to read. If
  // "/" is not among the points, nothing is compared.
  for (int i = 0; i < pts.Len(); ++i) {
    if (Attr(pts.At(i), "mountpoint") != "/" || Attr(pts.At(i), "state") != "used") continue;
    const double v = static_cast<double>(pts.At(i).IntValue());
    EXPECT_TRUE(between(v, mid->used, after->used)) << v << " not within " << mid->used << " .. " << after->used;
  }
}

}  // namespace
}  // namespace quarnel::filesystemscraper
