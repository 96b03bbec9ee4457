// The API against the prometheus server of the Debian package in agent
// mode, both run on loopback with the same configuration (file discovery,
// relabelling) and the same targets (a prometheus-node-exporter, a port
// nobody listens on): the answers' shapes (keys and types) and the targets'
// labels must agree.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "config/confighttp/client_transport.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/server.h"
#include "internal/promengine/api/api.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/scrape/manager.h"
#include "internal/promengine/scrape/testing/recorder.h"
#include "internal/promengine/testing/api_json.h"
#include "internal/promengine/testing/prometheus.h"
#include "internal/promengine/textparse/testing/oracle.h"

namespace quarnel::promengine::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Serialises label sets so that they can be compared as strings. nlohmann objects keep their keys
// sorted, so equal labels give equal text whatever order a server sent them in, and the set
// removes the order of the targets.
std::set<std::string> DroppedLabels(const Json& targets) {
  std::set<std::string> out;
  for (const Json& t : targets["data"]["droppedTargets"]) out.insert(t["discoveredLabels"].dump());
  return out;
}

// Every active target has been scraped (and the node exporter's metadata
// is in).
// Both targets scraped, and the exporter's scrape a success: a first scrape
// of it may time out on a loaded machine (its 500 ms), and the next one, a
// second later, is the one compared.
bool Settled(const Json& targets, const std::string& up_address) {
  const Json& active = targets["data"]["activeTargets"];
  // The configuration names three addresses and drops one by relabelling, which leaves the
  // exporter and the port without a listener.
  if (active.size() != 2) return false;
  for (const Json& t : active) {
    if (t["health"] == "unknown") return false;
    // Only the exporter has to be up. The other target is settled as soon as its health is known,
    // since it is meant to fail.
    if (t["labels"]["instance"] == up_address && t["health"] != "up") return false;
  }
  return true;
}

// Starts our engine and API, then the reference server on the same file, polls both until their
// targets settle, compares answers route by route and stops everything. Times, durations and
// versions differ between the two, so most bodies are compared by shape, while labels, error texts
// and remote read answers are compared by value.
TEST(APIOracleTest, ShapesAndTargetsMatchAgentMode) {
  if (::access(testing::kPrometheus, X_OK) != 0) GTEST_SKIP() << testing::kPrometheus << " is not installed";
  textparse::testing::NodeExporter exporter;
  if (!exporter.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  fstest::TempDir dir("apioracle");
  // Ties keeping the directory, which holds the reference server's log, to a failed test.
  dir.KeepWhen(::testing::Test::HasFailure);
  std::filesystem::create_directory(dir / "sd");
  const std::string node = exporter.Url().substr(7, exporter.Url().find("/metrics") - 7);
  const std::string nobody = "127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort());
  // The temporary stream closes at the end of this statement, so the file is complete before
  // either server looks for it.
  std::ofstream(dir / "sd/targets.json") << R"([{"targets": [")" << node << R"(", ")" << nobody
                                         << R"(", "127.0.0.9:9"], "labels": {"env": "prod"}}])";
  const std::string cfg_path = dir / "prometheus.yml";
  // Both servers read this one file, so a difference in the answers comes from the servers and not
  // from their input. The last relabelling rule turns the path of the discovery file into a label:
  // ".../sd/targets.json" gives file="targets". This checks that both sides set the file path as a
  // meta label.
  std::ofstream(cfg_path) << R"(
global:
  scrape_interval: 1s
  scrape_timeout: 500ms
