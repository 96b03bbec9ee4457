// An OTLP/HTTP exporter whose memory queue batches (`sending_queue.batch`)
// and makes its callers wait for the export's result (`wait_for_result`),
// behind file_log with storage and retry_on_failure, and a peer that refuses
// its first requests. A refused export is handed back to file_log, whose
// retrier sends its batch again: the exporter must have left the caller's
// records in that batch (its batcher moved them into the merged request, and
// a retry of the emptied batch went through and let the checkpoint pass the
// lines), and a refusal must not hold up what comes after it.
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

// A sink that answers 503 to its first `refusals` requests and otherwise
// keeps the numbers of the "line N" records it accepted, and how many came
// again.
class FirstRefusalsSink {
 public:
  explicit FirstRefusalsSink(int refusals)
      : refusals_(refusals),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     if (refused_.fetch_add(1) < refusals_) return e2e::SinkReply{.status = 503};
                     tally_.Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  size_t Delivered() { return tally_.Delivered(); }
  size_t Repeats() { return tally_.Repeats(); }

 private:
  const int refusals_;
  std::atomic<int> refused_{0};
  LineTally tally_;
  e2e::OTLPSink sink_;
};

constexpr int kFileLines = 30000;
constexpr int kFiles = 6;

// A run's directory with kFiles finished files of kFileLines lines in all
// ("line N" and 90 bytes, N counting on from file to file), read at once by
// file_log's readers, whose calls meet in the exporter's batches; left in
// place when the test fails.
struct ExporterBatchRun {
  ExporterBatchRun() : tmp("agent_refused_exporter_batch") {
    tmp.KeepWhen(::testing::Test::HasFailure);
    std::filesystem::create_directories(Dir() / "storage");
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream out(Dir() / ("app" + std::to_string(f) + ".log"));
      for (int i = f * kFileLines / kFiles; i < (f + 1) * kFileLines / kFiles; ++i) {
        out << "line " << i << ' ' << std::string(90, 'x') << '\n';
      }
    }
  }
  std::filesystem::path Dir() const { return std::filesystem::path(tmp.Path()); }

  // file_log with storage and retry_on_failure (no time budget), straight
  // into otlp_http to `endpoint` with a memory queue that batches as
  // `batch` says and waits for the result, and no retry of its own: every
  // refusal goes back to file_log.
  std::vector<std::string> Args(const std::string& endpoint, const std::string& batch) const {
    const std::string config = (Dir() / "config.yaml").string();
    std::ofstream(config) << "extensions:\n  file_storage:\n    directory: " << (Dir() / "storage").string()
                          << "\nreceivers:\n  file_log:\n    include: [" << (Dir() / "app*.log").string()
                          << "]\n    start_at: beginning\n    storage: file_storage\n"
                             "    retry_on_failure:\n      enabled: true\n      initial_interval: 50ms\n"
                             "      max_interval: 200ms\n      max_elapsed_time: 0s\n"
                             "exporters:\n  otlp_http:\n    endpoint: "
                          << endpoint
                          << "\n    retry_on_failure:\n      enabled: false\n"
                             "    sending_queue:\n      wait_for_result: true\n      batch: "
                          << batch
                          << "\nservice:\n  extensions: [file_storage]\n  telemetry:\n    metrics:\n      level: none\n"
                             "  pipelines:\n    logs:\n      receivers: [file_log]\n      exporters: [otlp_http]\n";
    return {AGENT_BIN, "--config=file:" + config};
  }

  quarnel::fstest::TempDir tmp;
};

// Six finished files of 30,000 lines in all, read from the start while the
// peer refuses its first requests: every line arrives, exactly once, soon
// after the refusals end. Before, with batches cut at max_size, 26,550 to
// 26,950 arrived and then nothing more was sent: the refused callers' retries
// had been empty, went through, and file_log had nothing left to read.
// Batches that are merged only were whole already; they stay a case.
TEST(AgentRefusedExporterBatchTest, EveryLineOfAFileArrivesOnceThroughARefusingPeer) {
  struct Case {
    std::string name;
    std::string batch;
    int refusals;
  };
  const std::vector<Case> cases = {
      {"merged", "{flush_timeout: 50ms, min_size: 400}", 20},
      {"merged and cut", "{flush_timeout: 50ms, min_size: 400, max_size: 450}", 20},
  };
  constexpr auto kBound = std::chrono::seconds(45);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterBatchRun run;
    FirstRefusalsSink sink(c.refusals);
    ASSERT_FALSE(sink.Base().empty());
    Background agent(run.Args(sink.Base(), c.batch), "QUARNEL_REFUSED_EXPORTER_BATCH_TEST=1", run.Dir() / "agent.log");
    ASSERT_TRUE(agent.Started());
    const auto start = std::chrono::steady_clock::now();
    while (sink.Delivered() < static_cast<size_t>(kFileLines) && agent.Running() &&
           std::chrono::steady_clock::now() - start < kBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t delivered = sink.Delivered();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
    EXPECT_EQ(delivered, static_cast<size_t>(kFileLines)) << "within " << kBound.count() << " s";
    EXPECT_EQ(sink.Repeats(), 0U);
    std::printf("%s: %zu of %d lines, %zu repeated\n", c.name.c_str(), delivered, kFileLines, sink.Repeats());
  }
}

}  // namespace
}  // namespace quarnel::agenttest
