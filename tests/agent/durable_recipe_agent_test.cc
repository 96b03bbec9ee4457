// The durable set-up of docs/durable.md, run as the page prints it: a file
// tailed by file_log with its read positions in file_storage and the
// synchronous emitter, and otlp_http with a sending queue in file_storage
// that batches what it stored and whose retries never give up
// (max_elapsed_time: 0). The page's configuration must validate as printed
// and send a file of 200,000 lines in few requests; run against a backend
// that is down for a while (503 to every request), the recipe loses no line
// across an outage many times the retry bound of the other run, a kill -9
// and a routine stop during it, while the same set-up with a bound of 2 s
// drops what it retried that long, each dropped line counted in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

using namespace std::chrono_literals;

const std::string kGate = "--feature-gates=lumbra.synchronousLogEmitter";

// The page's configuration for a run in `dir` against `backend`: its paths
// and endpoint replaced, retries made quicker (100 ms doubling to 1 s, so
// that the queue drains soon after the outage), `bound` as the give-up
// time, the agent's own metrics off.
std::string RunConfig(const std::string& page, const std::filesystem::path& dir, const OutageBackend& backend,
                      const std::string& bound) {
  std::string text = ReplaceOnce(page, "/var/log/app/*.log", (dir / "app.log").string());
  text = ReplaceOnce(text, "/var/lib/quarnel-agent/storage", (dir / "storage").string());
  text = ReplaceOnce(text, "https://collector.example.com:4318", backend.Base());
  text = ReplaceOnce(text, "      max_elapsed_time: 0\n",
                     "      initial_interval: 100ms\n      max_interval: 1s\n      max_elapsed_time: " + bound + "\n");
  return ReplaceOnce(text, "service:\n", "service:\n  telemetry:\n    metrics:\n      level: none\n");
}

TEST(AgentDurableRecipeTest, ThePageConfigurationValidatesAsPrinted) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  fstest::TempDir dir("durable_recipe_validate");
  const std::string path = WriteConfig(dir, "durable.yaml", page);
  const CommandRun r = RunCommand("validate --config=file:" + path + " " + kGate);
  EXPECT_EQ(r.status, 0) << r.output << "\n---\n" << page;
}

// A file of 200,000 lines read from its start, with the backend up: the
// page's set-up sends it in at most 100 requests (the reader hands on 100
// lines at a time; each of them sent alone would be 2,000), every line once.
TEST(AgentDurableRecipeTest, ThePageConfigurationSendsAFileInFewRequests) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty());
  fstest::TempDir tmp("durable_recipe_requests");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  constexpr int kLines = 200000;
  {
    std::ofstream out(dir / "app.log");
    for (int n = 1; n <= kLines; ++n) out << "line " << n << "\n";
  }
  OutageBackend backend;
  const std::string config = WriteConfig(tmp, "config.yaml", RunConfig(page, dir, backend, "0"));
  Background agent({AGENT_BIN, "--config=file:" + config, kGate}, "", dir / "agent.log");
  const auto start = std::chrono::steady_clock::now();
  bool all = false;
  for (int i = 0; i < 4 && !all; ++i) {  // up to 2 minutes: the sanitizer tree is slow
    all = Eventually([&] { return backend.Tally().Delivered() >= static_cast<size_t>(kLines) || !agent.Running(); });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const uint64_t requests = backend.Requests();
  std::printf("%d lines of one file: %llu requests, %llu bytes, %.1f s, %zu lines delivered, %zu twice\n", kLines,
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(backend.Bytes()), seconds,
              backend.Tally().Delivered(), backend.Tally().Repeats());
  const std::string log = agent.Log();
  EXPECT_TRUE(all) << LogTail(log);
  EXPECT_EQ(backend.Tally().Delivered(), static_cast<size_t>(kLines));
  EXPECT_EQ(backend.Tally().Repeats(), 0u);
  EXPECT_LE(requests, 100u) << "the page's set-up sent the file in small requests";
}

