#include "receiver/hostmetricsreceiver/internal/scraper/processesscraper/processesscraper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/hostrootenv/hostrootenv.h"
#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"

namespace quarnel::processesscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

struct Fake {
  std::map<int64_t, char> letters;  // pid -> state letter; 0: status read fails
  hoststats::MiscStats misc{.procs_created = 4242, .procs_running = 0, .procs_blocked = 0, .procs_total = 0};
  Error misc_err;
  Ops MakeOps() {
    return Ops{.boot_time = [](const Context&) -> Result<uint64_t> { return uint64_t{1}; },
               .misc = [this](const Context&) -> Result<hoststats::MiscStats> {
                 if (misc_err) return misc_err;
                 return misc;
               },
               .processes = [this](const Context&) -> Result<std::vector<int64_t>> {
                 std::vector<int64_t> pids;
                 for (auto& [pid, _] : letters) pids.push_back(pid);
                 return pids;
               },
               .status = [this](int64_t pid) -> Result<std::vector<std::string>> {
                 const char c = letters.at(pid);
                 if (c == 0) return Error::New("gone");
                 return std::vector<std::string>{std::string(hoststats::StatusName(c))};
               },
               .now = [] { return uint64_t{9}; }};
  }
};

std::map<std::string, int64_t> Counts(const tmetric::Metrics& md) {
  std::map<std::string, int64_t> out;
  tmetric::NumberDataPointSlice dps = Points(md, "system.processes.count");
  for (int i = 0; i < dps.Len(); ++i) out[Attr(dps.At(i), "status")] = dps.At(i).IntValue();
  return out;
}

