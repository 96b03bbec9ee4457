// Many names that a DNS server never answers: the agent runs behind a
// silent server (tests/agent/silent_dns.h) with hundreds of receivers, or
// thousands of scrape targets, named so.
//   - SIGTERM ends the agent well before any client's own deadline (a
//     minute here), however many receivers wait on a lookup: the aim is
//     2 s, the bound asserted 5 s, for a loaded machine, as for one
//     receiver (silent_server_agent_test.cc).
//   - Prometheus targets whose names never resolve cost the agent a bounded
//     number of threads and descriptors, their scrapes go on failing
//     (up 0), and another pipeline keeps delivering meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/agent/silent_dns.h"
#include "tests/agent/up_sink.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

using Clock = std::chrono::steady_clock;

// The asserted bound from SIGTERM to the exit.
constexpr auto kManyStopBound = std::chrono::seconds(5);

// Receivers of one type, each named after a host of its own.
struct ReceiverRow {
  std::string type;
  // The receiver's settings after its endpoint, indented by four.
  std::string settings;
  int port = 0;
};

void PrintTo(const ReceiverRow& row, std::ostream* os) { *os << row.type; }

// A minute of dial timeout and about a minute of collection interval: no
// scrape ends on its own while the test runs.
std::string ReceiversConfig(const ReceiverRow& row, int receivers, const std::string& sink,
                            const std::string& interval) {
  std::string out = "receivers:\n";
  std::string ids;
  for (int i = 0; i < receivers; ++i) {
    const std::string id = row.type + "/n" + std::to_string(i);
    out += "  " + id + ":\n    endpoint: n" + std::to_string(i) + ".silent-dns.test:" + std::to_string(row.port) +
           "\n" + row.settings + "    dialer: {timeout: 60s}\n    collection_interval: " + interval +
           "\n    initial_delay: 0s\n";
    ids += (i > 0 ? ", " : "") + id;
  }
  return out + ExportToSink(sink, ids, {"metrics"});
}

// Enough receivers that waiting for each one's lookup to notice its
// cancellation in turn (tens of milliseconds each) passes the bound.
constexpr int kReceivers = 300;

// How many times the agent said it is ready.
size_t Readies(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("Everything is ready."); at != std::string::npos;
       at = log.find("Everything is ready.", at + 1)) {
    ++n;
  }
  return n;
}

class UnresolvableReceiversAgentTest : public ::testing::TestWithParam<ReceiverRow> {};

// A reload (SIGHUP with a changed configuration: every receiver stops and
// starts again) and then SIGTERM, each while every receiver's first scrape
// waits on its lookup (the resolver asks the server for some of them at a
// time, and queues the others).
TEST_P(UnresolvableReceiversAgentTest, ReloadAndSigtermWhileManyNamesAreLookedUp) {
  const ReceiverRow& row = GetParam();
  if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
  SilentDns dns;
  if (!dns.Bound()) GTEST_SKIP() << "cannot listen on port 53 of a loopback address";
  fstest::TempDir tmp("agent_unresolvable_" + row.type);
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink({.retain = false});
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << ReceiversConfig(row, kReceivers, sink.Base(), "60s");
  Background agent(BehindSilentDns(dns, dir, {AGENT_BIN, "--config=file:" + config}),
                   "QUARNEL_UNUSED=", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  const double bound = std::chrono::duration<double>(kManyStopBound).count();

  ASSERT_TRUE(Eventually([&] { return (dns.Queries() > 0 && Readies(agent.Log()) == 1) || !agent.Running(); }))
      << agent.Log().substr(0, 4000);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(config) << ReceiversConfig(row, kReceivers, sink.Base(), "59s");
  const Clock::time_point hup = Clock::now();
  agent.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Readies(agent.Log()) == 2 || !agent.Running(); })) << agent.Log().substr(0, 4000);
  const double reload = std::chrono::duration<double>(Clock::now() - hup).count();
  std::printf("[ figure   ] %d %s receivers, silent DNS: %.2f s from SIGHUP to ready\n", kReceivers, row.type.c_str(),
              reload);
  RecordProperty("sighup_to_ready_ms", static_cast<int>(reload * 1000));
  EXPECT_LT(reload, bound) << agent.Log().substr(0, 4000);

  // The new receivers' first scrapes wait on their lookups at once, queued
  // behind the lookups the resolver still runs for the old ones (which the
  // server sees no more of until they time out).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  const Clock::time_point sent = Clock::now();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  std::printf("[ figure   ] %d %s receivers, silent DNS: %.2f s from SIGTERM to exit\n", kReceivers, row.type.c_str(),
              seconds);
  RecordProperty("sigterm_to_exit_ms", static_cast<int>(seconds * 1000));
  EXPECT_EQ(status, 0) << agent.Log().substr(0, 4000);
  EXPECT_LT(seconds, bound) << agent.Log().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Receivers, UnresolvableReceiversAgentTest,
                         ::testing::Values(ReceiverRow{.type = "redis", .settings = "", .port = 6379},
                                           ReceiverRow{.type = "postgresql",
                                                       .settings = "    username: u\n    password: p\n"
                                                                   "    tls: {insecure: true}\n",
                                                       .port = 5432}),
                         [](const ::testing::TestParamInfo<ReceiverRow>& info) { return info.param.type; });

