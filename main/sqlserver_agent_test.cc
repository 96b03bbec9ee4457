// The SQL Server receiver in the agent. No SQL Server runs here and there is
// no double of one: the receiver is pointed at a loopback port nobody
// listens on. The agent must start (the connection is made on first use),
// report every failed scrape of its metrics and its logs receiver (top
// queries and query samples), never write the password, send nothing of the
// receiver to the sink, and stop cleanly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "main/agent_process.h"
#include "tests/e2e/metrics_sink.h"

namespace quarnel::agenttest {
namespace {

// A loopback port that was free a moment ago (bound, then closed).
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SqlServerAgentTest, UnreachableServerFailsScrapesNotTheStart) {
  const int port = ClosedPort();
  ASSERT_NE(port, 0);
  fstest::TempDir tmp("agent_sqlserver");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config)
      << "receivers:\n"
         "  sql_server:\n"
         "    server: 127.0.0.1\n"
         "    port: "
      << port
      << "\n"
         "    username: monitor\n"
         "    password: \"s3cr3t;encrypt=false\"\n"
         "    collection_interval: 200ms\n"
         "    initial_delay: 0s\n"
         "    events: {db.server.top_query: {enabled: true}, db.server.query_sample: {enabled: true}}\n"
         "    top_query_collection: {collection_interval: 0s}\n"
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
         "      receivers: [sql_server]\n"
         "      exporters: [otlp_http]\n"
         "    logs:\n"
         "      receivers: [sql_server]\n"
         "      exporters: [otlp_http]\n";
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQLSERVER_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Both receivers fail their scrapes: the metrics one at its query, the
  // logs one at the rows of its top queries and of its samples.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = agent.Log();
    return Count(log, "Error scraping metrics") >= 3 && Count(log, "Error scraping logs") >= 6 &&
           Count(log, "sqlServerScraperHelper failed getting rows: tds: ") >= 3 &&
           Count(log, "sqlServerScraperHelper failed getting log rows: tds: ") >= 3;
  })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  EXPECT_EQ(agent.Log().find("s3cr3t"), std::string::npos) << agent.Log();
  for (const std::string& name : sink.Names()) EXPECT_FALSE(name.starts_with("sqlserver.")) << name;
  EXPECT_EQ(sink.ResourceValue("service.instance.id"), "");
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

}  // namespace
}  // namespace quarnel::agenttest
