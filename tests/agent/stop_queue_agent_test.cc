// What a sending queue does with what it holds when the agent stops, and
// how long the stop takes.
//
// A backend that refuses every export at once (503; its head and body in
// two writes, or in one) behind the default memory queue, filled by OTLP
// load of 100 requests a second: a refused attempt is no progress, so the
// stop ends about a second after SIGTERM however many requests are queued
// and however the retries are set, and every accepted item is named in the
// log's loss records. A queue kept in file_storage in front of a slow
// backend that still answers stops handing out at once and names in one
// record how many requests it keeps; the next start sends exactly those. A
// caller waiting for its export's result (wait_for_result) whose request
// was still queued when the stop began is told 503 and holds the only copy:
// the request is neither sent nor counted as dropped; a caller whose export
// was under way is told how it ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/loopback_listen.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/agent/span_clients.h"
#include "tests/agent/spans_request.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace tracepb = opentelemetry::proto::collector::trace::v1;
using StopSeconds = std::chrono::duration<double>;

constexpr int kSpansPerRequest = 50;

#if defined(QUARNEL_ADDRESS_SANITIZER)
// The sanitizers' exit (the leak check of every allocation) adds its own time.
constexpr double kStopWithin = 3.0;
#else
// The aim is about a second (the drain's quiet second); 2 s is the bound.
constexpr double kStopWithin = 2.0;
#endif

