// The Redis receiver in the agent: a real redis-server on loopback with a
// password and keys in two databases, scraped every 200 ms and sent
// through otlp_http to a sink, which must see the server's metrics under
// its version, with the keyspace of both databases.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/redis.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

TEST(RedisAgentTest, ScrapesARealServer) {
  auto redis = testservers::StartRedisOrFail(testservers::Redis::Options{.requirepass = "agent-secret"});
  if (!redis) GTEST_SKIP() << testservers::Redis::SkipReason();
  ASSERT_EQ(redis->Cli({"SET", "a", "1"}), "OK\n");
  ASSERT_EQ(redis->Cli({"SET", "b", "2", "EX", "600"}), "OK\n");
  ASSERT_EQ(redis->Cli({"-n", "3", "SET", "c", "3"}), "OK\n");

  quarnel::fstest::TempDir tmp("redis_agent");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  redis:\n"
                           "    endpoint: " +
                               redis->Endpoint() +
                               "\n"
                               "    password: ${env:QUARNEL_REDIS_PASSWORD}\n"
                               "    collection_interval: 200ms\n"
                               "    initial_delay: 0s\n" +
                               ExportToSink(sink.Base(), "redis", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_REDIS_PASSWORD=agent-secret", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return sink.Last("redis.db.keys", {{"db", "0"}}).has_value() &&
           sink.Last("redis.db.keys", {{"db", "3"}}).has_value();
  })) << agent.Log().substr(0, 4000);
  EXPECT_EQ(sink.Last("redis.db.keys", {{"db", "0"}}), 2);
  EXPECT_EQ(sink.Last("redis.db.expires", {{"db", "0"}}), 1);
  EXPECT_EQ(sink.Last("redis.db.keys", {{"db", "3"}}), 1);
  EXPECT_GE(sink.Last("redis.clients.connected").value_or(0), 1);
  EXPECT_GT(sink.Last("redis.memory.used").value_or(0), 0);
  EXPECT_TRUE(sink.Last("redis.cpu.time", {{"state", "sys"}}).has_value());
  EXPECT_EQ(sink.ResourceValue("redis.version"), "7.0.15");
  // The password is in no log line of the agent.
  EXPECT_EQ(agent.Log().find("agent-secret"), std::string::npos);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
}

// Nothing listens where the receiver is pointed: every scrape fails whole,
// and no export request reaches the sink, not even an empty one.
TEST(RedisAgentTest, ServerDownSendsNoExportRequest) {
  quarnel::fstest::TempDir tmp("redis_agent_down");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  redis:\n"
                           "    endpoint: 127.0.0.1:"
                        << FreePort()
                        << "\n"
                           "    collection_interval: 100ms\n"
                           "    initial_delay: 0s\n"
                        << ExportToSink(sink.Base(), "redis", {"metrics"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_REDIS_DOWN_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Several failed scrapes, each logged.
  auto failures = [&] {
    const std::string log = agent.Log();
    size_t n = 0;
    for (size_t at = log.find("Error scraping metrics"); at != std::string::npos;
         at = log.find("Error scraping metrics", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return failures() >= 5; })) << agent.Log().substr(0, 4000);
  ASSERT_TRUE(agent.Running()) << agent.Log().substr(0, 4000);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  EXPECT_EQ(sink.Requests(), 0u);
}

}  // namespace
}  // namespace quarnel::agenttest