scrape_configs:
  - job_name: node
    basic_auth: {username: u, password: hunter2}
    file_sd_configs:
      - files: [')" << dir / "sd/*.json"
                          << R"(']
        refresh_interval: 1s
    relabel_configs:
      - {source_labels: [__address__], regex: '127\.0\.0\.9:9', action: drop}
      - {source_labels: [__meta_filepath], regex: '.*/(.*)\.json', target_label: file}
)";

  // Ours: file discovery into the scrape manager, the API on loopback.
  Result<config::Config> cfg = config::LoadFile(cfg_path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The short intervals here and in the scrape manager bring targets in soon after the start, well
  // within the polling time below.
  discovery::Manager discoverer(ctx, {.update_interval = 50ms});
  std::map<std::string, discovery::Configs> jobs;
  // Keyed by job name, because the scrape manager matches the discovered groups to its pools by
  // that key.
  for (const config::ScrapeConfig& j : cfg->scrape_configs) jobs[j.job_name] = discovery::Configs::Of(j);
  ASSERT_FALSE(discoverer.ApplyConfig(jobs));
  std::thread discovering([&] { discoverer.Run(); });
  auto recorder = std::make_shared<scrape::testing::Recorder>();
  scrape::Manager manager({.discovery_reload_interval = 100ms}, recorder);
  ASSERT_FALSE(manager.ApplyConfig(*cfg));
  std::thread scraping([&] { (void)manager.Run(discoverer.SyncCh()); });
  Result<std::shared_ptr<nethttp::Handler>> handler = NewHandler(
      {.scrape = &manager, .config = [&] { return *cfg; }, .build = {.version = "0.1.0"}});
  ASSERT_TRUE(handler.ok());
  auto server = httpserver::Server::New({.handler = *handler, .io_threads = 1, .workers = 2});
  Result<httpserver::Listener> listener = httpserver::Listener::Tcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // Port 0 in the listen address lets the kernel choose, so the real port has to be read before
  // the listener is moved into the server.
  const int ours = listener->Port();
  ASSERT_FALSE(server->Serve(std::move(*listener)));

  // Theirs.
  const int theirs = nettest::FreeLoopbackPort();
  pid_t pid = testing::Spawn(
      {testing::kPrometheus, "--enable-feature=agent", "--config.file=" + cfg_path,
       "--web.listen-address=127.0.0.1:" + std::to_string(theirs), "--storage.agent.path=" + dir / "agent"},
      dir / "prometheus.log");
  ASSERT_GT(pid, 0);

  Json our_targets, their_targets;
  // Polls every 250 ms for up to 60 seconds. A reference server that is still starting gives no
  // parsable answer, which yields a discarded value and another round.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(250ms);
    our_targets = Json::parse(testing::Get(ours, "/api/v1/targets"), nullptr, false);
    their_targets = Json::parse(testing::Get(theirs, "/api/v1/targets"), nullptr, false);
    if (!our_targets.is_discarded() && !their_targets.is_discarded() && Settled(our_targets, node) &&
        Settled(their_targets, node)) {
      break;
    }
  }
  // The loop also ends at its deadline, so the condition is checked again, with the last answer
  // printed when it does not hold.
  ASSERT_TRUE(Settled(our_targets, node)) << our_targets.dump();
  ASSERT_TRUE(Settled(their_targets, node)) << their_targets.dump();
  EXPECT_EQ(testing::ActiveTargetLines(our_targets), testing::ActiveTargetLines(their_targets));
  EXPECT_EQ(DroppedLabels(our_targets), DroppedLabels(their_targets));
  EXPECT_EQ(testing::JsonShape(our_targets), testing::JsonShape(their_targets));
  // The target that nobody answers is down on both sides.
  for (const Json* t : {&our_targets, &their_targets}) {
    for (const Json& a : (*t)["data"]["activeTargets"]) {
      if (a["labels"]["instance"] == nobody) {
        EXPECT_NE(a["lastError"], "");
      }
    }
  }

  // One request sent to both servers. The status is compared for every row; compare_shape is false
  // where the body is not compared as JSON, as for the flags, whose names and values belong to
  // each server.
  struct Route {
    std::string method, path;
    bool compare_shape;
  } routes[] = {
      {"GET", "/api/v1/scrape_pools", true},
      {"GET", "/api/v1/targets?state=active", true},
      {"GET", "/api/v1/targets?state=dropped", true},
      {"GET", "/api/v1/targets/metadata?match_target=%7Bjob%3D%22node%22%7D&metric=node_cpu_seconds_total", true},
      {"GET", "/api/v1/targets/metadata?match_target=%7Bjob%3D%22node%22%7D&limit=2", true},
      {"GET", "/api/v1/metadata?metric=node_cpu_seconds_total", true},
      {"GET", "/api/v1/status/config", true},
      {"GET", "/api/v1/status/runtimeinfo", true},
      {"GET", "/api/v1/status/buildinfo", true},
      {"GET", "/api/v1/status/walreplay", true},
      {"POST", "/api/v1/read", false},
      {"GET", "/api/v1/status/flags", false},
      {"GET", "/api/v1/query?query=up", true},
      {"POST", "/api/v1/query_range", true},
      {"GET", "/api/v1/series?match[]=up", true},
      {"GET", "/api/v1/labels", true},
      {"GET", "/api/v1/label/job/values", true},
      {"GET", "/api/v1/rules", true},
      {"GET", "/api/v1/alerts", true},
      {"POST", "/api/v1/write", false},
      {"POST", "/api/v1/otlp/v1/metrics", false},
      {"GET", "/api/v1/nothing", false},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    testing::Answer a = testing::Request(ours, r.method, r.path);
    testing::Answer b = testing::Request(theirs, r.method, r.path);
    EXPECT_EQ(a.status, b.status) << a.body << "\n" << b.body;
    if (!r.compare_shape) continue;
    Json ja = Json::parse(a.body, nullptr, false), jb = Json::parse(b.body, nullptr, false);
    // Only the reference answer is required to be JSON here. If ours is not, the shape comparison
    // below fails and prints both bodies.
    ASSERT_FALSE(jb.is_discarded()) << b.body;
    // Our runtime information also carries the memory limit, a field the
    // 2.42 server does not have yet.
    if (r.path == "/api/v1/status/runtimeinfo") {
      ASSERT_TRUE(ja["data"]["GOMEMLIMIT"].is_number());
      ja["data"].erase("GOMEMLIMIT");
    }
    EXPECT_EQ(testing::JsonShape(ja), testing::JsonShape(jb)) << a.body << "\n" << b.body;
    // Error texts must agree word for word, not just in type. Success answers have no such field
    // and skip this.
    if (jb.contains("error")) {
      EXPECT_EQ(ja["error"], jb["error"]);
    }
  }
  // Remote read over storage without samples: snappy blocks of a request
  // without queries (samples, then streamed chunks accepted), with a query,
  // and bytes that are no snappy block.
  const std::string no_queries("\x00", 1), streamed("\x02\x04\x10\x01", 4),
      one_query("\x06\x14\x0a\x04\x08\x01\x10\x64", 8);
  for (const std::string& body : {no_queries, streamed, one_query, std::string("garbage")}) {
    testing::Answer a = testing::Request(ours, "POST", "/api/v1/read", "", body);
    testing::Answer b = testing::Request(theirs, "POST", "/api/v1/read", "", body);
    EXPECT_EQ(a.status, b.status) << a.body << "\n" << b.body;
    EXPECT_EQ(a.body, b.body);
    for (const char* h : {"Content-Type: ", "Content-Encoding: "}) {
      // Cuts one header line, from its name up to the line break. A missing header gives an empty
      // string, so two servers that both leave it out agree, and one that alone sends it does not.
      auto line = [&](const std::string& head) {
        const size_t at = head.find(h);
        return at == std::string::npos ? std::string() : head.substr(at, head.find("\r\n", at) - at);
      };
      EXPECT_EQ(line(a.head), line(b.head)) << a.head << "\n" << b.head;
    }
  }

  // The configuration hides the password on both sides.
  for (int port : {ours, theirs}) {
    Json c = Json::parse(testing::Get(port, "/api/v1/status/config"), nullptr, false);
    const std::string yaml = c["data"]["yaml"];
    EXPECT_EQ(yaml.find("hunter2"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("<secret>"), std::string::npos) << yaml;
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The server goes first, so that no request reads the manager while it stops. Stop ends the
  // scraping loop and cancel ends discovery; the joins come after both, as they would otherwise
  // wait forever. The threads refer to locals of this test and must be finished before it returns.
  server->Shutdown();
  manager.Stop();
  cancel();
  scraping.join();
  discovering.join();
}

}  // namespace
}  // namespace quarnel::promengine::api
