// Checks target discovery and relabelling against the prometheus server of
// the Debian package (agent mode, no storage of samples), run on loopback
// with the same configuration, and the loader against promtool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/promengine/config/config.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/relabel/target.h"
#include "internal/promengine/testing/prometheus.h"

namespace quarnel::promengine::discovery {
namespace {

using namespace std::chrono_literals;

using testing::Get;
using testing::kPrometheus;
using testing::kPromtool;
using testing::RunToEnd;
using testing::Spawn;

// Goes through FromPairs, so the server's labels get the same sorting and lose empty values as
// ours do, and the two compare equal whatever the JSON order. A value that is not a string throws.
labels::Labels FromJSON(const nlohmann::json& j) {
  std::vector<labels::Label> pairs;
  for (const auto& [k, v] : j.items()) pairs.push_back({k, v.get<std::string>()});
  return labels::Labels::FromPairs(std::move(pairs));
}

// Sets make the comparison independent of the order in which either side lists its targets;
// identical entries collapse into one. URLs are kept apart from the labels they belong to, so a
// mismatch shows up as a URL on one side only.
struct Seen {
  std::set<std::pair<labels::Labels, labels::Labels>> active;  // discovered, labels
  std::set<std::string> urls;
  std::set<labels::Labels> dropped;  // discovered
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both sides with it when the final
// comparison fails.
void PrintTo(const Seen& s, std::ostream* os) {
  for (const auto& [d, l] : s.active) *os << "\n  active " << d.String() << " -> " << l.String();
  for (const std::string& u : s.urls) *os << "\n  url " << u;
  for (const auto& d : s.dropped) *os << "\n  dropped " << d.String();
}

// Both sides load the same configuration file and read the same target files, so file paths in the
// discovered labels agree too. Ours is collected first and must reach the expected counts before
// the server is started.
TEST(PrometheusOracleTest, DiscoveredAndTargetLabelsMatch) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  fstest::TempDir dir("promoracle");
  dir.KeepWhen(::testing::Test::HasFailure);
  std::filesystem::create_directory(dir / "sd");
  // Loopback addresses only: the server may scrape them (and fail) while
  // the test runs, and nothing may leave the machine.
  std::ofstream(dir / "sd/web.json") << R"([
    {"targets": ["127.0.0.1:9", "127.0.0.2", "localhost:19100"], "labels": {"env": "prod", "team_core": "x"}},
    {"targets": ["127.0.0.3:9100"], "labels": {"env": "dev"}},
    {"targets": ["[::1]", "127.0.0.4:5432"], "labels": {"env": "prod", "role": "DB"}}
  ])";
  std::ofstream(dir / "sd/more.yml") << "- targets: ['127.0.1.1:9100', '127.0.1.2:9100']\n  labels: {env: stage}\n";
  const std::string cfg_text = R"(
global:
  scrape_interval: 1h
  scrape_timeout: 10s
scrape_configs:
  - job_name: files
    params: {module: [m1, m2]}
    file_sd_configs:
      - files: [')" + dir / "sd/*.json" +
                               R"(', ')" + dir / "sd/*.yml" + R"(']
        refresh_interval: 1s
    relabel_configs:
      - {source_labels: [__meta_filepath], regex: '.*/(.*)\.(json|yml)', target_label: file}
      - {source_labels: [env], regex: dev, action: drop}
      - {source_labels: [__address__], modulus: 5, target_label: shard, action: hashmod}
      - {action: labelmap, regex: 'team_(.+)', replacement: 'owner_$1'}
      - {action: labeldrop, regex: 'team_.*'}
      - {source_labels: [__address__], regex: '([^:]+)(?::\d+)?', target_label: host}
      - {source_labels: [role], target_label: role_lower, action: lowercase}
      - {source_labels: [host, env], separator: '@', target_label: __param_target}
      - {source_labels: [shard], regex: '4', target_label: __metrics_path__, replacement: /shard4}
      - {source_labels: [file], regex: 'more', target_label: __scheme__, replacement: https}
  - job_name: static
    scheme: https
    metrics_path: /probe
    scrape_interval: 30s
    static_configs:
      - targets: ['127.0.0.1:1', 'localhost', '127.0.0.9:1']
        labels: {a: b}
    relabel_configs:
      - {source_labels: [__address__], regex: '127\.0\.0\.9:1', action: drop}
      - {source_labels: [__address__], target_label: instance, regex: '(.*):\d+', replacement: '${1}-x'}
)";
  const std::string cfg_path = dir / "prometheus.yml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(cfg_path) << cfg_text;

