// A backend outage during which one exporter setting changes and the agent
// reloads (SIGHUP): what the retiring exporter held (lines tailed by
// file_log, multiline events, OTLP spans the agent answered 200) is sent by
// its successor once the backend is back, each exactly once, with a memory
// queue or one kept in file_storage, with a batch processor in front, with
// and without the partial reload gates. A reload that drops the exporter,
// or switches its queue off, drains it and counts what it loses; a stop after the hand-over still ends
// within the bound with a backend that answers nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/loopback_listen.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/spans_request.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace handoverlogspb = opentelemetry::proto::collector::logs::v1;
namespace handovertracepb = opentelemetry::proto::collector::trace::v1;

constexpr int kLines = 2000;
constexpr int kEvents = 100;
constexpr int kSpanRequests = 20;
constexpr int kSpansEach = 50;

// What the sink took: log bodies by their number after a prefix ("line ",
// "event "), and spans by name, each with how often it came.
struct SinkTaken {
  std::map<int, int> lines;
  std::map<int, int> events;
  std::map<std::string, int> spans;
};

SinkTaken TakenBySink(const e2e::OTLPSink& sink) {
  SinkTaken t;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    if (r.path.find("/v1/logs") != std::string::npos) {
      handoverlogspb::ExportLogsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rl : req.resource_logs()) {
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& lr : sl.log_records()) {
            const std::string& body = lr.body().string_value();
            if (body.rfind("line ", 0) == 0) ++t.lines[std::atoi(body.c_str() + 5)];
            if (body.rfind("event ", 0) == 0) ++t.events[std::atoi(body.c_str() + 6)];
          }
        }
      }
    } else if (r.path.find("/v1/traces") != std::string::npos) {
      handovertracepb::ExportTraceServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rs : req.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) {
          for (const auto& s : ss.spans()) ++t.spans[s.name()];
        }
      }
    }
  }
  return t;
}

// Lost and repeated of what was written.
struct HandoverTally {
  int lost = 0;
  int repeated = 0;
};

HandoverTally TallyOf(const SinkTaken& t) {
  HandoverTally out;
  auto add = [&out](int got, int want) {
    if (got < want) out.lost += want - got;
    if (got > want) out.repeated += got - want;
  };
  for (int i = 0; i < kLines; ++i) add(t.lines.count(i) != 0 ? t.lines.at(i) : 0, 1);
  for (int i = 0; i < kEvents; ++i) add(t.events.count(i) != 0 ? t.events.at(i) : 0, 1);
  for (int i = 0; i < kSpanRequests; ++i) {
    const std::string tag = "s" + std::to_string(i);
    add(t.spans.count(tag) != 0 ? t.spans.at(tag) : 0, kSpansEach);
  }
  return out;
}

struct HandoverCase {
  std::string name;
  bool storage = false;
  bool batch = false;  // a batch processor that holds everything until its stop
  std::string gates{};
  // The reload's configuration: the queue's size, and whether it still
  // names the exporter (false: otlp_http/other takes its place).
  int second_queue_size = 1000;
  bool second_keeps_exporter = true;
  bool second_storage = false;    // the reload keeps the queue in storage
  bool second_queue_off = false;  // the reload switches the sending queue off
  int held_port = 0;              // the reload adds an OTLP receiver on this port, which another process holds
};

