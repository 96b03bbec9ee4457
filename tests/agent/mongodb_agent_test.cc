// The MongoDB receiver in the agent: a MongoDB double of a standalone 7.0
// server on loopback, scraped every 200 ms and sent through otlp_http to a
// sink, which must see the server's statistics under its resource, and, as
// logs, the operations running on it with their literals replaced.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/log_records.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mongofake.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The double's canned standalone server is the only source of data, so each expected number below
// is a figure of that fixture after the agent has scraped, converted and exported it. Changing the
// fixture means changing these numbers with it.
TEST(MongodbAgentTest, ScrapesAStandaloneServer) {
  testservers::MongoFake fake;
  fake.SetStandalone70();
  quarnel::fstest::TempDir tmp("mongodb_agent");
  // HasFailure is handed over as a function, not called here, so failures that come later in the
  // test can still count.
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The stream is a temporary, closed at the end of this statement, so the whole configuration is
  // on disk before the agent is started with it.
  std::ofstream(config) << "receivers:\n"
                           "  mongodb:\n"
                           "    hosts: [{endpoint: '" +
                               fake.Endpoint() +
                               "'}]\n"
                               "    tls: {insecure: true}\n"
                               "    collection_interval: 200ms\n"
                               "    initial_delay: 0s\n"
                               "    timeout: 5s\n"
                               "    resource_attributes: {db.system.version: {enabled: true}}\n" +
                               ExportToSink(sink.Base(), "mongodb", {"metrics"});
  // Declared last, the agent is destroyed first, also when an ASSERT returns early; the double,
  // the directory and the sink it uses are then still there.
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Only this metric is waited for. The checks after it read the sink once, so they count on the
  // other metrics having arrived by then; one that may come later needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return sink.Last("mongodb.database.count").has_value(); }))
      << agent.Log().substr(0, 4000);
  EXPECT_EQ(sink.Last("mongodb.database.count"), 3);
  // The resident size is expected in bytes: 120 MiB is 120 * 1048576 = 125829120.
  EXPECT_EQ(sink.Last("mongodb.memory.usage", {{"type", "resident"}, {"db.namespace", "app"}}), 120.0 * 1048576);
  EXPECT_EQ(sink.Last("mongodb.operation.time", {{"operation", "insert"}}), 500);
  EXPECT_EQ(sink.Last("mongodb.index.access.count", {{"collection", "users"}, {"db.namespace", "app"}}), 12);
  EXPECT_EQ(sink.Last("mongodb.cache.operations", {{"type", "hit"}}), 10000);
  EXPECT_EQ(sink.Last("mongodb.data.size", {{"db.namespace", "app"}}), 180750);
  // The configuration names the double's loopback endpoint, yet the resource must say db1 and
  // 27017: the address dialled must not end up here.
  EXPECT_EQ(sink.ResourceValue("server.address"), "db1");
  EXPECT_EQ(sink.ResourceValue("server.port"), "27017");
  // Comparing with a fixed text requires the id to come out the same on every run; a randomly made
  // one would fail.
  EXPECT_EQ(sink.ResourceValue("service.instance.id"), "309783e8-e649-5846-a0c6-6238e618127e");
  EXPECT_EQ(sink.ResourceValue("db.system.version"), "7.0.14");
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// The logs receiver: the operation running on the double is sampled on
// every run and reaches the sink under the server's resource, its literal
// replaced; the metrics receiver of the same section runs beside it.
TEST(MongodbAgentTest, QuerySamplesReachTheSink) {
  testservers::MongoFake fake;
  fake.SetStandalone70();
  // One running operation, whose fields are followed to the sink: opid 7 becomes
  // mongodb.operation.id "7", the client's port becomes client.port "40000", and the filter's
  // value sample-secret must become "?".
  fake.SetAggregateCursor("$currentOp", {R"({"opid": 7, "active": true, "op": "query", "ns": "app.users",
                                            "client": "10.0.0.9:40000", "microsecs_running": 250000,
                                            "command": {"find": "users", "filter": {"email": "sample-secret"},
                                                        "$db": "app"}})"});
  quarnel::fstest::TempDir tmp("mongodb_agent_logs");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  mongodb:\n"
                           "    hosts: [{endpoint: '" +
                               fake.Endpoint() +
                               "'}]\n"
                               "    tls: {insecure: true}\n"
                               "    direct_connection: true\n"
                               "    collection_interval: 200ms\n"
                               "    initial_delay: 0s\n"
                               "    events:\n"
                               "      db.server.query_sample: {enabled: true}\n" +
                               ExportToSink(sink.Base(), "mongodb", {"logs", "metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  opentelemetry::proto::logs::v1::LogRecord found;
  std::string address;
  // Takes the first log record there is and copies it out for the checks below; with none yet it
  // returns false and Eventually tries again. No filter by event name is applied, so enabling a
  // second event in the configuration could make another record come first.
  auto collect = [&] {
    for (const e2e::SeenLog& l : e2e::LogRecords(sink)) {
      found = l.record;
      address = e2e::AttrText(l.resource.attributes(), "server.address");
      return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(collect)) << agent.Log().substr(0, 4000);
  EXPECT_EQ(found.event_name(), "db.server.query_sample");
  // Only the filter's value is replaced. The collection name, the field name and $db stay
  // readable, and the text is compact JSON without the spaces of the fixture.
  EXPECT_EQ(e2e::AttrText(found.attributes(), "db.query.text"),
            R"({"find":"users","filter":{"email":"?"},"$db":"app"})");
  EXPECT_EQ(e2e::AttrText(found.attributes(), "mongodb.operation.id"), "7");
  EXPECT_EQ(e2e::AttrText(found.attributes(), "client.port"), "40000");
  EXPECT_EQ(address, "db1");
  // The sink takes both signals, so the request path tells them apart. A log record alone does not
  // show that the metrics receiver works, hence this separate wait.
  EXPECT_TRUE(Eventually([&] {
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      if (r.path == "/v1/metrics") return true;
    }
    return false;
  }));
  // Replacing the literal in the exported record is not enough: the agent's own log must not hold
  // it either.
  EXPECT_EQ(agent.Log().find("sample-secret"), std::string::npos);
  // Checked before the signal, so that an agent that died earlier is reported as such, with its
  // log, and not as a bad exit status.
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
