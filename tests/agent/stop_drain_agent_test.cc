// What the agent does with accepted data when it stops, how it logs what it
// loses, and how it lives with threads it cannot make.
//
// A stop ends every export, whoever called it: SIGTERM to an agent whose
// exports a backend refuses (503 to everything), never answers, or answers
// after 600 ms, for each shape between the receiver and the exporter
// (file_log or the OTLP receiver, with or without `batch`, a sending queue
// that waits for the export's result, with its own batching too, no queue,
// two exporters behind one pipeline). The receivers are shut down first and
// wait for their callers; a caller held in the batch processor by an
// exporter that retries used to hold the stop for good. While running, a
// caller held by `batch` behind a full sending queue gets its answer well
// within a client's 10 s.
//
// The stop: OTLP/HTTP in, otlp_http out with a memory queue and one
// consumer (or no queue), a backend that answers each request after a
// delay or never. The queue goes on sending while the backend answers, and
// a backend that answers nothing ends the drain within a second; what is
// left is logged in one record with its total. The OTLP receiver stops
// accepting as it drains, and its wait for half-sent bodies shares the
// exports' second rather than following it. Losses are logged whatever
// the log's sampling, in a few records a second with exact sums. A thread that cannot be made (an injected failure,
// QUARNEL_TEST_FAIL_THREADS, or a pids cgroup's limit) fails a start
// cleanly or one request, never the process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/httpserver/testing/h2_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;
using Seconds = std::chrono::duration<double>;

std::string LogRequest(int records, const std::string& text) {
  logspb::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < records; ++i) sl->add_log_records()->mutable_body()->set_string_value(text);
  return req.SerializeAsString();
}

httpserver::testing::CurlResponse Post(const std::string& url, const std::string& body, long timeout_s = 20) {
  return httpserver::testing::Perform({.url = url,
                                       .body = body,
                                       .has_body = true,
                                       .headers = {"Content-Type: application/x-protobuf"},
                                       .timeout_s = timeout_s});
}

// A backend that answers every request after `delay` with `status`, and
// counts the log records of the requests it answered with success.
class SlowBackend {
 public:
  SlowBackend(std::chrono::milliseconds delay, int status)
      : sink_({.responder = [this, delay, status](const e2e::SinkRequest& r) {
          std::this_thread::sleep_for(delay);
          if (status == 200 && r.path == "/v1/metrics") ++metrics_requests_;
          if (status == 200 && r.path == "/v1/logs") Note(r.body);
          return e2e::SinkReply{.status = status};
        }}) {}
  const std::string& Base() const { return sink_.Base(); }
  uint64_t Requests() const { return sink_.Requests(); }
  int Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  int MetricsRequests() const { return metrics_requests_.load(); }

 private:
  void Note(const std::string& body) {
    const int records = LogRecordsIn(body);
    std::lock_guard lock(mu_);
    delivered_ += records;
  }
  std::mutex mu_;
  int delivered_ = 0;
  std::atomic<int> metrics_requests_{0};
  e2e::OTLPSink sink_;
};

// The agent: OTLP/HTTP in, otlp_http to `sink` with `exporter_settings`;
// `receivers` more receivers (at the receivers' indentation) and
// `pipelines` more pipelines.
class Agent {
 public:
  Agent(const std::string& name, const std::string& sink, const std::string& exporter_settings,
        const std::string& env = "", const std::string& receivers = "", const std::string& pipelines = "")
      : tmp_(name), port_(FreePort()), url_("http://127.0.0.1:" + std::to_string(port_) + "/v1/logs") {
    tmp_.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp_.Path();
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << OTLPToSinkConfig({.http_port = port_,
                                               .http_settings = receivers,
                                               .sink = sink,
                                               .exporter_settings = exporter_settings,
                                               .signals = {"logs"}})
                          << pipelines;
    agent_ = std::make_unique<Background>(std::vector<std::string>{MeasuredAgentBin(), "--config=file:" + config}, env,
                                          dir / "agent.log");
  }
  // The receiver answers (any answer, within 30 s).
  bool Ready() {
    return agent_->Started() && Eventually([&] {
             return agent_->Running() &&
                    httpserver::testing::Perform({.url = url_, .body = "", .has_body = true, .timeout_s = 2}).status !=
                        0;
           });
  }
  Background& Process() { return *agent_; }
  const std::string& URL() const { return url_; }
  std::filesystem::path Dir() const { return tmp_.Path(); }
  std::string Config() const { return (std::filesystem::path(tmp_.Path()) / "config.yaml").string(); }

 private:
  fstest::TempDir tmp_;
  int port_;
  std::string url_;
  std::unique_ptr<Background> agent_;
};

constexpr const char* kDropRecord = "Exporting failed at shutdown. Dropping data.";

// SIGTERM with four accepted requests in a memory queue of one consumer,
// or one request in flight without a queue: the stop table. The queue
// drains while its backend answers (a reply every 0.6 s: all four
// delivered); a backend that answers nothing, or one slower than the
// drain's second of quiet, ends the drain about a second after the stop
// and what is left is logged in one record with its total; without a
// queue the export in flight is cancelled and its client answered 503.
// The aims are about 2.4 s (four replies of 0.6 s) and 2 s; 10 s and 5 s
// are asserted, for a loaded machine.
TEST(AgentStopDrainTest, QueueDrainsWhileTheBackendAnswersAndEndsWhenItIsSilent) {
  struct Case {
    std::string name;
    int delay_ms;  // -1: never answers
    bool queue;
    double exit_within_s;
  };
  const Case cases[] = {
      {"memory queue, backend answering after 0.6 s", 600, true, 10},
      {"memory queue, backend answering after 3 s", 3000, true, 10},
      {"memory queue, silent backend", -1, true, 5},
      {"no queue, silent backend", -1, false, 5},
  };
  constexpr int kRequests = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SlowBackend> slow;
    std::unique_ptr<nettest::RudeListener> silent;
    std::string sink;
    if (c.delay_ms >= 0) {
      slow = std::make_unique<SlowBackend>(std::chrono::milliseconds(c.delay_ms), 200);
      sink = slow->Base();
    } else {
      silent = std::make_unique<nettest::RudeListener>(nettest::RudeListener::Options{.keep_open = true});
      sink = "http://127.0.0.1:" + std::to_string(silent->Port());
    }
    Agent run("agent_stop_drain", sink,
              c.queue ? "    sending_queue:\n      num_consumers: 1\n" : "    sending_queue:\n      enabled: false\n");
    Background& agent = run.Process();
    ASSERT_TRUE(run.Ready()) << agent.Log();

    std::future<httpserver::testing::CurlResponse> in_flight;
    if (c.queue) {
      for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(Post(run.URL(), LogRequest(1, "request " + std::to_string(i))).status, 200) << agent.Log();
      }
    } else {
      in_flight = std::async(std::launch::async, [&] { return Post(run.URL(), LogRequest(1, "in flight"), 60); });
      ASSERT_TRUE(Eventually([&] { return silent->Accepted() > 0; })) << agent.Log();
    }
    const auto term = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
    const std::string log = agent.Log();
    const RecordSum dropped = RecordsWith(log, kDropRecord, "dropped_items");
    const int delivered = slow ? slow->Delivered() : 0;
    long answered = 0;
    if (in_flight.valid()) answered = in_flight.get().status;
    std::printf("%s: delivered %d, dropped %ld in %d record(s), client answered %ld, exit %.2f s after SIGTERM\n",
                c.name.c_str(), delivered, dropped.total, dropped.lines, answered, secs);

    EXPECT_EQ(status, 0) << LogTail(log);
    EXPECT_LT(secs, c.exit_within_s) << LogTail(log);
    if (!c.queue) {
      EXPECT_EQ(answered, 503) << LogTail(log);
      continue;
    }
    if (c.delay_ms == 600) {
      EXPECT_EQ(delivered, kRequests) << LogTail(log);
      EXPECT_EQ(dropped.lines, 0) << LogTail(log);
    } else {
      // Every accepted record is delivered or named in the one record.
      EXPECT_EQ(dropped.lines, 1) << LogTail(log);
      EXPECT_GE(delivered + dropped.total, kRequests) << LogTail(log);
      if (c.delay_ms < 0) {
        EXPECT_EQ(dropped.total, kRequests) << LogTail(log);
      }
    }
  }
}