// An HTTP/1.1 backend written by hand, so that the shape of its answers is
// the test's: each request on a kept connection is answered `status`
// after `delay`, its head and body in two writes (`split`: the peer's
// delayed acknowledgement then holds every answer some 40 ms) or in one.
// The spans of the requests answered 2xx are tallied by name.
class HandWrittenPeer {
 public:
  struct Options {
    int status = 503;
    bool split = true;
    std::chrono::milliseconds delay{0};
  };
  explicit HandWrittenPeer(Options opts) : status_(opts.status), split_(opts.split), delay_ms_(opts.delay.count()) {
    fd_ = nettest::ListenOnLoopback(256, &port_);
    if (fd_ >= 0) acceptor_ = std::thread([this] { Accept(); });
  }
  ~HandWrittenPeer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  HandWrittenPeer(const HandWrittenPeer&) = delete;
  HandWrittenPeer& operator=(const HandWrittenPeer&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Listening() const { return fd_ >= 0; }
  // Every later request is answered so.
  void Answer(int status, std::chrono::milliseconds delay) {
    status_ = status;
    delay_ms_ = delay.count();
  }
  uint64_t Requests() const { return requests_.load(); }
  uint64_t AcceptedRequests() {
    std::lock_guard lock(mu_);
    return accepted_requests_;
  }
  uint64_t AcceptedSpans() {
    std::lock_guard lock(mu_);
    return accepted_spans_;
  }
  // The spans accepted of each name.
  std::map<std::string, int> SpansByName() {
    std::lock_guard lock(mu_);
    return by_name_;
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  static std::string HeaderValue(const std::string& head, const std::string& name) {
    const std::regex re("\r\n" + name + ":[ \t]*([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : std::string();
  }

  void Serve(int c) {
    std::string buf;
    char chunk[65536];
    auto fill = [&](size_t want) {
      while (buf.size() < want) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
      }
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(buf.size() + 1)) return;
      }
      const std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      if (HeaderValue(head, "Expect").find("100-continue") != std::string::npos) {
        const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(c, go.data(), go.size(), MSG_NOSIGNAL) < 0) return;
      }
      const size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
      if (!fill(length)) return;
      const std::string body = buf.substr(0, length);
      buf.erase(0, length);
      ++requests_;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      const int status = status_.load();
      if (status / 100 == 2) Tally(HeaderValue(head, "Content-Encoding"), body);
      const std::string text = status / 100 == 2 ? "" : "unavailable\n";
      const std::string answer_head = "HTTP/1.1 " + std::to_string(status) +
                                      (status / 100 == 2 ? " OK" : " Service Unavailable") +
                                      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                                      "\r\n\r\n";
      if (split_) {
        if (::send(c, answer_head.data(), answer_head.size(), MSG_NOSIGNAL) < 0) return;
        if (!text.empty() && ::send(c, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
      } else {
        const std::string whole = answer_head + text;
        if (::send(c, whole.data(), whole.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  void Tally(const std::string& encoding, const std::string& body) {
    std::string plain;
    if (!e2e::Decompress(encoding, body, plain)) return;
    tracepb::ExportTraceServiceRequest req;
    if (!req.ParseFromString(plain)) return;
    std::lock_guard lock(mu_);
    ++accepted_requests_;
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) {
          ++accepted_spans_;
          ++by_name_[span.name()];
        }
      }
    }
  }

  std::atomic<int> status_;
  const bool split_;
  std::atomic<int64_t> delay_ms_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<uint64_t> requests_{0};
  std::mutex mu_;  // guards what follows
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  uint64_t accepted_requests_ = 0;
  uint64_t accepted_spans_ = 0;
  std::map<std::string, int> by_name_;
};

// OTLP/HTTP traces in on `port`, otlp_http out to `endpoint` with the
// exporter's `settings` (lines at its indentation); file_storage in `dir`
// when `storage`.
std::string StopQueueConfig(int port, const std::string& endpoint, const std::string& settings,
                            const std::string& storage_dir = "") {
  std::string out;
  if (!storage_dir.empty()) {
    out += "extensions:\n  file_storage:\n    directory: " + storage_dir + "\n    create_directory: true\n";
  }
  out += "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(port) +
         "\nexporters:\n  otlp_http:\n    endpoint: " + endpoint + "\n" + settings + "service:\n" +
         (storage_dir.empty() ? "" : "  extensions: [file_storage]\n") +
         "  telemetry:\n    metrics:\n      level: none\n"
         "  pipelines:\n    traces:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
  return out;
}

constexpr const char* kShortRetries =
    "    retry_on_failure:\n      initial_interval: 100ms\n      max_interval: 200ms\n      max_elapsed_time: 300ms\n";

struct RefusedStop {
  std::string peer;
  bool split;
  std::string retries;  // "default" or "short"
  int load_s;
};

// 100 requests a second of 50 spans for `load_s` seconds into the default
// memory queue (1000 requests, 10 consumers) in front of a backend
// refusing everything at once; SIGTERM while the load goes on. The exit
// comes within kStopWithin, and the loss records name every span the
// receiver took.
void RunRefusedStop(const RefusedStop& row) {
  const std::string name = row.peer + ", " + row.retries + " retries, " + std::to_string(row.load_s) + " s of load";
  SCOPED_TRACE(name);
  HandWrittenPeer peer({.status = 503, .split = row.split});
  ASSERT_TRUE(peer.Listening());
  fstest::TempDir tmp("agent_stop_refused");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  const std::string config = WriteConfig(
      tmp, "config.yaml", StopQueueConfig(port, peer.Endpoint(), row.retries == "short" ? kShortRetries : ""));
  Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                   std::filesystem::path(tmp.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(ReceiverAnswers(agent, url)) << LogTail(agent.Log());
  SpanClients load({.url = url, .clients = 4, .rate = 100, .spans = kSpansPerRequest});
  std::this_thread::sleep_for(std::chrono::seconds(row.load_s));
  ASSERT_TRUE(agent.Running()) << LogTail(agent.Log());
  const uint64_t before = peer.Requests();
  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const double secs = StopSeconds(std::chrono::steady_clock::now() - term).count();
  load.Stop();
  const std::string log = agent.Log();
  const long accepted = static_cast<long>(load.Count(200)) * kSpansPerRequest;
  const RecordSum dropped = RecordsWith(log, "Dropping data.", "dropped_items");
  std::printf(
      "%-52s exit %.2f s after SIGTERM; %lu attempts during the stop; %ld spans accepted, %ld named "
      "dropped in %d records\n",
      name.c_str(), secs, static_cast<unsigned long>(peer.Requests() - before), accepted, dropped.total, dropped.lines);
  EXPECT_EQ(status, 0) << LogTail(log);
  EXPECT_LT(secs, kStopWithin) << LogTail(log);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(dropped.total, accepted) << LogTail(log);
}

// The stop table of a backend that refuses at once, after 3 and 10 s of
// load (the default queue fills in 10 s). The old drain gave every new
// attempt a grace of its own and went on while the queue was sent, one
// refused attempt per request: 4.4-4.7 s after 10 s of load with the head
// and body in two writes.
TEST(AgentStopRefusedTest, ABackendRefusingAtOnceEndsTheStopWithinTwoSeconds) {
  for (int load_s : {3, 10}) {
    for (bool split : {true, false}) {
      for (const char* retries : {"default", "short"}) {
        RunRefusedStop({.peer = split ? "503, head and body in two writes" : "503 in one write",
                        .split = split,
                        .retries = retries,
                        .load_s = load_s});
      }
    }
  }
}

// The same after a minute of load: the queue has been full for 50 s and
// the retries wait longer. One row, the slowest shape of the table.
TEST(AgentStopRefusedTest, AfterAMinuteOfLoadTheStopEndsWithinTwoSeconds) {
  RunRefusedStop({.peer = "503, head and body in two writes", .split = true, .retries = "default", .load_s = 60});
}

// The count a record of the log gives before `text` ("N <text>"), and the
// number of such records; -1 when there is none.
struct KeptRecord {
  long requests = -1;
  long items = -1;
  int records = 0;
};
KeptRecord KeptIn(const std::string& log) {
  KeptRecord r;
  const std::regex re("([0-9]+) requests kept in the persistent queue for the next start");
  const std::regex items("\"kept_items\":\\s*([0-9]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    ++r.records;
    r.requests = std::atol((*it)[1].str().c_str());
    const size_t eol = log.find('\n', static_cast<size_t>(it->position()));
    const std::string line = log.substr(static_cast<size_t>(it->position()),
                                        (eol == std::string::npos ? log.size() : eol) - it->position());
    std::smatch m;
    if (std::regex_search(line, m, items)) r.items = std::atol(m[1].str().c_str());
  }
  return r;
}

// A queue in file_storage in front of a backend that takes each export
// after 0.5 s, 10 consumers, under 100 requests a second: at SIGTERM most
// of what was taken is still stored. The queue stops handing out at once,
// the exports under way end, and one record names the requests kept
// ("N requests kept in the persistent queue for the next start", with
// kept_items). The next start, in front of a backend that answers at once,
// sends exactly N requests of kept_items spans, and every span a client
// was told was taken arrives once.
TEST(AgentStopKeptTest, AStoredQueueNamesWhatItKeepsAndTheNextStartSendsExactlyThat) {
  HandWrittenPeer peer({.status = 200, .split = false, .delay = std::chrono::milliseconds(500)});
  ASSERT_TRUE(peer.Listening());
  fstest::TempDir tmp("agent_stop_kept");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const int port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  const std::string config = WriteConfig(
      tmp, "config.yaml",
      StopQueueConfig(port, peer.Endpoint(), "    sending_queue:\n      storage: file_storage\n",
                      (dir / "storage").string()));
  long taken = 0;
  KeptRecord kept;
  double secs = 0;
  {
    Background agent({MeasuredAgentBin(), "--config=file:" + config}, "", dir / "first.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(ReceiverAnswers(agent, url)) << LogTail(agent.Log());
    SpanClients load({.url = url, .clients = 4, .rate = 100, .spans = kSpansPerRequest});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto term = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    secs = StopSeconds(std::chrono::steady_clock::now() - term).count();
    load.Stop();
    taken = load.Count(200);
    const std::string log = agent.Log();
    kept = KeptIn(log);
    EXPECT_EQ(status, 0) << LogTail(log);
    EXPECT_LT(secs, std::chrono::duration<double>(kExitBound).count()) << LogTail(log);
    EXPECT_EQ(kept.records, 1) << LogTail(log);
    EXPECT_EQ(RecordsWith(log, "Dropping data.", "dropped_items").total, 0) << LogTail(log);
  }
  const uint64_t requests_before = peer.AcceptedRequests();
  const uint64_t spans_before = peer.AcceptedSpans();
  peer.Answer(200, std::chrono::milliseconds(0));
  Background again({MeasuredAgentBin(), "--config=file:" + config}, "", dir / "second.log");
  ASSERT_TRUE(again.Started());
  // What the restart sends: until nothing more came for two seconds.
  uint64_t last = ~uint64_t{0};
  for (int quiet = 0; quiet < 10 && again.Running();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t now = peer.AcceptedRequests();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  const long sent_after = static_cast<long>(peer.AcceptedRequests() - requests_before);
  const long spans_after = static_cast<long>(peer.AcceptedSpans() - spans_before);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << LogTail(again.Log());
  const std::map<std::string, int> by_name = peer.SpansByName();
  int once = 0;
  int repeated = 0;
  for (const auto& [tag, spans] : by_name) {
    if (spans == kSpansPerRequest) ++once;
    if (spans > kSpansPerRequest) ++repeated;
  }
  std::printf(
      "stored queue, backend taking each export after 0.5 s: exit %.2f s after SIGTERM; %ld requests taken, %lu "
      "delivered before the stop; the stop's record: %ld requests, %ld spans kept (%d records); the restart sent "
      "%ld requests, %ld spans; %d requests delivered once, %d more than once\n",
      secs, taken, static_cast<unsigned long>(requests_before), kept.requests, kept.items, kept.records, sent_after,
      spans_after, once, repeated);
  EXPECT_GT(sent_after, 0) << "the stop kept nothing: the test's load is too light";
  EXPECT_EQ(kept.requests, sent_after);
  EXPECT_EQ(kept.items, spans_after);
  EXPECT_EQ(once, taken);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(KeptIn(again.Log()).records, 0) << LogTail(again.Log());
}

// Callers that wait for their export's result (wait_for_result, no batch):
// 30 OTLP clients, one request each at a time, 10 consumers, so that when
// SIGTERM comes 10 requests are being exported and about 20 wait in the
// queue. Those still queued are withdrawn: their callers are told 503 at
// once and hold the only copy, so the request is never sent and is not
// counted as dropped. Those under way tell their callers how they ended:
// taken by a backend answering after 0.5 s (200), or given up with the
// drain in front of a silent one (503), not counted as dropped either.
TEST(AgentStopKeptTest, ACallerToldOfARefusalAtTheStopHoldsTheOnlyCopy) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent backend" : "backend answering after 0.5 s");
    HandWrittenPeer live({.status = 200, .split = false, .delay = std::chrono::milliseconds(500)});
    nettest::RudeListener quiet({.keep_open = true});
    ASSERT_TRUE(live.Listening());
    const std::string endpoint = silent ? "http://127.0.0.1:" + std::to_string(quiet.Port()) : live.Endpoint();
    fstest::TempDir tmp("agent_stop_waiting_callers");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const int port = FreePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
    const std::string config = WriteConfig(
        tmp, "config.yaml", StopQueueConfig(port, endpoint, "    sending_queue:\n      wait_for_result: true\n"));
    Background agent({MeasuredAgentBin(), "--config=file:" + config}, "",
                     std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(ReceiverAnswers(agent, url)) << LogTail(agent.Log());
    SpanClients callers({.url = url, .clients = 30, .spans = kSpansPerRequest});
    // The exports go in rounds of 0.5 s: the stop comes halfway through one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2250));
    const auto term = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    const int status = agent.Wait();
    const double secs = StopSeconds(std::chrono::steady_clock::now() - term).count();
    callers.Stop();
    const std::string log = agent.Log();
    const std::map<std::string, long> answers = callers.Answers();
    const std::map<std::string, int> delivered = live.SpansByName();
    int taken = 0, refused = 0, unanswered = 0, refused_but_sent = 0, taken_not_sent = 0;
    for (const auto& [tag, answer] : answers) {
      const auto d = delivered.find(tag);
      const bool sent = d != delivered.end() && d->second > 0;
      if (answer == 200) {
        ++taken;
        if (!sent) ++taken_not_sent;
      } else if (answer == -1) {
        ++unanswered;
      } else if (answer != 0) {
        ++refused;
        if (sent) ++refused_but_sent;
      }
    }
    const RecordSum dropped = RecordsWith(log, "Dropping data.", "dropped_items");
    std::printf(
        "wait_for_result, %s: exit %.2f s after SIGTERM; %d taken (%d after SIGTERM, %d not delivered), %d "
        "refused (%d of them delivered all the same), %d unanswered; %ld spans named dropped\n",
        silent ? "silent backend" : "backend answering after 0.5 s", secs, taken, callers.TakenAfter(term),
        taken_not_sent, refused, refused_but_sent, unanswered, dropped.total);
    EXPECT_EQ(status, 0) << LogTail(log);
    EXPECT_LT(secs, std::chrono::duration<double>(kExitBound).count()) << LogTail(log);
    EXPECT_GT(refused, 0) << "no caller was waiting in the queue at the stop";
    EXPECT_EQ(unanswered, 0);
    EXPECT_EQ(refused_but_sent, 0) << LogTail(log);
    EXPECT_EQ(taken_not_sent, 0) << LogTail(log);
    EXPECT_EQ(dropped.total, 0) << LogTail(log);
    if (!silent) {
      EXPECT_GT(taken, 0);
    }
  }
}

}  // namespace
}  // namespace quarnel::agenttest
