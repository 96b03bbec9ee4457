// The agent's own metrics against their reference page: the agent runs
// with most components at level detailed, and every instrument its metrics
// endpoint serves must be on docs/components/self-metrics.md with the type,
// unit, attributes and description it is served with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/self_metrics_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// The exposition's type of an instrument type.
std::string ServedType(const std::string& type) {
  // Counters that are observed and counters that are added to look the same once served, so both
  // map to "counter". Anything that is neither a counter nor a histogram falls through to "gauge",
  // including a type name this function does not know.
  if (type == "counter" || type == "observable_counter") return "counter";
  if (type == "histogram") return "histogram";
  return "gauge";
}

// The suffix a unit gives a name when units are not left out.
std::string UnitSuffix(const std::string& unit) {
  // Built on the first call and shared by later ones; the keys are case-sensitive, so "ms" and
  // "By" must be written this way on the page.
  static const std::map<std::string, std::string> kUnits = {
      {"s", "seconds"}, {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},
      {"By", "bytes"},  {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"%", "percent"}};
  // A unit in braces, such as "{records}", is an annotation and adds nothing to the name. The
  // empty check must come first, because front() on an empty string is undefined.
  if (unit.empty() || unit.front() == '{') return "";
  auto it = kUnits.find(unit);
  // A unit outside the table becomes its own suffix, unchanged.
  return it == kUnits.end() ? unit : it->second;
}

