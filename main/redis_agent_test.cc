// The Redis receiver in the agent: a real redis-server on loopback with a
// password and keys in two databases, scraped every 200 ms and sent
// through otlp_http to a sink, which must see the server's metrics under
// its version, with the keyspace of both databases.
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
#include "tests/testservers/redis.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// Keeps the last value of each "metric{attributes}" and the resource's
// redis.version.
class RedisSink {
 public:
  // The sink calls back into this object through the captured this, so it has to stay where it was
  // built.
  RedisSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  std::map<std::string, double> Values() {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::string Version() {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  // Holds the lock while the whole request is stored, so a copy from Values() never shows part of
  // one. Parsing comes first and does not keep readers waiting.
  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& kv : rm.resource().attributes()) {
        // Resources without the attribute leave version_ as it was; it is empty until the first
        // one that has it.
        if (kv.key() == "redis.version") version_ = kv.value().string_value();
      }
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          // Metrics that are neither gauges nor sums fall through to an empty default sum and are
          // ignored.
          const auto& points = m.has_gauge() ? m.gauge().data_points() : m.sum().data_points();
          for (const auto& p : points) {
            std::string key = m.name();
            // The attributes become part of the key, so each database has an entry of its own:
            // redis.db.keys with db=3 is stored as "redis.db.keys{db=3}". An attribute that is not
            // a string would show an empty value.
            for (const auto& kv : p.attributes()) key += "{" + kv.key() + "=" + kv.value().string_value() + "}";
            values_[key] = p.has_as_int() ? static_cast<double>(p.as_int()) : p.as_double();
          }
        }
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, double> values_;
  std::string version_;
  // The last member, so it is built after the state its responder writes to and destroyed before
  // it.
  e2e::OTLPSink sink_;
};

TEST(RedisAgentTest, ScrapesARealServer) {
  auto redis = testservers::StartRedisOrFail(testservers::Redis::Options{.requirepass = "agent-secret"});
  // Without a server the test is skipped here, before redis is dereferenced.
  if (!redis) GTEST_SKIP() << testservers::Redis::SkipReason();
  // The expected text includes the newline that redis-cli prints after the reply.
  ASSERT_EQ(redis->Cli({"SET", "a", "1"}), "OK\n");
  // The expiry makes b the one key counted in redis.db.expires for database 0. Its 600 seconds
  // outlast the test's waiting, so the key is still there when the agent scrapes.
  ASSERT_EQ(redis->Cli({"SET", "b", "2", "EX", "600"}), "OK\n");
  // -n 3 selects database 3. Database 0 then holds a and b, database 3 only c, which gives the key
  // counts 2 and 1 checked below.
  ASSERT_EQ(redis->Cli({"-n", "3", "SET", "c", "3"}), "OK\n");

  quarnel::fstest::TempDir tmp("redis_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  RedisSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  // The file holds only a reference to the password: ${env:...} is resolved by the agent from the
  // environment given to it below. The temporary stream has closed the file by then.
  std::ofstream(config) << "receivers:\n"
                           "  redis:\n"
                           "    endpoint: " +
                               redis->Endpoint() +
                               "\n"
                               "    password: ${env:QUARNEL_REDIS_PASSWORD}\n"
                               "    collection_interval: 200ms\n"
                               "    initial_delay: 0s\n"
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
                               "      receivers: [redis]\n"
                               "      exporters: [otlp_http]\n";
  // The variable must carry the value set as requirepass above, or the server turns the agent's
  // commands down and no keyspace figures arrive.
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_REDIS_PASSWORD=agent-secret", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Waits for both databases, as a figure for one of them does not show that the other has
  // arrived. Each poll works on its own copy of the values.
  ASSERT_TRUE(Eventually([&] {
    std::map<std::string, double> v = sink.Values();
    return v.count("redis.db.keys{db=0}") > 0 && v.count("redis.db.keys{db=3}") > 0;
  })) << agent.Log().substr(0, 4000);
  std::map<std::string, double> v = sink.Values();
  EXPECT_EQ(v["redis.db.keys{db=0}"], 2);
  EXPECT_EQ(v["redis.db.expires{db=0}"], 1);
  EXPECT_EQ(v["redis.db.keys{db=3}"], 1);
  // At least 1, because the agent's own connection is counted by the server while it answers.
  EXPECT_GE(v["redis.clients.connected"], 1);
  EXPECT_GT(v["redis.memory.used"], 0);
  // Tested by count(), since a value of 0 could not be told from a missing metric when indexing
  // the map.
  EXPECT_EQ(v.count("redis.cpu.time{state=sys}"), 1u);
  // Pins the exact release, so the check holds only where the installed redis-server is 7.0.15.
  EXPECT_EQ(sink.Version(), "7.0.15");
  // The password is in no log line of the agent.
  EXPECT_EQ(agent.Log().find("agent-secret"), std::string::npos);
  // An agent that has already ended is reported here with its log, before the exit status after
  // SIGTERM is looked at.
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
