// An idle agent sleeps: on the shipped configuration, with nothing sent to
// it, its threads wake only for the timers that configuration sets (the
// memory limiter's check every second; the batch processors' timeout runs
// only while items are pending) and hardly otherwise. Counted as the
// voluntary context switches of all its threads (/proc/<pid>/task/*/status)
// over a few seconds; a count of wake-ups, not a measure of speed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// Voluntary context switches of each thread of the process, by thread name
// and id ("memlimiter/1234"); threads that ended meanwhile are left out.
std::map<std::string, long> WakeUps(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long n = -1;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:")) n = std::atol(line.c_str() + 24);
    }
    if (n >= 0) out[name + "/" + task.path().filename().string()] = n;
  }
  return out;
}

// What the threads woke between two counts: the threads seen both times.
long Between(const std::map<std::string, long>& before, const std::map<std::string, long>& after, std::string* detail) {
  long sum = 0;
  for (const auto& [thread, n] : after) {
    auto it = before.find(thread);
    if (it == before.end()) continue;
    sum += n - it->second;
    if (n != it->second) *detail += thread + ": " + std::to_string(n - it->second) + "\n";
  }
  return sum;
}

// Two idle agents: one never sent anything, and one that has received a
// record and delivered it (its exporter's connection kept open, idle).
TEST(IdleAgentTest, ThreadsWakeOnlyForTheConfiguredTimers) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set";
  for (const bool exported : {false, true}) {
    SCOPED_TRACE(exported ? "after one export" : "never sent anything");
    const fstest::TempDir dir("agent_idle");
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const int grpc_port = FreePort(), http_port = FreePort(), metrics_port = FreePort();
    ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0);
    Background agent(
        {AGENT_BIN, "--config=file:" + std::string(source) + "/configs/default.yaml",
         "--set=receivers.otlp.protocols.grpc.endpoint=127.0.0.1:" + std::to_string(grpc_port),
         "--set=receivers.otlp.protocols.http.endpoint=127.0.0.1:" + std::to_string(http_port),
         "--set=service.telemetry.metrics.readers=[{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " +
             std::to_string(metrics_port) + "}}}}]",
         "--set=exporters.otlp_http.endpoint=" + sink.Base()},
        "QUARNEL_IDLE_TEST=1", std::filesystem::path(dir.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    if (exported) {
      const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
          {.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/logs",
           .body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"one"}}]}]}]})",
           .has_body = true,
           .headers = {"Content-Type: application/json"}});
      ASSERT_EQ(r.status, 200) << r.error << r.body;
      ASSERT_TRUE(Eventually([&] { return sink.Requests() >= 1; })) << agent.Log();
    }
    // Start-up's (and the export's) last hand-overs settle first.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The timer left: memory_limiter's check_interval of 1 s. Beyond the
    // timers, at most two wake-ups a second.
    constexpr int kSeconds = 4;
    constexpr long kTimersPerSecond = 1, kSpare = 2;
    const std::map<std::string, long> before = WakeUps(agent.Pid());
    ASSERT_FALSE(before.empty());
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const std::map<std::string, long> after = WakeUps(agent.Pid());
    std::string detail;
    const long woke = Between(before, after, &detail);
    EXPECT_LE(woke, kSeconds * (kTimersPerSecond + kSpare)) << "wake-ups by thread over " << kSeconds << " s:\n"
                                                            << detail;
    ASSERT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