// Drives one agent through each signal, waits until a chosen set of instruments has appeared, then
// compares that one snapshot with the page. Setup steps use ASSERT since nothing after them makes
// sense if they fail; the comparisons use EXPECT so that one run reports every mismatch.
TEST(SelfMetricsAgentTest, EveryServedInstrumentIsOnThePage) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  // Must stop the test here: building a path from a null pointer below would be undefined.
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const std::map<std::string, selfmetrics::PageEntry> page = selfmetrics::PageEntries(
      ReadFile(std::filesystem::path(source) / "docs/components/self-metrics.md"));
  ASSERT_FALSE(page.empty());

  // Declared before the agent, as the sink is, so both outlive it: locals are destroyed in reverse
  // order, and the agent uses the directory's files and the sink's endpoint.
  const fstest::TempDir dir("agent_selfmetrics");
  const std::filesystem::path input = std::filesystem::path(dir.Path()) / "in.log";
  // The temporary stream closes at the end of the statement, so the line is on disk before the
  // agent starts; "start_at: beginning" then makes it count as input.
  std::ofstream(input) << "first line\n";
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const int http_port = FreePort(), tcp_port = FreePort(), plain_port = FreePort(), units_port = FreePort(),
            health_port = FreePort();
  ASSERT_TRUE(http_port && tcp_port && plain_port && units_port && health_port);
  // Used twice in the configuration: as the port of the first metrics reader and as the target of
  // the prometheus receiver, so the agent scrapes itself and the metrics pipeline has a steady
  // source.
  const std::string p = std::to_string(plain_port);
  // A component is configured here so that its instruments get registered and recorded. Both pull
  // readers expose the same agent's metrics and differ only in port and in "without_units: false".
  // A component added here may serve new instruments, which the page must then list.
  const std::string config =
      "receivers:\n"
      "  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:" +
      std::to_string(http_port) +
      "\n"
      "  file_log:\n    include: [" +
      input.string() +
      "]\n    start_at: beginning\n"
      "  tcp_log:\n    listen_address: 127.0.0.1:" +
      std::to_string(tcp_port) +
      "\n"
      "  host_metrics:\n    collection_interval: 1s\n    scrapers:\n      memory:\n"
      "  prometheus:\n    config:\n      scrape_configs:\n        - job_name: self\n"
      "          scrape_interval: 1s\n          static_configs:\n"
      "            - targets: [127.0.0.1:" +
      p +
      "]\n"
      "processors:\n"
      "  memory_limiter:\n    check_interval: 1s\n    limit_mib: 512\n    spike_limit_mib: 128\n"
      "  batch:\n    timeout: 200ms\n"
      "  filter:\n    error_mode: ignore\n"
      "    logs:\n      log_record:\n        - 'IsMatch(body, \"drop\")'\n"
      "    traces:\n      span:\n        - 'name == \"drop\"'\n"
      "  attributes:\n    actions:\n      - key: seen\n        value: \"yes\"\n"
      "        action: insert\n"
      "  transform:\n    log_statements:\n      - 'set(log.attributes[\"t\"], \"1\")'\n"
      "  resource:\n    attributes:\n      - key: agent.test\n        value: \"1\"\n"
      "        action: upsert\n"
      "  resource_detection:\n    detectors: [env]\n"
      "exporters:\n  otlp_http:\n    endpoint: " +
      sink.Base() +
      "\n"
      "extensions:\n  health_check:\n    endpoint: 127.0.0.1:" +
      std::to_string(health_port) +
      "\n"
      "service:\n  extensions: [health_check]\n"
      "  telemetry:\n    metrics:\n      level: detailed\n      readers:\n"
      "        - pull:\n            exporter:\n              prometheus:\n"
      "                host: 127.0.0.1\n                port: " +
      p +
      "\n"
      "        - pull:\n            exporter:\n              prometheus:\n"
      "                host: 127.0.0.1\n                port: " +
      std::to_string(units_port) +
      "\n                without_units: false\n"
      "  pipelines:\n"
      "    logs:\n      receivers: [otlp, file_log, tcp_log]\n"
      "      processors: [memory_limiter, filter, attributes, transform, resource, "
      "resource_detection, batch]\n      exporters: [otlp_http]\n"
      "    metrics:\n      receivers: [otlp, host_metrics, prometheus]\n"
      "      processors: [memory_limiter, batch]\n      exporters: [otlp_http]\n"
      "    traces:\n      receivers: [otlp]\n      processors: [memory_limiter, filter, batch]\n"
      "      exporters: [otlp_http]\n";
  const std::filesystem::path config_path = std::filesystem::path(dir.Path()) / "agent.yaml";
  std::ofstream(config_path) << config;
  Background agent({AGENT_BIN, "--config=file:" + config_path.string()}, "",
                   std::filesystem::path(dir.Path()) / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Requests sent before this log line could reach a receiver that is not listening yet.
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  const std::string base = "http://127.0.0.1:" + std::to_string(http_port);
  auto post = [&](const std::string& path, const std::string& body) {
    return httpserver::testing::Perform(
               {.url = base + path, .body = body, .has_body = true, .headers = {"Content-Type: application/json"}})
        .status;
  };
  // Two records on purpose: "drop me" matches the filter's IsMatch(body, "drop") and feeds the
  // filtered count, while "one" passes and feeds the exporter's sent count.
  EXPECT_EQ(post("/v1/logs", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"one"}},)"
                             R"({"body":{"stringValue":"drop me"}}]}]}]})"),
            200);
  // The span is named "x", not "drop", so the filter lets it through and the exporter has a span
  // to count.
  EXPECT_EQ(post("/v1/traces", R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":)"
                               R"("0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708","name":"x",)"
                               R"("startTimeUnixNano":"1","endTimeUnixNano":"2"}]}]}]})"),
            200);
  EXPECT_EQ(post("/v1/metrics", R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"g","gauge":)"
                                R"({"dataPoints":[{"asInt":"1","timeUnixNano":"1"}]}}]}]}]})"),
            200);
  EXPECT_TRUE(SendTCP(tcp_port, "over tcp\n"));
  // Append mode keeps the first line; opening without it would truncate a file the agent is
  // following.
  std::ofstream(input, std::ios::app) << "second line\n";

  // Every part of the run has reported once these are served.
  const std::vector<std::string> expected = {
      "tessark_exporter_sent_log_records",         "tessark_exporter_sent_spans",
      "tessark_exporter_sent_metric_points",       "tessark_scraper_scraped_metric_points",
      "tessark_processor_filter_logs.filtered",    "tessark_fileconsumer_open_files",
      "tessark_tcp_input_active_connections",      "tessark_processor_batch_batch_send_size",
      "tessark.resourcedetection.detector.results"};
  // Lives outside the lambda so that the last poll's result, the one holding every expected name,
  // is what the loop below checks.
  std::map<std::string, selfmetrics::Family> served;
  ASSERT_TRUE(Eventually([&] {
    served = selfmetrics::Families(selfmetrics::Scrape(plain_port, true));
    for (const std::string& name : expected) {
      if (!served.contains(name)) return false;
    }
    return true;
  })) << "served:\n"
      << selfmetrics::Scrape(plain_port, true) << "\nlog:\n"
      << agent.Log();
  // Scraped only after the wait above, so that instruments already seen on the plain port have had
  // their first recording before the second port is read.
  const std::map<std::string, selfmetrics::Family> with_units = selfmetrics::Families(
      selfmetrics::Scrape(units_port, true));
  ASSERT_FALSE(with_units.empty());

  int checked = 0;
  for (const auto& [name, family] : served) {
    // Families under other prefixes are not compared with the page in this test.
    if (!name.starts_with("tessark")) continue;
    ++checked;
    auto it = page.find(name);
    if (it == page.end()) {
      // Does not end the test, so a single run names every instrument the page lacks.
      ADD_FAILURE() << "docs/components/self-metrics.md lacks " << name << " (" << family.type << ", " << family.help
                    << ")";
      continue;
    }
    const selfmetrics::PageEntry& e = it->second;
    EXPECT_EQ(ServedType(e.type), family.type) << name << ": the page says " << e.type;
    EXPECT_EQ(e.description, family.help) << name;
    // Checked in one direction only: an attribute the page lists but this run did not produce is
    // no failure.
    for (const std::string& label : family.labels) {
      EXPECT_TRUE(e.attributes.contains(label)) << name << ": served with attribute " << label;
    }
    // With units left in, the name carries the unit's suffix.
    const std::string suffix = UnitSuffix(e.unit);
    // A suffix the name already ends with is not added twice: with unit "By", "x_size_bytes" stays
    // as it is, while "x_size" becomes "x_size_bytes".
    const std::string unit_name = suffix.empty() || name.ends_with("_" + suffix) ? name : name + "_" + suffix;
    EXPECT_TRUE(with_units.contains(unit_name))
        << name << ": the page's unit " << e.unit << " would serve it as " << unit_name;
  }
  // Keeps the test from passing without comparing anything, should the prefix above stop matching.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quarnel::agenttest