TEST(ProcessesScraper, StatusesFromLettersWithTheKernelsTaskNumbers) {
  Fake f;
  f.letters = {{1, 'S'}, {2, 'W'}, {3, 'L'}, {4, 'X'}, {5, 'Z'}, {6, 'R'}, {7, 'D'}, {8, 0}};
  f.misc.procs_running = 0;
  f.misc.procs_blocked = 2;
  f.misc.procs_total = 8;
  ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  // 7 counted: sleeping, paging, locked, unknown, zombies, running (replaced
  // by 0) and blocked (replaced by 2); the sum 7 < 8 sets unknown to 8 - 7 + 1.
  EXPECT_EQ(Counts(r.data), (std::map<std::string, int64_t>{{"blocked", 2},
                                                            {"locked", 1},
                                                            {"paging", 1},
                                                            {"running", 0},
                                                            {"sleeping", 1},
                                                            {"unknown", 1},
                                                            {"zombies", 1}}));
  EXPECT_EQ(Points(r.data, "system.processes.created").At(0).IntValue(), 4242);
  EXPECT_EQ(static_cast<uint64_t>(Points(r.data, "system.processes.created").At(0).StartTimestamp()), 1'000'000'000u);
}

TEST(ProcessesScraper, UnknownMakesUpTheTotal) {
  struct Case {
    int sleeping, unknown;
    uint64_t total;
    int64_t want_unknown;  // -1: no entry
  };
  const Case cases[] = {{95, 0, 100, 5}, {90, 3, 100, 7}, {100, 0, 100, -1}, {99, 2, 100, 2}};
  for (const Case& c : cases) {
    Fake f;
    int64_t pid = 1;
    for (int i = 0; i < c.sleeping; ++i) f.letters[pid++] = 'S';
    for (int i = 0; i < c.unknown; ++i) f.letters[pid++] = 'X';
    f.misc.procs_total = c.total;
    ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
    ASSERT_FALSE(s.Start(Context::Background()));
    std::map<std::string, int64_t> got = Counts(s.Scrape(Context::Background()).data);
    if (c.want_unknown < 0) {
      EXPECT_EQ(got.count("unknown"), 0u);
    } else {
      EXPECT_EQ(got["unknown"], c.want_unknown) << c.sleeping << " " << c.unknown;
    }
  }
}

TEST(ProcessesScraper, AStatisticsFailureIsPartialWithNoPoints) {
  Fake f;
  f.letters = {{1, 'S'}};
  f.misc_err = Error::New("open /proc/stat: Permission denied");
  ProcessesScraper s(scraper::Settings{}, Config{}, f.MakeOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "open /proc/stat: Permission denied");
  EXPECT_EQ(Failed(r.err), 2);
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST(ProcessesScraper, StrategiesOverCollapsedStatuses) {
  struct Case {
    std::string strategy;
    int64_t want;
  };
  for (const Case& c : {Case{"sum", 6}, Case{"avg", 1}, Case{"max", 3}, Case{"min", 0}}) {
    Fake f;
    f.letters = {{1, 'S'}, {2, 'S'}, {3, 'S'}, {4, 'Z'}};
    f.misc.procs_blocked = 2;
    f.misc.procs_running = 0;
    f.misc.procs_total = 4;
    // sleeping 3, zombies 1, blocked 2, running 0: sum 6, avg 6 / 4 truncated
    Config cfg;
    cfg.metrics_builder_config.metrics.system_processes_count.attributes = {};
    cfg.metrics_builder_config.metrics.system_processes_count.aggregation_strategy = c.strategy;
    ProcessesScraper s(scraper::Settings{}, cfg, f.MakeOps());
    ASSERT_FALSE(s.Start(Context::Background()));
    tmetric::Metrics dps_md = s.Scrape(Context::Background()).data;
    tmetric::NumberDataPointSlice dps = Points(dps_md, "system.processes.count");
    ASSERT_EQ(dps.Len(), 1);
    EXPECT_EQ(dps.At(0).IntValue(), c.want) << c.strategy;
  }
}

TEST(ProcessesScraper, AHostTreeWithZombies) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / ("processes-" + std::to_string(::getpid()));
  fs::create_directories(root / "proc");
  std::ofstream(root / "proc/stat") << "cpu0 1 1 1 1\nbtime 10\nprocesses 77\nprocs_running 1\nprocs_blocked 0\n";
  for (int pid : {1, 2, 3}) fs::create_directories(root / "proc" / std::to_string(pid));
  Ops ops = DefaultOps();
  // The per-process read goes to the agent's own view; the tree stands in.
  ops.status = [&root](int64_t pid) -> Result<std::vector<std::string>> {
    Result<std::string> text = hoststats::ReadFile((root / "proc" / std::to_string(pid) / "stat").string());
    if (!text.ok()) return text.error();
    return std::vector<std::string>{std::string(hoststats::StatusName(hoststats::ParseProcStatState(*text)))};
  };
  std::ofstream(root / "proc/1/stat") << "1 (init) S 0 1";
  std::ofstream(root / "proc/2/stat") << "2 (defunct (x)) Z 1 2";
  std::ofstream(root / "proc/3/stat") << "3 (zombie) Z 1 3";
  const Context ctx = hostrootenv::WithEnv(Context::Background(), hostrootenv::SetHostRootEnvVars(root.string()));
  ProcessesScraper s(scraper::Settings{}, Config{}, ops);
  ASSERT_FALSE(s.Start(ctx));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(ctx);
  fs::remove_all(root);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Counts(r.data),
            (std::map<std::string, int64_t>{{"blocked", 0}, {"running", 1}, {"sleeping", 1}, {"zombies", 2}}));
  EXPECT_EQ(Points(r.data, "system.processes.created").At(0).IntValue(), 77);
}

TEST(ProcessesScraper, ThisMachineAgreesWithPs) {
  ProcessesScraper s(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  std::FILE* p = ::popen("ps -eo pid= 2>/dev/null | wc -l", "r");
  ASSERT_NE(p, nullptr);
  long ps = 0;
  const int n = std::fscanf(p, "%ld", &ps);
  ::pclose(p);
  if (n != 1 || ps == 0) GTEST_SKIP() << "ps is not available";
  int64_t total = 0;
  for (auto& [_, c] : Counts(r.data)) total += c;
  EXPECT_NEAR(static_cast<double>(total), static_cast<double>(ps), 20.0);
}

}  // namespace
}  // namespace quarnel::processesscraper
