/*
 * Runs TotalMemory and ReadMemInfo against small files in a temporary directory, so the results
 * don't depend on the machine, except for one final read of the real /proc/meminfo. Each Fixture
 * starts with a host table, and the TotalMemory tests then write the mount table and group files
 * that steer the call into the branch they need.
 */
#include "internal/memorylimiter/iruntime/total_memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/tempdir.h"

namespace quarnel::iruntime {
namespace {

namespace fs = std::filesystem;

constexpr char kV2Mounts[] = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
constexpr char kV1Mounts[] = "20 1 0:18 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
// MemTotal stands second, so the reader has to skip a line to find it; 16384 kB comes back as
// 16777216 bytes.
constexpr char kMemInfo[] = "MemFree:  100 kB\nMemTotal:       16384 kB\n";

// Fixture files in a temporary directory, named by the options. A version 1
// group is only taken when it lies under /sys, so version 1 limits are
// covered by the cgroups tests and here only the fallback to the host.
struct Fixture {
  // The body may use dir because members are initialised before it in declaration order: tmp
  // creates the directory, then dir takes its path.
  Fixture() {
    opts = {.mountinfo_path = dir + "/mountinfo",
            .cgroup_path = dir + "/cgroup",
            .cgroup_v2_dir = dir + "/v2",
            .meminfo_path = dir + "/meminfo"};
    fs::create_directories(opts.cgroup_v2_dir);
    Write(opts.meminfo_path, kMemInfo);
  }
  static void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  const fstest::TempDir tmp{"totalmem"};
  const std::string dir = tmp.Path();
  Options opts;
};

TEST(TotalMemoryTest, VersionTwoLimitOrHostFigure) {
  struct Case {
    std::string memory_max;  // "<none>": no file
    uint64_t want;
  };
  // Without the file, or with "max", the host figure is expected. The last row holds a number and
  // still expects the host figure, since that number counts as unset.
  const std::vector<Case> cases = {
      {"2147483648\n", 2147483648u},
      {"max\n", 16384u * 1024},
      {"<none>", 16384u * 1024},
      {"9223372036854771712\n", 16384u * 1024},
  };
  for (const Case& c : cases) {
    Fixture f;
    Fixture::Write(f.opts.mountinfo_path, kV2Mounts);
    if (c.memory_max != "<none>") Fixture::Write(f.opts.cgroup_v2_dir + "/memory.max", c.memory_max);
    Result<uint64_t> total = TotalMemory(f.opts);
    ASSERT_TRUE(total.ok()) << total.error().Message();
    EXPECT_EQ(*total, c.want) << c.memory_max;
  }
}

TEST(TotalMemoryTest, ErrorsAreReturnedNotReplacedByTheHostFigure) {
  Fixture f;
  Fixture::Write(f.opts.mountinfo_path, kV2Mounts);
  Fixture::Write(f.opts.cgroup_v2_dir + "/memory.max", "");
  Result<uint64_t> empty = TotalMemory(f.opts);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "unexpected EOF");

  // The first mount line is well formed on its own; the second must still fail the whole call.
  Fixture::Write(f.opts.mountinfo_path, std::string(kV1Mounts) + "garbage\n");
  Fixture::Write(f.opts.cgroup_path, "4:memory:/\n");
  Result<uint64_t> bad = TotalMemory(f.opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid format for MountPoint: \"garbage\"");
}

TEST(TotalMemoryTest, VersionOneWithoutMemoryControllerUsesTheHost) {
  Fixture f;
  Fixture::Write(f.opts.mountinfo_path, kV1Mounts);
  // The process is listed under the cpu controller only, so no memory quota is defined and the
  // host table decides.
  Fixture::Write(f.opts.cgroup_path, "3:cpu:/\n");
  Result<uint64_t> total = TotalMemory(f.opts);
  ASSERT_TRUE(total.ok()) << total.error().Message();
  EXPECT_EQ(*total, 16384u * 1024);
}

TEST(TotalMemoryTest, HostMemoryInformation) {
  Fixture f;
  Fixture::Write(f.opts.meminfo_path, "MemFree: 1 kB\n");
  Result<uint64_t> missing = ReadMemInfo(f.opts.meminfo_path);
  EXPECT_FALSE(missing.ok());
  Result<uint64_t> real = ReadMemInfo();
  ASSERT_TRUE(real.ok()) << real.error().Message();
  EXPECT_GT(*real, 0u);
}

}  // namespace
}  // namespace quarnel::iruntime
