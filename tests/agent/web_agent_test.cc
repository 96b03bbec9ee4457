// The web server receivers in the program: apache and nginx scraping real
// servers on loopback, what they record reaching an OTLP sink (under the
// naming gates given on the command line), and the Windows-only receivers
// refusing to start here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"
#include "tests/testservers/apache.h"
#include "tests/testservers/nginx.h"
#include "tests/testservers/start.h"

namespace quarnel::agenttest {
namespace {

namespace metricspb = opentelemetry::proto::collector::metrics::v1;

// Keeps the names of the metrics it is sent, each with its resource's
// attributes written "k=v,...".
class NameSink {
 public:
  // Each request body goes through Note and is answered with a default reply, so the exporter sees
  // its data accepted whether or not the body could be parsed.
  NameSink()
      : sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  // Returns a copy made under the lock, so a test can search it while the sink goes on recording
  // later exports.
  std::map<std::string, std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // A body that does not parse is dropped without an error; a test notices it only as a name that
  // never arrives. Parsing comes before the lock, so it does not hold up Seen.
  void Note(const std::string& body) {
    metricspb::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      std::string res;
      // Attributes are joined in the order they were sent. A value that is not a string adds only
      // "key=", because string_value() is then empty, and a resource without attributes gives "".
      for (const auto& kv : rm.resource().attributes()) {
        res += (res.empty() ? "" : ",") + kv.key() + "=" + kv.value().string_value();
      }
      for (const auto& sm : rm.scope_metrics()) {
        // A name that arrives again replaces its entry, so the attributes kept are those of the
        // last resource that carried it.
        for (const auto& m : sm.metrics()) seen_[m.name()] = res;
      }
    }
  }