std::string HandoverConfig(const HandoverCase& c, const std::filesystem::path& dir, const std::string& sink,
                           int otlp_port, bool second) {
  const bool keep = !second || c.second_keeps_exporter;
  std::string out =
      "receivers:\n"
      "  file_log:\n"
      "    include: [" +
      (dir / "app.log").string() +
      "]\n"
      "    start_at: beginning\n"
      "  file_log/multi:\n"
      "    include: [" +
      (dir / "multi.log").string() +
      "]\n"
      "    start_at: beginning\n"
      "    force_flush_period: 300ms\n"
      "    multiline:\n"
      "      line_start_pattern: '^event '\n"
      "  otlp:\n"
      "    protocols:\n"
      "      http:\n"
      "        endpoint: 127.0.0.1:" +
      std::to_string(otlp_port) + "\n";
  const bool held = second && c.held_port != 0;
  if (held) {
    out += "  otlp/held:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(c.held_port) +
           "\n";
  }
  if (c.batch) out += "processors:\n  batch:\n    timeout: 1h\n    send_batch_size: 1000000\n";
  out += "exporters:\n";
  {
    out += std::string(keep ? "  otlp_http:\n" : "  otlp_http/other:\n") + "    endpoint: " + sink +
           "\n"
           "    timeout: " +
           (second ? "11s" : "10s") +
           "\n"
           "    retry_on_failure:\n"
           "      initial_interval: 50ms\n"
           "      max_interval: 200ms\n"
           "      max_elapsed_time: 0\n"
           "    sending_queue:\n";
    if (second && c.second_queue_off) {
      out += "      enabled: false\n";
    } else {
      out += "      queue_size: " + std::to_string(second ? c.second_queue_size : 1000) + "\n" +
             (c.storage || (second && c.second_storage) ? "      storage: file_storage\n" : "");
    }
  }
  const bool storage = c.storage || c.second_storage;
  if (storage) out += "extensions:\n  file_storage:\n    directory: " + (dir / "storage").string() + "\n";
  const std::string exporter = keep ? "otlp_http" : "otlp_http/other";
  const std::string processors = c.batch ? "      processors: [batch]\n" : "";
  out += "service:\n";
  if (storage) out += "  extensions: [file_storage]\n";
  out +=
      "  telemetry:\n"
      "    metrics:\n"
      "      level: none\n"
      "  pipelines:\n"
      "    logs:\n"
      "      receivers: [file_log, file_log/multi]\n" +
      processors + "      exporters: [" + exporter +
      "]\n"
      "    traces:\n"
      "      receivers: [otlp" +
      (held ? ", otlp/held" : "") + "]\n" + processors + "      exporters: [" + exporter + "]\n";
  return out;
}

// Waits until the sink took everything (complete) and a second copy would
// have come (from a retry or a second reading); what it took then.
struct Awaited {
  bool complete;
  HandoverTally tally;
};
Awaited AwaitEverything(const e2e::OTLPSink& sink) {
  const bool complete = Eventually([&] { return TallyOf(TakenBySink(sink)).lost == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return {complete, TallyOf(TakenBySink(sink))};
}

// The sum of the "dropped_items" of the log's drop records.
int64_t DroppedItemsLogged(const std::string& log) {
  static const std::regex kDropped("\"dropped_items\": ?([0-9]+)");
  int64_t n = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kDropped), end; it != end; ++it) {
    n += std::atoll((*it)[1].str().c_str());
  }
  return n;
}

// An agent that exports to a sink answering 503 while `outage` is set: it
// reads the files and is sent the spans, then its configuration changes.
class HandoverRun {
 public:
  explicit HandoverRun(const HandoverCase& c)
      : c_(c), tmp_("agent_reload_handover"), sink_({.responder = [this](const e2e::SinkRequest&) {
          e2e::SinkReply reply;
          if (outage_.load()) reply.status = 503;
          return reply;
        }}) {
    tmp_.KeepWhen(::testing::Test::HasFailure);
  }

