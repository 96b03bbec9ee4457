// The memory of the durable set-up of docs/durable.md at a start on a full
// stored queue. An agent fills its queue (1,000 requests of about 100 lines)
// while the backend answers 503 and file_log waits for room; started again
// on the full queue, the backend still down, it reads no more of the queue
// than its bound on the bytes read for sending lets it, so its anonymous
// resident memory stays within a small factor of the filling agent's (it
// read the whole queue into memory before, several times the filling
// agent's). Started once more with the backend up, every line written
// arrives exactly once, and each stop keeps the queue it found.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/agent/line_tally.h"

namespace quarnel::agenttest {
namespace {

using namespace std::chrono_literals;

const std::string kSynchronousEmitter = "--feature-gates=lumbra.synchronousLogEmitter";

// The agent's highest RssAnon (KiB) while it runs, sampled every 20 ms.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            const long kb = StatusKb(pid, "RssAnon");
            if (kb > peak_.load()) peak_.store(kb);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~RssPeak() { Stop(); }
  long Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// kept_items of the record a stored queue's stop writes; -1 when absent.
long KeptItems(const std::string& log) {
  const std::regex re("requests kept in the persistent queue for the next start.*\"kept_items\":\\s*([0-9]+)");
  std::smatch m;
  return std::regex_search(log, m, re) ? std::atol(m[1].str().c_str()) : -1;
}

TEST(AgentStoredQueueMemoryTest, AStartOnAFullQueueTakesLittleMoreMemoryThanTheAgentThatFilledIt) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  fstest::TempDir tmp("stored_queue_memory");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  OutageBackend backend;
  backend.Down(true);
  std::string text = ReplaceOnce(page, "/var/log/app/*.log", (dir / "app.log").string());
  text = ReplaceOnce(text, "/var/lib/quarnel-agent/storage", (dir / "storage").string());
  text = ReplaceOnce(text, "https://collector.example.com:4318", backend.Base());
  text = ReplaceOnce(text, "      max_elapsed_time: 0\n",
                     "      initial_interval: 100ms\n      max_interval: 1s\n      max_elapsed_time: 0\n");
  text = ReplaceOnce(text, "service:\n", "service:\n  telemetry:\n    metrics:\n      level: none\n");
  const std::string config = WriteConfig(tmp, "config.yaml", text);
  std::ofstream(dir / "app.log").close();
  const std::vector<std::string> args{AGENT_BIN, "--config=file:" + config, kSynchronousEmitter};

  // The fill: 5,000 lines a second for 24 s, past what the queue holds
  // (1,000 requests of at most 100 lines); file_log then waits.
  long fill_kb = 0;
  long kept_fill = -1;
  int written = 0;
  {
    Background agent(args, "", dir / "fill.log");
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    RssPeak peak(agent.Pid());
    LineWriter writer((dir / "app.log").string(), 5000);
    std::this_thread::sleep_for(24s);
    written = writer.Stop();
    std::this_thread::sleep_for(2s);
    fill_kb = peak.Stop();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
    kept_fill = KeptItems(agent.Log());
  }
  ASSERT_GT(kept_fill, 50000) << "the queue did not fill";

  // A start on the full queue, the backend still down.
  long start_kb = 0;
  long kept_start = -1;
  double stop_s = 0;
  {
    Background agent(args, "", dir / "start.log");
    RssPeak peak(agent.Pid());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();
    std::this_thread::sleep_for(8s);
    start_kb = peak.Stop();
    // The queue's reader waits for read bytes to come back: the stop ends
    // that wait.
    const auto term = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
    stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
    kept_start = KeptItems(agent.Log());
  }

  // The backend back: every line written arrives, once.
  backend.Down(false);
  long drain_kb = 0;
  std::string log;
  {
    Background agent(args, "", dir / "drain.log");
    RssPeak peak(agent.Pid());
    const bool all = Eventually([&] { return static_cast<int>(backend.Tally().Delivered()) >= written; });
    drain_kb = peak.Stop();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    log = agent.Log();
    EXPECT_TRUE(all) << LogTail(log);
  }
  std::printf(
      "%d lines written, %ld kept by the filling agent, %ld by the start; peak RssAnon: filling %ld KiB, start on "
      "the full queue %ld KiB (%.2f of the filling agent's), draining %ld KiB; its stop %.1f s; %zu delivered, %zu "
      "twice\n",
      written, kept_fill, kept_start, fill_kb, start_kb, static_cast<double>(start_kb) / static_cast<double>(fill_kb),
      drain_kb, stop_s, backend.Tally().Delivered(), backend.Tally().Repeats());
  EXPECT_LE(static_cast<double>(start_kb), 2.25 * static_cast<double>(fill_kb))
      << "the start on the full queue read it into memory";
  EXPECT_EQ(kept_start, kept_fill) << "a start that sent nothing kept another queue";
  EXPECT_LT(stop_s, std::chrono::duration<double>(kExitBound).count());
  EXPECT_EQ(backend.Tally().Delivered(), static_cast<size_t>(written));
  EXPECT_EQ(backend.Tally().Repeats(), 0u);
  EXPECT_EQ(log.find("Dropping data"), std::string::npos) << LogTail(log);
}

}  // namespace
}  // namespace quarnel::agenttest
