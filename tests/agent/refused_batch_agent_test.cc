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
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// A sink that answers 503 while it is down and otherwise keeps the numbers
// of the "line N" records it accepted, and how many came again.
class OutageSink {
 public:
  OutageSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     if (down_.load()) return e2e::SinkReply{.status = 503};
                     tally_.Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  void Up() { down_.store(false); }
  size_t Delivered() { return tally_.Delivered(); }
  size_t Repeats() { return tally_.Repeats(); }

 private:
  std::atomic<bool> down_{true};
  LineTally tally_;
  e2e::OTLPSink sink_;
};

// How often the log holds `line`.
// The line of a refused file_log call that is sent again.
const std::string kRetry = "ConsumeLogs() failed. Will retry the request after interval.";
// The line of a refused call whose retries ran out, and its count field.
const std::string kDropped = "Max elapsed time expired. Dropping data.";

// The records the log's drop lines name in all.
size_t DroppedItems(const std::string& log) {
  static const std::string kField = "\"dropped_items\": ";
  size_t n = 0;
  for (size_t at = log.find(kDropped); at != std::string::npos; at = log.find(kDropped, at + 1)) {
    const size_t field = log.find(kField, at);
    if (field != std::string::npos) n += std::strtoull(log.c_str() + field + kField.size(), nullptr, 10);
  }
  return n;
}

constexpr int kLines = 30000;

// A run's directory with a finished file of kLines lines ("line N" and
// 90 bytes), left in place when the test fails.
struct FileRun {
  FileRun() : tmp("agent_refused_batch") {
    tmp.KeepWhen(::testing::Test::HasFailure);
    std::filesystem::create_directories(Dir() / "storage");
    std::ofstream out(Log());
    for (int i = 0; i < kLines; ++i) out << "line " << i << ' ' << std::string(90, 'x') << '\n';
  }
  std::filesystem::path Dir() const { return std::filesystem::path(tmp.Path()); }
  std::string Log() const { return (Dir() / "app.log").string(); }

  // file_log with storage and retry_on_failure (its max_elapsed_time
  // `budget`), batch, and otlp_http to `endpoint` with a queue of 20
  // requests kept in file storage, logging at debug level.
  std::vector<std::string> Args(const std::string& endpoint, const std::string& budget) const {
    const std::string config = (Dir() / "config.yaml").string();
    std::ofstream(config) << "extensions:\n  file_storage:\n    directory: " << (Dir() / "storage").string()
                          << "\nreceivers:\n  file_log:\n    include: [" << Log()
                          << "]\n    start_at: beginning\n    storage: file_storage\n"
                             "    retry_on_failure:\n      enabled: true\n      initial_interval: 50ms\n"
                             "      max_interval: 200ms\n      max_elapsed_time: "
                          << budget
                          << "\nprocessors:\n  batch: {}\n"
                             "exporters:\n  otlp_http:\n    endpoint: "
                          << endpoint
                          << "\n    retry_on_failure:\n      initial_interval: 10ms\n      max_interval: 100ms\n"
                             "      max_elapsed_time: 0s\n"
                             "    sending_queue:\n      storage: file_storage\n      queue_size: 20\n"
                             "service:\n  extensions: [file_storage]\n  telemetry:\n    metrics:\n      level: none\n"
                             "    logs:\n      level: debug\n  pipelines:\n    logs:\n      receivers: [file_log]\n"
                             "      processors: [batch]\n      exporters: [otlp_http]\n";
    return {AGENT_BIN, "--config=file:" + config};
  }

  quarnel::fstest::TempDir tmp;
};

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
    bool pooling;  // with records given back to the pools once a batch's last holder is done
  };
  const std::vector<Case> cases = {{"peer down at first", false, false},
                                   {"killed during the outage", true, false},
                                   {"peer down at first, records pooled", false, true}};
  constexpr size_t kRefusedRetries = 20;
  constexpr auto kBound = std::chrono::seconds(90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileRun run;
    OutageSink sink;
    ASSERT_FALSE(sink.Base().empty());
    std::vector<std::string> args = run.Args(sink.Base(), "0s");
    if (c.pooling) args.push_back("--feature-gates=tdata.useProtoPooling");
    const auto start = std::chrono::steady_clock::now();
    if (c.kill) {
      Background first(args, "QUARNEL_REFUSED_BATCH_TEST=1", run.Dir() / "agent.killed");
      ASSERT_TRUE(first.Started());
      EXPECT_TRUE(Eventually([&] { return Occurrences(first.Log(), kRetry) >= kRefusedRetries || !first.Running(); }))
          << first.Log().substr(0, 4000);
      EXPECT_TRUE(first.Running()) << first.Log().substr(0, 4000);
      first.Signal(SIGKILL);
      EXPECT_EQ(first.Wait(), -1);
    }
    Background agent(args, "QUARNEL_REFUSED_BATCH_TEST=1", run.Dir() / "agent.log");
    ASSERT_TRUE(agent.Started());
    EXPECT_TRUE(Eventually([&] { return Occurrences(agent.Log(), kRetry) >= kRefusedRetries || !agent.Running(); }))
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

// The same with a retry budget of 1 s: calls that stay refused that long
// are dropped, and the drop lines name their records, so that every line
// either arrives or is counted in the log (before, the retried batches
// were empty: their retries went through at once and the lines were gone
// without a word).
TEST(AgentRefusedBatchTest, ARefusedCallWhoseRetriesRunOutIsCountedInTheLog) {
  constexpr size_t kDrops = 5;
  constexpr auto kBound = std::chrono::seconds(90);
  FileRun run;
  OutageSink sink;
  ASSERT_FALSE(sink.Base().empty());
  Background agent(run.Args(sink.Base(), "1s"), "QUARNEL_REFUSED_BATCH_TEST=1", run.Dir() / "agent.log");
  ASSERT_TRUE(agent.Started());
  EXPECT_TRUE(Eventually([&] { return Occurrences(agent.Log(), kDropped) >= kDrops || !agent.Running(); }))
      << agent.Log().substr(0, 4000);
  sink.Up();
  const auto up = std::chrono::steady_clock::now();
  auto accounted = [&] { return sink.Delivered() + DroppedItems(agent.Log()); };
  while (accounted() < static_cast<size_t>(kLines) && agent.Running() &&
         std::chrono::steady_clock::now() - up < kBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  const std::string log = agent.Log();
  const size_t delivered = sink.Delivered();
  const size_t dropped = DroppedItems(log);
  EXPECT_GE(Occurrences(log, kDropped), kDrops);
  EXPECT_GT(dropped, 0U);
  EXPECT_EQ(delivered + dropped, static_cast<size_t>(kLines)) << delivered << " arrived, " << dropped << " dropped";
  EXPECT_EQ(sink.Repeats(), 0U);
  std::printf("%zu of %d lines arrived, %zu dropped in %zu log lines\n", delivered, kLines, dropped,
              Occurrences(log, kDropped));
}

}  // namespace
}  // namespace quarnel::agenttest
