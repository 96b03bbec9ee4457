// Large requests in front of a peer that never answers: the OTLP receiver
// is posted metrics requests of about 13 MB, one after another like a
// scraper of a large database, and exports them through otlp_http to a
// peer that accepts the connection and never says a word. The exporter's
// sending queue must hold no more than its byte bound (peak RSS, VmHWM,
// under the bound plus a margin), tell the client of what it refused, and
// SIGTERM must end the agent promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/silent_peer_agent.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// The sending queue's byte bound in the test's configuration, and what the
// agent may hold beyond it: its own start-up size (about 22 MB), the
// request being received and decoded (its body and a decoded form about
// three times its size) and the piece being encoded. About 80 MB were
// measured beyond the bound.
constexpr long kQueuedBytes = 64L << 20;
constexpr long kMarginKb = 100 * 1024;

// An export request of `points` gauge points, one per table of a large
// database: a table name that compresses poorly and a value each.
std::string LargeMetricsRequest(int points, uint64_t seed) {
  std::mt19937_64 rnd(seed);
  metricspb::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* attr = rm->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("large-database");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("tables");
  const int per_metric = 1000;
  for (int done = 0; done < points; done += per_metric) {
    auto* m = sm->add_metrics();
    m->set_name("db.table.rows." + std::to_string(done / per_metric));
    auto* gauge = m->mutable_gauge();
    for (int i = 0; i < per_metric && done + i < points; ++i) {
      auto* p = gauge->add_data_points();
      p->set_time_unix_nano(1700000000000000000ULL + static_cast<uint64_t>(done + i));
      p->set_as_double(static_cast<double>(rnd() % 1000000));
      auto* kv = p->add_attributes();
      kv->set_key("table");
      char name[64];
      std::snprintf(name, sizeof name, "public.t%07d_%016llx", done + i, static_cast<unsigned long long>(rnd()));
      kv->mutable_value()->set_string_value(name);
    }
  }
  return req.SerializeAsString();
}

TEST(AgentQueuedBytesTest, LargeRequestsToAPeerThatNeverAnswersStayWithinTheQueueBound) {
  SilentPeerAgent run({.name = "agent_queued_bytes",
                       .signal = "metrics",
                       .http_settings = "        max_request_body_size: 134217728\n",
                       .exporter_settings = "    sending_queue:\n"
                                            "      max_queued_bytes: " +
                                            std::to_string(kQueuedBytes) + "\n",
                       .env = "QUARNEL_QUEUED_BYTES_TEST=1"});
  Background& agent = run.Process();
  ASSERT_TRUE(run.Ready()) << agent.Log();
  const std::string& url = run.URL();

  // Requests made beforehand: the test's own memory is not the agent's.
  const std::string bodies[2] = {LargeMetricsRequest(200000, 1), LargeMetricsRequest(200000, 2)};
  std::printf("request body: %zu bytes\n", bodies[0].size());
  int accepted = 0;
  int refused = 0;
  int unanswered = 0;
  long peak_kb = -1;
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop.load()) {
      peak_kb = std::max(peak_kb, StatusKb(agent.Pid(), "VmHWM"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; std::chrono::steady_clock::now() < end && agent.Running(); ++i) {
    httpserver::testing::CurlResponse r = httpserver::testing::Perform(
        {.url = url,
         .body = bodies[i % 2],
         .has_body = true,
         .headers = {"Content-Type: application/x-protobuf"},
         .timeout_s = 10});
    if (r.status == 200) {
      ++accepted;
    } else if (r.status != 0) {
      ++refused;
    } else {
      ++unanswered;
    }
  }
  stop.store(true);
  sampler.join();
  peak_kb = std::max(peak_kb, StatusKb(agent.Pid(), "VmHWM"));
  const bool alive = agent.Running();
  const auto term = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  // Every export in progress waits on the silent peer, receivers included:
  // the aim is 2 s, the bound asserted 5 s, for a loaded machine.
  const int status = agent.Wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
  const std::string log = agent.Log();
  std::printf("%d accepted, %d refused, %d unanswered; peak RSS %ld kB; exit %.1f s after SIGTERM\n", accepted, refused,
              unanswered, peak_kb, secs);
  EXPECT_TRUE(alive) << log.substr(0, 4000);
  EXPECT_EQ(status, 0) << LogTail(log);
  EXPECT_LT(secs, 5.0);
  EXPECT_GT(peak_kb, 0);
#if !defined(QUARNEL_ADDRESS_SANITIZER)
  // Under AddressSanitizer freed memory stays resident in its quarantine, so
  // the peak says nothing of what the agent holds.
  EXPECT_LT(peak_kb, kQueuedBytes / 1024 + kMarginKb);
#endif
  // The receiver kept taking requests, and what the queue could not hold
  // was refused to the client, counted in the log, not lost silently.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_NE(log.find("sending queue is full"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
