// The agent's own metrics endpoint on a running service, read by curl and
// scraped by Debian's Prometheus server, a scraper we did not write: it is
// started on loopback with its own configuration and storage, scrapes the
// service and is asked for the values through its query API.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cfgmap/yaml.h"
#include "component/config.h"
#include "featuregate/testing/gate.h"
#include "internal/base/query_escape.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/curl_client.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/items.h"
#include "service/internal/testutil/stubs.h"
#include "service/service.h"

// POSIX leaves this declaration to the program; Child passes it on so the spawned server inherits
// the test's environment.
extern char** environ;

namespace quarnel::service {
namespace {

using namespace testutil;  // NOLINT
using featuregate::testing::ScopedGate;

component::ID ComponentID(std::string_view text) {
  component::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}

int FreePort() { return nettest::FreeLoopbackPort(); }

component::ConfigPtr TelemetryConfig(std::string_view yaml) {
  // Starting from the defaults means the YAML needs to hold only the settings a test changes. Text
  // that does not parse is reported as a test failure, and the defaults are returned.
  conftelemetry::Config cfg = conftelemetry::DefaultConfig();
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  EXPECT_TRUE(v.ok());
  if (v.ok() && v->IsMap()) {
    Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg);
    EXPECT_FALSE(err) << err.Message();
  }
  return component::NewConfig(std::move(cfg));
}

// The first executable of that name on PATH or in /usr/bin.
std::string FindProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/bin";
  size_t pos = 0;
  // The bound includes path.size() so that the last entry is handled, after which pos becomes size
  // + 1 and the loop ends. Empty and relative entries are skipped: with PATH unset the list is
  // ":/usr/bin" and only /usr/bin is tried.
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(pos, end - pos);
    if (!dir.empty() && dir.front() == '/' && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    pos = end + 1;
  }
  return "";
}

