// The receiver's API server against the prometheus server of the Debian
// package in agent mode, both on loopback with the same scrape
// configuration and targets (a prometheus-node-exporter, a port nobody
// listens on): the same routes answer with the same status, in the same
// shape (keys and types), with the same target labels; write routes are
// 404 on both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/promengine/scrape/testing/servers.h"
#include "internal/promengine/testing/api_json.h"
#include "internal/promengine/testing/prometheus.h"
#include "internal/promengine/textparse/testing/oracle.h"
#include "receiver/prometheusreceiver/receiver.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace ptest = promengine::testing;

// A host without extensions, enough to start the receiver with.
class APIOracleHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// Both targets have been scraped at least once.
bool APIOracleSettled(const Json& targets) {
  // A body that was not JSON, such as that of a server not yet listening, counts as not settled,
  // so the caller polls again.
  if (targets.is_discarded()) return false;
  const Json& active = targets["data"]["activeTargets"];
  // Three targets are configured and relabelling drops one, which leaves two.
  if (!active.is_array() || active.size() != 2) return false;
  for (const Json& t : active) {
    // A target that is down has been scraped too, so the port nobody listens on settles like the
    // exporter; "unknown" alone means no scrape yet.
    if (t["health"] == "unknown") return false;
  }
  return true;
}

// Our receiver and prometheus in agent mode on the same configuration, each
// serving its API on a loopback port of its own; both stopped when it goes,
// however the test ends. Start fails the test when either cannot start.
struct APIOraclePair {
  int ours = 0;
  int theirs = 0;
  // -1 while no prometheus process is running; Stop relies on it.
  pid_t pid = -1;
  std::shared_ptr<PrometheusReceiver> receiver;

  // Returns void because the ASSERT macros need that. They leave this function alone, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void Start(const std::string& prom_yaml, const std::string& dir) {
    const std::string cfg_path = dir + "/prometheus.yml";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // prometheus is spawned to read it.
    std::ofstream(cfg_path) << prom_yaml;
    ours = nettest::FreeLoopbackPort();
    std::string receiver_yaml = "config:\n";
    std::istringstream lines(prom_yaml);
    // Two more spaces per line nest the whole document under "config:", so "global:" becomes "
    // global:" and both servers read the same settings.
    for (std::string line; std::getline(lines, line);) receiver_yaml += "  " + line + "\n";
    receiver_yaml += "api_server:\n  enabled: true\n  server_config: {endpoint: \"127.0.0.1:" + std::to_string(ours) +
                     "\"}\n";
    Config cfg;
    cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(receiver_yaml);
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below.
    ASSERT_FALSE(conf.Unmarshal(&cfg));
    ASSERT_FALSE(cfgmap::Validate(cfg));
    // Config::Fields has no key for this interval, so it is set on the struct after the YAML has
    // been read.
    cfg.engine_reload_interval = 100ms;
    component::CreateSettings set;
    // Gives the id "prometheus/oracle", which the discovery test expects as the value of the
    // receiver label.
    set.id = component::MustNewIDWithName("prometheus", "oracle");
    set.build_info = {.command = "quarnel-agent", .description = "", .version = "0.1.0"};
    // Accepts the scraped metrics and drops them; the tests look at the API alone.
    auto sink = *consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error(); });
    auto made = PrometheusReceiver::New(cfg, sink, set);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    // Stored before it is started, so that Stop shuts it down even when the assertion on Start
    // fails.
    receiver = *made;
    ASSERT_FALSE(receiver->Start(Context::Background(), std::make_shared<APIOracleHost>()));

    theirs = nettest::FreeLoopbackPort();
    pid = ptest::Spawn(
        {ptest::kPrometheus, "--enable-feature=agent", "--config.file=" + cfg_path,
         "--web.listen-address=127.0.0.1:" + std::to_string(theirs), "--storage.agent.path=" + dir + "/agent"},
        dir + "/prometheus.log");
    ASSERT_GT(pid, 0);
  }

  // Stops both; the receiver's Shutdown error.
  Error Stop() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waiting reaps the child and makes sure it has stopped writing to the test's directory
      // before that goes away.
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Clearing pid here and receiver below makes a second Stop do nothing, as when the
      // destructor follows an explicit call.
      pid = -1;
    }
    Error err;
    if (receiver) err = receiver->Shutdown(Context::Background());
    receiver.reset();
    return err;
  }
  ~APIOraclePair() { (void)Stop(); }
};

