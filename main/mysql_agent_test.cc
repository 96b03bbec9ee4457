// The MySQL receiver in the agent: a real MariaDB server on loopback with a
// table of its own, scraped every 200 ms; what reaches the OTLP sink must
// hold the server's resource, its status counters and the table's figures.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "internal/sqldb/sqldb.h"
#include "main/agent_process.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;
using MysqlKeyValues = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

// Returns the first value under key as text, with integers in decimal. A missing key and an empty
// string both give "", which the callers treat as no attribute.
std::string MysqlAttr(const MysqlKeyValues& kvs, const std::string& key) {
  for (const auto& kv : kvs) {
    if (kv.key() != key) continue;
    if (kv.value().has_int_value()) return std::to_string(kv.value().int_value());
    return kv.value().string_value();
  }
  return "";
}

TEST(MysqlAgentTest, MetricsOfARealServerReachTheSink) {
  auto db = testservers::StartOrFail<testservers::MariaDb>();
  // A null db ends the test as skipped here; the code below dereferences it without a further
  // check.
  if (!db) GTEST_SKIP() << testservers::MariaDb::SkipReason();
  {
    // The block limits the lifetime of the test's own database handle, which is gone before the
    // agent starts to scrape.
    auto h = sqldb::Open("mysql", db->DataSource());
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // The order matters, as the table must exist before the insert. The four rows are what
    // mysql.table.rows/orders is compared with at the end.
    for (const char* sql :
         {"CREATE TABLE quarnel.orders (id INT PRIMARY KEY)", "INSERT INTO quarnel.orders VALUES (1), (2), (3), (4)"}) {
      auto r = (*h)->Query(Context::Background(), sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
    }
  }
  fstest::TempDir tmp("agent_mysql");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The two metrics and the resource attribute switched on here are ones the checks read;
  // mysql.table.rows is also part of the condition the test waits for. The temporary stream closes
  // the file at the end of the statement, before the agent reads it.
  std::ofstream(config) << "receivers:\n"
                           "  mysql/primary:\n"
                           "    endpoint: 127.0.0.1:"
                        << db->Port()
                        << "\n"
                           "    username: "
                        << testservers::MariaDb::kUser
                        << "\n"
                           "    password: "
                        << testservers::MariaDb::kPassword
                        << "\n"
                           "    collection_interval: 200ms\n"
                           "    initial_delay: 0s\n"
                           "    metrics:\n"
                           "      mysql.server.healthy: {enabled: true}\n"
                           "      mysql.table.rows: {enabled: true}\n"
                           "    resource_attributes:\n"
                           "      db.system.name: {enabled: true}\n"
                           "exporters:\n"
                           "  otlp_http:\n"
                           "    endpoint: "
                        << sink.Base()
                        << "\n"
                           "service:\n"
                           "  telemetry:\n"
                           "    metrics:\n"
                           "      level: none\n"
                           "  pipelines:\n"
                           "    metrics:\n"
                           "      receivers: [mysql/primary]\n"
                           "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_MYSQL_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Both maps live outside the lambda, which fills them by reference: what one poll finds is kept
  // for the next poll and for the checks after the wait.
  std::map<std::string, double> seen;  // metric name, or name/table, -> value
  std::map<std::string, std::string> resource;
  auto collect = [&] {
    for (const e2e::SinkRequest& r : sink.Accepted()) {
      // Requests to other paths are passed over, so only bodies meant as metrics are parsed as
      // such.
      if (r.path != "/v1/metrics") continue;
      metricspb::ExportMetricsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rm : req.resource_metrics()) {
        for (const char* k : {"server.port", "db.system.name", "mysql.instance.endpoint", "service.instance.id"}) {
          // Each resource overwrites all four entries, with "" for an attribute it lacks, so the
          // map describes the last resource read and not a mix of several.
          resource[k] = MysqlAttr(rm.resource().attributes(), k);
        }
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) {
            // A metric that is neither a sum nor a gauge yields the empty default gauge and adds
            // nothing to seen.
            const auto& dps = m.has_sum() ? m.sum().data_points() : m.gauge().data_points();
            for (const auto& dp : dps) {
              std::string key = m.name();
              // Only table and kind go into the key: a point with table=orders becomes
              // "mysql.table.rows/orders", one with kind=connected "mysql.threads#connected".
              // Points that differ in other attributes alone share a key, and the last one read
              // stays.
              if (const std::string t = MysqlAttr(dp.attributes(), "table"); !t.empty()) key += "/" + t;
              if (const std::string k = MysqlAttr(dp.attributes(), "kind"); !k.empty()) key += "#" + k;
              seen[key] = dp.has_as_int() ? static_cast<double>(dp.as_int()) : dp.as_double();
            }
          }
        }
      }
    }
    // Both a table figure and a server-wide one must have arrived, in the same request or in
    // different ones. count() is used because indexing would add the key it asks about.
    return seen.count("mysql.table.rows/orders") == 1 && seen.count("mysql.uptime") == 1;
  };
  ASSERT_TRUE(Eventually(collect)) << agent.Log();
  // The port is chosen at run time, so the expected text is built from db->Port(); MysqlAttr has
  // turned an integer attribute into the same decimal form.
  EXPECT_EQ(resource["server.port"], std::to_string(db->Port()));
  EXPECT_EQ(resource["db.system.name"], "mariadb");
  EXPECT_EQ(resource["mysql.instance.endpoint"], "127.0.0.1:" + std::to_string(db->Port()));
  // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens. The value
  // itself is not pinned, unlike the endpoint above.
  EXPECT_EQ(resource["service.instance.id"].size(), 36u);
  // A metric that never came reads as 0 here, so this check fails for an absent value as well as
  // for an unhealthy server.
  EXPECT_EQ(seen["mysql.server.healthy"], 1);
  EXPECT_EQ(seen["mysql.table.rows/orders"], 4);
  EXPECT_GT(seen["mysql.threads#connected"], 0);
  // Only the presence of the metric is required; its value depends on how the server is
  // configured.
  EXPECT_EQ(seen.count("mysql.buffer_pool.limit"), 1u);
  ASSERT_TRUE(agent.Running()) << agent.Log();
  // SIGINT, the signal of an interrupt from the terminal, must also lead to an exit with status 0.
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