  // Ours.
  Result<config::Config> cfg = config::LoadFile(cfg_path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms});
  std::thread run([&] { m.Run(); });
  std::map<std::string, Configs> jobs;
  // Keyed by job name, the same key that later pairs the groups of an update with the job's
  // relabelling rules.
  for (const config::ScrapeConfig& j : cfg->scrape_configs) jobs[j.job_name] = Configs::Of(j);
  ASSERT_FALSE(m.ApplyConfig(jobs));
  Seen ours;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::optional<JobGroups> u = m.SyncCh().PopFor(100ms);
    // A timeout only means nothing has changed in the last 100ms; the deadline of the outer loop
    // decides when to give up.
    if (!u) continue;
    // Started afresh for each update, so targets from an earlier, partial one do not pile up.
    Seen s;
    for (const config::ScrapeConfig& j : cfg->scrape_configs) {
      std::vector<Error> failures;
      for (const TargetGroup& g : (*u)[j.job_name]) {
        for (const relabel::Target& t : relabel::TargetsFromGroup(g, j, failures)) {
          if (t.Dropped()) {
            // A dropped target has no final labels to compare, and the server reports only its
            // discovered ones.
            s.dropped.insert(t.discovered);
          } else {
            // The server's targets API leaves reserved labels out of a target's labels, so they
            // are removed here as well. The scheme, path and parameters they carry are compared
            // through the URL instead, which is why that is built from the full labels.
            s.active.insert({t.discovered, t.labels.WithoutReserved()});
            s.urls.insert(relabel::TargetURL(t.labels, j));
          }
        }
      }
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(failures.empty()) << failures.front().Message();
    }
    ours = s;
    // Early updates may lack the files or the static job; 11 is the total of both.
    if (ours.active.size() + ours.dropped.size() == 11) break;
  }
  // Cancelling must come before the join, since Run goes on until its context ends.
  cancel();
  run.join();
  ASSERT_EQ(ours.active.size(), 9u);
  ASSERT_EQ(ours.dropped.size(), 2u);

  // The oracle's.
  int port = nettest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // Agent mode takes its own storage flag, and the data goes under the test's directory. Output
  // goes to a log there.
  pid_t pid = Spawn({kPrometheus, "--enable-feature=agent", "--config.file=" + cfg_path,
                     "--web.listen-address=127.0.0.1:" + std::to_string(port), "--storage.agent.path=" + dir / "agent"},
                    dir / "prometheus.log");
  ASSERT_GT(pid, 0);
  Seen theirs;
  until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    std::string body = Get(port, "/api/v1/targets");
    // An empty body is what polling yields while the server is not answering yet, so it is retried
    // until the deadline.
    if (body.empty()) continue;
    // With exceptions turned off, a malformed or cut-off body gives a discarded value, which the
    // next line skips, instead of throwing.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) continue;
    Seen s;
    // Indexing a missing key of this non-const object yields null, and iterating null does
    // nothing, so a reply without targets counts as zero and polling goes on.
    for (const auto& t : j["data"]["activeTargets"]) {
      s.active.insert({FromJSON(t["discoveredLabels"]), FromJSON(t["labels"])});
      s.urls.insert(t["scrapeUrl"].get<std::string>());
    }
    for (const auto& t : j["data"]["droppedTargets"]) s.dropped.insert(FromJSON(t["discoveredLabels"]));
    theirs = s;
    // At least, not exactly: a surplus target ends the polling at once and then shows in the
    // comparison, rather than running out the 60 seconds.
    if (theirs.active.size() + theirs.dropped.size() >= 11) break;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Compared only after the server has been stopped and reaped, so a mismatch leaves no process
  // behind. On a timeout this compares the last reply that parsed.
  EXPECT_EQ(ours, theirs);
}