TEST(APIServerOracleTest, RoutesAndShapesMatchAgentMode) {
  if (::access(ptest::kPrometheus, X_OK) != 0) GTEST_SKIP() << ptest::kPrometheus << " is not installed";
  promengine::textparse::testing::NodeExporter exporter;
  if (!exporter.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  fstest::TempDir dir("apiserveroracle");
  dir.KeepWhen(::testing::Test::HasFailure);
  const std::string node = exporter.Url().substr(7, exporter.Url().find("/metrics") - 7);
  const std::string nobody = "127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort());
  // The one configuration: prometheus's file, and the receiver's "config".
  const std::string prom_yaml = R"(global:
  scrape_interval: 1s
  scrape_timeout: 500ms
scrape_configs:
  - job_name: node
    basic_auth: {username: u, password: hunter2}
    static_configs:
      - targets: [')" + node + "', '" +
                                nobody + R"(', '127.0.0.9:9']
        labels: {env: prod}
    relabel_configs:
      - {source_labels: [__address__], regex: '127\.0\.0\.9:9', action: drop}
)";
  // Declared after the exporter and the directory, so it is destroyed before them and both servers
  // stop while their files and target still exist.
  APIOraclePair both;
  ASSERT_NO_FATAL_FAILURE(both.Start(prom_yaml, dir.Path()));
  const int ours = both.ours, theirs = both.theirs;

  Json our_targets, their_targets;
  // Polls every 250 ms for up to 60 s. Running out of time is no failure in itself; the assertions
  // after the loop report the last answers.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    // With exceptions turned off, a body that cannot be parsed gives a discarded value, which
    // APIOracleSettled refuses.
    our_targets = Json::parse(ptest::Get(ours, "/api/v1/targets"), nullptr, false);
    their_targets = Json::parse(ptest::Get(theirs, "/api/v1/targets"), nullptr, false);
    if (APIOracleSettled(our_targets) && APIOracleSettled(their_targets)) break;
  }
  ASSERT_TRUE(APIOracleSettled(our_targets)) << our_targets.dump();
  ASSERT_TRUE(APIOracleSettled(their_targets)) << their_targets.dump();
  EXPECT_EQ(ptest::ActiveTargetLines(our_targets), ptest::ActiveTargetLines(their_targets));
  EXPECT_EQ(ptest::JsonShape(our_targets), ptest::JsonShape(their_targets));

  struct Route {
    std::string method, path;
    // False where the status alone is compared, as for "/metrics", whose body is not JSON. In the
    // metadata route the encoded match_target reads {job="node"}.
    bool compare_shape;
  } routes[] = {
      {"GET", "/api/v1/targets?state=active", true},
      {"GET", "/api/v1/targets?state=dropped", true},
      {"GET", "/api/v1/scrape_pools", true},
      {"GET", "/api/v1/targets/metadata?match_target=%7Bjob%3D%22node%22%7D&metric=node_cpu_seconds_total", true},
      {"GET", "/api/v1/metadata?metric=node_cpu_seconds_total", true},
      {"GET", "/api/v1/status/config", true},
      {"GET", "/api/v1/status/runtimeinfo", true},
      {"GET", "/api/v1/status/buildinfo", true},
      {"GET", "/api/v1/status/walreplay", true},
      {"GET", "/api/v1/status/flags", false},
      {"GET", "/api/v1/query?query=up", true},
      {"GET", "/api/v1/series?match[]=up", true},
      {"GET", "/api/v1/labels", true},
      {"GET", "/api/v1/rules", true},
      {"GET", "/api/v1/alerts", true},
      {"GET", "/api/v1/nothing", false},
      {"GET", "/metrics", false},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    ptest::Answer a = ptest::Request(ours, r.method, r.path);
    ptest::Answer b = ptest::Request(theirs, r.method, r.path);
    EXPECT_EQ(a.status, b.status) << a.body << "\n" << b.body;
    if (!r.compare_shape) continue;
    Json ja = Json::parse(a.body, nullptr, false), jb = Json::parse(b.body, nullptr, false);
    // Checked on prometheus's answer first: if that is not JSON, there is no shape to compare
    // with.
    ASSERT_FALSE(jb.is_discarded()) << b.body;
    // Our runtime information also carries the memory limit, which the
    // 2.42 server does not have yet.
    if (r.path == "/api/v1/status/runtimeinfo" && ja["data"].contains("GOMEMLIMIT")) ja["data"].erase("GOMEMLIMIT");
    EXPECT_EQ(ptest::JsonShape(ja), ptest::JsonShape(jb)) << a.body << "\n" << b.body;
    // A shape holds keys and types but no texts, so error messages are compared by value.
    if (jb.contains("error")) {
      EXPECT_EQ(ja["error"], jb["error"]);
    }
  }
  // Nothing is written through either.
  for (const char* path : {"/api/v1/write", "/api/v1/otlp/v1/metrics"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ptest::Request(ours, "POST", path).status, 404);
    EXPECT_EQ(ptest::Request(theirs, "POST", path).status, 404);
  }
  // The configuration hides the password on both sides.
  for (int port : {ours, theirs}) {
    Json c = Json::parse(ptest::Get(port, "/api/v1/status/config"), nullptr, false);
    ASSERT_FALSE(c.is_discarded());
    const std::string yaml = c["data"]["yaml"];
    EXPECT_EQ(yaml.find("hunter2"), std::string::npos) << yaml;
    // The missing password alone would also pass if basic_auth had been left out; the marker
    // proves that the field was written and hidden.
    EXPECT_NE(yaml.find("<secret>"), std::string::npos) << yaml;
  }

  // Stopped by hand to check the receiver's Shutdown error, which the destructor throws away.
  EXPECT_FALSE(both.Stop());
}

