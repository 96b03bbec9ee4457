// What a stop does with exports that the backend answers within the drain.
//
// A stored queue in front of a backend that answers every export after
// 0.5 s, fed as on a node (logs from file_log and traces from an OTLP
// client into one otlp_http exporter, its logs and traces queues batching):
// an export answered before the exit is removed from the queue, so that the
// next start sends nothing twice; only what the stop had to give up is
// kept. And callers that wait for their export's result behind a batching
// memory queue whose flush timeout is long are told how the export ended
// soon after SIGTERM: 200 when the backend took their records, and nothing
// that the backend took is counted as dropped.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/agent/span_clients.h"
#include "tests/agent/spans_request.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest::stopanswered {
namespace {

using namespace std::chrono_literals;
namespace tracepb = opentelemetry::proto::collector::trace::v1;
using Seconds = std::chrono::duration<double>;

constexpr int kSpansPerRequest = 50;

// A backend that answers every export 200 after `delay` (each on a worker
// of its own) and tallies what it took: the "line N" log records and the
// spans by name. What it tallies it has, whether or not its answer still
// reached the agent.
class SlowBackend {
 public:
  explicit SlowBackend(std::chrono::milliseconds delay)
      : delay_ms_(delay.count()),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     if (refuse_first_.load() && FirstSeen(r.body)) return e2e::SinkReply{.status = 503};
                     std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
                     if (r.path == "/v1/logs") lines_.Note(r.body);
                     if (r.path == "/v1/traces") NoteSpans(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false,
               .workers = 64}) {}
  const std::string& Base() const { return sink_.Base(); }
  void Delay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }
  // Whether the first attempt of each export (a body not seen before) is
  // answered 503 at once, and only its retries as above.
  void RefuseFirst(bool on) { refuse_first_.store(on); }
  uint64_t Requests() const { return sink_.Requests(); }
  LineTally& Lines() { return lines_; }
  // The spans taken of each name.
  std::map<std::string, int> SpansByName() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  // The spans taken more than once (a name's spans past kSpansPerRequest).
  long SpanRepeats(int per_request) {
    std::lock_guard lock(mu_);
    long n = 0;
    for (const auto& [name, count] : spans_) n += count > per_request ? count - per_request : 0;
    return n;
  }

 private:
  bool FirstSeen(const std::string& body) {
    std::lock_guard lock(mu_);
    return seen_.insert(std::hash<std::string>()(body)).second;
  }
  void NoteSpans(const std::string& body) {
    tracepb::ExportTraceServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) ++spans_[span.name()];
      }
    }
  }

  std::atomic<int64_t> delay_ms_;
  std::atomic<bool> refuse_first_{false};
  LineTally lines_;
  std::mutex mu_;  // guards what follows
  std::map<std::string, int> spans_;
  std::set<size_t> seen_;
  e2e::OTLPSink sink_;
};