// The log bytes of the lines holding `message`.
size_t LineBytes(const std::string& log, const std::string& message) {
  size_t bytes = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    if (log.substr(at, end - at).find(message) != std::string::npos) bytes += end - at + 1;
    at = end + 1;
  }
  return bytes;
}

// Records of data dropped or refused name every item, whatever the log's
// sampling, at a bounded rate: the first of a burst in full, then one
// record a second with the sums ("... (and N more like it in the last
// 1 s: M items)"), the last sums written at the latest at the stop. A
// backend refusing 100 requests a second for 6 s (400, dropped), and a
// full queue in front of a silent backend (refused, 503 to the client):
// the counts in the log sum to the items lost or refused, exactly, in a
// few records a second instead of one a request.
TEST(AgentLossLogTest, LossRecordsCountEveryItemAtABoundedRate) {
  {
    SCOPED_TRACE("dropped: the backend refuses 100 requests a second");
    constexpr int kRate = 100;
    constexpr int kSeconds = 6;
    constexpr int kRequests = kRate * kSeconds;
    constexpr int kRecords = 3;  // log records a request
    SlowBackend refusing(std::chrono::milliseconds(0), 400);
    Agent run("agent_loss_log", refusing.Base(), "    retry_on_failure:\n      enabled: false\n");
    Background& agent = run.Process();
    ASSERT_TRUE(run.Ready()) << agent.Log();
    const size_t log_before = agent.Log().size();
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      std::this_thread::sleep_until(from + i * std::chrono::milliseconds(1000 / kRate));
      ASSERT_EQ(Post(run.URL(), LogRequest(kRecords, "dropped")).status, 200);
    }
    ASSERT_TRUE(Eventually([&] { return refusing.Requests() >= static_cast<uint64_t>(kRequests); }));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // The last second's sums are written when its window ends, without a stop.
    const bool counted = Eventually([&] {
      return RecordsWith(agent.Log(), "Exporting failed. Dropping data.", "dropped_items").total ==
             kRecords * kRequests;
    });
    const std::string log = agent.Log();
    const RecordSum r = RecordsWith(log, "Exporting failed. Dropping data.", "dropped_items");
    const size_t loss_bytes = LineBytes(log, "Exporting failed. Dropping data.");
    std::printf(
        "dropped: %d requests in %.1f s: %d records naming %ld of %d log records; %zu bytes of loss records, "
        "%.0f bytes a minute (the whole log %.0f a minute)\n",
        kRequests, secs, r.lines, r.total, kRecords * kRequests, loss_bytes, loss_bytes * 60 / secs,
        static_cast<double>(log.size() - log_before) * 60 / secs);
    EXPECT_TRUE(counted) << LogTail(log);
    EXPECT_EQ(r.total, kRecords * kRequests);
    // One record a second and the first, with room for a loaded machine's
    // slower run; one a request would be 600.
    EXPECT_LE(r.lines, static_cast<int>(secs) + 4) << LogTail(log);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(RecordsWith(agent.Log(), "Exporting failed. Dropping data.", "dropped_items").total,
              kRecords * kRequests);
  }
  {
    SCOPED_TRACE("a burst ended by SIGTERM: its sums are written at the stop");
    constexpr int kRequests = 50;
    SlowBackend refusing(std::chrono::milliseconds(0), 400);
    Agent run("agent_loss_log", refusing.Base(), "    retry_on_failure:\n      enabled: false\n");
    Background& agent = run.Process();
    ASSERT_TRUE(run.Ready()) << agent.Log();
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Post(run.URL(), LogRequest(2, "dropped")).status, 200);
    ASSERT_TRUE(Eventually([&] { return refusing.Requests() >= static_cast<uint64_t>(kRequests); }));
    const long before_stop = RecordsWith(agent.Log(), "Dropping data.", "dropped_items").total;
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    const RecordSum r = RecordsWith(agent.Log(), "Dropping data.", "dropped_items");
    std::printf("burst then SIGTERM: %ld of %d log records named before the stop, %ld in %d records after it\n",
                before_stop, 2 * kRequests, r.total, r.lines);
    EXPECT_EQ(r.total, 2 * kRequests) << LogTail(agent.Log());
  }
  {
    SCOPED_TRACE("refused: a full queue in front of a silent backend");
    constexpr int kRequests = 30;
    nettest::RudeListener silent({.keep_open = true});
    Agent run("agent_loss_log", "http://127.0.0.1:" + std::to_string(silent.Port()),
              "    sending_queue:\n      num_consumers: 1\n      queue_size: 1\n");
    Background& agent = run.Process();
    ASSERT_TRUE(run.Ready()) << agent.Log();
    int refused = 0;
    for (int i = 0; i < kRequests; ++i) {
      if (Post(run.URL(), LogRequest(2, "refused")).status == 503) ++refused;
    }
    ASSERT_GT(refused, 10);
    const bool all = Eventually([&] {
      return RecordsWith(agent.Log(), "Exporting failed. Rejecting data.", "rejected_items").total == 2L * refused;
    });
    const RecordSum r = RecordsWith(agent.Log(), "Exporting failed. Rejecting data.", "rejected_items");
    std::printf("refused: %d requests answered 503; %d records naming %ld log records\n", refused, r.lines, r.total);
    EXPECT_TRUE(all) << LogTail(agent.Log());
    EXPECT_EQ(r.total, 2L * refused);
    EXPECT_LT(r.lines, refused) << LogTail(agent.Log());
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
}