// What an exposition says of each family: help, type, and the label names
// of its samples (without those listed in ignore).
struct ExposedFamily {
  std::string help, type;
  // One entry per distinct combination of label names, so neither the number of samples nor their
  // values affect equality.
  std::set<std::set<std::string>> label_names;
  friend bool operator==(const ExposedFamily&, const ExposedFamily&) = default;
};

// GoogleTest finds this by its name and argument type and uses it to print both sides of a failed
// EXPECT_EQ.
void PrintTo(const ExposedFamily& f, std::ostream* os) {
  *os << f.type << " \"" << f.help << "\"";
  for (const auto& names : f.label_names) {
    *os << " {";
    for (const std::string& n : names) *os << n << ",";
    *os << "}";
  }
}

// Reads the text format line by line: HELP and TYPE lines fill in a family's texts, and sample
// lines add their label names. Names that do not begin with prefix are passed over.
std::map<std::string, ExposedFamily> ExposedFamilies(const std::string& text, std::string_view prefix,
                                                     const std::set<std::string>& ignore) {
  std::map<std::string, ExposedFamily> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Both markers are 7 characters long, so the name starts at 7. "# TYPE x_total counter" gives
    // the name "x_total" and, after the next space, the type "counter".
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const size_t name_end = line.find(' ', 7);
      const std::string name = line.substr(7, name_end - 7);
      if (name.rfind(prefix, 0) != 0) continue;
      (line[2] == 'H' ? out[name].help : out[name].type) = line.substr(name_end + 1);
      continue;
    }
    // Skips blank lines, other comments and samples outside the prefix.
    if (line.empty() || line[0] == '#' || line.rfind(prefix, 0) != 0) continue;
    // A sample's name ends at its label braces or, without labels, at the space before the value.
    const size_t name_end = line.find_first_of("{ ");
    std::string name = line.substr(0, name_end);
    // Samples of histograms and summaries carry a suffix their family lacks: "d_seconds_count" is
    // counted under "d_seconds". This works because the HELP and TYPE lines come first and have
    // already entered the family; a name that is a family itself keeps its suffix.
    if (!out.contains(name)) {
      for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
        if (name.ends_with(suffix) && out.contains(name.substr(0, name.size() - suffix.size()))) {
          name.resize(name.size() - suffix.size());
          break;
        }
      }
    }
    std::set<std::string> names;
    if (line[name_end] == '{') {
      // name="value" pairs; values may hold escaped quotes, commas and braces.
      size_t i = name_end + 1;
      // For {a="x",b="y"} the first pass takes "a" up to the equals sign, runs to the closing
      // quote, then steps over the quote and the comma to reach "b". The closing brace ends the
      // loop.
      while (i < line.size() && line[i] != '}') {
        const size_t eq = line.find('=', i);
        names.insert(line.substr(i, eq - i));
        // Skips the equals sign and the opening quote. The scan that follows moves two characters
        // at a backslash, so an escaped quote does not end the value.
        i = eq + 2;
        while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        i += 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
    }
    for (const std::string& n : ignore) names.erase(n);
    // A sample without labels adds the empty set, which still counts as a combination.
    out[name].label_names.insert(std::move(names));
  }
  return out;
}

