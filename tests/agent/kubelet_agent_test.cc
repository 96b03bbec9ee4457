// The kubelet stats receiver of the program against a fake kubelet on
// loopback: the first summary is refused (the scrape fails, the program
// goes on), later ones arrive 10 s of kubelet time apart, and the pods'
// CPU usage reaches the exporter's peer. A summary too large for the
// program's memory fails that scrape, and the program goes on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/metrics_sink.h"

namespace quarnel::agenttest {
namespace {

namespace kt = quarnel::kubelet::kubelettest;

TEST(KubeletAgentTest, PodUsageReachesTheExporter) {
  quarnel::fstest::TempDir tmp("kubelet_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  kt::FakeKubelet kubelet({.mode = kt::FakeKubelet::Mode::kPlain});
  const kt::NodeShape shape{.pods = 110, .containers_per_pod = 2};
  std::atomic<int> summaries{0};
  // Returning true marks the request as answered here; false leaves other paths to the fake
  // kubelet itself.
  kubelet.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path != "/stats/summary") return false;
    // The old value is taken: the first request gets 0 and the 503, the second gets 1 and a
    // summary of tick 1, and so on, so each summary is one tick later than the last.
    const int n = summaries++;
    if (n == 0) {
      w.WriteHeader(503);
      (void)w.Write("starting");
      return true;
    }
    w.WriteHeader(200);
    (void)w.Write(kt::SummaryJSON(shape, {.tick = n}));
    return true;
  });
  e2e::MetricsSink sink;
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  kubelet_stats:\n"
                           "    auth_type: none\n"
                           "    endpoint: "
                        << kubelet.HostPort()
                        << "\n"
                           "    collection_interval: 500ms\n"
                           "    initial_delay: 0s\n"
                        << ExportToSink(sink.Base(), "kubelet_stats", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Counts names, not points: several scrapes of one pod collapse in the set, so 110 is reached
  // only when every pod has come.
  auto pods_seen = [&] {
    std::set<std::string> pods;
    for (const e2e::SeenPoint& p : sink.Points()) {
      if (p.metric == "k8s.pod.cpu.usage") pods.insert(p.resource.at("k8s.pod.name"));
    }
    return pods.size();
  };
  ASSERT_TRUE(Eventually([&] { return pods_seen() == 110 || !agent.Running(); }));
  ASSERT_EQ(pods_seen(), 110u) << agent.Log().substr(0, 4000);
  // Each pod is held to its own rate, which would show values swapped between pods that the count
  // above lets through.
  for (int p = 0; p < 110; ++p) {
    EXPECT_EQ(sink.Last("k8s.pod.cpu.usage", {}, {{"k8s.pod.name", kt::PodName(p)}}), kt::PodCPURate(p)) << p;
  }
  EXPECT_TRUE(sink.Names().count("container.cpu.time"));
  EXPECT_TRUE(sink.Names().count("k8s.node.memory.working_set"));
  EXPECT_NE(agent.Log().find("call to /stats/summary endpoint failed"), std::string::npos);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// The program's virtual size in bytes (0 when unreadable).
uint64_t VirtualBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For a line like "VmSize: 2048 kB", substr(7) drops the seven characters of the label, the
    // stream skips the blanks, and 2048 times 1024 gives 2,097,152 bytes.
    if (line.rfind("VmSize:", 0) == 0) {
      std::istringstream fields(line.substr(7));
      uint64_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Only the soft limit is lowered. The hard one stays unlimited, so that the cap can be lifted
// again without privileges; where the hard limit is already finite, an unprivileged call fails and
// gives false. Memory already mapped stays, and only growth beyond the cap is refused.
bool LimitAddressSpace(pid_t pid, rlim_t bytes) {
  const rlimit lim{.rlim_cur = bytes, .rlim_max = RLIM_INFINITY};
  return ::prlimit(pid, RLIMIT_AS, &lim, nullptr) == 0;
}

TEST(KubeletAgentTest, SummaryTooLargeForMemoryFailsThatScrapeOnly) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space for its shadow: no address-space cap fits";
#endif
  quarnel::fstest::TempDir tmp("kubelet_agent_oom");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  kt::FakeKubelet kubelet({.mode = kt::FakeKubelet::Mode::kPlain});
  const kt::NodeShape shape{.pods = 4, .containers_per_pod = 2};
  // Valid JSON of 48 MB: more than the room the program is left.
  const std::string large = R"({"node":{"nodeName":")" + std::string(size_t{48} << 20, 'n') + R"("},"pods":[]})";
  std::atomic<bool> send_large{false};
  // Counts the small summaries only, so that their ticks run 1, 2, 3 without a gap whatever large
  // replies come in between.
  std::atomic<int> small_served{0};
  kubelet.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path != "/stats/summary") return false;
    w.WriteHeader(200);
    if (send_large) {
      (void)w.Write(large);
    } else {
      (void)w.Write(kt::SummaryJSON(shape, {.tick = ++small_served}));
    }
    return true;
  });
  e2e::MetricsSink sink;
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  kubelet_stats:\n"
                           "    auth_type: none\n"
                           "    endpoint: "
                        << kubelet.HostPort()
                        << "\n"
                           "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                        << ExportToSink(sink.Base(), "kubelet_stats", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Pod 0's CPU time, which grows with every summary.
  auto cpu_time = [&] { return sink.Last("container.cpu.time", {}, {{"k8s.pod.name", kt::PodName(0)}}).value_or(0); };
  // One good scrape comes first: it shows that points get through and lets the program grow to a
  // working size before that is measured.
  ASSERT_TRUE(Eventually([&] { return cpu_time() > 0 || !agent.Running(); }));
  ASSERT_GT(cpu_time(), 0) << agent.Log().substr(0, 4000);

  // 16 MB of address space beyond what the program holds now: the large
  // body cannot be read into memory.
  const uint64_t vm = VirtualBytes(agent.Pid());
  // A size of 0 means it could not be read; the cap would then be 16 MB in all, not 16 MB beyond
  // the present size.
  ASSERT_GT(vm, 0u);
  // The cap comes before the large replies, so that none is read with room to spare. The 48 MB
  // body is three times the 16 MB left.
  ASSERT_TRUE(LimitAddressSpace(agent.Pid(), vm + (uint64_t{16} << 20))) << std::strerror(errno);
  send_large = true;
  // Kept for later instead of asserted here: a failed ASSERT would return with the cap and the
  // large replies still on.
  const bool failed = Eventually(
      [&] { return agent.Log().find("scrape ran out of memory") != std::string::npos || !agent.Running(); });
  // Large replies end before the cap is lifted; otherwise a scrape in between could read one
  // whole.
  send_large = false;
  ASSERT_TRUE(LimitAddressSpace(agent.Pid(), RLIM_INFINITY));
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  ASSERT_TRUE(failed) << agent.Log().substr(0, 4000);
  const std::string log = agent.Log();
  // The rfind below searches backwards from this place, so the scrape error must stand before the
  // memory text, not merely somewhere in the log.
  const size_t at = log.find("scrape ran out of memory");
  EXPECT_NE(log.rfind("Error scraping metrics", at), std::string::npos) << log.substr(0, 4000);

  // Scraping goes on once the summaries fit again.
  const double seen = cpu_time();
  // The wait also ends when the agent exits, so the comparison is made again after it.
  EXPECT_TRUE(Eventually([&] { return cpu_time() > seen || !agent.Running(); }));
  EXPECT_GT(cpu_time(), seen);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