  // Starts the agent and fills it while the backend is out.
  void Fill() {
    const std::filesystem::path dir = tmp_.Path();
    std::filesystem::create_directories(dir / "storage");
    {
      std::ofstream lines(dir / "app.log");
      for (int i = 0; i < kLines; ++i) lines << "line " << i << "\n";
      std::ofstream events(dir / "multi.log");
      for (int i = 0; i < kEvents; ++i) events << "event " << i << "\n  at step(" << i << ")\n";
    }
    ASSERT_FALSE(sink_.Base().empty());
    port_ = FreePort();
    config_ = dir / "config.yaml";
    std::ofstream(config_) << HandoverConfig(c_, dir, sink_.Base(), port_, false);
    std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config_.string()};
    if (!c_.gates.empty()) args.push_back("--feature-gates=" + c_.gates);
    agent_.emplace(args, "QUARNEL_RELOAD_HANDOVER_TEST=1", dir / "agent.log");
    ASSERT_TRUE(agent_->Started());
    ASSERT_TRUE(Eventually([&] { return agent_->Log().find("Everything is ready.") != std::string::npos; }))
        << agent_->Log();
    for (int i = 0; i < kSpanRequests; ++i) {
      const auto r = httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces",
                                                   .body = SpansRequest("s" + std::to_string(i), kSpansEach),
                                                   .has_body = true,
                                                   .headers = {"Content-Type: application/x-protobuf"}});
      ASSERT_EQ(r.status, 200) << r.error << agent_->Log();
    }
    // The files are read and queued (file_log polls every 200 ms); the
    // backend refuses what is sent.
    ASSERT_TRUE(Eventually([&] { return c_.batch || sink_.Requests() > 0; })) << agent_->Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(sink_.Accepted().empty());
  }

  // Writes the second configuration and sends SIGHUP.
  void Reload() {
    std::ofstream(config_) << HandoverConfig(c_, tmp_.Path(), sink_.Base(), port_, true);
    agent_->Signal(SIGHUP);
  }

  void StartAndReload() {
    Fill();
    if (::testing::Test::HasFatalFailure()) return;
    Reload();
    ASSERT_TRUE(Eventually([&] { return Occurrences(agent_->Log(), "Everything is ready.") >= 2; })) << agent_->Log();
  }

  std::atomic<bool>& Outage() { return outage_; }
  const e2e::OTLPSink& Sink() const { return sink_; }
  Background& Agent() { return *agent_; }

 private:
  HandoverCase c_;
  quarnel::fstest::TempDir tmp_;
  std::atomic<bool> outage_{true};
  e2e::OTLPSink sink_;
  int port_ = 0;
  std::filesystem::path config_;
  std::optional<Background> agent_;
};

TEST(ReloadHandoverAgentTest, ChangedExporterSendsWhatItsPredecessorHeld) {
  for (const HandoverCase& c : {
           HandoverCase{.name = "memory queue"},
           HandoverCase{.name = "memory queue, partial gate", .gates = "service.partialReload"},
           HandoverCase{.name = "memory queue, both partial gates",
           .gates = "service.partialReload,service.partialReloadReceivers"},
           HandoverCase{.name = "memory queue, batch processor", .batch = true},
           HandoverCase{.name = "stored queue", .storage = true},
           HandoverCase{.name = "stored queue, partial gate", .storage = true, .gates = "service.partialReload"},
           HandoverCase{.name = "stored queue, batch processor", .storage = true, .batch = true},
       }) {
    SCOPED_TRACE(c.name);
    HandoverRun run(c);
    run.StartAndReload();
    if (::testing::Test::HasFatalFailure()) return;
    run.Outage().store(false);
    const auto [complete, t] = AwaitEverything(run.Sink());
    std::printf("%s: %d lines, %d events, %d spans queued; %d lost, %d repeated\n", c.name.c_str(), kLines, kEvents,
                kSpanRequests * kSpansEach, t.lost, t.repeated);
    const std::string log = run.Agent().Log();
    EXPECT_TRUE(complete) << log;
    EXPECT_EQ(t.lost, 0) << log;
    EXPECT_EQ(t.repeated, 0) << log;
    EXPECT_EQ(log.find("Dropping data"), std::string::npos) << log;
    run.Agent().Signal(SIGTERM);
    EXPECT_EQ(run.Agent().Wait(), 0) << run.Agent().Log();
    // The successor sent all it was handed or read from storage: its stop
    // keeps nothing for a next start, and names no drop.
    const std::string at_exit = run.Agent().Log();
    EXPECT_EQ(Occurrences(at_exit, "kept in the persistent queue"), Occurrences(log, "kept in the persistent queue"))
        << at_exit;
    EXPECT_EQ(at_exit.find("Dropping data"), std::string::npos) << at_exit;
  }
}