// With a give-up time of 2 s, a 6 s outage drops what the queue retried
// that long: lines lost, each of them named in a drop record.
TEST(AgentDurableRecipeTest, ABoundedRetryLosesLinesOfALongerOutage) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty());
  fstest::TempDir tmp("durable_recipe_bounded");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  OutageBackend backend;
  std::ofstream(dir / "app.log").close();
  const std::string config = WriteConfig(tmp, "config.yaml", RunConfig(page, dir, backend, "2s"));
  Background agent({AGENT_BIN, "--config=file:" + config, kGate}, "", dir / "agent.log");
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();
  LineWriter writer((dir / "app.log").string(), 200);
  std::this_thread::sleep_for(1s);  // lines flow before the outage
  backend.Down(true);
  const auto outage = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(6s);
  backend.Down(false);
  const double outage_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage).count();
  std::this_thread::sleep_for(1s);
  const int written = writer.Stop();
  // Every line either arrives or is named as dropped.
  const std::string kDrop = "Exporting failed. Dropping data.";
  const bool settled = Eventually([&] {
    return static_cast<long>(backend.Tally().Delivered()) + RecordsWith(agent.Log(), kDrop, "dropped_items").total >=
           written;
  });
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Log();
  const long delivered = static_cast<long>(backend.Tally().Delivered());
  const long dropped = RecordsWith(log, kDrop, "dropped_items").total;
  std::printf("max_elapsed_time 2s, outage %.1f s: %d lines written, %ld delivered, %ld lost, %ld named dropped\n",
              outage_s, written, delivered, written - delivered, dropped);
  EXPECT_TRUE(settled) << LogTail(log);
  EXPECT_GT(written - delivered, 0) << "an outage past the bound lost nothing";
  EXPECT_EQ(dropped, written - delivered);
  EXPECT_NE(log.find("no more retries left"), std::string::npos);
}

// The recipe as printed (max_elapsed_time: 0): a 12 s outage, six times the
// other run's bound, with the agent killed with SIGKILL 4 s into it and
// started again while the backend is still down, then stopped with SIGTERM
// 8 s into it (a routine stop: it ends in time, exit status 0) and started
// again: every line arrives (some twice: at least once), none is dropped.
TEST(AgentDurableRecipeTest, TheRecipeLosesNothingAcrossALongOutageAKillAndAStop) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty());
  fstest::TempDir tmp("durable_recipe_unbounded");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  OutageBackend backend;
  std::ofstream(dir / "app.log").close();
  const std::string config = WriteConfig(tmp, "config.yaml", RunConfig(page, dir, backend, "0"));
  const std::vector<std::string> args{AGENT_BIN, "--config=file:" + config, kGate};
  auto agent = std::make_unique<Background>(args, "", dir / "agent.1.log");
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("Everything is ready.") != std::string::npos; }))
      << agent->Log();
  LineWriter writer((dir / "app.log").string(), 200);
  std::this_thread::sleep_for(1s);
  backend.Down(true);
  const auto outage = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const uint64_t refused_before_kill = backend.Requests();
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(), -1);
  std::string log = agent->Log();
  agent = std::make_unique<Background>(args, "", dir / "agent.2.log");
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("Everything is ready.") != std::string::npos; }))
      << agent->Log();
  std::this_thread::sleep_until(outage + 8s);
  const auto stop = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  log += agent->Log();
  agent = std::make_unique<Background>(args, "", dir / "agent.3.log");
  ASSERT_TRUE(Eventually([&] { return agent->Log().find("Everything is ready.") != std::string::npos; }))
      << agent->Log();
  std::this_thread::sleep_until(outage + 12s);
  backend.Down(false);
  const double outage_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - outage).count();
  std::this_thread::sleep_for(1s);
  const int written = writer.Stop();
  const bool all = Eventually([&] { return static_cast<int>(backend.Tally().Delivered()) >= written; });
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  log += agent->Log();
  const size_t delivered = backend.Tally().Delivered();
  std::printf(
      "max_elapsed_time 0, outage %.1f s with a kill -9 at 4 s and a stop at 8 s (%.1f s): %d lines written, "
      "%zu delivered, %d lost, %zu twice; %llu requests refused before the kill\n",
      outage_s, stop_s, written, delivered, written - static_cast<int>(delivered), backend.Tally().Repeats(),
      static_cast<unsigned long long>(refused_before_kill));
  EXPECT_GT(refused_before_kill, 0u) << "the outage refused nothing before the kill";
  EXPECT_TRUE(all) << LogTail(log);
  EXPECT_EQ(delivered, static_cast<size_t>(written));
  EXPECT_EQ(log.find("Dropping data"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::agenttest