// A child process, stopped and reaped when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they are added: descriptor 1 must already point at the log
    // when it is copied to 2, so both output streams share one file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    // The pointers refer into the strings of argv, which live until the constructor returns; the
    // array must end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so the first argument has to be a path, as FindProgram
    // returns. On failure pid_ is -1, which makes Running false and the destructor do nothing.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child is alive. Up to 200 rounds of 50 ms allow about 10 seconds
    // for an orderly exit; after that SIGKILL follows, and the last waitpid blocks to collect the
    // child. If the loop has already reaped it, the next waitpid returns -1 and SIGKILL is
    // skipped.
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON answer of a Prometheus API call, null when it is not (yet) one.
nlohmann::json Api(int port, const std::string& path) {
  auto r = httpserver::testing::Perform({.url = fmt::format("http://127.0.0.1:{}{}", port, path), .timeout_s = 10});
  // A transport error or another status counts as no answer yet, so WaitFor can keep polling while
  // the server starts up.
  if (r.code != 0 || r.status != 200) return nullptr;
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

// Waits (generously: the machine may be loaded) until pred holds.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The steady clock keeps the limit unaffected by changes to the system time. The deadline is
  // tested only between calls, so a slow pred may run past it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// The value of one exposition line "<name>{...} <value>" or "<name> <value>".
std::string SampleValue(const std::string& text, const std::string& name_and_labels) {
  // The leading newline and trailing space tie the match to a whole name at the start of a line,
  // hence the + 2 below. For the name "up" in "\nup 15\n", at goes from 0 to 4 and the result is
  // "15".
  size_t at = text.find("\n" + name_and_labels + " ");
  if (at == std::string::npos) return "";
  at += name_and_labels.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(ServiceMetrics, CurlAndPrometheusReadThePipelineAndProcessMetrics) {
  const std::string prometheus = FindProgram("prometheus");
  ASSERT_FALSE(prometheus.empty()) << "the prometheus server is missing: run scripts/setup.sh (package prometheus)";

  // Declared before the service, so the gate is on while the service is built and until it is
  // destroyed.
  ScopedGate counting(metadata::NewPipelineTelemetryGate(), true);
  const int metrics_port = FreePort();
  ASSERT_NE(metrics_port, 0);

  auto j = std::make_shared<Journal>();
  auto made = std::make_shared<Made>();
  auto ec = std::make_shared<EmptyConfig>();
  Settings set;
  set.build_info = {.command = "quarnel-agent", .description = "scrape test", .version = "1.0.0"};
  set.receiver_configs = {{ComponentID("r"), ec}};
  set.receiver_factories = {{component::MustNewType("r"), ReceiverFactory("r", j, made)}};
  set.processor_configs = {{ComponentID("p"), ec}};
  set.processor_factories = {{component::MustNewType("p"), ProcessorFactory("p", false, 0, j, made)}};
  set.exporter_configs = {{ComponentID("e"), ec}};
  set.exporter_factories = {{component::MustNewType("e"), ExporterFactory("e", false, j, made)}};
  set.async_errors = std::make_shared<status::FatalErrors>();
  set.telemetry_factory = conftelemetry::NewFactory();
  Config cfg;
  // fmt reads doubled braces as literal ones; the single {} takes the port.
  cfg.telemetry = TelemetryConfig(fmt::format(
      "logs: {{level: error}}\n"
      "metrics: {{level: detailed, readers: [{{pull: {{exporter: {{prometheus: {{host: 127.0.0.1, port: {}}}}}}}}}]}}",
      metrics_port));
  pipelines::PipelineConfig pc;
  pc.receivers = {ComponentID("r")};
  pc.processors = {ComponentID("p")};
  pc.exporters = {ComponentID("e")};
  pipeline::ID logs;
  ASSERT_FALSE(logs.UnmarshalText("logs"));
  cfg.pipelines = {{logs, pc}};

  auto s = Service::New(Context::Background(), set, cfg);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Start(Context::Background()));
  auto* r = made->Get<Receiver<tlog::Logs>>("r/logs");
  ASSERT_NE(r, nullptr);
  // Three batches of five items give the 15 expected below. Nothing is sent afterwards, so the
  // counts no longer change and every later read must agree.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(r->next->Consume(Context::Background(), MakeBatch<tlog::Logs>({1, 2, 3, 4, 5})));
  }

  // curl, announcing no UTF-8 names (as classic scrapers do), then asking
  // for them.
  const std::string url = fmt::format("http://127.0.0.1:{}/metrics", metrics_port);
  auto plain = httpserver::testing::Perform({.url = url});
  ASSERT_EQ(plain.code, 0) << plain.error;
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(SampleValue(plain.body, "tessark_receiver_produced_items{tessark_component_outcome=\"success\"}"), "15")
      << plain.body;
  EXPECT_EQ(SampleValue(plain.body, "tessark_processor_produced_items{tessark_component_outcome=\"success\"}"), "15")
      << plain.body;
  EXPECT_EQ(SampleValue(plain.body, "tessark_exporter_consumed_items{tessark_component_outcome=\"success\"}"), "15")
      << plain.body;
  for (const char* process :
       {"tessark_process_uptime ", "tessark_process_memory_rss ", "tessark_process_cpu_seconds "}) {
    EXPECT_NE(plain.body.find(std::string("\n") + process), std::string::npos) << process;
  }
  EXPECT_EQ(plain.body.find("{\""), std::string::npos) << "no quoted names for a classic scraper";
  auto utf8 = httpserver::testing::Perform(
      {.url = url, .headers = {"Accept: text/plain;version=1.0.0;escaping=allow-utf-8"}});
  ASSERT_EQ(utf8.code, 0) << utf8.error;
  // With UTF-8 names allowed the dots stay and the metric name moves inside the braces in quotes;
  // the classic form has underscores in place of the dots.
  EXPECT_EQ(SampleValue(utf8.body, "{\"tessark.receiver.produced.items\",\"tessark.component.outcome\"=\"success\"}"),
            "15")
      << utf8.body;

  // Prometheus scrapes it every second.
  const fstest::TempDir tmp("quarnel-scrape");
  const std::filesystem::path dir = tmp.Path();
  std::filesystem::create_directories(dir / "data");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the server reads it.
  std::ofstream(dir / "prometheus.yml") << fmt::format(
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      "scrape_configs:\n  - job_name: agent\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
      metrics_port);
  const int api_port = FreePort();
  ASSERT_NE(api_port, 0);
  {
    // This block ends before the service shuts down, so Prometheus is stopped while its target is
    // still up.
    Child server(
        {prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir / "data").string(), fmt::format("--web.listen-address=127.0.0.1:{}", api_port)},
        (dir / "prometheus.log").string());
    nlohmann::json target;
    const bool scraped = WaitFor([&] {
      // A server that has died ends the wait at once instead of using up the limit; that is why
      // Running is asserted before scraped.
      if (!server.Running()) return true;
      nlohmann::json t = Api(api_port, "/api/v1/targets");
      if (t.is_null() || t["data"]["activeTargets"].empty()) return false;
      target = t["data"]["activeTargets"][0];
      // Before the first scrape the target is listed with a zero time in year 0001 and health
      // "unknown", so both must have changed.
      return target.value("lastScrape", "").rfind("0001-", 0) != 0 && target.value("health", "") != "unknown";
    });
    ASSERT_TRUE(server.Running()) << ReadFile(dir / "prometheus.log");
    ASSERT_TRUE(scraped) << "no scrape within the limit\n" << ReadFile(dir / "prometheus.log");
    EXPECT_EQ(target.value("health", ""), "up") << target.dump();
    EXPECT_EQ(target.value("lastError", "?"), "") << target.dump();

    struct Want {
      std::string query;
      std::string value;  // empty: any value
    };
    const std::vector<Want> wants = {
        {"tessark_receiver_produced_items{tessark_component_outcome=\"success\"}", "15"},
        {"tessark_processor_produced_items{tessark_component_outcome=\"success\"}", "15"},
        {"tessark_exporter_consumed_items{tessark_component_outcome=\"success\"}", "15"},
        {"tessark_process_uptime", ""},
        {"tessark_process_memory_rss", ""},
    };
    for (const Want& w : wants) {
      nlohmann::json result;
      // A finished scrape may not be visible to queries yet, so an empty result is retried.
      const bool found = WaitFor(
          [&] {
            nlohmann::json q = Api(api_port, "/api/v1/query?query=" + QueryEscape(w.query));
            if (q.is_null() || q.value("status", "") != "success" || q["data"]["result"].empty()) return false;
            result = q["data"]["result"][0];
            return true;
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(found) << w.query << "\n" << ReadFile(dir / "prometheus.log");
      EXPECT_EQ(result["metric"].value("job", ""), "agent") << result.dump();
      // An instant query gives a pair of timestamp and value, with the value as a string.
      const std::string value = result["value"][1].get<std::string>();
      if (!w.value.empty()) {
        EXPECT_EQ(value, w.value) << w.query;
      } else {
        // Uptime and memory use vary between runs, so only their sign is tested.
        EXPECT_GT(std::stod(value), 0) << w.query;
      }
    }
  }
  EXPECT_FALSE((*s)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace quarnel::service