// The backend answers again as the reload switches the sending queue off:
// with no queue to take what the retiring exporter holds, it drains to the
// backend as at a stop, and everything arrives once, nothing counted as
// dropped; with a batch processor in front too, whose last flush goes to
// the retiring exporter's queue.
TEST(ReloadHandoverAgentTest, ASuccessorWithoutAQueueLetsItsPredecessorDrainToTheBackend) {
  for (const HandoverCase& c : {
           HandoverCase{.name = "memory queue, then none", .second_queue_off = true},
           HandoverCase{.name = "batch processor, memory queue, then none", .batch = true, .second_queue_off = true},
       }) {
    SCOPED_TRACE(c.name);
    HandoverRun run(c);
    run.Fill();
    if (::testing::Test::HasFatalFailure()) return;
    run.Outage().store(false);
    run.Reload();
    ASSERT_TRUE(Eventually([&] { return Occurrences(run.Agent().Log(), "Everything is ready.") >= 2; }))
        << run.Agent().Log();
    const auto [complete, t] = AwaitEverything(run.Sink());
    const std::string log = run.Agent().Log();
    std::printf("%s: %d lines, %d events, %d spans queued; %d lost, %d repeated, %lld counted as dropped\n",
                c.name.c_str(), kLines, kEvents, kSpanRequests * kSpansEach, t.lost, t.repeated,
                static_cast<long long>(DroppedItemsLogged(log)));
    EXPECT_TRUE(complete) << log;
    EXPECT_EQ(t.lost, 0) << log;
    EXPECT_EQ(t.repeated, 0) << log;
    EXPECT_EQ(DroppedItemsLogged(log), 0) << log;
    EXPECT_EQ(log.find("handed over"), std::string::npos) << log;
    run.Agent().Signal(SIGTERM);
    EXPECT_EQ(run.Agent().Wait(), 0) << run.Agent().Log();
  }
}

// The backend answers again just before a stop: the requests waiting out
// their retry's back-off (ten a signal, a consumer each) are sent once more
// within the drain, and the rest of the queue after them; nothing is
// counted as dropped.
TEST(ReloadHandoverAgentTest, AStopAsTheBackendRecoversSendsTheRetriesWaiting) {
  for (const HandoverCase& c : {
           HandoverCase{.name = "memory queue"},
           HandoverCase{.name = "memory queue, batch processor", .batch = true},
       }) {
    SCOPED_TRACE(c.name);
    HandoverRun run(c);
    run.Fill();
    if (::testing::Test::HasFatalFailure()) return;
    run.Outage().store(false);
    run.Agent().Signal(SIGTERM);
    EXPECT_EQ(run.Agent().Wait(), 0) << run.Agent().Log();
    const HandoverTally t = TallyOf(TakenBySink(run.Sink()));
    const std::string log = run.Agent().Log();
    std::printf("%s: %d lines, %d events, %d spans queued; %d lost, %d repeated, %lld counted as dropped\n",
                c.name.c_str(), kLines, kEvents, kSpanRequests * kSpansEach, t.lost, t.repeated,
                static_cast<long long>(DroppedItemsLogged(log)));
    EXPECT_EQ(t.lost, 0) << log;
    EXPECT_EQ(t.repeated, 0) << log;
    EXPECT_EQ(DroppedItemsLogged(log), 0) << log;
  }
}