TEST(APIServerOracleTest, DiscoveryMetricFamiliesMatch) {
  if (::access(ptest::kPrometheus, X_OK) != 0) GTEST_SKIP() << ptest::kPrometheus << " is not installed";
  fstest::TempDir dir("sdmetricsoracle");
  dir.KeepWhen(::testing::Test::HasFailure);
  std::ofstream(dir / "targets.json") << R"([{"targets": ["127.0.0.1:9"], "labels": {"env": "prod"}}])";
  // Answers 500 to each request, so every HTTP discovery refresh fails and its failure counter
  // grows.
  promengine::scrape::testing::TokenServer sd([](int) { return std::pair<int, std::string>(500, "{}"); });
  // The long scrape interval keeps scraping out of the way, while discovery refreshes each second.
  const std::string prom_yaml = R"(global:
  scrape_interval: 1h
scrape_configs:
  - job_name: files
    file_sd_configs:
      - files: [')" + dir / "*.json" +
                                R"(']
        refresh_interval: 1s
  - job_name: web
    http_sd_configs:
      - url: ')" + sd.URL() + R"('
        refresh_interval: 1s
)";
  APIOraclePair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Start(prom_yaml, dir.Path()));
  const int ours = pair.ours, theirs = pair.theirs;

  // Both have read the file and failed to refresh over HTTP.
  auto settled = [](const std::string& text) {
    // The newline before each name ties it to the start of a line, so HELP and TYPE lines do not
    // match. The failure counter must have left 0, and it is looked for in both forms: bare as
    // prometheus writes it, and with the receiver label as ours does.
    return text.find("\nprometheus_sd_file_mtime_seconds{") != std::string::npos &&
           text.find("\nprometheus_sd_http_failures_total 0\n") == std::string::npos &&
           text.find("\nprometheus_sd_http_failures_total{receiver=\"prometheus/oracle\"} 0\n") == std::string::npos &&
           text.find("\nprometheus_sd_updates_total{") != std::string::npos;
  };
  std::string our_text, their_text;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    // The added newline lets settled match a sample on the very first line too.
    our_text = "\n" + ptest::Get(ours, "/metrics");
    their_text = "\n" + ptest::Get(theirs, "/metrics");
    if (settled(our_text) && settled(their_text)) break;
  }
  // Both texts are already in hand, so the servers can stop before the comparison.
  EXPECT_FALSE(pair.Stop());
  ASSERT_TRUE(settled(our_text)) << our_text;
  ASSERT_TRUE(settled(their_text)) << their_text;

  // Our families carry a receiver label that prometheus has no counterpart for, so it is left out
  // of the comparison.
  const auto our = ExposedFamilies(our_text, "prometheus_sd_", {"receiver"});
  const auto their = ExposedFamilies(their_text, "prometheus_sd_", {});
  std::set<std::string> both;
  for (const auto& [name, f] : our) {
    auto it = their.find(name);
    // A family that one side alone exposes is no failure here; the list below names those that
    // must be on both.
    if (it == their.end()) continue;
    both.insert(name);
    EXPECT_EQ(f, it->second) << name;
  }
  // The families this configuration makes both expose.
  for (const char* name :
       {"prometheus_sd_discovered_targets", "prometheus_sd_failed_configs", "prometheus_sd_received_updates_total",
        "prometheus_sd_updates_total", "prometheus_sd_refresh_failures_total", "prometheus_sd_refresh_duration_seconds",
        "prometheus_sd_http_failures_total", "prometheus_sd_file_read_errors_total",
        "prometheus_sd_file_scan_duration_seconds", "prometheus_sd_file_mtime_seconds",
        "prometheus_sd_file_watcher_errors_total"}) {
    EXPECT_TRUE(both.contains(name)) << name << "\nours:\n" << our_text << "\ntheirs:\n" << their_text;
  }
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
