// What large log lines read from a file leave behind in the agent: once
// they are delivered, the heap the memory limiter reads comes back near its
// idle figure, whatever parses the lines and however the exporter encodes
// and compresses them, so the limiter of another pipeline of the same agent
// takes small lines again at its next check. Measured through the agent's
// own metric (jemalloc's allocated bytes); skipped under AddressSanitizer,
// whose allocator the figure does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest::logheap {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1 << 20;
// How often at most the agent refreshes its heap figure, with a margin.
constexpr auto kHeapRefresh = std::chrono::milliseconds(1500);
constexpr int kLargeLines = 100;
constexpr size_t kLineBytes = 1'000'000;
constexpr int kSmallLines = 20;

struct Case {
  const char* parser;  // "" for none, else the operator's type
  // Attributes configured on the receiver: the lines become entries even
  // without a parser (else they go to the batch as they were read).
  bool attributes;
  const char* encoding;
  const char* compression;
};

// The large line `n` in the form the parser reads: a text, a JSON object
// with one long member, or a line of a container's JSON log file.
std::string LargeLine(const std::string& parser, int n) {
  const std::string head = "line " + std::to_string(n) + " ";
  if (parser == "json_parser") {
    return R"({"n":)" + std::to_string(n) + R"(,"level":"info","msg":")" + head + std::string(kLineBytes - 48, 'x') +
           R"("})";
  }
  if (parser == "container") {
    return R"({"log":")" + head + std::string(kLineBytes - 80, 'x') +
           R"(\n","stream":"stdout","time":"2024-04-01T10:00:00.123456789Z"})";
  }
  return head + std::string(kLineBytes - head.size(), 'x');
}

std::string Config(const std::filesystem::path& dir, const Case& c, const std::string& sink, int metrics_port) {
  std::string operators;
  if (std::string(c.parser) == "container") {
    operators =
        "    operators:\n      - type: container\n        format: docker\n"
        "        add_metadata_from_filepath: false\n";
  } else if (*c.parser != '\0') {
    operators = std::string("    operators:\n      - type: ") + c.parser + "\n";
  }
  if (c.attributes) operators += "    attributes: {source: large}\n";
  return "receivers:\n"
         "  file_log/large:\n    include: [" +
         (dir / "large.log").string() + "]\n    start_at: beginning\n" + operators +
         "  file_log/small:\n    include: [" + (dir / "small.log").string() +
         "]\n    start_at: beginning\n"
         "processors:\n"
         "  memory_limiter:\n    check_interval: 200ms\n    limit_mib: 150\n    spike_limit_mib: 30\n"
         "  batch: {}\n"
         "exporters:\n  otlp_http:\n    endpoint: " +
         sink + "\n    encoding: " + c.encoding + "\n    compression: " + c.compression +
         "\n"
         "service:\n  telemetry:\n    metrics:\n      level: normal\n      readers:\n"
         "        - pull:\n            exporter:\n              prometheus:\n"
         "                host: 127.0.0.1\n                port: " +
         std::to_string(metrics_port) +
         "\n  pipelines:\n"
         "    logs/large:\n      receivers: [file_log/large]\n      processors: [batch]\n"
         "      exporters: [otlp_http]\n"
         "    logs/small:\n      receivers: [file_log/small]\n      processors: [memory_limiter]\n"
         "      exporters: [otlp_http]\n";
}

// The heap figure and the records the exporter sent, from one page; -1 for
// what the page does not serve.
struct Reading {
  double heap = -1, sent = -1;
};

Reading Read(int metrics_port) {
  const std::string page = selfmetrics::Scrape(metrics_port, true);
  return {.heap = selfmetrics::SampleSum(page, "tessark_process_runtime_heap_alloc_bytes"),
          .sent = selfmetrics::SampleSum(page, "tessark_exporter_sent_log_records")};
}