// Threads that cannot be made, injected: the sending queue's consumers are
// made at start, so a failure there is a clean start error naming the
// cause; threads made later (the batcher's workers, the drain's watch at
// stop) fail their one task, which goes on another way, and the agent stops
// with status 0; a request no handler thread can take is answered 503.
TEST(AgentThreadFailureTest, InjectedCreationFailuresNeverEndTheProcess) {
  {
    SCOPED_TRACE("the queue's consumers at start");
    SlowBackend backend(std::chrono::milliseconds(0), 200);
    Agent run("agent_thread_failure", backend.Base(), "", "QUARNEL_TEST_FAIL_THREADS=export-queue");
    Background& agent = run.Process();
    const int status = agent.Wait();
    const std::string log = agent.Log();
    EXPECT_EQ(status, 1) << LogTail(log);
    EXPECT_NE(log.find("cannot start thread \"export-queue\": Resource temporarily unavailable"), std::string::npos)
        << LogTail(log);
  }
  {
    SCOPED_TRACE("threads made later: batch workers, the drain's watch");
    SlowBackend backend(std::chrono::milliseconds(0), 200);
    Agent run("agent_thread_failure", backend.Base(),
              "    sending_queue:\n      batch:\n        flush_timeout: 100ms\n",
              "QUARNEL_TEST_FAIL_THREADS=export-batcher,export-drain");
    Background& agent = run.Process();
    ASSERT_TRUE(run.Ready()) << agent.Log();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Post(run.URL(), LogRequest(3, "batched")).status, 200);
    EXPECT_TRUE(Eventually([&] { return backend.Delivered() == 15; })) << LogTail(agent.Log());
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const std::string log = agent.Log();
    EXPECT_EQ(status, 0) << LogTail(log);
    EXPECT_NE(log.find("Cannot watch the drain at shutdown"), std::string::npos) << LogTail(log);
  }
  {
    SCOPED_TRACE("request handlers: none is ever made");
    SlowBackend backend(std::chrono::milliseconds(0), 200);
    Agent run("agent_thread_failure", backend.Base(), "", "QUARNEL_TEST_FAIL_THREADS=http-handler");
    Background& agent = run.Process();
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(
        Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
    // Each answered at once, where it used to wait for a handler that never came.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(run.URL(), LogRequest(1, "no handler"), 10).status, 503);
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const std::string log = agent.Log();
    EXPECT_EQ(status, 0) << LogTail(log);
    EXPECT_EQ(Occurrences(log, "cannot start a request handler: cannot start thread \"http-handler\""), 1u)
        << LogTail(log);
    EXPECT_EQ(backend.Delivered(), 0);
  }
}

enum class Peer { kRefusing, kSilent, kSlow };

const char* PeerName(Peer p) {
  switch (p) {
    case Peer::kRefusing: return "503";
    case Peer::kSilent: return "silent";
    case Peer::kSlow: return "slow 200";
  }
  return "";
}

// The backend of every exporter: one that answers 503, or 200 after
// 600 ms (SlowBackend), or a peer that accepts connections and never
// answers.
class PeerBackend {
 public:
  explicit PeerBackend(Peer p) {
    if (p == Peer::kSilent) {
      silent_ = std::make_unique<nettest::RudeListener>(nettest::RudeListener::Options{.keep_open = true});
      endpoint_ = "http://127.0.0.1:" + std::to_string(silent_->Port());
      return;
    }
    sink_ = std::make_unique<SlowBackend>(std::chrono::milliseconds(p == Peer::kSlow ? 600 : 0),
                                          p == Peer::kSlow ? 200 : 503);
    endpoint_ = sink_->Base();
  }
  const std::string& Endpoint() const { return endpoint_; }
  // Whether an export reached it.
  bool Reached() const { return silent_ ? silent_->Accepted() > 0 : sink_->Requests() > 0; }
  int Delivered() const { return sink_ ? sink_->Delivered() : 0; }

 private:
  std::unique_ptr<nettest::RudeListener> silent_;
  std::unique_ptr<SlowBackend> sink_;
  std::string endpoint_;
};

constexpr const char* kWaitForResult = "    sending_queue:\n      wait_for_result: true\n";
constexpr const char* kQueueBatching =
    "    sending_queue:\n      wait_for_result: true\n      batch:\n        flush_timeout: 100ms\n";
constexpr const char* kNoQueue = "    sending_queue:\n      enabled: false\n";

struct Shape {
  std::string name;
  bool file_log;      // else the OTLP receiver (HTTP)
  bool batch;         // the batch processor before the exporters
  std::string queue;  // every exporter's sending_queue
  int exporters = 1;  // 2: one pipeline fans out to two
};

// The agent's configuration for a shape: file_log reading `file` from its
// start, or the OTLP receiver on `port`; exporters to `endpoint`.
std::string ShapeConfig(const Shape& s, const std::string& file, int port, const std::string& endpoint) {
  std::string out = "receivers:\n";
  if (s.file_log) {
    out += "  file_log:\n    include: [" + file + "]\n    start_at: beginning\n";
  } else {
    out += "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(port) + "\n";
  }
  if (s.batch) out += "processors:\n  batch: {}\n";
  out += "exporters:\n";
  std::string names;
  for (int i = 0; i < s.exporters; ++i) {
    const std::string name = s.exporters == 1 ? "otlp_http" : "otlp_http/" + std::to_string(i);
    names += (i > 0 ? ", " : "") + name;
    out += "  " + name + ":\n    endpoint: " + endpoint + "\n" + s.queue;
  }
  out += "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    logs:\n      receivers: [" +
         std::string(s.file_log ? "file_log" : "otlp") + "]\n";
  if (s.batch) out += "      processors: [batch]\n";
  return out + "      exporters: [" + names + "]\n";
}

