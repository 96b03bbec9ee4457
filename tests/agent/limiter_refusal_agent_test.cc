// Large lines read by file_log straight into a memory_limiter of 150 MiB
// (spike 30 MiB): the batch of 100 lines of 1 MB that the limiter refuses
// is the heap the limiter objects to. file_log must let go of it and read
// it again once the limiter takes data again, rather than hold it while it
// waits (the wait then never ended: nothing was delivered in minutes, the
// heap stayed 250 to 380 MiB). Every line arrives once, 20 small lines
// written later too, and the heap comes back near its idle figure. The heap
// is jemalloc's allocated bytes from the agent's own metric; skipped under
// AddressSanitizer, whose allocator the figure does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest::limiterrefusal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1 << 20;
constexpr auto kHeapRefresh = std::chrono::milliseconds(1500);  // the heap figure's refresh, with a margin
constexpr int kLargeLines = 100;
constexpr size_t kLineBytes = 1'000'000;
constexpr int kSmallLines = 20;
// Every row delivers in seconds on a quiet machine (25 files: 1-4 s); a
// cold CI run's tests beside its sanitizer build took 33.6 s for 96 of 100
// with 25 files and json_parser (what the readers parse before the limiter
// sees it keeps the heap high while the CPU is short). Before readers let
// refused batches go, most rows delivered nothing, however long.
constexpr auto kDeliveryBound = std::chrono::seconds(60);

struct Case {
  const char* parser;  // "" for none, "attributes" for a receiver attribute, else the operator's type
  const char* check_interval;
  bool retry;        // retry_on_failure enabled (its defaults)
  int files = 1;     // the large lines split among this many files, read at once
  bool tcp = false;  // sent to tcp_log (which cannot read them again) instead
};

std::string Name(const Case& c) {
  return std::string(*c.parser ? c.parser : "no parser") + ", " + c.check_interval + ", retry " +
         (c.retry ? "on" : "off") + (c.files > 1 ? ", " + std::to_string(c.files) + " files" : "") +
         (c.tcp ? ", tcp_log" : "");
}

// The large line `n` ("big N ...") in the form the parser reads.
std::string LargeLine(const std::string& parser, int n) {
  const std::string head = "big " + std::to_string(n) + " ";
  if (parser == "json_parser") {
    return R"({"n":)" + std::to_string(n) + R"(,"msg":")" + head + std::string(kLineBytes - 40, 'x') + R"("})";
  }
  if (parser == "container") {
    return R"({"log":")" + head + std::string(kLineBytes - 80, 'x') +
           R"(\n","stream":"stdout","time":"2024-04-01T10:00:00.123456789Z"})";
  }
  return head + std::string(kLineBytes - head.size(), 'x');
}

std::string SmallLine(const std::string& parser, int n) {
  const std::string text = "small " + std::to_string(n);
  if (parser == "json_parser") return R"({"n":)" + std::to_string(n) + R"(,"msg":")" + text + R"("})";
  if (parser == "container") {
    return R"({"log":")" + text + R"(\n","stream":"stdout","time":"2024-04-01T10:00:00.123456789Z"})";
  }
  return text;
}

// `include`: file_log's pattern, or tcp_log's port.
std::string Config(const std::string& include, const Case& c, const std::string& sink, int metrics_port) {
  const std::string parser = c.parser;
  std::string operators;
  if (parser == "container") {
    operators =
        "    operators:\n      - type: container\n        format: docker\n"
        "        add_metadata_from_filepath: false\n";
  } else if (parser == "regex_parser") {
    operators = "    operators:\n      - type: regex_parser\n        regex: '^(?P<kind>[a-z]+) (?P<n>[0-9]+)'\n";
  } else if (parser == "attributes") {
    operators = "    attributes: {source: large}\n";
  } else if (!parser.empty()) {
    operators = "    operators:\n      - type: " + parser + "\n";
  }
  if (c.retry) operators += "    retry_on_failure: {enabled: true}\n";
  const std::string receiver = c.tcp ? "  tcp_log:\n    listen_address: 127.0.0.1:" + include + "\n"
                                     : "  file_log:\n    include: [" + include + "]\n    start_at: beginning\n";
  return "receivers:\n" + receiver + operators +
         "processors:\n  memory_limiter:\n    check_interval: " + c.check_interval +
         "\n    limit_mib: 150\n    spike_limit_mib: 30\n"
         "exporters:\n  otlp_http:\n    endpoint: " +
         sink +
         "\nservice:\n  telemetry:\n    metrics:\n      level: normal\n      readers:\n"
         "        - pull:\n            exporter:\n              prometheus:\n"
         "                host: 127.0.0.1\n                port: " +
         std::to_string(metrics_port) + "\n  pipelines:\n    logs:\n      receivers: [" +
         std::string(c.tcp ? "tcp_log" : "file_log") +
         "]\n      processors: [memory_limiter]\n"
         "      exporters: [otlp_http]\n";
}

