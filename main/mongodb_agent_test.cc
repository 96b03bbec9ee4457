// The MongoDB receiver in the agent: a MongoDB double of a standalone 7.0
// server on loopback, scraped every 200 ms and sent through otlp_http to a
// sink, which must see the server's statistics under its resource.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mongofake.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// Keeps the last value of each "metric{attributes}" and the resource's attributes.
class MongoSink {
 public:
  // The responder captures this, so the object must stay at its address; the mutex member already
  // rules out copying and moving it.
  MongoSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  // Returns a copy taken under the lock, so the test can go through it while further scrapes
  // arrive.
  std::map<std::string, double> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::map<std::string, std::string> Resource() {
    std::lock_guard lock(mu_);
    return resource_;
  }

 private:
  // Parses before taking the lock and then holds the lock for the whole request, so a reader sees
  // all of a request's values or none of them. A body that does not parse changes nothing, and the
  // sender still gets the default reply.
  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& kv : rm.resource().attributes()) {
        // Integers become decimal text, so server.port can be compared with "27017" in the same
        // map as the strings. A value of another kind is stored as "", which is what
        // string_value() gives for a field that is not set.
        resource_[kv.key()] = kv.value().has_int_value() ? std::to_string(kv.value().int_value())
                                                         : kv.value().string_value();
      }
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // For a metric that is neither a gauge nor a sum, m.sum() is the empty default message,
          // so the loop below finds no points.
          const auto& points = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
          for (const auto& p : points) {
            std::string key = m.name();
            // Attributes are appended in the order the request lists them, and the keys in the
            // test depend on that order: type=resident followed by db.namespace=app gives
            // "mongodb.memory.usage{type=resident}{db.namespace=app}".
            for (const auto& kv : p.attributes()) key += "{" + kv.key() + "=" + kv.value().string_value() + "}";
            // A later scrape overwrites the earlier value of the same key. Integer points are
            // widened to double so that one map holds both kinds.
            values_[key] = p.has_as_int() ? static_cast<double>(p.as_int()) : p.as_double();
          }
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, double> values_;
  std::map<std::string, std::string> resource_;
  // Declared last because its responder uses the mutex and the maps: they exist before the sink is
  // built and are destroyed after it.
  e2e::OTLPSink sink_;
};

TEST(MongodbAgentTest, ScrapesAStandaloneServer) {
  testservers::MongoFake fake;
  fake.SetStandalone70();
  quarnel::fstest::TempDir tmp("mongodb_agent");
  // HasFailure is passed as a function and not called here, so the answer does not have to be
  // fixed before the checks below have run.
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  MongoSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The stream is a temporary that ends with this statement, which flushes and closes the file
  // before the agent is started on it.
  std::ofstream(config) << "receivers:\n"
                           "  mongodb:\n"
                           "    hosts: [{endpoint: '" +
                               fake.Endpoint() +
                               "'}]\n"
                               "    tls: {insecure: true}\n"
                               "    collection_interval: 200ms\n"
                               "    initial_delay: 0s\n"
                               "    timeout: 5s\n"
                               "    resource_attributes: {db.system.version: {enabled: true}}\n"
                               "exporters:\n"
                               "  otlp_http:\n"
                               "    endpoint: " +
                               sink.Base() +
                               "\n"
                               "service:\n"
                               "  telemetry:\n"
                               "    metrics:\n"
                               "      level: none\n"
                               "  pipelines:\n"
                               "    metrics:\n"
                               "      receivers: [mongodb]\n"
                               "      exporters: [otlp_http]\n";
  // Declared after the double, the directory and the sink, so it is destroyed before them, also
  // when an ASSERT leaves the test early.
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // One metric is enough to wait for where a scrape arrives as one request, since Note publishes a
  // request as a whole.
  ASSERT_TRUE(Eventually([&] { return sink.Values().count("mongodb.database.count") > 0; }))
      << agent.Log().substr(0, 4000);
  // The checks work on one snapshot. Indexing it with a missing key adds a 0, so an absent metric
  // fails against the nonzero figures below.
  std::map<std::string, double> v = sink.Values();
  EXPECT_EQ(v["mongodb.database.count"], 3);
  // The figure is in bytes: 120 * 1048576 = 125829120, or 120 MiB.
  EXPECT_EQ(v["mongodb.memory.usage{type=resident}{db.namespace=app}"], 120.0 * 1048576);
  EXPECT_EQ(v["mongodb.operation.time{operation=insert}"], 500);
  EXPECT_EQ(v["mongodb.index.access.count{collection=users}{db.namespace=app}"], 12);
  EXPECT_EQ(v["mongodb.cache.operations{type=hit}"], 10000);
  EXPECT_EQ(v["mongodb.data.size{db.namespace=app}"], 180750);
  std::map<std::string, std::string> r = sink.Resource();
  EXPECT_EQ(r["server.address"], "db1");
  EXPECT_EQ(r["server.port"], "27017");
  // The id is compared in full, so it has to come out the same on each run, although the double's
  // loopback endpoint is put into the config at run time.
  EXPECT_EQ(r["service.instance.id"], "309783e8-e649-5846-a0c6-6238e618127e");
  EXPECT_EQ(r["db.system.version"], "7.0.14");
  // Checked before the signal, so that an agent that ended during the scrapes is told apart from
  // one that fails while shutting down.
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
