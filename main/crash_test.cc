// The whole agent killed with SIGKILL again and again while it tails a file
// that keeps growing and sends the lines on through a queue kept in the file
// storage extension to a sink that refuses some requests: every line written
// must arrive at the sink at least once. (Runs: QUARNEL_AGENT_KILLS, 8 by
// default.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/agent_process.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The line numbers in the bodies of the requests the sink accepted, and how
// many records came more than once.
struct Delivered {
  std::set<int> lines;
  int repeats = 0;
};

Delivered Read(const e2e::OTLPSink& sink) {
  Delivered d;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& body = lr.body().string_value();
          if (body.rfind("line ", 0) != 0) continue;
          if (!d.lines.insert(std::atoi(body.c_str() + 5)).second) ++d.repeats;
        }
      }
    }
  }
  return d;
}

TEST(AgentCrashTest, EveryLineArrivesAcrossKillsOfTheWholeAgent) {
  int kills = 8;
  if (const char* n = std::getenv("QUARNEL_AGENT_KILLS")) kills = std::atoi(n);

  const auto dir = std::filesystem::path(::testing::TempDir()) / ("agent_crash_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "storage");
  const std::string log = (dir / "app.log").string();
  std::ofstream(log).close();

  // One request in four is refused as overloaded, so that requests wait in
  // the queue and are retried while the agent is killed.
  std::mutex rng_mu;
  std::mt19937 rng(7);
  e2e::OTLPSink sink({.responder = [&](const e2e::SinkRequest&) {
    std::lock_guard<std::mutex> lock(rng_mu);
    return rng() % 4 == 0 ? e2e::SinkReply{.status = 503} : e2e::SinkReply{};
  }});
  ASSERT_FALSE(sink.Base().empty());

  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "extensions:\n"
                           "  file_storage:\n"
                           "    directory: "
                        << (dir / "storage").string()
                        << "\n"
                           "receivers:\n"
                           "  file_log:\n"
                           "    include: ["
                        << log
                        << "]\n"
                           "    start_at: beginning\n"
                           "    storage: file_storage\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: "
                        << sink.Base()
                        << "\n"
                           "    retry_on_failure:\n"
                           "      initial_interval: 10ms\n"
                           "      max_interval: 100ms\n"
                           "      max_elapsed_time: 0s\n"
                           "    sending_queue:\n"
                           "      storage: file_storage\n"
                           "service:\n"
                           "  extensions: [file_storage]\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      level: none\n"
                           "  pipelines:\n"
                           "    logs:\n"
                           "      receivers: [file_log]\n"
                           "      exporters: [otlp_http]\n";

  // Whole lines, one write per group (a half-written line read at a kill is
  // not what this test is about).
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buf;
    for (int i = 0; !stop.load();) {
      buf.clear();
      for (int k = 0; k < 20; ++k, ++i) buf += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
      ASSERT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
      written.store(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });

  // The synchronous emitter: with the batching one, entries it holds when the
  // agent is killed are lost, as its gate says, since the file checkpoint
  // has moved past them.
  const std::vector<std::string> args = {AGENT_BIN, "--feature-gates=lumbra.synchronousLogEmitter",
                                         "--config=file:" + config};
  std::mt19937 pause(11);
  int killed_ready = 0;
  for (int run = 0; run < kills; ++run) {
    Background agent(args, "QUARNEL_CRASH_RUN=" + std::to_string(run), dir / ("agent." + std::to_string(run)));
    ASSERT_TRUE(agent.Started());
    // Killed at a random moment, at first while it starts, later mostly
    // while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + pause() % 600));
    if (agent.Log().find("Everything is ready.") != std::string::npos) ++killed_ready;
    ASSERT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait(), -1);
  }
  stop.store(true);
  writer.join();
  const int total = written.load();
  ASSERT_GT(total, 0);

  // A last run reads to the end of the file and sends everything.
  Background agent(args, "QUARNEL_CRASH_RUN=final", dir / "agent.final");
  ASSERT_TRUE(agent.Started());
  Delivered d;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    d = Read(sink);
    if (static_cast<int>(d.lines.size()) >= total || !agent.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  d = Read(sink);

  EXPECT_GT(killed_ready, 0) << "no run was killed after it had started";
  EXPECT_EQ(static_cast<int>(d.lines.size()), total) << "lines lost";
  if (!d.lines.empty()) {
    EXPECT_EQ(*d.lines.begin(), 0);
    EXPECT_EQ(*d.lines.rbegin(), total - 1);
  }
  // The missing lines as ranges, for the failure message.
  std::string missing;
  for (int i = 0; i < total; ++i) {
    if (d.lines.count(i) != 0) continue;
    int j = i;
    while (j + 1 < total && d.lines.count(j + 1) == 0) ++j;
    missing += " " + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
    i = j;
  }
  EXPECT_TRUE(missing.empty()) << "missing lines:" << missing << " of " << total;
  RecordProperty("lines", total);
  RecordProperty("repeats", d.repeats);
  std::printf("%d lines written, %zu delivered, %d repeated, %d of %d runs killed after start\n", total, d.lines.size(),
              d.repeats, killed_ready, kills);
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::agenttest
