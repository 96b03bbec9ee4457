// The durable file configuration: file_log (with storage and
// retry_on_failure) through `batch` into an OTLP/HTTP exporter whose
// sending queue is kept in the file storage extension, with a small queue
// and a peer that is down at first. The full queue refuses file_log's
// calls and the retrier sends them again; the batch processor must leave a
// refused caller's records in its batch (it moved them into its own pending
// batch, and a retry of the emptied batch went through and let the
// checkpoint pass the lines: 27,800 of 30,000 arrived).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// A sink that answers 503 while it is down and otherwise keeps the numbers
// of the "line N" records it accepted, and how many came again.
class OutageSink {
 public:
  OutageSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     if (down_.load()) return e2e::SinkReply{.status = 503};
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  void Up() { down_.store(false); }
  size_t Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  size_t Repeats() {
    std::lock_guard lock(mu_);
    return repeats_;
  }

 private:
  void Note(const std::string& body) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& text = lr.body().string_value();
          if (text.rfind("line ", 0) != 0) continue;
          const auto n = static_cast<size_t>(std::atoi(text.c_str() + 5));
          if (n >= seen_.size()) seen_.resize(std::max(n + 1, seen_.size() * 2));
          if (seen_[n]) {
            ++repeats_;
          } else {
            seen_[n] = true;
            ++delivered_;
          }
        }
      }
    }
  }

  std::atomic<bool> down_{true};
  std::mutex mu_;
  std::vector<bool> seen_;  // by line number
  size_t delivered_ = 0;
  size_t repeats_ = 0;
  e2e::OTLPSink sink_;
};

// How often a log holds the line of a refused file_log call that is sent
// again.
size_t Retries(const std::string& log) {
  static const std::string kRetry = "ConsumeLogs() failed. Will retry the request after interval.";
  size_t n = 0;
  for (size_t at = log.find(kRetry); at != std::string::npos; at = log.find(kRetry, at + 1)) ++n;
  return n;
}

// A finished file of 30,000 lines read from the start while the peer is
// down: the queue of 20 requests fills and refuses file_log's calls. The
// peer comes back once the retrier has sent refused calls again a number of
// times (about as long as the 8 s outage this was seen with on a loaded
// machine; a little longer unloaded), and every line must arrive: exactly
// once, or, when the agent was killed with SIGKILL during the outage and
// started again, at least once (what the queue stored is read again from
// the last checkpoint).
TEST(AgentRefusedBatchTest, EveryLineOfAFileArrivesThroughAFullStoredQueueBehindBatch) {
  struct Case {
    std::string name;
    bool kill;
  };
  const std::vector<Case> cases = {{"peer down at first", false}, {"killed during the outage", true}};
  constexpr int kLines = 30000;
  constexpr size_t kRefusedRetries = 20;
  constexpr auto kBound = std::chrono::seconds(90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_refused_batch");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    std::filesystem::create_directories(dir / "storage");
    const std::string log = (dir / "app.log").string();
    {
      std::ofstream out(log);
      for (int i = 0; i < kLines; ++i) out << "line " << i << ' ' << std::string(90, 'x') << '\n';
    }
    OutageSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "extensions:\n  file_storage:\n    directory: " << (dir / "storage").string()
                          << "\nreceivers:\n  file_log:\n    include: [" << log
                          << "]\n    start_at: beginning\n    storage: file_storage\n"
                             "    retry_on_failure:\n      enabled: true\n      initial_interval: 50ms\n"
                             "      max_interval: 200ms\n      max_elapsed_time: 0s\n"
                             "processors:\n  batch: {}\n"
                             "exporters:\n  otlp_http:\n    endpoint: "
                          << sink.Base()
                          << "\n    retry_on_failure:\n      initial_interval: 10ms\n      max_interval: 100ms\n"
                             "      max_elapsed_time: 0s\n"
                             "    sending_queue:\n      storage: file_storage\n      queue_size: 20\n"
                          << "service:\n  extensions: [file_storage]\n  telemetry:\n    metrics:\n      level: none\n"
                             "    logs:\n      level: debug\n  pipelines:\n    logs:\n      receivers: [file_log]\n"
                             "      processors: [batch]\n      exporters: [otlp_http]\n";
    const std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config};

    const auto start = std::chrono::steady_clock::now();
    if (c.kill) {
      Background first(args, "QUARNEL_REFUSED_BATCH_TEST=1", dir / "agent.killed");
      ASSERT_TRUE(first.Started());
      EXPECT_TRUE(Eventually([&] { return Retries(first.Log()) >= kRefusedRetries || !first.Running(); }))
          << first.Log().substr(0, 4000);
      EXPECT_TRUE(first.Running()) << first.Log().substr(0, 4000);
      first.Signal(SIGKILL);
      EXPECT_EQ(first.Wait(), -1);
    }
    Background agent(args, "QUARNEL_REFUSED_BATCH_TEST=1", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_TRUE(Eventually([&] { return Retries(agent.Log()) >= kRefusedRetries || !agent.Running(); }))
        << agent.Log().substr(0, 4000);
    const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sink.Up();
    const auto up = std::chrono::steady_clock::now();
    while (sink.Delivered() < static_cast<size_t>(kLines) && agent.Running() &&
           std::chrono::steady_clock::now() - up < kBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t delivered = sink.Delivered();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
    EXPECT_EQ(delivered, static_cast<size_t>(kLines)) << "within " << kBound.count() << " s of the peer's return";
    if (!c.kill) {
      EXPECT_EQ(sink.Repeats(), 0U);
    }
    std::printf("%s: %zu of %d lines, %zu repeated, peer down %.1f s\n", c.name.c_str(), delivered, kLines,
                sink.Repeats(), outage);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