// Until the backend took nothing more for a second (or 30 s passed).
void UntilQuiet(SlowBackend& backend) {
  uint64_t last = ~uint64_t{0};
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    const uint64_t now = backend.Requests();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// The node's set-up: file_log and an OTLP receiver into one otlp_http
// exporter whose stored queues batch (8192 items, 200 ms), ten consumers,
// retrying as `retry` says (lines at its indentation).
std::string NodeConfig(const std::filesystem::path& dir, int otlp_port, const std::string& endpoint,
                       const std::string& retry) {
  return "extensions:\n  file_storage:\n    directory: " + (dir / "storage").string() +
         "\n    create_directory: true\n"
         "receivers:\n  file_log:\n    include: [" +
         (dir / "app.log").string() +
         "]\n    start_at: beginning\n    storage: file_storage\n"
         "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
         std::to_string(otlp_port) + "\nexporters:\n  otlp_http:\n    endpoint: " + endpoint +
         "\n    retry_on_failure:\n" + retry +
         "    sending_queue:\n      storage: file_storage\n      batch:\n        flush_timeout: 200ms\n"
         "        min_size: 8192\n"
         "service:\n  extensions: [file_storage]\n  telemetry:\n    metrics:\n      level: none\n"
         "  pipelines:\n    logs:\n      receivers: [file_log]\n      exporters: [otlp_http]\n"
         "    traces:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
}

// Appends "line N" lines, `per_second` a second in bursts every 10 ms,
// until stopped.
class FastLineWriter {
 public:
  FastLineWriter(std::string path, int per_second, int from) : written_(from) {
    thread_ = std::thread([this, path = std::move(path), per_second] {
      std::ofstream out(path, std::ios::app);
      const auto start = std::chrono::steady_clock::now();
      const int base = written_.load();
      for (int tick = 1; !stop_.load(); ++tick) {
        const int upto = base + per_second * tick / 100;
        std::string chunk;
        for (int n = written_.load() + 1; n <= upto; ++n) chunk += "line " + std::to_string(n) + "\n";
        out << chunk << std::flush;
        written_.store(upto);
        std::this_thread::sleep_until(start + tick * 10ms);
      }
    });
  }
  ~FastLineWriter() { Stop(); }
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return written_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> written_;
  std::thread thread_;
};

// The stops each row of the stored-queue table makes (QUARNEL_TEST_STOP_RUNS
// sets another number, to measure by hand).
int StopRuns() {
  const char* n = std::getenv("QUARNEL_TEST_STOP_RUNS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

struct StoredStop {
  std::string name;
  bool refuse_first;  // the backend refuses each export's first attempt
  std::string retry;  // the exporter's retry_on_failure lines
};

// Each run: the agent started as on a node in front of a backend answering
// every export (or every retry) after 0.5 s, logs written faster than they
// are sent (the stored queues full) and traces posted at 100 requests a
// second; SIGTERM; then a start in front of a backend answering at once
// sends what the stop kept. Every export under way at the stop is answered
// within the drain, so the backend holds no record twice; every line
// written and every span a client was told was taken arrives.
void RunStoredStops(const StoredStop& row) {
  SCOPED_TRACE(row.name);
  fstest::TempDir tmp("agent_stop_answered");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  std::ofstream(dir / "app.log").close();
  SlowBackend backend(500ms);
  ASSERT_FALSE(backend.Base().empty());
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  const std::string config = WriteConfig(tmp, "config.yaml", NodeConfig(dir, port, backend.Base(), row.retry));
  const int runs = StopRuns();
  int written = 0;
  std::vector<std::string> taken;  // the span requests a client was told were taken
  int stops_twice = 0;
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t lines_twice_before = backend.Lines().Repeats();
    const long spans_twice_before = backend.SpanRepeats(kSpansPerRequest);
    backend.Delay(500ms);
    backend.RefuseFirst(row.refuse_first);
    double secs = 0;
    std::string log;
    {
      Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                       dir / ("agent." + std::to_string(run) + ".log"));
      ASSERT_TRUE(agent.Started());
      ASSERT_TRUE(ReceiverAnswers(agent, url)) << LogTail(agent.Log(), 6000);
      FastLineWriter writer((dir / "app.log").string(), 100000, written);
      SpanClients traces({.url = url,
                          .prefix = "r" + std::to_string(run) + "-",
                          .clients = 4,
                          .rate = 100,
                          .spans = kSpansPerRequest});
      std::this_thread::sleep_for(3s);
      ASSERT_TRUE(agent.Running()) << LogTail(agent.Log(), 6000);
      const auto term = std::chrono::steady_clock::now();
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log(), 6000);
      secs = Seconds(std::chrono::steady_clock::now() - term).count();
      written = writer.Stop();
      traces.Stop();
      for (const auto& [tag, answer] : traces.Answers()) {
        if (answer == 200) taken.push_back(tag);
      }
      log = agent.Log();
    }
    // The next start, the backend answering at once, sends what was kept.
    backend.Delay(0ms);
    backend.RefuseFirst(false);
    {
      Background again({MeasuredAgentBin(), "--config=file:" + config}, "",
                       dir / ("agent." + std::to_string(run) + ".after.log"));
      ASSERT_TRUE(again.Started());
      UntilQuiet(backend);
      again.Signal(SIGTERM);
      EXPECT_EQ(again.Wait(), 0) << LogTail(again.Log(), 6000);
    }
    const size_t lines_twice = backend.Lines().Repeats() - lines_twice_before;
    const long spans_twice = backend.SpanRepeats(kSpansPerRequest) - spans_twice_before;
    if (lines_twice > 0 || spans_twice > 0) ++stops_twice;
    std::printf("%s, run %d: exit %.2f s after SIGTERM; records twice: %zu lines, %ld spans\n", row.name.c_str(), run,
                secs, lines_twice, spans_twice);
    EXPECT_LT(secs, 2.0) << LogTail(log, 6000);
    EXPECT_EQ(lines_twice, 0u) << LogTail(log, 6000);
    EXPECT_EQ(spans_twice, 0) << LogTail(log, 6000);
    EXPECT_EQ(RecordsWith(log, "Dropping data.", "dropped_items").total, 0) << LogTail(log, 6000);
  }
  std::printf("%s: %d of %d stops sent records twice; %d lines written, %zu delivered\n", row.name.c_str(), stops_twice,
              runs, written, backend.Lines().Delivered());
  // Nothing was lost on the way: a stop that drops would pass the checks
  // above.
  EXPECT_EQ(backend.Lines().Delivered(), static_cast<size_t>(written));
  const std::map<std::string, int> spans = backend.SpansByName();
  int missing = 0;
  for (const std::string& tag : taken) {
    auto it = spans.find(tag);
    if (it == spans.end() || it->second < kSpansPerRequest) ++missing;
  }
  EXPECT_GT(taken.size(), 0u);
  EXPECT_EQ(missing, 0);
}