  std::mutex mu_;
  std::map<std::string, std::string> seen_;
  // Declared last: the responder uses mu_ and seen_, so they must be constructed before the sink
  // and destroyed after it.
  e2e::OTLPSink sink_;
};

// The receivers text is pasted in as it is, so it must be indented by two spaces and end in a
// newline. The names go inside a YAML list: "apache, nginx" becomes "receivers: [apache, nginx]".
std::string Config(const std::string& receivers, const std::string& names, const std::string& sink) {
  return "receivers:\n" + receivers + "exporters:\n  otlp_http:\n    endpoint: " + sink +
         "\nservice:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    metrics:\n      receivers: [" +
         names + "]\n      exporters: [otlp_http]\n";
}

// Both servers are started once and shared by the cases, while each case has its own agent, sink
// and directory, so a name recorded in one case cannot satisfy the other.
TEST(WebAgentTest, StatusPagesReachTheSink) {
  auto httpd = testservers::StartOrFail<testservers::Apache>();
  if (!httpd) GTEST_SKIP() << testservers::Apache::SkipReason();
  auto nginx = testservers::StartOrFail<testservers::Nginx>();
  if (!nginx) GTEST_SKIP() << testservers::Nginx::SkipReason();
  struct Case {
    std::string gates;             // --feature-gates, or empty
    std::set<std::string> wanted;  // all must arrive
    std::set<std::string> absent;  // none may arrive
  };
  // The gates rename only apache metrics, so nginx.requests is wanted in both cases. It and
  // apache.uptime must stay in both lists, because their resources are compared below.
  const std::vector<Case> cases = {
      {"",
       {"apache.requests", "apache.scoreboard", "apache.uptime", "nginx.requests", "nginx.connections_current"},
       {"apache.request.count", "apache.worker.status"}},
      {"receiver.apache.enableNewFormatMetrics,receiver.apache.disableOldFormatMetrics",
       {"apache.request.count", "apache.worker.status", "apache.uptime", "nginx.requests"},
       {"apache.requests", "apache.scoreboard"}},
  };
  // The short interval and zero delay bring the first scrape well inside the wait limit below.
  const std::string receivers = "  apache:\n    endpoint: " + httpd->StatusURL() +
                                "\n    collection_interval: 200ms\n    initial_delay: 0s\n"
                                "  nginx:\n    endpoint: " +
                                nginx->StatusURL() + "\n    collection_interval: 200ms\n    initial_delay: 0s\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gates);
    quarnel::fstest::TempDir tmp("web_agent");
    // The function itself is passed, not its result, since the checks that decide it have yet to
    // run.
    tmp.KeepWhen(::testing::Test::HasFailure);
    // Needed before the configuration, which contains its address, and declared before the agent
    // so that it is destroyed after it.
    NameSink sink;
    const std::string config = (std::filesystem::path(tmp.Path()) / "config.yaml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the agent reads it.
    std::ofstream(config) << Config(receivers, "apache, nginx", sink.Base());
    std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config};
    if (!c.gates.empty()) args.push_back("--feature-gates=" + c.gates);
    Background agent(args, "QUARNEL_WEB_TEST=1", std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    auto all_there = [&] {
      std::map<std::string, std::string> seen = sink.Seen();
      for (const std::string& w : c.wanted) {
        if (seen.count(w) == 0) return false;
      }
      return true;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops early when every wanted name is there or the agent has exited. After 30 seconds it
    // gives up without failing; the checks below then report which names are missing.
    while (!all_there() && agent.Running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::map<std::string, std::string> seen = sink.Seen();
    for (const std::string& w : c.wanted) EXPECT_EQ(seen.count(w), 1u) << w << "\n" << agent.Log().substr(0, 4000);
    for (const std::string& a : c.absent) EXPECT_EQ(seen.count(a), 0u) << a;
    // The sink keeps string values only, so this also requires the port to be sent as a string.
    EXPECT_EQ(seen["apache.uptime"],
              "apache.server.name=127.0.0.1,apache.server.port=" + std::to_string(httpd->Port()));
    // Indexing a missing name would give "" too; that the metric arrived is proved by the wanted
    // check above.
    EXPECT_EQ(seen["nginx.requests"], "");
    const bool warned = agent.Log().find("The apache receiver's metric and attribute names will change") !=
                        std::string::npos;
    // The warning must appear without gates and must be gone once the new names are switched on.
    EXPECT_EQ(warned, c.gates.empty());
    // The warning points at the reference page (this program runs from the
    // build tree, so the source tree's), not at a web page.
    if (warned) {
      EXPECT_NE(agent.Log().find("docs/components/apache.md"), std::string::npos) << agent.Log();
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log().substr(0, 4000);
  }
}

// No web server is needed here: each agent must fail on its own, with the expected text somewhere
// in its log.
TEST(WebAgentTest, ReceiversThatRefuseToStart) {
  struct Case {
    std::string receivers, name, gates, err;
  };
  // The perf counters entry without a body expects the configuration error and not the platform
  // one. In the last case the query is "auto&x=1", which is refused because it must be exactly
  // "auto".
  const std::vector<Case> cases = {
      {"  windows_perf_counters:\n    perfcounters: [{object: Memory, counters: [{name: Committed Bytes}]}]\n",
       "windows_perf_counters", "", "the windows perf counters receiver is only supported on Windows"},
      {"  windowsperfcounters:\n    perfcounters: [{object: Memory, counters: [{name: Committed Bytes}]}]\n",
       "windowsperfcounters", "", "the windows perf counters receiver is only supported on Windows"},
      {"  windows_perf_counters:\n", "windows_perf_counters", "", "must specify at least one perf counter"},
      {"  iis:\n", "iis", "", "the iis receiver is only supported on Windows"},
      {"  apache:\n", "apache", "receiver.apache.disableOldFormatMetrics",
       "the receiver.apache.disableOldFormatMetrics feature gate requires receiver.apache.enableNewFormatMetrics "
       "to also be enabled"},
      {"  apache:\n    endpoint: http://localhost/server-status?auto&x=1\n", "apache", "",
       "query must be 'auto': 'http://localhost/server-status?auto&x=1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.err);
    quarnel::fstest::TempDir tmp("web_agent_refused");
    const std::string config = (std::filesystem::path(tmp.Path()) / "config.yaml").string();
    // No sink is started for this endpoint, since these agents are expected to quit instead of
    // exporting.
    std::ofstream(config) << Config(c.receivers, c.name, "http://127.0.0.1:1");
    std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config};
    if (!c.gates.empty()) args.push_back("--feature-gates=" + c.gates);
    Background agent(args, "QUARNEL_WEB_TEST=1", std::filesystem::path(tmp.Path()) / "agent.log");
    ASSERT_TRUE(agent.Started());
    // No signal is sent before this wait, so the non-zero status comes from the agent's own
    // refusal.
    EXPECT_NE(agent.Wait(), 0);
    EXPECT_NE(agent.Log().find(c.err), std::string::npos) << agent.Log().substr(0, 4000);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
