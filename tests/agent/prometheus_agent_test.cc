// The Prometheus receiver of the program scraping thousands of targets of a
// loopback server: the scrapes run on a few threads, every target's samples
// reach the exporter's peer, and a thread that cannot be made (a task limit
// of the program's cgroup) slows the scrapes down instead of ending the
// program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/metrics_page.h"
#include "tests/agent/up_sink.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// Target groups of one target each, told apart by their label "n".
std::string StaticGroups(const std::string& host_port, int targets) {
  std::string out = "          static_configs:\n";
  for (int i = 0; i < targets; ++i) {
    out += "            - targets: [\"" + host_port + "\"]\n              labels: {n: \"" + std::to_string(i) + "\"}\n";
  }
  return out;
}

std::string Config(const std::string& sink, const std::string& discovery) {
  return "receivers:\n"
         "  prometheus:\n"
         "    config:\n"
         "      scrape_configs:\n"
         "        - job_name: many\n"
         "          scrape_interval: 2s\n"
         "          scrape_timeout: 2s\n" +
         discovery + ExportToSink(sink, "prometheus", {"metrics"});
}

// Waits (up to `limit`) until every target's up point arrived or the
// program ended; the most threads the program had meanwhile.
int WaitForTargets(Background& agent, UpSink& sink, size_t targets, std::chrono::seconds limit) {
  int most = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (sink.UpAtLeast(1) < targets && agent.Running() && std::chrono::steady_clock::now() < end) {
    most = std::max(most, static_cast<int>(StatusNumber(agent.Pid(), "Threads")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::max(most, static_cast<int>(StatusNumber(agent.Pid(), "Threads")));
}

TEST(PrometheusAgentTest, ThousandsOfTargetsOnAFewThreads) {
  constexpr int kTargets = 3000;
  quarnel::fstest::TempDir tmp("prometheus_agent_many");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  PageServer pages;
  UpSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << Config(sink.Base(), StaticGroups(pages.HostPort(), kTargets));
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_PROMETHEUS_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const int most = WaitForTargets(agent, sink, kTargets, std::chrono::seconds(90));
  EXPECT_EQ(sink.UpAtLeast(1), static_cast<size_t>(kTargets)) << agent.Log().substr(0, 4000);
  EXPECT_LT(most, 64) << "threads of the program scraping " << kTargets << " targets";
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  std::printf("%d targets: %d threads at most, %llu pages served\n", kTargets, most,
              static_cast<unsigned long long>(pages.Requests()));
}

// The cgroup (v1 pids controller) of the test, removed at the end.
class PidsCgroup {
 public:
  PidsCgroup() {
    const std::filesystem::path root = "/sys/fs/cgroup/pids";
    if (!std::filesystem::exists(root / "cgroup.procs")) return;
    path_ = root / ("quarnel-prom-test-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!std::filesystem::create_directory(path_, ec) || !std::filesystem::exists(path_ / "pids.max")) path_.clear();
  }
  ~PidsCgroup() {
    if (path_.empty()) return;
    // The processes left go back to the root group first.
    std::ifstream in(path_ / "cgroup.procs");
    std::string pid;
    while (in >> pid) std::ofstream(path_.parent_path() / "cgroup.procs") << pid;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool Usable() const { return !path_.empty(); }
  bool Add(pid_t pid) const { return static_cast<bool>(std::ofstream(path_ / "cgroup.procs") << pid << std::flush); }
  int Current() const {
    std::ifstream in(path_ / "pids.current");
    int n = 0;
    in >> n;
    return n;
  }
  bool Limit(int n) const { return static_cast<bool>(std::ofstream(path_ / "pids.max") << n << std::flush); }

 private:
  std::filesystem::path path_;
};

// Under a task limit that leaves room for one more thread, hundreds of new
// targets whose pages are held keep every worker busy: the program says that
// no further worker could start, and once the pages are answered the workers
// there are scrape every target.
TEST(PrometheusAgentTest, TaskLimitSlowsScrapesDown) {
  PidsCgroup cg;
  if (!cg.Usable()) GTEST_SKIP() << "needs a writable pids cgroup (v1) at /sys/fs/cgroup/pids";
  constexpr int kTargets = 500;
  quarnel::fstest::TempDir tmp("prometheus_agent_tasks");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  PageServer pages;
  UpSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string targets = (dir / "targets.json").string();
  auto write_targets = [&](int n) {
    std::string json = "[";
    for (int i = 0; i < n; ++i) {
      json += std::string(i ? "," : "") + "{\"targets\":[\"" + pages.HostPort() + "\"],\"labels\":{\"n\":\"" +
              std::to_string(i) + "\"}}";
    }
    std::ofstream(targets + ".tmp") << json << "]";
    std::filesystem::rename(targets + ".tmp", targets);
  };
  write_targets(1);
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << Config(sink.Base(), "          file_sd_configs:\n            - files: [" + targets +
                                                   "]\n              refresh_interval: 1s\n");
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_PROMETHEUS_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(cg.Add(agent.Pid()));
  // One target scraped and exported: every thread but further scrape
  // workers runs.
  (void)WaitForTargets(agent, sink, 1, std::chrono::seconds(30));
  ASSERT_EQ(sink.UpAtLeast(1), 1u) << agent.Log().substr(0, 4000);
  ASSERT_TRUE(cg.Limit(cg.Current() + 1));
  pages.Hold();
  write_targets(kTargets);
  EXPECT_TRUE(Eventually(
      [&] { return agent.Log().find("no further one could start") != std::string::npos || !agent.Running(); }));
  pages.Release();
  (void)WaitForTargets(agent, sink, kTargets, std::chrono::seconds(90));
  EXPECT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  EXPECT_EQ(sink.UpAtLeast(1), static_cast<size_t>(kTargets));
  const std::string log = agent.Log();
  EXPECT_NE(log.find("no further one could start"), std::string::npos) << log.substr(0, 4000);
  ASSERT_TRUE(cg.Limit(1 << 20));  // the shutdown is not what is tested
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
