// What large OTLP/JSON requests leave behind in the agent: once their data
// is delivered, the heap the memory limiter reads comes back near its idle
// figure, so a burst that tripped the limiter does not keep it refusing.
// Measured through the agent's own metric, the figure the limiter reads
// (jemalloc's allocated bytes); under AddressSanitizer the process runs on
// the sanitizer's allocator, which the limiter does not read, so the tests
// are skipped there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace ht = httpserver::testing;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1 << 20;
// How often at most the agent refreshes its heap figure, with a margin.
constexpr auto kRefresh = std::chrono::milliseconds(1500);

// An OTLP/JSON export request of the signal of about `bytes` bytes: records,
// spans or data points of a 150-byte text each.
std::string JsonRequest(const std::string& signal, size_t bytes) {
  const std::string text(150, 'x');
  std::string item, open, close;
  if (signal == "logs") {
    item = R"({"timeUnixNano":"1700000000000000000","severityText":"INFO","body":{"stringValue":")" + text +
           R"("},"attributes":[{"key":"k","value":{"stringValue":"v"}}]})";
    open = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)";
    close = "]}]}]}";
  } else if (signal == "traces") {
    item = R"({"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":")" + text +
           R"(","startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000000000000001"})";
    open = R"({"resourceSpans":[{"scopeSpans":[{"spans":[)";
    close = "]}]}]}";
  } else {
    item = R"({"timeUnixNano":"1700000000000000000","asInt":"1","attributes":[{"key":"k","value":{"stringValue":")" +
           text + R"("}}]})";
    open = R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"m","gauge":{"dataPoints":[)";
    close = "]}}]}]}]}";
  }
  std::string out = open;
  out.reserve(bytes + item.size() + close.size());
  while (out.size() < bytes) {
    if (out.size() > open.size()) out += ',';
    out += item;
  }
  return out + close;
}

// The agent's OTLP receiver on loopback, its pipelines of the three signals
// through the processors listed to otlp_http towards the sink, its own
// metrics served on `metrics_port`.
std::string Config(int http_port, int metrics_port, const std::string& sink, const std::string& processors) {
  std::string out = "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
                    std::to_string(http_port) +
                    "\n"
                    "processors:\n"
                    "  memory_limiter:\n    check_interval: 200ms\n    limit_mib: 150\n    spike_limit_mib: 30\n"
                    "  batch: {}\n"
                    "exporters:\n  otlp_http:\n    endpoint: " +
                    sink +
                    "\n"
                    "service:\n  telemetry:\n    metrics:\n      level: normal\n      readers:\n"
                    "        - pull:\n            exporter:\n              prometheus:\n"
                    "                host: 127.0.0.1\n                port: " +
                    std::to_string(metrics_port) + "\n  pipelines:\n";
  for (const char* signal : {"logs", "metrics", "traces"}) {
    out += std::string("    ") + signal + ":\n      receivers: [otlp]\n" +
           (processors.empty() ? "" : "      processors: [" + processors + "]\n") + "      exporters: [otlp_http]\n";
  }
  return out;
}

// tessark_process_runtime_heap_alloc_bytes from the agent's metrics page; -1
// when it is not served.
int64_t HeapAlloc(int metrics_port) {
  const double heap = selfmetrics::SampleSum(selfmetrics::Scrape(metrics_port, true),
                                             "tessark_process_runtime_heap_alloc_bytes");
  return heap < 0 ? -1 : static_cast<int64_t>(heap);
}

long Post(int port, const std::string& signal, const std::string& body) {
  return ht::Perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/" + signal,
                      .body = body,
                      .has_body = true,
                      .headers = {"Content-Type: application/json"},
                      .timeout_s = 60})
      .status;
}

// The agent of Config() started and serving its own metrics.
struct Running {
  Running(const fstest::TempDir& dir, const std::string& sink, const std::string& processors)
      : http_port(FreePort()),
        metrics_port(FreePort()),
        agent({AGENT_BIN,
               "--config=file:" + WriteConfig(dir, "agent.yaml", Config(http_port, metrics_port, sink, processors))},
              "", std::filesystem::path(dir.Path()) / "agent.log") {}
  bool Up() {
    return agent.Started() && Eventually([&] { return !agent.Running() || HeapAlloc(metrics_port) > 0; }) &&
           agent.Running();
  }
  int http_port, metrics_port;
  Background agent;
};

