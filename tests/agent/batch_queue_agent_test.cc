// The batch processor before the OTLP/HTTP exporter's sending queue, in
// memory or kept in the file storage extension: a file read from the start
// goes through as fast with the stored queue as with the memory one. (The
// stored queue makes the batch processor answer its callers only once their
// records were handed on; a lone caller must not then wait out the timeout
// for every batch.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// A sink that keeps the numbers of the "line N" records it accepted.
class LineSink {
 public:
  LineSink()
      : sink_({.responder = [this](const e2e::SinkRequest& r) {
          tally_.Note(r.body);
          return e2e::SinkReply{};
        }}) {}
  const std::string& Base() const { return sink_.Base(); }
  size_t Delivered() { return tally_.Delivered(); }
  uint64_t Requests() const { return sink_.Requests(); }

 private:
  LineTally tally_;
  e2e::OTLPSink sink_;
};

// A finished file of 24,000 lines read from the start, through `batch` with
// a timeout of 1 s, into a queue in memory or on file storage. With the
// memory queue every line is out about a timeout after the start; the same
// must hold for the stored queue (held a whole timeout per batch of about a
// hundred lines, it took four minutes). The bound is generous for a loaded
// machine and the sanitizers.
TEST(AgentBatchQueueTest, AFileReadFromTheStartGoesThroughBatchAndAStoredQueue) {
  struct Case {
    std::string name;
    std::string timeout;
    bool stored;
  };
  const std::vector<Case> cases = {{"memory queue", "1s", false},
                                   {"file_storage queue", "1s", true},
                                   {"file_storage queue, timeout 200ms", "200ms", true}};
  constexpr int kLines = 24000;
  constexpr auto kBound = std::chrono::seconds(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_batch_queue");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    std::filesystem::create_directories(dir / "storage");
    const std::string log = (dir / "app.log").string();
    {
      std::ofstream out(log);
      for (int i = 0; i < kLines; ++i) out << "line " << i << ' ' << std::string(90, 'x') << '\n';
    }
    LineSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "extensions:\n  file_storage:\n    directory: " << (dir / "storage").string()
                          << "\nreceivers:\n  file_log:\n    include: [" << log << "]\n    start_at: beginning\n"
                          << "processors:\n  batch:\n    timeout: " << c.timeout << "\n"
                          << "exporters:\n  otlp_http:\n    endpoint: " << sink.Base() << "\n    sending_queue:\n"
                          << (c.stored ? "      storage: file_storage\n" : "      enabled: true\n")
                          << LogsService("file_log", "batch", c.stored ? "file_storage" : "");

    Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_BATCH_QUEUE_TEST=1", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    const auto start = std::chrono::steady_clock::now();
    while (sink.Delivered() < static_cast<size_t>(kLines) && agent.Running() &&
           std::chrono::steady_clock::now() - start < kBound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t delivered = sink.Delivered();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    EXPECT_EQ(delivered, static_cast<size_t>(kLines)) << "within " << kBound.count() << " s";
    std::printf("%s: %zu of %d lines in %.2f s, %llu requests\n", c.name.c_str(), delivered, kLines, took,
                static_cast<unsigned long long>(sink.Requests()));
  }
}

}  // namespace
}  // namespace quarnel::agenttest