// OTLP/HTTP clients posting one small request after another until told to
// stop; each request's answer, or its want of one within 20 s.
class Clients {
 public:
  Clients(const std::string& url, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, url, i] {
        for (int k = 0; !stop_.load(); ++k) {
          const auto r = Post(url, LogRequest(1, "client " + std::to_string(i) + " request " + std::to_string(k)), 20);
          {
            std::lock_guard lock(mu_);
            ++requests_;
            if (r.status == 200) ++accepted_;
            if (r.code == CURLE_OPERATION_TIMEDOUT) ++unanswered_;
          }
          // A client told to come back later pauses a moment first.
          if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }
  ~Clients() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int Unanswered() {
    std::lock_guard lock(mu_);
    return unanswered_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int requests_ = 0;
  int accepted_ = 0;
  int unanswered_ = 0;
  std::vector<std::thread> threads_;
};

// The stop table: every shape in front of each backend. With a backend
// that refuses or never answers the aim is 2 s from SIGTERM to the exit
// (kStopBound is asserted: two exporters without a queue, called one after
// the other, each waiting out a quiet second of its own, took 2.02 s); with one that takes each
// export after 600 ms, the drain delivers within its 10 s bound what the
// batch processor accepted (it answered its callers): nothing is dropped,
// and every record an OTLP client was told was taken arrives, at each
// exporter. (Without `batch` a caller that waits for the export's result
// is told of a refusal at the stop, and keeps its data.) The OTLP
// receiver's clients all get an answer, also those that come while the
// agent stops.
TEST(AgentStopEndsExportsTest, SigtermEndsTheAgentWhateverStandsBeforeTheExporter) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  // The sanitizers' exit (the leak check of every allocation) adds its own
  // time: the optimised agent is held to the aim, this one to a slacker bound.
  constexpr auto kStopBound = std::chrono::milliseconds(3000);
#else
  constexpr auto kStopBound = std::chrono::milliseconds(1900);
#endif
  const Shape shapes[] = {
      {"file_log, wait_for_result", true, false, kWaitForResult},
      {"file_log, batch, wait_for_result", true, true, kWaitForResult},
      {"file_log, batch, wait_for_result, queue batching", true, true, kQueueBatching},
      {"file_log, batch, wait_for_result, two exporters", true, true, kWaitForResult, 2},
      {"file_log, batch, no queue", true, true, kNoQueue},
      {"file_log, no queue, two exporters", true, false, kNoQueue, 2},
      {"file_log, batch, no queue, two exporters", true, true, kNoQueue, 2},
      {"otlp, wait_for_result", false, false, kWaitForResult},
      {"otlp, batch, wait_for_result", false, true, kWaitForResult},
      {"otlp, batch, wait_for_result, queue batching", false, true, kQueueBatching},
      {"otlp, batch, wait_for_result, two exporters", false, true, kWaitForResult, 2},
      {"otlp, batch, no queue", false, true, kNoQueue},
      {"otlp, no queue, two exporters", false, false, kNoQueue, 2},
      {"otlp, batch, no queue, two exporters", false, true, kNoQueue, 2},
  };
  constexpr int kLines = 200000;
  constexpr int kClients = 4;
  for (const Shape& shape : shapes) {
    for (Peer peer : {Peer::kRefusing, Peer::kSilent, Peer::kSlow}) {
      const std::string name = shape.name + " | " + PeerName(peer);
      SCOPED_TRACE(name);
      fstest::TempDir tmp("agent_stop_ends_exports");
      tmp.KeepWhen(::testing::Test::HasFailure);
      const std::filesystem::path dir = tmp.Path();
      const std::string file = (dir / "app.log").string();
      if (shape.file_log) {
        std::ofstream out(file);
        for (int i = 0; i < kLines; ++i) out << "line " << i << ' ' << std::string(40, 'x') << '\n';
      }
      PeerBackend backend(peer);
      ASSERT_FALSE(backend.Endpoint().empty());
      const int port = FreePort();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
      const std::string config = WriteConfig(tmp, "config.yaml", ShapeConfig(shape, file, port, backend.Endpoint()));
      Background agent({MeasuredAgentBin(), "--config=file:" + config}, "", dir / "agent.log");
      ASSERT_TRUE(agent.Started());
      std::unique_ptr<Clients> clients;
      if (!shape.file_log) {
        ASSERT_TRUE(Eventually([&] { return !agent.Running() || Post(url, "", 2).status != 0; }));
        clients = std::make_unique<Clients>(url, kClients);
      }
      // Exports are under way, and the callers have had time to fill what
      // stands before the exporter.
      ASSERT_TRUE(Eventually([&] { return backend.Reached() || !agent.Running(); })) << LogTail(agent.Log());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ASSERT_TRUE(agent.Running()) << LogTail(agent.Log());

      const auto term = std::chrono::steady_clock::now();
      agent.Signal(SIGTERM);
      const int status = agent.Wait();
      const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
      if (clients) clients->Stop();
      const std::string log = agent.Log();
      std::printf("%-52s %-8s exit %s after SIGTERM", shape.name.c_str(), PeerName(peer),
                  status == -1 ? "none within 30 s" : (std::to_string(secs).substr(0, 5) + " s").c_str());
      if (clients) {
        std::printf("; %d requests, %d accepted, %d unanswered", clients->Requests(), clients->Accepted(),
                    clients->Unanswered());
      }
      if (peer == Peer::kSlow) std::printf("; %d records delivered", backend.Delivered());
      std::printf("\n");

      EXPECT_EQ(status, 0) << LogTail(log);
      if (peer == Peer::kSlow) {
        EXPECT_LT(secs, 15.0) << LogTail(log);
        if (shape.batch) {
          EXPECT_EQ(Occurrences(log, kDropRecord), 0u) << LogTail(log);
        }
        if (clients) {
          EXPECT_GE(backend.Delivered(), clients->Accepted() * shape.exporters) << LogTail(log);
        }
      } else {
        EXPECT_LT(secs, std::chrono::duration<double>(kStopBound).count()) << LogTail(log);
      }
      if (clients) {
        EXPECT_EQ(clients->Unanswered(), 0) << LogTail(log);
      }
    }
  }
}

// OTLP/HTTP into `batch` (200 ms) and a memory queue of 5 requests whose
// backend accepts connections and never answers: 40 small requests 0.3 s
// apart, each waiting 10 s for its answer. Once the queue is full the
// processor's send is refused and tried again; the requests that find its
// queue full are refused at once (503), not held past their client's
// time-out (before, 25 of 40 got no answer).
TEST(AgentStopEndsExportsTest, ACallerBehindBatchAndAFullQueueIsAnsweredWithinItsTimeout) {
  fstest::TempDir tmp("agent_batch_full_queue");
  tmp.KeepWhen(::testing::Test::HasFailure);
  nettest::RudeListener silent({.keep_open = true});
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(port) +
          "\nprocessors:\n  batch:\n    timeout: 200ms\n"
          "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:" +
          std::to_string(silent.Port()) + "\n    sending_queue:\n      queue_size: 5\n" + LogsService("otlp", "batch"));
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return !agent.Running() || Post(url, "", 2).status != 0; }));
  ASSERT_TRUE(agent.Running()) << LogTail(agent.Log());

  constexpr int kRequests = 40;
  struct Answer {
    long status = 0;
    int code = 0;
    double secs = 0;
  };
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&url, i] {
      const auto start = std::chrono::steady_clock::now();
      const auto r = Post(url, LogRequest(1, "request " + std::to_string(i)), 10);
      return Answer{r.status, r.code, Seconds(std::chrono::steady_clock::now() - start).count()};
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int accepted = 0, refused = 0, unanswered = 0;
  double longest = 0;
  for (auto& f : answers) {
    const Answer a = f.get();
    longest = std::max(longest, a.secs);
    if (a.status == 200) ++accepted;
    if (a.status == 503) ++refused;
    if (a.status == 0) ++unanswered;
  }
  std::printf("%d requests: %d accepted, %d refused (503), %d unanswered within 10 s; longest wait %.2f s\n", kRequests,
              accepted, refused, unanswered, longest);
  EXPECT_EQ(unanswered, 0) << LogTail(agent.Log());
  EXPECT_EQ(accepted + refused, kRequests) << LogTail(agent.Log());
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0) << "the queue never filled";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
}