TEST(AgentStopAnsweredTest, AStoredQueueSendsNothingTwiceAfterAStopWhoseExportsWereAnswered) {
  const std::vector<StoredStop> rows = {
      {.name = "backend answering after 0.5 s", .refuse_first = false, .retry = "      max_elapsed_time: 0\n"},
      // Retries every 50 ms: at the stop, retries are under way, and the
      // backend answers them within the drain.
      {.name = "first attempts refused at once, retries answered after 0.5 s",
       .refuse_first = true,
       .retry = "      initial_interval: 50ms\n      max_interval: 100ms\n      max_elapsed_time: 0\n"}};
  for (const StoredStop& row : rows) RunStoredStops(row);
}

// Five callers waiting for their export's result (wait_for_result) behind a
// memory queue that batches with a flush timeout of 5 s, and a backend that
// answers after 0.5 s: SIGTERM comes while their records wait in the batch.
// The batch leaves as the stop begins, so its export has the drain's time:
// the agent ends well before the flush timeout, every caller is told 200
// and the backend holds each caller's spans once; nothing is counted as
// dropped.
TEST(AgentStopAnsweredTest, CallersWaitingInABatchAreToldTheBackendTookTheirRecords) {
  fstest::TempDir tmp("agent_stop_answered_callers");
  tmp.KeepWhen(::testing::Test::HasFailure);
  SlowBackend backend(500ms);
  ASSERT_FALSE(backend.Base().empty());
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(port) +
          "\nexporters:\n  otlp_http:\n    endpoint: " + backend.Base() +
          "\n    sending_queue:\n      wait_for_result: true\n      batch:\n        flush_timeout: 5s\n"
          "service:\n  telemetry:\n    metrics:\n      level: none\n"
          "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [otlp_http]\n");
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(ReceiverAnswers(agent, url)) << LogTail(agent.Log(), 6000);
  constexpr int kCallers = 5;
  SpanClients callers({.url = url, .prefix = "w-", .clients = kCallers, .spans = kSpansPerRequest, .once = true});
  std::this_thread::sleep_for(500ms);  // their records wait in the batch
  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
  callers.Stop();
  std::this_thread::sleep_for(1s);  // an export the backend is still answering reaches its tally
  const std::string log = agent.Log();
  const std::map<std::string, long> answers = callers.Answers();
  const std::map<std::string, int> spans = backend.SpansByName();
  int ok = 0, held_once = 0;
  std::string told;
  for (const auto& [tag, answer] : answers) {
    told += " " + std::to_string(answer);
    ok += answer == 200 ? 1 : 0;
    auto it = spans.find(tag);
    held_once += it != spans.end() && it->second == kSpansPerRequest ? 1 : 0;
  }
  const RecordSum dropped = RecordsWith(log, "Dropping data.", "dropped_items");
  std::printf(
      "wait_for_result, batch flush_timeout 5s: exit %.2f s after SIGTERM; callers told%s; the backend holds "
      "%d callers' spans once; %ld items named dropped\n",
      secs, told.c_str(), held_once, dropped.total);
  EXPECT_EQ(status, 0) << LogTail(log, 6000);
  EXPECT_LT(secs, 2.0) << LogTail(log, 6000);
  EXPECT_EQ(static_cast<int>(answers.size()), kCallers);
  EXPECT_EQ(ok, kCallers) << LogTail(log, 6000);
  EXPECT_EQ(held_once, kCallers);
  EXPECT_EQ(dropped.total, 0) << LogTail(log, 6000);
  EXPECT_EQ(dropped.lines, 0) << LogTail(log, 6000);
}

}  // namespace
}  // namespace quarnel::agenttest::stopanswered
