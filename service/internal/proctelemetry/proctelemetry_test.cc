/*
 * Registers the process metrics on an in-memory meter provider, collects, and checks the resulting
 * points by name. Some tests read the real proc entry of the test process, others a temporary proc
 * root with chosen contents, so that exact figures can be compared. Each collection runs the
 * callbacks again, which is why a test that compares two moments collects twice. The root tests
 * change HOST_PROC for the whole process, so they must not run alongside other threads that read
 * the environment.
 */
#include "service/internal/proctelemetry/proctelemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/testing/tempdir.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::service::proctelemetry {
namespace {

namespace fs = std::filesystem;

// Under the address sanitizer malloc is the sanitizer's, and the C
// library's allocator statistics stay at zero.
#if defined(QUARNEL_ADDRESS_SANITIZER)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// The test looks these up one by one, so a seventh metric would not make it fail.
const std::vector<std::string> kNames = {
    "tessark_process_cpu_seconds",
    "tessark_process_memory_rss",
    "tessark_process_runtime_heap_alloc_bytes",
    "tessark_process_runtime_total_alloc_bytes",
    "tessark_process_runtime_total_sys_memory_bytes",
    "tessark_process_uptime",
};

// Runs one collection. emplace keeps the first point of a name, so a second point with the same
// name would go unnoticed here.
std::map<std::string, sdk::Point> ByName(const sdk::MeterProvider& mp) {
  std::map<std::string, sdk::Point> out;
  for (const auto& p : mp.Collect()) out.emplace(p.name, p);
  return out;
}

// Reads either number type as double. A histogram point makes std::get throw
// std::bad_variant_access.
double Num(const sdk::Point& p) {
  if (auto* d = std::get_if<double>(&p.value)) return *d;
  return static_cast<double>(std::get<int64_t>(p.value));
}

component::TelemetrySettings Settings(const std::shared_ptr<sdk::MeterProvider>& mp) {
  component::TelemetrySettings set;
  set.meter_provider = mp;
  return set;
}

// A fake proc root holding this process's stat and statm.
struct FakeProc {
  // Must stay declared before root, which is initialised from its path.
  fstest::TempDir dir{"proctelemetry_test"};
  fs::path root = dir.Path();
  // The directory carries the real pid because registration appends getpid() to the root. Each
  // temporary stream closes at the end of its statement, so the contents are on file before
  // anything reads them.
  explicit FakeProc(const std::string& stat, const std::string& statm) {
    fs::create_directories(root / std::to_string(getpid()));
    std::ofstream(root / std::to_string(getpid()) / "stat") << stat;
    std::ofstream(root / std::to_string(getpid()) / "statm") << statm;
  }
};

TEST(ProcessMetrics, ObservesTheSixMetricsOfThisProcess) {
  auto mp = sdk::NewMeterProvider();
  ASSERT_FALSE(RegisterProcessMetrics(Settings(mp)));
  auto first = ByName(*mp);
  for (const auto& name : kNames) {
    // The check must come before the operator[] lookups, which would insert a default point for a
    // missing name.
    ASSERT_TRUE(first.count(name)) << name;
    EXPECT_EQ(first[name].scope_name, "quarnel/service");
  }
  EXPECT_EQ(first["tessark_process_cpu_seconds"].kind, sdk::InstrumentKind::ObservableCounter);
  EXPECT_EQ(first["tessark_process_cpu_seconds"].unit, "s");
  EXPECT_EQ(first["tessark_process_memory_rss"].kind, sdk::InstrumentKind::ObservableGauge);
  EXPECT_EQ(first["tessark_process_memory_rss"].unit, "By");
  EXPECT_EQ(first["tessark_process_memory_rss"].description, "Total physical memory (resident set size) [Alpha]");
  EXPECT_GT(Num(first["tessark_process_memory_rss"]), 0);
  if (kOwnAllocator) {
    EXPECT_GT(Num(first["tessark_process_runtime_heap_alloc_bytes"]), 0);
  }
  EXPECT_GE(Num(first["tessark_process_runtime_total_sys_memory_bytes"]),
            Num(first["tessark_process_runtime_heap_alloc_bytes"]) / 2);
  EXPECT_GE(Num(first["tessark_process_uptime"]), 0);

  // Burn a little CPU and wait past the allocator refresh interval.
  volatile double sink = 0;
  // The volatile sink keeps the compiler from dropping the loop.
  for (int i = 0; i < 20000000; ++i) sink = sink + i * 0.5;
  // 1.1 seconds outlasts the one-second allocator cache and also gives the uptime check below its
  // margin of 1.0.
  usleep(1100 * 1000);
  auto second = ByName(*mp);
  EXPECT_GT(Num(second["tessark_process_uptime"]), Num(first["tessark_process_uptime"]) + 1.0);
  // Equality is accepted because CPU time advances in whole clock ticks. The allocation total may
  // also stand still, as it grows only when the bytes in use have risen between refreshes.
  EXPECT_GE(Num(second["tessark_process_cpu_seconds"]), Num(first["tessark_process_cpu_seconds"]));
  EXPECT_GE(Num(second["tessark_process_runtime_total_alloc_bytes"]),
            Num(first["tessark_process_runtime_total_alloc_bytes"]));
}

TEST(ProcessMetrics, ReadsCPUAndRSSFromTheGivenProcRoot) {
  // utime 300, stime 100, blkio 50 ticks; 7 resident pages. The command
  // name holds a space and a parenthesis.
  std::string stat = std::to_string(getpid()) + " (we ird) x) S";
  // The state "S" is field 3, so the loop starts at 4. The reader counts from the last ")", which
  // puts utime, field 14, at index 11.
  for (int field = 4; field <= 44; ++field) {
    int v = field == 14 ? 300 : field == 15 ? 100 : field == 42 ? 50 : 1;
    stat += " " + std::to_string(v);
  }
  // The second number of statm is the resident page count, here 7.
  FakeProc proc(stat + "\n", "100 7 3 1 0 5 0\n");
  auto mp = sdk::NewMeterProvider();
  ASSERT_FALSE(RegisterProcessMetrics(Settings(mp), {.host_proc = proc.root.string()}));
  auto points = ByName(*mp);
  // 300 + 100 + 50 = 450 ticks, which is 4.5 seconds at 100 ticks per second.
  EXPECT_DOUBLE_EQ(Num(points["tessark_process_cpu_seconds"]), 450.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(Num(points["tessark_process_memory_rss"]), 7.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
}

TEST(ProcessMetrics, UnreadableFilesSkipOnlyTheirMetric) {
  // Registration only checks that stat is readable, so it succeeds with this content. At
  // collection the missing ")" fails the CPU callback and the empty statm fails the RSS callback.
  FakeProc proc("garbage without fields", "");
  auto mp = sdk::NewMeterProvider();
  ASSERT_FALSE(RegisterProcessMetrics(Settings(mp), {.host_proc = proc.root.string()}));
  auto points = ByName(*mp);
  EXPECT_FALSE(points.count("tessark_process_cpu_seconds"));
  EXPECT_FALSE(points.count("tessark_process_memory_rss"));
  EXPECT_TRUE(points.count("tessark_process_uptime"));
  EXPECT_TRUE(points.count("tessark_process_runtime_heap_alloc_bytes"));
}

TEST(ProcessMetrics, MissingProcessFailsAtOnceAndTheRootComesFromOptionThenEnvironment) {
  struct Case {
    std::string option;
    const char* env;  // null: unset
    std::string root_in_error;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/proc", nullptr, "/nonexistent/proc"},
      {"", "/nonexistent/hostproc", "/nonexistent/hostproc"},
      {"/nonexistent/proc", "/nonexistent/hostproc", "/nonexistent/proc"},  // the option wins
  };
  const char* was = std::getenv("HOST_PROC");
  // Copied because the setenv calls below may invalidate the pointer from getenv; afterwards "was"
  // only tells whether the variable was set.
  const std::string saved = was ? was : "";
  for (const Case& c : cases) {
    if (c.env) {
      setenv("HOST_PROC", c.env, 1);
    } else {
      unsetenv("HOST_PROC");
    }
    auto mp = sdk::NewMeterProvider();
    Error err = RegisterProcessMetrics(Settings(mp), {.host_proc = c.option});
    ASSERT_TRUE(err) << c.root_in_error;
    // Matching from " under " to the end pins the whole root, not just a suffix of it.
    EXPECT_TRUE(err.Message().ends_with(" under " + c.root_in_error)) << err.Message();
    // The proc entry is checked before the instruments are made, so the provider stays empty.
    EXPECT_TRUE(mp->Collect().empty()) << "nothing registered";
  }
  if (was) {
    setenv("HOST_PROC", saved.c_str(), 1);
  } else {
    unsetenv("HOST_PROC");
  }
}

// Uses the default options, so the proc entry of the test process must still be readable; only the
// provider does nothing.
TEST(ProcessMetrics, NoopProviderRegistersWithoutError) {
  component::TelemetrySettings set;
  set.meter_provider = telemetry::NoopMeterProvider();
  EXPECT_FALSE(RegisterProcessMetrics(set));
}

}  // namespace
}  // namespace quarnel::service::proctelemetry
