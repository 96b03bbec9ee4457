// The durable set-up of docs/durable.md stopped with SIGTERM while its
// stored queue is full: a stop ends the wait for room, and what the pipeline
// refused then must still be ahead of the saved read position, so that the
// next start reads it again. Each run: a file fed 500 lines a second, the
// page's configuration with a sending queue of 10 requests, a backend that
// answers 503 (or a port that refuses connections), three cycles of start,
// queue full, SIGTERM; then a start with the backend taking data. Every line
// written arrives (some may arrive twice), with the synchronous emitter and
// with the batching one, and with a recombine operator or the container
// parser holding lines past their read batch.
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

enum class Down { kAnswers503, kRefused };

struct StopCase {
  Down down;
  bool gate;   // the synchronous emitter
  bool retry;  // file_log's retry_on_failure enabled (its defaults: pauses of 1 s growing to 30 s)
  // An operator after the input that holds lines past their read batch:
  // recombine holding every line until the next one comes (a stop finds
  // one waiting, and the refused read batch writes on the line of the batch
  // before it), or the container parser, whose own emitter hands on the
  // records it joined.
  enum class Holder { kNone, kRecombine, kContainer };
  Holder holder = Holder::kNone;
  std::string Name() const {
    return std::string(down == Down::kAnswers503 ? "503" : "refused connections") +
           (gate ? ", gate on" : ", gate off") + (retry ? ", file_log retry_on_failure" : "") +
           (holder == Holder::kRecombine   ? ", recombine"
            : holder == Holder::kContainer ? ", container"
                                           : "");
  }
};

// The page's configuration for `dir` sending to `endpoint`: a sending queue
// of 10 requests, retries every 100 ms to 1 s, the agent's own metrics off;
// with `retry`, file_log's retry_on_failure enabled and the agent's log at
// debug level (where the retry wrapper records a refusal).
std::string StopRunConfig(const std::string& page, const std::filesystem::path& dir, const std::string& endpoint,
                          bool retry, StopCase::Holder holder) {
  std::string text = ReplaceOnce(page, "/var/log/app/*.log", (dir / "app.log").string());
  text = ReplaceOnce(text, "/var/lib/quarnel-agent/storage", (dir / "storage").string());
  text = ReplaceOnce(text, "https://collector.example.com:4318", endpoint);
  text = ReplaceOnce(text, "      max_elapsed_time: 0\n",
                     "      initial_interval: 100ms\n      max_interval: 1s\n      max_elapsed_time: 0\n");
  text = ReplaceOnce(text, "    sending_queue:\n", "    sending_queue:\n      queue_size: 10\n");
  if (retry) {
    text = ReplaceOnce(text, "    storage: file_storage\n",
                       "    storage: file_storage\n    retry_on_failure:\n      enabled: true\n");
  }
  if (holder == StopCase::Holder::kRecombine) {
    text = ReplaceOnce(text, "    storage: file_storage\n",
                       "    storage: file_storage\n"
                       "    operators:\n"
                       "      - type: recombine\n"
                       "        combine_field: body\n"
                       "        is_first_entry: 'true'\n"
                       "        source_identifier: attributes[\"log.file.name\"]\n");
  } else if (holder == StopCase::Holder::kContainer) {
    text = ReplaceOnce(text, "    storage: file_storage\n",
                       "    storage: file_storage\n"
                       "    include_file_path: true\n"
                       "    operators:\n"
                       "      - type: container\n"
                       "        format: crio\n"
                       "        add_metadata_from_filepath: false\n");
  }
  return ReplaceOnce(text, "service:\n",
                     std::string("service:\n  telemetry:\n    metrics:\n      level: none\n") +
                         (retry ? "    logs:\n      level: debug\n" : ""));
}

constexpr int kStops = 3;
// The retry wrapper's records that the pipeline refused a batch and the
// reading waits: the queue is full.
const std::string kWaiting = "ConsumeLogs() refused";
const std::string kRetrying = "ConsumeLogs() failed. Will retry the request after interval.";