// The "big N" and "small N" records a sink accepted: each number once, and
// how many came again.
class Tally {
 public:
  void Note(const std::string& body) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) NoteText(lr.body().string_value());
      }
    }
  }
  size_t Big() {
    std::lock_guard lock(mu_);
    return big_.Distinct();
  }
  size_t Small() {
    std::lock_guard lock(mu_);
    return small_.Distinct();
  }
  size_t Repeats() {
    std::lock_guard lock(mu_);
    return big_.Repeats() + small_.Repeats();
  }

 private:
  void NoteText(const std::string& text) {
    for (auto [word, tally] : {std::pair{"big ", &big_}, std::pair{"small ", &small_}}) {
      const size_t at = text.find(word);
      if (at != std::string::npos && at < 64) {
        tally->Note(std::strtoul(text.c_str() + at + std::char_traits<char>::length(word), nullptr, 10));
        return;
      }
    }
  }
  std::mutex mu_;
  NumberTally big_, small_;
};

double Heap(int metrics_port) {
  return selfmetrics::SampleSum(selfmetrics::Scrape(metrics_port, true), "tessark_process_runtime_heap_alloc_bytes");
}

// The records the memory limiter refused (counted again at each refusal).
double Refused(int metrics_port) {
  return selfmetrics::SampleSum(selfmetrics::Scrape(metrics_port, true),
                                "tessark_processor_memory_limiter_refused_log_records");
}