// One large JSON request of each signal: once it is delivered, the heap is
// back within a few tens of MiB of its idle figure (it stayed about 15 times
// the request's size above it, for good).
TEST(AgentJsonHeapTest, ALargeJsonRequestLeavesTheHeapNearIdle) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the heap figure is jemalloc's";
#endif
  for (const std::string signal : {"logs", "metrics", "traces"}) {
    SCOPED_TRACE(signal);
    fstest::TempDir dir("agent_json_heap");
    dir.KeepWhen(::testing::Test::HasFailure);
    e2e::OTLPSink sink({.retain = false});
    Running run(dir, sink.Base(), "");
    ASSERT_TRUE(run.Up()) << run.agent.Log();
    // The idle figure once the start-up's allocations have settled.
    const auto up = Clock::now();
    int64_t idle = 0;
    ASSERT_TRUE(Eventually([&] { return Clock::now() - up > kRefresh && (idle = HeapAlloc(run.metrics_port)) > 0; }));
    const std::string body = JsonRequest(signal, 15'600'000);
    ASSERT_EQ(Post(run.http_port, signal, body), 200) << run.agent.Log();
    ASSERT_TRUE(Eventually([&] { return sink.Requests() >= 1; })) << run.agent.Log();
    // The figure is refreshed once a second at most: only readings taken
    // later than that after the delivery count.
    const auto delivered = Clock::now();
    int64_t now = 0;
    EXPECT_TRUE(Eventually([&] {
      now = HeapAlloc(run.metrics_port);
      return Clock::now() - delivered > kRefresh && now >= 0 && now - idle <= 32 * kMiB;
    })) << "heap "
        << now / kMiB << " MiB against " << idle / kMiB << " MiB idle";
    std::printf("%s: heap %lld MiB, idle %lld MiB\n", signal.c_str(), static_cast<long long>(now / kMiB),
                static_cast<long long>(idle / kMiB));
  }
}

// Sixteen clients sending 1 MB JSON requests at once into memory_limiter
// (limit 150 MiB, 30 MiB spike), batch and otlp_http: the limiter trips, as
// it should; once the burst is over and its data delivered, every request is
// accepted again (it refused every one, for good).
TEST(AgentJsonHeapTest, TheLimiterAcceptsAgainAfterABurstOfJsonRequests) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the limiter reads jemalloc's figure";
#endif
  fstest::TempDir dir("agent_json_burst");
  dir.KeepWhen(::testing::Test::HasFailure);
  e2e::OTLPSink sink({.retain = false, .workers = 8});
  Running run(dir, sink.Base(), "memory_limiter, batch");
  ASSERT_TRUE(run.Up()) << run.agent.Log();
  const std::string body = JsonRequest("logs", 1'000'000);
  std::atomic<int> accepted{0}, refused{0};
  const auto end = Clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 1000 && Clock::now() < end; ++n) {
        (Post(run.http_port, "logs", body) == 200 ? accepted : refused)++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_GT(accepted.load(), 0) << run.agent.Log().substr(0, 4000);
  std::printf("burst: %d accepted, %d refused\n", accepted.load(), refused.load());
  // What was accepted is delivered, and the limiter's next checks see it.
  const std::string small = JsonRequest("logs", 2000);
  EXPECT_TRUE(Eventually([&] { return Post(run.http_port, "logs", small) == 200; }))
      << "heap " << HeapAlloc(run.metrics_port) / kMiB << " MiB\n"
      << run.agent.Log().substr(0, 6000);
  int ok = 0;
  for (int i = 0; i < 5; ++i) ok += Post(run.http_port, "logs", small) == 200 ? 1 : 0;
  EXPECT_EQ(ok, 5) << "heap " << HeapAlloc(run.metrics_port) / kMiB << " MiB";
}

}  // namespace
}  // namespace quarnel::agenttest