// The receiver's records of refused batches it dropped.
size_t Drops(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("ConsumeLogs() failed"); at != std::string::npos;
       at = log.find("ConsumeLogs() failed", at + 1)) {
    if (log.compare(at, kRetrying.size(), kRetrying) != 0) ++n;
  }
  return n;
}

TEST(AgentDurableStopTest, EveryLineRefusedAtAStopIsReadAgainAfterTheRestart) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  const std::vector<StopCase> cases{{Down::kAnswers503, true, false},
                                    {Down::kAnswers503, false, false},
                                    {Down::kRefused, true, false},
                                    {Down::kRefused, false, false},
                                    {Down::kAnswers503, true, true},
                                    {Down::kAnswers503, false, true},
                                    {Down::kAnswers503, true, false, StopCase::Holder::kRecombine},
                                    {Down::kAnswers503, false, false, StopCase::Holder::kRecombine},
                                    {Down::kAnswers503, true, false, StopCase::Holder::kContainer},
                                    {Down::kAnswers503, false, false, StopCase::Holder::kContainer}};
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.Name());
    fstest::TempDir tmp("durable_stop");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    OutageBackend backend;
    std::ofstream(dir / "app.log").close();
    // Down: the backend answers 503, or the exporter sends to a port where
    // nothing listens.
    backend.Down(c.down == Down::kAnswers503);
    const std::string down_endpoint = c.down == Down::kAnswers503 ? backend.Base()
                                                                  : "http://127.0.0.1:" + std::to_string(FreePort());
    const std::string down_config = WriteConfig(tmp, "down.yaml",
                                                StopRunConfig(page, dir, down_endpoint, c.retry, c.holder));
    const std::string up_config = WriteConfig(tmp, "up.yaml",
                                              StopRunConfig(page, dir, backend.Base(), c.retry, c.holder));
    auto args = [&](const std::string& config) {
      std::vector<std::string> a{AGENT_BIN, "--config=file:" + config};
      if (c.gate) a.push_back("--feature-gates=lumbra.synchronousLogEmitter");
      return a;
    };

    LineWriter writer((dir / "app.log").string(), 500,
                      c.holder == StopCase::Holder::kContainer ? "2027-01-02T10:00:00.000000000Z stdout F " : "");
    std::string logs;
    int full_stops = 0;
    for (int i = 1; i <= kStops; ++i) {
      Background agent(args(down_config), "", dir / ("agent." + std::to_string(i) + ".log"));
      ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
          << agent.Log();
      // The queue is full once a batch is refused back to the reading.
      const std::string& waiting = c.retry ? kRetrying : kWaiting;
      if (Eventually([&] { return agent.Log().find(waiting) != std::string::npos || !agent.Running(); }) &&
          agent.Running()) {
        ++full_stops;
      }
      std::this_thread::sleep_for(500ms);  // a few more refusals
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0);
      logs += agent.Log();
    }
    const int written = writer.Stop();
    backend.Down(false);
    Background agent(args(up_config), "", dir / "agent.up.log");
    const bool all = Eventually([&] { return static_cast<int>(backend.Tally().Delivered()) >= written; });
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    logs += agent.Log();
    const size_t delivered = backend.Tally().Delivered();
    std::printf("%s, %d stops with the queue full: %d lines written, %zu delivered, %zu twice\n", c.Name().c_str(),
                full_stops, written, delivered, backend.Tally().Repeats());
    EXPECT_EQ(full_stops, kStops) << "a run was stopped before its queue was full";
    EXPECT_TRUE(all) << LogTail(logs);
    EXPECT_EQ(delivered, static_cast<size_t>(written));
    EXPECT_EQ(Drops(logs), 0u) << "a refusal was dropped";
    EXPECT_EQ(logs.find("Dropping data"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
