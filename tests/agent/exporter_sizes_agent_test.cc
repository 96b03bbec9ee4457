// The exporter's size histograms as the agent serves them: one log record
// of about 100 KB goes through an exporter that batches, and its metrics
// endpoint (level detailed) serves the four size histograms with their own
// bucket bounds (counts of items; powers of two of bytes), the batch's bytes
// counted in the bucket bounded by 131072.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// The cumulative bucket counts of the one series of histogram `name` in a
// Prometheus exposition, by their upper bound (+Inf as infinity).
std::map<double, double> Buckets(const std::string& text, const std::string& name) {
  std::map<double, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name + "_bucket{")) continue;
    const size_t le = line.find("le=\"");
    const size_t close = line.rfind('}');
    if (le == std::string::npos || close == std::string::npos) continue;
    const std::string bound = line.substr(le + 4, line.find('"', le + 4) - le - 4);
    out[bound == "+Inf" ? std::numeric_limits<double>::infinity() : std::strtod(bound.c_str(), nullptr)] = std::strtod(
        line.c_str() + close + 1, nullptr);
  }
  return out;
}

// The value of the sample `metric` (its one series) in an exposition; -1
// when absent.
double Sample(const std::string& text, const std::string& metric) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(metric + "{") && !line.starts_with(metric + " ")) continue;
    const size_t close = line.find('}');
    return std::strtod(line.c_str() + line.find(' ', close == std::string::npos ? 0 : close) + 1, nullptr);
  }
  return -1;
}

TEST(ExporterSizesAgentTest, SizeHistogramsHaveTheirOwnBucketBounds) {
  const fstest::TempDir dir("agent_exporter_sizes");
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int http_port = FreePort(), metrics_port = FreePort();
  ASSERT_TRUE(http_port && metrics_port);
  const std::filesystem::path config = std::filesystem::path(dir.Path()) / "agent.yaml";
  std::ofstream(config) << "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
                               std::to_string(http_port) + "\nexporters:\n  otlp_http:\n    endpoint: " + sink.Base() +
                               "\n    sending_queue:\n      batch:\n        flush_timeout: 100ms\n"
                               "service:\n  telemetry:\n    metrics:\n      level: detailed\n"
                               "      readers:\n        - pull:\n            exporter:\n              prometheus:\n"
                               "                host: 127.0.0.1\n                port: " +
                               std::to_string(metrics_port) +
                               "\n  pipelines:\n    logs:\n      receivers: [otlp]\n      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config.string()}, "",
                   std::filesystem::path(dir.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  const std::string body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":")" +
                           std::string(100000, 'x') + R"("}}]}]}]})";
  ASSERT_EQ(httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/logs",
                                          .body = body,
                                          .has_body = true,
                                          .headers = {"Content-Type: application/json"}})
                .status,
            200);
  ASSERT_TRUE(Eventually([&] { return sink.Requests() > 0; })) << agent.Log();
  std::string served;
  ASSERT_TRUE(Eventually([&] {
    served = selfmetrics::Scrape(metrics_port, false);
    return Sample(served, "tessark_exporter_queue_batch_send_size_bytes_count") == 1 &&
           Sample(served, "tessark_exporter_enqueue_size_bytes_count") == 1;
  })) << served;

  std::vector<double> counts = {10,   25,   50,   75,   100,  250,  500,   750,   1000,  2000,  3000,
                                4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000, 30000, 50000, 100000};
  std::vector<double> bytes;
  for (int shift = 7; shift <= 24; ++shift) bytes.push_back(static_cast<double>(int64_t{1} << shift));
  for (std::vector<double>* b : {&counts, &bytes}) b->push_back(std::numeric_limits<double>::infinity());
  struct Histogram {
    std::string name;
    const std::vector<double>& bounds;
    double below;  // the largest bound the one recorded value is above
  };
  for (const Histogram& h : {Histogram{"tessark_exporter_enqueue_size", counts, 0},
                             Histogram{"tessark_exporter_queue_batch_send_size", counts, 0},
                             Histogram{"tessark_exporter_enqueue_size_bytes", bytes, 65536},
                             Histogram{"tessark_exporter_queue_batch_send_size_bytes", bytes, 65536}}) {
    SCOPED_TRACE(h.name);
    const std::map<double, double> buckets = Buckets(served, h.name);
    std::vector<double> bounds;
    for (const auto& [bound, n] : buckets) bounds.push_back(bound);
    EXPECT_EQ(bounds, h.bounds);
    // Cumulative: nothing up to `below`, the one value from the next bound on.
    for (const auto& [bound, n] : buckets) EXPECT_EQ(n, bound <= h.below ? 0 : 1) << "le=" << bound;
    std::printf("[ figure   ] %s: sum %.0f\n", h.name.c_str(), Sample(served, h.name + "_sum"));
  }
  // The record of 100000 bytes in a request of a little more.
  const double sent = Sample(served, "tessark_exporter_queue_batch_send_size_bytes_sum");
  EXPECT_GT(sent, 100000);
  EXPECT_LE(sent, 131072);
}

}  // namespace
}  // namespace quarnel::agenttest