// Agreement is checked both ways: a configuration that promtool refuses must be refused by our
// loader too.
TEST(PrometheusOracleTest, PromtoolAcceptsWhatWeAccept) {
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  fstest::TempDir dir("promtool");
  struct Case {
    std::string name, yaml;
  };
  // No case stores an expected verdict; promtool's exit status supplies it. Apart from the first
  // two, the cases aim at one rule each, such as a 6s timeout over a 5s interval, so a
  // disagreement points to the rule.
  std::vector<Case> cases = {
      {"full job",
       "global: {scrape_interval: 15s, external_labels: {dc: eu}}\n"
       "scrape_configs:\n"
       "  - job_name: a\n"
       "    honor_labels: true\n"
       "    params: {m: [x]}\n"
       "    body_size_limit: 10MB\n"
       "    sample_limit: 5\n"
       "    basic_auth: {username: u, password: p}\n"
       "    tls_config: {insecure_skip_verify: true}\n"
       "    static_configs: [{targets: ['h:1']}]\n"
       "    file_sd_configs: [{files: ['/nonexistent/*.json']}]\n"
       "    http_sd_configs: [{url: 'http://sd/x'}]\n"
       "    relabel_configs: [{action: hashmod, source_labels: [a], modulus: 3, target_label: s}]\n"
       "    metric_relabel_configs: [{action: labelkeep, regex: 'a|b'}]\n"},
      {"empty document", ""},
      {"unknown key", "scrape_configs: [{job_name: a, scrape_intervall: 1m}]\n"},
      {"unknown top-level key", "scrape_config: []\n"},
      {"timeout over interval", "scrape_configs: [{job_name: a, scrape_interval: 5s, scrape_timeout: 6s}]\n"},
      {"global timeout over interval", "global: {scrape_interval: 5s, scrape_timeout: 6s}\n"},
      {"duplicate job", "scrape_configs: [{job_name: a}, {job_name: a}]\n"},
      {"no job name", "scrape_configs: [{metrics_path: /m}]\n"},
      {"bad duration", "global: {scrape_interval: 1x}\n"},
      {"labeldrop with sources",
       "scrape_configs: [{job_name: a, relabel_configs: [{action: labeldrop, "
       "source_labels: [x]}]}]\n"},
      {"hashmod without modulus",
       "scrape_configs: [{job_name: a, relabel_configs: [{action: hashmod, target_label: x}]}]\n"},
      {"unknown action", "scrape_configs: [{job_name: a, relabel_configs: [{action: rename}]}]\n"},
      {"bad regex", "scrape_configs: [{job_name: a, relabel_configs: [{regex: '(', target_label: x}]}]\n"},
      {"replace into an invalid name", "scrape_configs: [{job_name: a, relabel_configs: [{target_label: '1x'}]}]\n"},
      {"keepequal with a regex",
       "scrape_configs: [{job_name: a, relabel_configs: [{action: keepequal, target_label: x, regex: y}]}]\n"},
      {"bad file pattern", "scrape_configs: [{job_name: a, file_sd_configs: [{files: [x.txt]}]}]\n"},
      {"bad external label", "global: {external_labels: {1x: y}}\n"},
      {"two bearer tokens", "scrape_configs: [{job_name: a, bearer_token: x, bearer_token_file: y}]\n"},
      {"basic authorization type", "scrape_configs: [{job_name: a, authorization: {type: basic, credentials: c}}]\n"},
      {"http discovery over ftp", "scrape_configs: [{job_name: a, http_sd_configs: [{url: 'ftp://x/'}]}]\n"},
      // Debian's build leaves Kubernetes discovery out, so it has no say on kubernetes_sd_configs.
      {"oauth2 without token url", "scrape_configs: [{job_name: a, oauth2: {client_id: i, client_secret: s}}]\n"},
      {"cert without key", "scrape_configs: [{job_name: a, tls_config: {cert_file: /nonexistent.pem}}]\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Numbered rather than named after the case, since case names contain spaces.
    std::string path = dir / ("c" + std::to_string(i) + ".yml");
    std::ofstream(path) << c.yaml;
    int rc = RunToEnd({kPromtool, "check", "config", path}, dir / "promtool.log");
    // Statuses other than 0 and 1 are no verdict on the configuration. Taken as a refusal, a
    // promtool that could not run would seem to agree with each refusal of ours.
    ASSERT_TRUE(rc == 0 || rc == 1) << c.name << ": promtool exited with " << rc;
    Result<config::Config> ours = config::LoadFile(path);
    EXPECT_EQ(ours.ok(), rc == 0) << c.name << ": promtool " << (rc == 0 ? "accepts" : "refuses") << ", we "
                                  << (ours.ok() ? "accept" : "refuse: " + ours.error().Message());
  }
}

}  // namespace
}  // namespace quarnel::promengine::discovery