// A raw HTTP/1.1 client on loopback that keeps its connection: one request,
// its answer's head, and whether the server closed the connection after it.
struct RawAnswer {
  std::string head;
  bool closed = false;
};
RawAnswer PostKeepingTheConnection(int port, const std::string& body) {
  RawAnswer out;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return out;
  const std::string req =
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // The answer, then either the server's close or nothing for 10 s.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = n == 0;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.head = got.substr(0, got.find("\r\n\r\n"));
  return out;
}

// No queue, a backend that never answers, one request in flight when
// SIGTERM comes, and a client that connects once the stop began and keeps
// its connection: the receiver takes no connection once it drains (refused,
// or closed unanswered), so nothing of it holds the stop. It used to be
// answered 503 with "Connection: close"; a client reconnecting at once then
// kept the receiver's wait for its connections to end busy.
TEST(AgentStopEndsExportsTest, AClientKeepingItsConnectionDuringTheStopDoesNotHoldIt) {
  fstest::TempDir tmp("agent_stop_kept_connection");
  tmp.KeepWhen(::testing::Test::HasFailure);
  nettest::RudeListener silent({.keep_open = true});
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
  const std::string config = WriteConfig(tmp, "config.yaml",
                                         OTLPToSinkConfig({.http_port = port,
                                                           .sink = "http://127.0.0.1:" + std::to_string(silent.Port()),
                                                           .exporter_settings = kNoQueue,
                                                           .signals = {"logs"}}));
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return !agent.Running() || Post(url, "", 2).status != 0; }));
  auto in_flight = std::async(std::launch::async, [&] { return Post(url, LogRequest(1, "in flight"), 60); });
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() > 0; })) << LogTail(agent.Log());
  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // Once the receiver drains (its log line says the stop began).
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Starting shutdown") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const RawAnswer late = PostKeepingTheConnection(port, LogRequest(1, "during the stop"));
  const int status = agent.Wait();
  const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
  const long first = in_flight.get().status;
  std::printf("exit %.2f s after SIGTERM; in flight answered %ld; during the stop: %s%s\n", secs, first,
              late.head.empty() ? "no answer" : late.head.substr(0, late.head.find("\r\n")).c_str(),
              late.closed ? ", connection closed" : "");
  EXPECT_EQ(status, 0) << LogTail(agent.Log());
  EXPECT_EQ(first, 503);
  EXPECT_EQ(late.head, "") << "a connection made during the stop was served";
  EXPECT_LT(secs, std::chrono::duration<double>(kExitBound).count());
}

// The bound of a stop that waits only the stop's first second for
// half-sent bodies.
#if defined(QUARNEL_ADDRESS_SANITIZER)
constexpr double kHalfBodyStopBound = 3.0;  // the sanitizers' exit adds its own time
#else
constexpr double kHalfBodyStopBound = 1.6;
#endif

// A connection to the OTLP/HTTP port that sent a POST's head and half of
// `body`, and waits; its descriptor, or -1.
int SendHalfOfABody(int port, const std::string& body) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string head =
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// No queue, a backend that never answers: one request held by its export,
// and a client that sent half of a request's body and waits (over
// HTTP/1.1, h2c, or half of a gRPC message). The export's drain and the
// receiver's wait for the half-sent body share the stop's first second:
// SIGTERM ends the agent about a second later (HTTP/1.1: 2.02 s before, a
// second each, one after the other; either alone 1.02 s).
TEST(AgentStopEndsExportsTest, AHeldExportAndAHalfSentBodyShareTheStopsSecond) {
  enum class Half { kHTTP1, kH2C, kGRPC };
  struct Case {
    const char* name;
    Half half;
    int stops;
  };
  const Case cases[] = {{"HTTP/1.1", Half::kHTTP1, 3}, {"h2c", Half::kH2C, 2}, {"gRPC", Half::kGRPC, 2}};
  nettest::RudeListener silent({.keep_open = true});
  for (const Case& c : cases) {
    for (int run = 0; run < c.stops; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", stop " + std::to_string(run));
      fstest::TempDir tmp("agent_stop_half_body");
      tmp.KeepWhen(::testing::Test::HasFailure);
      const int port = FreePort();
      const int grpc_port = FreePort();
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
      const std::string config = WriteConfig(
          tmp, "config.yaml",
          OTLPToSinkConfig({.http_port = port,
                            .grpc_port = grpc_port,
                            .sink = "http://127.0.0.1:" + std::to_string(silent.Port()),
                            .exporter_settings = kNoQueue,
                            .signals = {"logs"}}));
      Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                       std::filesystem::path(tmp.Path()) / "agent.log");
      ASSERT_TRUE(agent.Started());
      ASSERT_TRUE(Eventually([&] { return !agent.Running() || Post(url, "", 2).status != 0; }));
      const int reached = silent.Accepted();
      auto in_flight = std::async(std::launch::async, [&] { return Post(url, LogRequest(1, "held"), 60); });
      ASSERT_TRUE(Eventually([&] { return silent.Accepted() > reached; })) << LogTail(agent.Log());

      const std::string body = LogRequest(20, std::string(100, 'h'));
      int half = -1;
      std::atomic<bool> done{false};
      std::thread h2_half;
      if (c.half == Half::kHTTP1) {
        half = SendHalfOfABody(port, body);
        ASSERT_GE(half, 0);
      } else {
        // A client that reads on (it answers the server's PINGs) and never
        // ends its request.
        h2_half = std::thread([&] {
          const bool grpc = c.half == Half::kGRPC;
          httpserver::testing::RawH2Client client(grpc ? grpc_port : port);
          std::string sent = body.substr(0, body.size() / 2);
          if (grpc) {
            const uint32_t len = static_cast<uint32_t>(body.size());
            sent = std::string{0, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                               static_cast<char>(len >> 8), static_cast<char>(len)} +
                   sent;
          }
          (void)client.Post(grpc ? "/opentelemetry.proto.collector.logs.v1.LogsService/Export" : "/v1/logs",
                            {{"content-type", grpc ? "application/grpc" : "application/x-protobuf"}}, sent, false);
          (void)client.Run([&] { return done.load(); }, std::chrono::seconds(30));
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the head is read

      const auto term = std::chrono::steady_clock::now();
      agent.Signal(SIGTERM);
      const int status = agent.Wait();
      const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
      if (half >= 0) ::close(half);
      done = true;
      if (h2_half.joinable()) h2_half.join();
      const long held = in_flight.get().status;
      std::printf("held export + half-sent %-8s body: exit %.2f s after SIGTERM; held request answered %ld\n", c.name,
                  secs, held);
      EXPECT_EQ(status, 0) << LogTail(agent.Log());
      EXPECT_EQ(held, 503);
      EXPECT_LT(secs, kHalfBodyStopBound) << LogTail(agent.Log());
    }
  }
}

// Three OTLP receivers, each with a client that sent half of a request's
// body and waits, before a backend that never answers: the receivers are
// shut down one after the other, but each one's wait for its half-sent
// body ends a second after the stop began, not a second after its own
// shutdown began (3.0 s before: a second each).
TEST(AgentStopEndsExportsTest, HalfSentBodiesOfSeveralReceiversShareTheStopsSecond) {
  nettest::RudeListener silent({.keep_open = true});
  fstest::TempDir tmp("agent_stop_half_bodies");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::vector<std::string> names = {"otlp/a", "otlp/b", "otlp/c"};
  std::vector<int> ports;
  std::string receivers = "receivers:\n";
  std::string listed;
  for (const std::string& name : names) {
    ports.push_back(FreePort());
    receivers += "  " + name +
                 ":\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(ports.back()) + "\n";
    listed += (listed.empty() ? "" : ", ") + name;
  }
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      receivers + ExportToSink("http://127.0.0.1:" + std::to_string(silent.Port()), listed, {"logs"}, kNoQueue));
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  for (const int port : ports) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs";
    ASSERT_TRUE(Eventually([&] { return !agent.Running() || Post(url, "", 2).status != 0; })) << LogTail(agent.Log());
  }
  const std::string body = LogRequest(20, std::string(100, 'h'));
  std::vector<int> halves;
  for (const int port : ports) {
    const int fd = SendHalfOfABody(port, body);
    ASSERT_GE(fd, 0);
    halves.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the heads are read

  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
  for (const int fd : halves) ::close(fd);
  std::printf("three receivers, a half-sent body each: exit %.2f s after SIGTERM\n", secs);
  EXPECT_EQ(status, 0) << LogTail(agent.Log());
  EXPECT_LT(secs, kHalfBodyStopBound) << LogTail(agent.Log());
}