// The successor's queue is smaller than what is handed to it: it takes what
// fits and counts the rest exactly; a successor whose queue is kept in
// storage stores what was queued and counts what held only the body being
// sent; a reload that drops the exporter drains it (nothing is taken by a
// backend that is out) and counts what it holds.
// Either way what the sink takes later plus what was counted is everything,
// and nothing arrives twice.
TEST(ReloadHandoverAgentTest, WhatTheSuccessorCannotTakeIsCounted) {
  for (const HandoverCase& c : {
           HandoverCase{.name = "smaller queue", .second_queue_size = 5},
           HandoverCase{.name = "exporter dropped", .second_keeps_exporter = false},
           HandoverCase{.name = "queue kept in storage from the reload on", .second_storage = true},
       }) {
    SCOPED_TRACE(c.name);
    HandoverRun run(c);
    run.StartAndReload();
    if (::testing::Test::HasFatalFailure()) return;
    run.Outage().store(false);
    const std::string counted_at_reload = run.Agent().Log();
    const int64_t dropped = DroppedItemsLogged(counted_at_reload);
    const int64_t all = kLines + kEvents + kSpanRequests * kSpansEach;
    const bool complete = Eventually([&] { return all - TallyOf(TakenBySink(run.Sink())).lost + dropped >= all; });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const HandoverTally t = TallyOf(TakenBySink(run.Sink()));
    std::printf("%s: %lld queued; %lld counted as dropped, %d not delivered, %d repeated\n", c.name.c_str(),
                static_cast<long long>(all), static_cast<long long>(dropped), t.lost, t.repeated);
    EXPECT_TRUE(complete) << counted_at_reload;
    EXPECT_EQ(t.lost, dropped) << counted_at_reload;
    EXPECT_EQ(t.repeated, 0);
    if (c.second_keeps_exporter) {
      EXPECT_GT(all - t.lost, 0) << counted_at_reload;
    } else {
      EXPECT_EQ(dropped, all) << counted_at_reload;
    }
    run.Agent().Signal(SIGTERM);
    EXPECT_EQ(run.Agent().Wait(), 0) << run.Agent().Log();
  }
}

// The backend stays out: SIGTERM after the hand-over, or while the reload
// runs, still ends the agent within the bound, and a new service that
// cannot start (a port another process holds) ends it with status 1; each
// time what was held is counted as dropped, every item once.
TEST(ReloadHandoverAgentTest, StopOrFailedStartAfterTheHandOverCountsWhatWasHeld) {
  int held_port = 0;
  const int held_fd = nettest::ListenOnLoopback(4, &held_port);
  ASSERT_GE(held_fd, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_held{held_fd};
  enum class End { kStopAfter, kStopDuring, kFailedStart };
  struct Case {
    std::string name;
    End end;
  };
  for (const Case& e :
       {Case{"stop after the hand-over", End::kStopAfter}, Case{"stop during the reload", End::kStopDuring},
        Case{"new service fails to start", End::kFailedStart}}) {
    SCOPED_TRACE(e.name);
    HandoverRun run(HandoverCase{.name = e.name, .held_port = e.end == End::kFailedStart ? held_port : 0});
    run.Fill();
    if (::testing::Test::HasFatalFailure()) return;
    run.Reload();
    if (e.end == End::kStopAfter) {
      ASSERT_TRUE(Eventually([&] { return Occurrences(run.Agent().Log(), "Everything is ready.") >= 2; }))
          << run.Agent().Log();
      EXPECT_EQ(DroppedItemsLogged(run.Agent().Log()), 0) << run.Agent().Log();
    }
    const auto from = std::chrono::steady_clock::now();
    if (e.end != End::kFailedStart) run.Agent().Signal(SIGTERM);
    const int status = run.Agent().Wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const std::string log = run.Agent().Log();
    std::printf("%s: ended with %d after %.2f s, %lld items counted as dropped\n", e.name.c_str(), status, took,
                static_cast<long long>(DroppedItemsLogged(log)));
    EXPECT_EQ(status, e.end == End::kFailedStart ? 1 : 0) << log;
#if !defined(QUARNEL_ADDRESS_SANITIZER)
    if (e.end != End::kFailedStart) {
      EXPECT_LT(took, 2.0);
    }
#endif
    EXPECT_EQ(DroppedItemsLogged(log), kLines + kEvents + kSpanRequests * kSpansEach) << log;
  }
}

}  // namespace
}  // namespace quarnel::agenttest