// Polls until the condition holds or the deadline passes; its last value.
bool HoldsBy(Clock::time_point deadline, const std::function<bool()>& cond) {
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

// 100 lines of 1 MB read by file_log, through batch to otlp_http: 10 s after
// they are delivered the heap is within 40 MiB of its idle figure (it stayed
// 100 to 205 MiB above it whenever the lines became entries: the entry pool
// kept them whole), and 20 small lines through a memory_limiter of 150 MiB
// in the other pipeline all pass (it refused every one after json_parser).
TEST(AgentLogHeapTest, LargeLinesFromAFileLeaveTheHeapNearIdle) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the heap figure is jemalloc's";
#endif
  std::vector<Case> cases;
  for (const auto& [parser, attributes] :
       {std::pair{"", false}, std::pair{"", true}, std::pair{"json_parser", false}, std::pair{"container", false}}) {
    for (const char* encoding : {"proto", "json"}) {
      for (const char* compression : {"none", "gzip"}) cases.push_back({parser, attributes, encoding, compression});
    }
  }
  for (const Case& c : cases) {
    const std::string name = std::string(*c.parser      ? c.parser
                                         : c.attributes ? "no parser, attributes"
                                                        : "no parser") +
                             ", " + c.encoding + ", " + c.compression;
    SCOPED_TRACE(name);
    fstest::TempDir tmp("agent_log_heap");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    e2e::OTLPSink sink({.retain = false});
    const int metrics_port = FreePort();
    const std::filesystem::path config = dir / "agent.yaml";
    std::ofstream(config) << Config(dir, c, sink.Base(), metrics_port);
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return !agent.Running() || Read(metrics_port).heap > 0; }) && agent.Running())
        << agent.Log();
    // The idle figure once the start-up's allocations have settled.
    std::this_thread::sleep_for(kHeapRefresh);
    const double idle = Read(metrics_port).heap;
    {
      std::ofstream out(dir / "large.log.part");
      for (int i = 0; i < kLargeLines; ++i) out << LargeLine(c.parser, i) << '\n';
    }
    std::filesystem::rename(dir / "large.log.part", dir / "large.log");
    Reading r;
    ASSERT_TRUE(HoldsBy(Clock::now() + std::chrono::seconds(60),
                        [&] { return (r = Read(metrics_port)).sent >= kLargeLines || !agent.Running(); }) &&
                agent.Running())
        << r.sent << " records sent\n"
        << agent.Log().substr(0, 4000);
    EXPECT_EQ(r.sent, kLargeLines);
    std::filesystem::remove(dir / "large.log");  // only the agent's heap is measured, not the page cache
    // The figure is refreshed once a second at most: only readings taken
    // later than that after the delivery count.
    const auto delivered = Clock::now();
    EXPECT_TRUE(HoldsBy(delivered + std::chrono::seconds(10),
                        [&] {
                          r = Read(metrics_port);
                          return Clock::now() - delivered > kHeapRefresh && r.heap >= 0 && r.heap - idle <= 40 * kMiB;
                        }))
        << "heap " << r.heap / kMiB << " MiB against " << idle / kMiB << " MiB idle";
    std::printf("%s: heap %.0f MiB after delivery, idle %.0f MiB\n", name.c_str(), r.heap / kMiB, idle / kMiB);
    // Small lines into the limiter's pipeline: its next check finds the heap
    // below its soft limit and lets them through.
    {
      std::ofstream out(dir / "small.log");
      for (int i = 0; i < kSmallLines; ++i) out << "small line " << i << '\n';
    }
    EXPECT_TRUE(HoldsBy(Clock::now() + std::chrono::seconds(15),
                        [&] { return (r = Read(metrics_port)).sent >= kLargeLines + kSmallLines; }))
        << r.sent - kLargeLines << " of " << kSmallLines << " small lines sent, heap " << r.heap / kMiB << " MiB";
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  }
}

}  // namespace quarnel::agenttest::logheap