// How a client reaches the agent: OTLP/HTTP over HTTP/1.1 or HTTP/2 (h2c,
// prior knowledge), each in clear text or TLS, or OTLP/gRPC in clear text.
enum class Wire { kHTTP1, kH2C, kHTTP1TLS, kH2TLS, kGRPC };

// Clients on kept-alive connections that reconnect at once: each posts one
// small request after another on its connection, and opens a new one as
// soon as the server ends it (closes it, or sends a GOAWAY). Over HTTP/1.1
// and TLS through curl, which keeps its connection in a share; h2c and
// gRPC through RawH2Client (curl 7.88 sends no second POST on a kept h2c
// connection).
class KeptAliveClients {
 public:
  KeptAliveClients(int port, Wire wire, const std::string& ca, int n) {
    std::string body = LogRequest(1, "kept alive");
    if (wire == Wire::kGRPC) {
      const uint32_t len = static_cast<uint32_t>(body.size());
      const char prefix[5] = {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                              static_cast<char>(len >> 8), static_cast<char>(len)};
      body = std::string(prefix, 5) + body;
    }
    for (int i = 0; i < n; ++i) {
      if (wire == Wire::kH2C || wire == Wire::kGRPC) {
        threads_.emplace_back([this, port, wire, body] { RunH2C(port, wire, body); });
      } else {
        threads_.emplace_back([this, port, wire, ca, body] { RunCurl(port, wire, ca, body); });
      }
    }
  }
  ~KeptAliveClients() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int Answered() const { return answered_.load(); }
  // Requests answered on a connection kept from an earlier one.
  int Reused() const { return reused_.load(); }
  // The stop begins: a client told to go from now on (a 503, a GOAWAY)
  // has been drained. (Without a sending queue, nothing else answers 503:
  // a full queue does.)
  void StopBegins() { stop_began_ = true; }
  // Requests answered (whatever the answer) on connections a client opened
  // once drained.
  int AnsweredOnLaterConnections() const { return answered_later_.load(); }