// ---- Prometheus targets that never resolve

// Targets named so that none resolves, each in a group of its own with its
// label "n", scraped every second; and an OTLP logs pipeline beside them.
std::string PrometheusConfig(int targets, const std::string& metrics_sink, int otlp_port,
                             const std::string& logs_sink) {
  std::string out =
      "receivers:\n"
      "  prometheus:\n"
      "    config:\n"
      "      scrape_configs:\n"
      "        - job_name: unresolvable\n"
      "          scrape_interval: 1s\n"
      "          scrape_timeout: 1s\n"
      "          static_configs:\n";
  for (int i = 0; i < targets; ++i) {
    out += "            - targets: [\"t" + std::to_string(i) +
           ".silent-dns.test:9100\"]\n              labels: {n: \"" + std::to_string(i) + "\"}\n";
  }
  out += "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" + std::to_string(otlp_port) +
         "\n"
         "exporters:\n"
         "  otlp_http/metrics:\n    endpoint: " +
         metrics_sink +
         "\n"
         "  otlp_http/logs:\n    endpoint: " +
         logs_sink +
         "\n"
         "service:\n  telemetry:\n    metrics:\n      level: none\n"
         "  pipelines:\n"
         "    metrics:\n      receivers: [prometheus]\n      exporters: [otlp_http/metrics]\n"
         "    logs:\n      receivers: [otlp]\n      exporters: [otlp_http/logs]\n";
  return out;
}

// What the agent may hold for thousands of unresolvable targets: its
// scrape workers and the resolver's few threads, not one per lookup.
constexpr long kMostThreads = 100;
constexpr long kMostDescriptors = 300;

TEST(UnresolvablePrometheusAgentTest, TargetsThatNeverResolveHoldFewThreadsAndDescriptors) {
  constexpr int kTargets = 3000;
  if (std::string why = SilentDnsMissing(); !why.empty()) GTEST_SKIP() << why;
  SilentDns dns;
  if (!dns.Bound()) GTEST_SKIP() << "cannot listen on port 53 of a loopback address";
  fstest::TempDir tmp("agent_unresolvable_prometheus");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  UpSink metrics;
  ASSERT_FALSE(metrics.Base().empty());
  std::atomic<int> logs_delivered = 0;
  e2e::OTLPSink logs({.responder =
                          [&](const e2e::SinkRequest& r) {
                            logs_delivered += LogRecordsIn(r.body);
                            return e2e::SinkReply{};
                          },
                      .retain = false});
  ASSERT_FALSE(logs.Base().empty());
  const int otlp_port = FreePort();
  ASSERT_NE(otlp_port, 0);
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << PrometheusConfig(kTargets, metrics.Base(), otlp_port, logs.Base());
  Background agent(BehindSilentDns(dns, dir, {AGENT_BIN, "--config=file:" + config}),
                   "QUARNEL_UNUSED=", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
  })) << agent.Log().substr(0, 4000);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);

  // Until every target was reported down twice (or the agent passed a
  // bound, or ended): the most threads and descriptors meanwhile, and a log
  // record sent through the other pipeline at each look.
  long most_threads = 0;
  long most_descriptors = 0;
  int logs_accepted = 0;
  int logs_sent = 0;
  const std::string logs_url = "http://127.0.0.1:" + std::to_string(otlp_port) + "/v1/logs";
  const auto look = [&] {
    most_threads = std::max(most_threads, StatusNumber(agent.Pid(), "Threads"));
    most_descriptors = std::max(most_descriptors, OpenDescriptors(agent.Pid()));
    ++logs_sent;
    const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
        {.url = logs_url,
         .body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"beside"}}]}]}]})",
         .has_body = true,
         .headers = {"Content-Type: application/json"},
         .timeout_s = 20});
    if (r.status == 200) ++logs_accepted;
    return metrics.DownAtLeast(2) == kTargets || most_threads > kMostThreads || most_descriptors > kMostDescriptors ||
           !agent.Running();
  };
  const auto end = Clock::now() + std::chrono::seconds(90);
  while (!look() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("[ figure   ] %d unresolvable targets: at most %ld threads and %ld descriptors\n", kTargets, most_threads,
              most_descriptors);
  RecordProperty("most_threads", static_cast<int>(most_threads));
  RecordProperty("most_descriptors", static_cast<int>(most_descriptors));
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  EXPECT_EQ(metrics.DownAtLeast(2), static_cast<size_t>(kTargets));
  EXPECT_LE(most_threads, kMostThreads);
  EXPECT_LE(most_descriptors, kMostDescriptors);
  // The other pipeline took and delivered every record meanwhile.
  EXPECT_EQ(logs_accepted, logs_sent);
  EXPECT_TRUE(Eventually([&] { return logs_delivered.load() >= logs_accepted; }))
      << logs_delivered.load() << " of " << logs_accepted;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