// Polls until the condition holds or the deadline passes; its last value.
bool HoldsBy(Clock::time_point deadline, const std::function<bool()>& cond) {
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

struct Outcome {
  size_t big = 0, small = 0, repeats = 0;
  double seconds = 0;  // until every large and small line arrived, or the bounds
  double heap = -1, idle = -1;
  double stop_seconds = 0;
  double refused = 0;
};

void RunCase(const Case& c) {
  const std::string name = Name(c);
  SCOPED_TRACE(name);
  fstest::TempDir tmp("agent_limiter_refusal");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::filesystem::path log = dir / "app-0.log";  // the small lines' file
  Tally tally;
  e2e::OTLPSink sink({.responder =
                          [&](const e2e::SinkRequest& r) {
                            tally.Note(r.body);
                            return e2e::SinkReply{};
                          },
                      .retain = false});
  const int metrics_port = FreePort();
  const std::filesystem::path config = dir / "agent.yaml";
  const int tcp_port = c.tcp ? FreePort() : 0;
  std::ofstream(config) << Config(c.tcp ? std::to_string(tcp_port) : (dir / "app-*.log").string(), c, sink.Base(),
                                  metrics_port);
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return !agent.Running() || Heap(metrics_port) > 0; }) && agent.Running()) << agent.Log();
  std::this_thread::sleep_for(kHeapRefresh);
  Outcome o;
  o.idle = Heap(metrics_port);
  for (int f = 0; f < c.files && !c.tcp; ++f) {
    std::ofstream out(dir / ("app-" + std::to_string(f) + ".part"));
    for (int i = f; i < kLargeLines; i += c.files) out << LargeLine(c.parser, i) << '\n';
  }
  std::string large;  // what is sent to tcp_log
  for (int i = 0; i < kLargeLines && c.tcp; ++i) large += LargeLine(c.parser, i) + '\n';
  const auto start = Clock::now();
  // The sender waits while the agent slows its reading; the stop ends it.
  std::thread sender;
  if (c.tcp) sender = std::thread([&] { (void)SendTCP(tcp_port, large); });
  for (int f = 0; f < c.files && !c.tcp; ++f) {
    std::filesystem::rename(dir / ("app-" + std::to_string(f) + ".part"), dir / ("app-" + std::to_string(f) + ".log"));
  }
  HoldsBy(start + kDeliveryBound, [&] { return tally.Big() >= kLargeLines || !agent.Running(); });
  std::string small;
  for (int i = 0; i < kSmallLines; ++i) small += SmallLine(c.parser, i) + '\n';
  std::thread small_sender;
  if (c.tcp) {
    small_sender = std::thread([&] { (void)SendTCP(tcp_port, small); });
  } else {
    std::ofstream(log, std::ios::app) << small;
  }
  HoldsBy(std::max(start + kDeliveryBound, Clock::now() + std::chrono::seconds(5)),
          [&] { return tally.Small() >= kSmallLines || !agent.Running(); });
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.big = tally.Big();
  o.small = tally.Small();
  if (!agent.Running()) {
    for (std::thread* t : {&sender, &small_sender}) {
      if (t->joinable()) t->join();
    }
    FAIL() << agent.Log().substr(0, 4000);
  }
  // Only readings taken after the figure's refresh count.
  const auto delivered = Clock::now();
  HoldsBy(delivered + std::chrono::seconds(10), [&] {
    o.heap = Heap(metrics_port);
    return Clock::now() - delivered > kHeapRefresh && o.heap >= 0 && o.heap - o.idle <= 40 * kMiB;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a line read twice would have come by now
  o.repeats = tally.Repeats();
  o.refused = std::max(0.0, Refused(metrics_port));
  const auto term = Clock::now();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  for (std::thread* t : {&sender, &small_sender}) {
    if (t->joinable()) t->join();
  }
  o.stop_seconds = std::chrono::duration<double>(Clock::now() - term).count();
  std::printf(
      "%-36s large %3zu/%d small %2zu/%d repeated %zu in %5.1f s, heap %4.0f MiB (idle %3.0f), stop %.1f s, "
      "%.0f refusals of records\n",
      name.c_str(), o.big, kLargeLines, o.small, kSmallLines, o.repeats, o.seconds, o.heap / kMiB, o.idle / kMiB,
      o.stop_seconds, o.refused);
  EXPECT_EQ(o.big, static_cast<size_t>(kLargeLines)) << "within " << kDeliveryBound.count() << " s";
  EXPECT_EQ(o.small, static_cast<size_t>(kSmallLines));
  EXPECT_EQ(o.repeats, 0U);
  EXPECT_LE(o.heap - o.idle, 40 * kMiB) << "heap " << o.heap / kMiB << " MiB against " << o.idle / kMiB << " MiB idle";
  EXPECT_LT(o.stop_seconds, 2.5) << "SIGTERM ends the agent";
}

bool SkippedForSanitizer() {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  return true;
#else
  return false;
#endif
}

}  // namespace

// The rows that tell the mechanism apart: each parser (the lines stay a
// plain batch, become entries through a parser or through a receiver
// attribute), each check interval, retry_on_failure off and on.
TEST(AgentLimiterRefusalTest, ALineBatchTheLimiterRefusedIsReadAgainNotHeld) {
  if (SkippedForSanitizer()) GTEST_SKIP() << "the heap figure is jemalloc's";
  for (const Case& c : {Case{"json_parser", "100ms", false}, Case{"", "200ms", true}, Case{"container", "1s", false},
                        Case{"attributes", "100ms", true}, Case{"regex_parser", "200ms", false},
                        Case{"json_parser", "100ms", false, 25}, Case{"", "200ms", true, 25},
                        Case{"json_parser", "100ms", false, 1, true}, Case{"", "200ms", true, 1, true}}) {
    RunCase(c);
  }
}

// Every parser × check interval × retry, run by hand
// (--gtest_also_run_disabled_tests): about 15 s a row.
TEST(AgentLimiterRefusalTest, DISABLED_EveryParserCheckIntervalAndRetry) {
  if (SkippedForSanitizer()) GTEST_SKIP() << "the heap figure is jemalloc's";
  for (const char* parser : {"", "json_parser", "regex_parser", "container", "attributes"}) {
    for (const char* interval : {"100ms", "200ms", "1s"}) {
      for (bool retry : {false, true}) {
        for (int files : {1, 25}) RunCase({parser, interval, retry, files});
        RunCase({parser, interval, retry, 1, true});
      }
    }
  }
}

}  // namespace quarnel::agenttest::limiterrefusal