 private:
  void RunCurl(int port, Wire wire, const std::string& ca, const std::string& body) {
    const bool tls = wire == Wire::kHTTP1TLS || wire == Wire::kH2TLS;
    const std::string url = std::string(tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) +
                            "/v1/logs";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    bool drained = false;  // told to go once the stop began
    bool later = false;    // the connection kept was opened after that
    while (!stop_.load()) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_SHARE, share);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t k, void*) { return size * k; });
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, wire == Wire::kH2TLS ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      const CURLcode code = curl_easy_perform(h);
      long status = 0;
      long connects = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
      curl_easy_cleanup(h);
      if (connects > 0) later = drained;
      if (code == CURLE_OK && status == 200) {
        ++answered_;
        if (connects == 0) ++reused_;
      }
      if (code == CURLE_OK && status != 0 && later) ++answered_later_;
      if (status == 503 && stop_began_.load()) drained = true;

      // A refused connection (the agent stopped listening) is tried again
      // a moment later.
      if (code == CURLE_COULDNT_CONNECT) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    curl_share_cleanup(share);
    curl_slist_free_all(headers);
  }

  void RunH2C(int port, Wire wire, const std::string& body) {
    const std::string path = wire == Wire::kGRPC ? "/opentelemetry.proto.collector.logs.v1.LogsService/Export"
                                                 : "/v1/logs";
    const std::vector<std::pair<std::string, std::string>> headers =
        wire == Wire::kGRPC
            ? std::vector<std::pair<std::string, std::string>>{{"content-type", "application/grpc"}, {"te", "trailers"}}
            : std::vector<std::pair<std::string, std::string>>{{"content-type", "application/x-protobuf"}};
    bool drained = false;  // told to go once the stop began
    while (!stop_.load()) {
      const bool later = drained;
      httpserver::testing::RawH2Client c(port);
      if (!c.Connected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      for (int k = 0; !stop_.load(); ++k) {
        const int32_t id = c.Post(path, headers, body, true);
        if (id < 0) break;
        const bool done = c.Run([&] { return c.Closed(id) || c.Ended(); }, std::chrono::seconds(10));
        if (c.Closed(id) && c.Status(id) == "200") {
          ++answered_;
          if (k > 0) ++reused_;
        }
        if (!c.Status(id).empty() && later) ++answered_later_;
        if ((c.Ended() || c.Status(id) == "503") && stop_began_.load()) drained = true;
        if (!done || c.Ended()) break;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> reused_{0};
  std::atomic<bool> stop_began_{false};
  std::atomic<int> answered_later_{0};
  std::vector<std::thread> threads_;
};

// Eight clients on kept-alive connections that reconnect at once whenever
// theirs is closed, no sending queue, SIGTERM, the time to the exit; stop
// after stop, over each way in (HTTP/1.1, h2c, both over TLS, gRPC). The
// receiver stops accepting as it drains, and a connection accepted as the
// listener closes is closed at once, so a client told to go finds no
// connection served. Before, the connections made during the drain were
// served (thousands of answers over the stops), which kept the wait for
// connections to end busy for its whole second; one accepted after the
// server took its list of connections to close was never closed, and the
// stop waited 5 s for it (HTTP/1.1: 1 of 15 stops; gRPC: 4 of 4). The aim
// is no stop over 2 s; QUARNEL_TEST_STOPS sets the number of stops of each
// way in.
TEST(AgentStopEndsExportsTest, KeptAliveClientsReconnectingAtOnceDoNotHoldTheStop) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  constexpr double kBound = 3.5;  // the sanitizers' exit adds its own time
#else
  constexpr double kBound = 2.0;
#endif
  const char* stops_env = std::getenv("QUARNEL_TEST_STOPS");
  const int stops = stops_env != nullptr && std::atoi(stops_env) > 0 ? std::atoi(stops_env) : 0;
  fstest::TempDir pki("agent_stop_reconnect_pki");
  certtest::TestCertificates certs(pki.Path());
  ASSERT_TRUE(certs.Make({}, pki / "openssl.log"));
  SlowBackend backend(std::chrono::milliseconds(0), 200);
  ASSERT_FALSE(backend.Base().empty());
  struct Way {
    const char* name;
    Wire wire;
    int stops;
  };
  const Way ways[] = {
      {"HTTP/1.1", Wire::kHTTP1, 15}, {"h2c", Wire::kH2C, 4},   {"HTTP/1.1 TLS", Wire::kHTTP1TLS, 4},
      {"h2 TLS", Wire::kH2TLS, 4},    {"gRPC", Wire::kGRPC, 4},
  };
  for (const Way& way : ways) {
    const bool tls = way.wire == Wire::kHTTP1TLS || way.wire == Wire::kH2TLS;
    std::vector<double> times;
    int later = 0;
    for (int run = 0; run < (stops > 0 ? stops : way.stops); ++run) {
      SCOPED_TRACE(std::string(way.name) + ", stop " + std::to_string(run));
      fstest::TempDir tmp("agent_stop_reconnect");
      tmp.KeepWhen(::testing::Test::HasFailure);
      const int port = FreePort();
      const int grpc_port = FreePort();
      const std::string tls_settings = tls ? "        tls:\n          cert_file: " + certs.ServerCertFile() +
                                                 "\n          key_file: " + certs.ServerKeyFile() + "\n"
                                           : "";
      const std::string config = WriteConfig(tmp, "config.yaml",
                                             OTLPToSinkConfig({.http_port = port,
                                                               .grpc_port = grpc_port,
                                                               .http_settings = tls_settings,
                                                               .sink = backend.Base(),
                                                               .exporter_settings = kNoQueue,
                                                               .signals = {"logs"}}));
      Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                       std::filesystem::path(tmp.Path()) / "agent.log");
      ASSERT_TRUE(agent.Started());
      ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
          << LogTail(agent.Log());
      KeptAliveClients clients(way.wire == Wire::kGRPC ? grpc_port : port, way.wire, tls ? certs.CAFile() : "", 8);
      ASSERT_TRUE(Eventually([&] { return clients.Answered() >= 40 || !agent.Running(); })) << LogTail(agent.Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(agent.Running()) << LogTail(agent.Log());
      // The connections are kept: most requests go on an earlier one.
      EXPECT_GT(clients.Reused(), clients.Answered() / 2);

      clients.StopBegins();
      const auto term = std::chrono::steady_clock::now();
      agent.Signal(SIGTERM);
      const int status = agent.Wait();
      const double secs = Seconds(std::chrono::steady_clock::now() - term).count();
      clients.Stop();
      times.push_back(secs);
      later += clients.AnsweredOnLaterConnections();
      EXPECT_EQ(status, 0) << LogTail(agent.Log());
      EXPECT_LT(secs, kBound) << LogTail(agent.Log());
      // The receiver closes its listener as it drains: a client told to go
      // finds no connection served.
      EXPECT_EQ(clients.AnsweredOnLaterConnections(), 0) << "connections made during the stop were served";
    }
    std::sort(times.begin(), times.end());
    const auto over = std::count_if(times.begin(), times.end(), [](double t) { return t > 2.0; });
    std::printf(
        "%-13s %3zu stops: %ld over 2 s; median %.2f s, longest %.2f s; %d answers on connections made "
        "during the stops\n",
        way.name, times.size(), static_cast<long>(over), times.empty() ? 0.0 : times[times.size() / 2],
        times.empty() ? 0.0 : times.back(), later);
  }
}

// A writable pids cgroup (v2, or v1's pids hierarchy): a new group for one
// process, removed at the end.
class PidsGroup {
 public:
  PidsGroup() {
    for (const std::string root : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"}) {
      if (!std::filesystem::exists(root + "/cgroup.procs")) continue;
      if (root == "/sys/fs/cgroup" && ReadFile(root + "/cgroup.controllers").find("pids") == std::string::npos) {
        continue;
      }
      const std::string dir = root + "/quarnel-test-" + std::to_string(::getpid());
      std::error_code ec;
      if (!std::filesystem::create_directory(dir, ec) || !std::filesystem::exists(dir + "/pids.max")) {
        std::filesystem::remove(dir, ec);
        continue;
      }
      dir_ = dir;
      return;
    }
  }
  ~PidsGroup() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove(dir_, ec);
  }
  bool Usable() const { return !dir_.empty(); }
  const std::string& Dir() const { return dir_; }
  bool Move(pid_t pid) const { return Write("cgroup.procs", std::to_string(pid)); }
  long Current() const { return std::atol(ReadFile(dir_ + "/pids.current").c_str()); }
  bool Limit(long n) const { return Write("pids.max", std::to_string(n)); }

 private:
  bool Write(const std::string& file, const std::string& value) const {
    std::ofstream out(dir_ + "/" + file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::string dir_;
};

// The agent in a pids cgroup whose limit is its thread count once started
// (a container's pids limit): a scrape's export, an OTLP request, a failed
// scrape and SIGTERM afterwards. The agent keeps serving (the threads it
// needs were made at start) and exits with status 0, not 134. Then every
// lower limit, which the start reaches: a clean start error each time.
TEST(AgentThreadFailureTest, PidsLimitReachedOnceStartedNeverEndsTheProcess) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "LeakSanitizer's check at exit clones a task of its own, which the limit refuses";
#endif
  PidsGroup group;
  if (!group.Usable()) GTEST_SKIP() << "no writable pids cgroup (v2 with the pids controller, or v1's pids hierarchy)";
  SlowBackend backend(std::chrono::milliseconds(0), 200);
  const int dead_port = FreePort();
  // hostmetrics scrapes every 500 ms after a delay, nginx at a port nobody
  // listens on fails every scrape.
  const std::string receivers =
      "  hostmetrics:\n    collection_interval: 500ms\n    initial_delay: 3s\n    scrapers:\n      memory: {}\n"
      "  nginx:\n    endpoint: http://127.0.0.1:" +
      std::to_string(dead_port) + "/status\n    collection_interval: 500ms\n    initial_delay: 3s\n";
  const std::string pipelines = "    metrics:\n      receivers: [hostmetrics, nginx]\n      exporters: [otlp_http]\n";
  Agent run("agent_pids_limit", backend.Base(), "", "", receivers, pipelines);
  Background& agent = run.Process();
  ASSERT_TRUE(run.Ready()) << agent.Log();
  ASSERT_TRUE(group.Move(agent.Pid()));
  const long threads = group.Current();
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(group.Limit(threads));
  // The scrapes begin after the limit: their first export, and the failed
  // nginx scrapes.
  const bool scraped = Eventually([&] { return backend.MetricsRequests() >= 2; });
  const bool failed_scrapes = Eventually([&] { return agent.Log().find("nginx") != std::string::npos; });
  const long answered = Post(run.URL(), LogRequest(1, "under the limit")).status;
  const bool delivered = Eventually([&] { return backend.Delivered() >= 1; });
  const bool alive = agent.Running();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const std::string log = agent.Log();
  std::printf("pids limit %ld: scrapes exported %s, OTLP request answered %ld, delivered %s, exit status %d\n", threads,
              scraped ? "yes" : "no", answered, delivered ? "yes" : "no", status);
  EXPECT_TRUE(alive) << LogTail(log);
  EXPECT_TRUE(scraped) << LogTail(log);
  EXPECT_TRUE(failed_scrapes) << LogTail(log);
  EXPECT_EQ(answered, 200) << LogTail(log);
  EXPECT_TRUE(delivered) << LogTail(log);
  EXPECT_EQ(status, 0) << LogTail(log);

  // Limits the start itself reaches: each is a start error naming the
  // cause (status 1), wherever in the start the limit falls.
  for (long limit = 2; limit < threads; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ASSERT_TRUE(group.Limit(limit));
    const std::filesystem::path log_path = run.Dir() / ("limit-" + std::to_string(limit) + ".log");
    Background limited(
        {"/bin/sh", "-c",
         "echo $$ > " + group.Dir() + "/cgroup.procs && exec " + MeasuredAgentBin() + " --config=file:" + run.Config()},
        "", log_path);
    // The first limit the start fits in ends the sweep: that agent runs,
    // and stops with status 0.
    ASSERT_TRUE(Eventually(
        [&] { return !limited.Running() || limited.Log().find("Everything is ready") != std::string::npos; }));
    const bool started = limited.Running();
    if (started) limited.Signal(SIGTERM);
    int limited_status = limited.Wait();
    const std::string limited_log = limited.Log();
    // The agent's own forwarding threads start just after its ready line:
    // a limit they do not fit in is a start error as well. The SIGTERM sent
    // on the ready line may then come once the failed start let go of the
    // signals, and end the exiting process itself: the start error it
    // logged is what counts.
    const bool start_error = limited_log.find("cannot start") != std::string::npos;
    if (started && start_error && limited_status == -1 && !limited.Running()) limited_status = 1;
    if (started && !(limited_status == 1 && start_error)) {
      std::printf("the start fits in %ld tasks; every lower limit was a start error\n", limit);
      EXPECT_EQ(limited_status, 0) << LogTail(limited_log);
      break;
    }
    EXPECT_EQ(limited_status, 1) << LogTail(limited_log);
    EXPECT_NE(limited_log.find("cannot start"), std::string::npos) << LogTail(limited_log);
    if (limited_status != 1) break;  // one failing limit tells enough
  }
}

// The agent in a pids cgroup whose limit is its thread count once ready,
// before its first request: the OTLP/HTTP receiver has no handler thread
// yet and cannot make one. Each request is answered at once (503, where it
// used to wait unanswered for a thread that never came), the failure is
// logged once however many requests meet it, and once the limit is lifted
// the next request starts a handler and is taken.
TEST(AgentThreadFailureTest, RequestThatFindsNoHandlerThreadIsAnswered) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "LeakSanitizer's check at exit clones a task of its own, which the limit refuses";
#endif
  PidsGroup group;
  if (!group.Usable()) GTEST_SKIP() << "no writable pids cgroup (v2 with the pids controller, or v1's pids hierarchy)";
  SlowBackend backend(std::chrono::milliseconds(0), 200);
  Agent run("agent_pids_request", backend.Base(), "");
  Background& agent = run.Process();
  // Ready by its log, not by a request (Ready): no request may come before
  // the limit.
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(
      Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }));
  ASSERT_TRUE(agent.Running()) << LogTail(agent.Log());
  ASSERT_TRUE(group.Move(agent.Pid()));
  const long threads = group.Current();
  ASSERT_GT(threads, 0);
  ASSERT_TRUE(group.Limit(threads));
  std::vector<long> statuses;
  double first_seconds = 0;
  for (int i = 0; i < 3; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    statuses.push_back(Post(run.URL(), LogRequest(1, "no handler"), 10).status);
    if (i == 0) first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  }
  ASSERT_TRUE(group.Limit(1 << 20));
  const long after = Post(run.URL(), LogRequest(1, "limit lifted")).status;
  const bool delivered = Eventually([&] { return backend.Delivered() >= 1; });
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const std::string log = agent.Log();
  std::printf(
      "pids limit %ld before the first request: answered %ld, %ld, %ld (the first in %.2f s); %ld once lifted\n",
      threads, statuses[0], statuses[1], statuses[2], first_seconds, after);
  for (long s : statuses) EXPECT_EQ(s, 503) << LogTail(log);
  EXPECT_EQ(Occurrences(log, "cannot start a request handler: cannot start thread \"http-handler\""), 1u)
      << LogTail(log);
  EXPECT_EQ(after, 200) << LogTail(log);
  EXPECT_TRUE(delivered) << LogTail(log);
  EXPECT_EQ(status, 0) << LogTail(log);
}

}  // namespace
}  // namespace quarnel::agenttest
