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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/metrics_sink.h"
#include "tests/testservers/sqlbrowser.h"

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
      << ExportToSink(sink.Base(), "sql_server", {"metrics", "logs"});
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQLSERVER_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  // Both receivers fail their scrapes: the metrics one at its query, the
  // logs one at the rows of its top queries and of its samples.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = agent.Log();
    return Occurrences(log, "Error scraping metrics") >= 3 && Occurrences(log, "Error scraping logs") >= 6 &&
           Occurrences(log, "sqlServerScraperHelper failed getting rows: tds: ") >= 3 &&
           Occurrences(log, "sqlServerScraperHelper failed getting log rows: tds: ") >= 3;
  })) << agent.Log();
  ASSERT_TRUE(agent.Running()) << agent.Log();
  EXPECT_EQ(agent.Log().find("s3cr3t"), std::string::npos) << agent.Log();
  for (const std::string& name : sink.Names()) EXPECT_FALSE(name.starts_with("sqlserver.")) << name;
  EXPECT_EQ(sink.ResourceValue("service.instance.id"), "");
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// A loopback TCP listener that notes the first byte of each connection
// (a TDS client's pre-login packet begins with 0x12) and closes it.
class FirstByteListener {
 public:
  FirstByteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        unsigned char b = 0;
        if (::recv(c, &b, 1, 0) == 1 && b == 0x12) pre_logins_.fetch_add(1);
        ::close(c);
      }
    });
  }
  ~FirstByteListener() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int PreLogins() const { return pre_logins_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> pre_logins_{0};
  std::thread thread_;
};

// The agent's configuration for sql_server at `datasource`, exporting to
// `sink`.
std::string NamedInstanceConfig(const std::string& datasource, const std::string& sink,
                                const std::string& interval = "200ms") {
  return "receivers:\n  sql_server:\n    datasource: \"" + datasource + "\"\n    collection_interval: " + interval +
         "\n    initial_delay: 0s\n"
         "exporters:\n  otlp_http:\n    endpoint: " +
         sink +
         "\nservice:\n  telemetry:\n    metrics:\n      level: none\n"
         "  pipelines:\n    metrics:\n      receivers: [sql_server]\n      exporters: [otlp_http]\n";
}

TEST(SqlServerAgentTest, ANamedInstanceWithAnExplicitPortIsConnectedThere) {
  // No SQL Browser is asked: the client connects to the port the data
  // source names, and the scrape returns with its error.
  FirstByteListener server;
  ASSERT_NE(server.Port(), 0);
  fstest::TempDir tmp("agent_sqlserver_instance");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << NamedInstanceConfig(
      "sqlserver://sa:s3cr3t@127.0.0.1:" + std::to_string(server.Port()) + "/SQLEXPRESS?database=master", sink.Base());
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQLSERVER_AGENT_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] {
    return server.PreLogins() >= 2 && Occurrences(agent.Log(), "Error scraping metrics") >= 2;
  })) << server.PreLogins()
      << "\n"
      << agent.Log();
  EXPECT_EQ(agent.Log().find("s3cr3t"), std::string::npos) << agent.Log();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

// Without a port, the instance's port is asked of the SQL Browser on the
// server's host (UDP 1434, which the test must be able to bind), and the
// client connects there; a browser that never answers holds neither the
// scrapes nor the stop.
TEST(SqlServerAgentTest, ANamedInstanceWithoutAPortIsLookedUpAndASilentBrowserHoldsNothing) {
  FirstByteListener server;
  ASSERT_NE(server.Port(), 0);
  e2e::MetricsSink sink;
  ASSERT_FALSE(sink.Base().empty());
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "browser answers" : "browser silent");
    testservers::SqlBrowserFake browser(
        {.reply = answers ? testservers::SqlBrowserAnswer("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;tcp;" +
                                                          std::to_string(server.Port()) + ";;")
                          : "",
         .port = testservers::kSqlBrowserPort});
    if (browser.Port() == 0) GTEST_SKIP() << "UDP 127.0.0.1:1434 cannot be bound here";
    fstest::TempDir tmp("agent_sqlserver_browser");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::string config = (std::filesystem::path(tmp.Path()) / "config.yaml").string();
    // While the browser is silent, a scrape's own deadline (its interval)
    // is far away.
    std::ofstream(config) << NamedInstanceConfig("sqlserver://sa:s3cr3t@127.0.0.1/SQLEXPRESS?database=master",
                                                 sink.Base(), answers ? "200ms" : "60s");
    const int before = server.PreLogins();
    Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_SQLSERVER_AGENT_TEST=1",
                     std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    if (answers) {
      ASSERT_TRUE(Eventually([&] { return server.PreLogins() >= before + 2; })) << browser.Requests() << "\n"
                                                                                << agent.Log();
    } else {
      // Well into the wait for the answer, past the first resend.
      ASSERT_TRUE(Eventually([&] { return browser.Requests() >= 1; })) << agent.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(server.PreLogins(), before);
    }
    EXPECT_EQ(browser.LastRequest(), std::string("\x04SQLEXPRESS") + '\0');
    ASSERT_TRUE(agent.Running()) << agent.Log();
    const auto sent = std::chrono::steady_clock::now();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::printf("[ figure   ] sql_server, %s: %.2f s from SIGTERM to exit\n",
                answers ? "browser answers" : "silent browser", seconds);
    EXPECT_LT(seconds, 5.0) << agent.Log();
    EXPECT_EQ(agent.Log().find("s3cr3t"), std::string::npos) << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
