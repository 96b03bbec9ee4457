/*
 * Runs Prometheus receivers in-process against loopback targets and checks what comes out of them:
 * metric batches, API server answers, logs, status events and spans. Tests that start a receiver
 * share one path: ReceiverConfig turns YAML into a validated Config, New wires it to a
 * ReceiverSink, Start launches the engines, and WaitFor or an HTTP request polls for the result
 * before Shutdown. Scrapes and refreshes run in the background, so results are waited for up to a
 * deadline, not expected right after Start. The sink is declared before the receiver in each test,
 * so it is destroyed after it and outlives the consumer's pointer to it.
 */
#include "receiver/prometheusreceiver/receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "component/componentstatus/status.h"
#include "featuregate/registry.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/raw_http1.h"
#include "internal/promengine/scrape/manager.h"
#include "internal/promengine/scrape/testing/servers.h"
#include "internal/promengine/testing/prometheus.h"
#include "internal/promengine/textparse/testing/oracle.h"
#include "receiver/prometheusreceiver/apiserver.h"
#include "receiver/prometheusreceiver/registry.h"
#include "receiver/prometheusreceiver/shared_config.h"
#include "tdata/tmetric/metrics.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace ptest = promengine::testing;

// Stands in for the host and collects the status events the receiver reports. It has no extensions
// to offer. Report takes the lock because events can come from the receiver's background threads
// while the test runs.
class ReceiverTestHost final : public component::Host, public componentstatus::Reporter {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<componentstatus::Event> events;
};

// Every batch the receiver hands on.
struct ReceiverSink {
  std::mutex mu;
  std::vector<tmetric::Metrics> batches;
  // The consumer captures this sink by raw pointer, so the sink must stay in place and alive until
  // the receiver has stopped. It accepts each batch by returning an empty Error.
  consumer::ConsumerPtr<tmetric::Metrics> Consumer() {
    return *consumer::NewMetrics([this](const Context&, tmetric::Metrics md) {
      std::lock_guard lock(mu);
      batches.push_back(md);
      return Error();
    });
  }
  // Waits until a batch of service.name job holds a metric called name.
  std::optional<tmetric::Metric> WaitFor(std::string_view job, std::string_view name,
                                         std::chrono::seconds limit = 20s) {
    // Polls every 50 ms until the limit. Batches are kept in arrival order and searched from the
    // oldest, so repeated calls for one name return the metric of the earliest scrape that had it,
    // not the latest value.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      {
        // Held for the search alone: the inner block ends before the sleep, so the receiver can
        // append batches between two polls.
        std::lock_guard lock(mu);
        for (const tmetric::Metrics& md : batches) {
          for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
            auto rm = md.ResourceMetrics().At(r);
            if (rm.Resource().Attributes().Get("service.name").first.Str() != job) continue;
            for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
              auto ms = rm.ScopeMetrics().At(s).Metrics();
              for (int m = 0; m < ms.Len(); ++m) {
                if (ms.At(m).Name() == name) return ms.At(m);
              }
            }
          }
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    // Running out of time gives an empty optional, which callers assert on, so a missing metric
    // fails the test instead of hanging it.
    return std::nullopt;
  }
};

// The values here reappear in expectations: the ID is exposed as receiver="prometheus/scrape1",
// and command and version make up the User-Agent. Without logs the telemetry keeps its default
// logger.
component::CreateSettings ReceiverSettings(std::shared_ptr<ObserverCore> logs = nullptr) {
  component::CreateSettings set;
  set.id = component::MustNewIDWithName("prometheus", "scrape1");
  set.build_info = {.command = "quarnel-agent", .description = "", .version = "9.8.7"};
  if (logs) set.telemetry.logger = Logger(logs);
  return set;
}

// Takes the same two steps for all YAML, decoding and then validating, and returns the first
// error. An Error converts to true when it holds a failure, which is why tests use EXPECT_FALSE on
// calls that should succeed.
Result<Config> ReceiverConfig(const std::string& yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  // Set after decoding and validation, so these two values win over whatever the YAML says.
  cfg.engine_reload_interval = 100ms;
  cfg.skip_offsetting = true;
  return cfg;
}

// python3-prometheus-client serving a counter, a histogram, a summary and
// an info metric on a free loopback port.
class PythonExporter {
 public:
  explicit PythonExporter(const fstest::TempDir& dir) {
    // Without the Python client nothing is spawned and pid_ stays 0, which makes Started() false
    // and lets the test skip.
    if (!promengine::textparse::testing::OracleAvailable()) return;
    port_ = nettest::FreeLoopbackPort();
    const std::string script = dir / "exporter.py";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the script before the interpreter opens it.
    std::ofstream(script) << R"(import sys, time
from prometheus_client import start_http_server, Counter, Histogram, Summary, Info
c = Counter('jobs', 'Jobs done', ['kind'])
c.labels(kind='a').inc(3)
h = Histogram('latency_seconds', 'Request latency', buckets=[0.5, 1.0])
for v in (0.2, 0.7, 0.8, 3.0): h.observe(v)
s = Summary('payload_bytes', 'Payload size')
s.observe(100)
Info('build', 'Build').info({'version': '1.0'})
start_http_server(int(sys.argv[1]), addr='127.0.0.1')
while True: time.sleep(60)
)";
    pid_ = ptest::Spawn({promengine::textparse::testing::kPython, script, std::to_string(port_)}, dir / "exporter.log");
    // Waits for the first answer, at most about 100 × 50 ms = 5 s of sleeping, since the
    // interpreter needs time to import and listen. A timeout is not reported here; Started() finds
    // out.
    for (int i = 0; i < 100 && ptest::Get(port_, "/metrics").empty(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PythonExporter() {
    // The guard matters beyond tidiness: kill with pid 0 would signal the whole process group, the
    // test included. waitpid then reaps the child, so no zombie or running exporter is left
    // behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Asks the exporter again instead of remembering the constructor's result, so one that exited
  // early or never listened counts as not started.
  bool Started() const { return pid_ > 0 && !ptest::Get(port_, "/metrics").empty(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

// Pins what users depend on: the type string used in configurations, and the stage of both gates.
// The alpha gate has to be off unless someone enables it.
TEST(PrometheusReceiver, FactoryAndGates) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "prometheus");
  EXPECT_EQ(EnableCreatedTimestampZeroIngestionGate().GetStage(), featuregate::Stage::Alpha);
  EXPECT_FALSE(EnableCreatedTimestampZeroIngestionGate().IsEnabled());
  EXPECT_EQ(IgnoreScopeInfoMetricGate().GetStage(), featuregate::Stage::Stable);
}

// End to end with real exporters: checks how each Prometheus type (counter, gauge, histogram,
// summary, info) arrives as a metric. Skipped where an exporter is not installed.
TEST(PrometheusReceiver, ScrapesNodeExporterAndPythonClient) {
  promengine::textparse::testing::NodeExporter node;
  fstest::TempDir dir("promrecv");
  PythonExporter py(dir);
  if (!node.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  if (!py.Started()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  const std::string node_addr = node.Url().substr(7, node.Url().find("/metrics") - 7);
  Result<Config> cfg = ReceiverConfig(R"(
config:
  global: {scrape_interval: 1s, scrape_timeout: 900ms}
  scrape_configs:
    - job_name: node
      static_configs: [{targets: [")" +
                                      node_addr + R"("]}]
    - job_name: py
      static_configs: [{targets: [")" +
                                      py.Address() + R"("]}]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto host = std::make_shared<ReceiverTestHost>();
  Result<std::shared_ptr<PrometheusReceiver>> r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE((*r)->Start(Context::Background(), host));

  std::optional<tmetric::Metric> cpu = sink.WaitFor("node", "node_cpu_seconds_total");
  ASSERT_TRUE(cpu) << "no node_cpu_seconds_total from the node exporter";
  // A Prometheus counter becomes a sum marked monotonic.
  EXPECT_EQ(cpu->Type(), tmetric::MetricTypeSum);
  EXPECT_TRUE(cpu->Sum().IsMonotonic());
  ASSERT_TRUE(sink.WaitFor("node", "up"));
  // WaitFor returns the oldest match, so this reads the same up metric the line above found: the
  // first scrape itself must have succeeded.
  EXPECT_EQ(sink.WaitFor("node", "up")->Gauge().DataPoints().At(0).DoubleValue(), 1);

  std::optional<tmetric::Metric> jobs = sink.WaitFor("py", "jobs_total");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->Sum().DataPoints().At(0).DoubleValue(), 3);
  EXPECT_NE(static_cast<uint64_t>(jobs->Sum().DataPoints().At(0).StartTimestamp()), 0u);  // from jobs_created
  std::optional<tmetric::Metric> latency = sink.WaitFor("py", "latency_seconds");
  ASSERT_TRUE(latency);
  ASSERT_EQ(latency->Type(), tmetric::MetricTypeHistogram);
  tmetric::HistogramDataPoint hp = latency->Histogram().DataPoints().At(0);
  EXPECT_EQ(hp.ExplicitBounds().AsRaw(), (std::vector<double>{0.5, 1.0}));
  // Buckets are per interval here, not cumulative as in the exposition. Of 0.2, 0.7, 0.8 and 3.0,
  // one is at most 0.5, two lie in (0.5, 1.0] and one is above, giving 1, 2, 1 where the exporter
  // writes 1, 3, 4.
  EXPECT_EQ(hp.BucketCounts().AsRaw(), (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(hp.Count(), 4u);
  std::optional<tmetric::Metric> payload = sink.WaitFor("py", "payload_bytes");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Type(), tmetric::MetricTypeSummary);
  EXPECT_EQ(payload->Summary().DataPoints().At(0).Sum(), 100);
  // OpenMetrics names the info family "build"; its sample build_info.
  std::optional<tmetric::Metric> build = sink.WaitFor("py", "build");
  ASSERT_TRUE(build);
  EXPECT_EQ(build->Type(), tmetric::MetricTypeSum);
  // An info metric has no rate to compute, so it arrives as a non-monotonic sum whose labels are
  // data point attributes.
  EXPECT_FALSE(build->Sum().IsMonotonic());
  EXPECT_EQ(build->Sum().DataPoints().At(0).Attributes().Get("version").first.Str(), "1.0");
  {
    // Scrapes are still running, so the batches need the lock. The block releases it before
    // Shutdown, which would otherwise stop an engine whose consumer may be waiting for this very
    // mutex.
    std::lock_guard lock(sink.mu);
    // Either job may deliver first, so the checks stick to attributes that hold for both targets.
    tcommon::Map res = sink.batches.at(0).ResourceMetrics().At(0).Resource().Attributes();
    EXPECT_EQ(res.Get("url.scheme").first.Str(), "http");
    EXPECT_EQ(res.Get("server.port").first.Str().empty(), false);
    EXPECT_FALSE(res.Get("server.address").second);  // a loopback target
  }
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
  // A failing scrape engine is reported to the host as a fatal error, so an empty list shows that
  // neither the run nor the stop was taken for a failure.
  EXPECT_TRUE(host->events.empty());
}

// The User-Agent sent to targets is the build's command and version joined by a slash.
TEST(PrometheusReceiver, UserAgentIsCommandAndVersion) {
  promengine::scrape::testing::HeaderServer target;
  Result<Config> cfg = ReceiverConfig(R"(
config:
  global: {scrape_interval: 1s, scrape_timeout: 500ms}
  scrape_configs:
    - job_name: ua
      static_configs: [{targets: ["127.0.0.1:)" +
                                      std::to_string(target.Port()) + R"("]}]
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
  // The up metric is produced once a scrape has finished, so after this wait the target has had
  // its request and the recorded header can be read.
  ASSERT_TRUE(sink.WaitFor("ua", "up"));
  EXPECT_EQ(target.Header("User-Agent"), "quarnel-agent/9.8.7");
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

// Shutdown has to succeed from any state a caller can leave behind: here a receiver that was not
// started, and one whose Start returned an error halfway.
TEST(PrometheusReceiver, ShutdownWithoutOrAfterFailedStart) {
  Result<Config> cfg = ReceiverConfig(
      "config:\n  scrape_configs:\n    - job_name: a\n      static_configs: [{targets: ['127.0.0.1:1']}]\n");
  ASSERT_TRUE(cfg.ok());
  ReceiverSink sink;
  auto never = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE((*never)->Shutdown(Context::Background()));
  // An allocator that nobody answers, with a start context that has ended.
  cfg->target_allocator = configoptional::Optional<TargetAllocatorConfig>::Some(TargetAllocatorConfig::Default());
  TargetAllocatorConfig* ta = cfg->target_allocator.Get();
  ta->client.endpoint = "http://127.0.0.1:" + std::to_string(nettest::FreeLoopbackPort());
  ta->interval = 1s;
  ta->collector_id = "c";
  auto failing = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(failing.ok());
  // The deadline lies 200 ms ahead when Start is called, shorter than the 1 s allocator interval,
  // so Start must give up with an error and not wait for an allocator to appear.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  EXPECT_TRUE((*failing)->Start(ctx, std::make_shared<ReceiverTestHost>()));
  EXPECT_FALSE((*failing)->Shutdown(Context::Background()));
}

// Covers the API server's routes, the hiding of secrets in the served configuration and the
// engine's own metrics.
TEST(PrometheusReceiver, APIServerRoutes) {
  promengine::scrape::testing::HeaderServer target;
  const int port = nettest::FreeLoopbackPort();
  Result<Config> cfg = ReceiverConfig(R"(
config:
  global: {scrape_interval: 1s, scrape_timeout: 500ms}
  scrape_configs:
    - job_name: api
      basic_auth: {username: u, password: hunter2}
      static_configs: [{targets: ["127.0.0.1:)" +
                                      std::to_string(target.Port()) + R"("]}]
api_server:
  enabled: true
  server_config: {endpoint: "127.0.0.1:)" +
                                      std::to_string(port) + R"("}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
  EXPECT_EQ((*r)->APIServerAddr(), "127.0.0.1:" + std::to_string(port));
  // The target's health and the up count change only after a scrape, so the requests below have to
  // wait for one.
  ASSERT_TRUE(sink.WaitFor("api", "up"));
  std::string status = ptest::Get(port, "/api/v1/status/config");
  EXPECT_THAT(status, HasSubstr("job_name: api"));
  // The configuration is served with the password from basic_auth left out.
  EXPECT_EQ(status.find("hunter2"), std::string::npos);
  EXPECT_THAT(ptest::Get(port, "/api/v1/targets"), HasSubstr("\"health\":\"up\""));
  // The engine's own metrics, labelled with the receiver's ID.
  const std::string own = ptest::Get(port, "/metrics");
  // One job makes one pool. The pool count has no labels of its own, so receiver stands alone
  // here; in the per-job metrics below it follows scrape_job.
  EXPECT_THAT(own, HasSubstr("prometheus_target_scrape_pools{receiver=\"prometheus/scrape1\"} 1\n"));
  EXPECT_THAT(own,
              HasSubstr("prometheus_target_active_targets{scrape_job=\"api\",receiver=\"prometheus/scrape1\"} 1\n"));
  EXPECT_THAT(own, HasSubstr("prometheus_target_up_targets{scrape_job=\"api\",receiver=\"prometheus/scrape1\"} 1\n"));
  EXPECT_THAT(own,
              HasSubstr("prometheus_target_dropped_targets{scrape_job=\"api\",receiver=\"prometheus/scrape1\"} 0\n"));
  struct Route {
    std::string method, path;
    int status;
  };
  // The write and OTLP paths must answer 404 even for POST: this API server reads the engine's
  // state and takes no samples in.
  const Route routes[] = {
      {"GET", "/metrics", 200}, {"POST", "/api/v1/write", 404},  {"POST", "/api/v1/otlp/v1/metrics", 404},
      {"GET", "/other", 404},   {"GET", "/api/v2/targets", 404}, {"GET", "/api/v1/scrape_pools", 200}};
  for (const Route& rt : routes) {
    EXPECT_EQ(ptest::Request(port, rt.method, rt.path).status, rt.status) << rt.path;
  }
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

// The value of the exposition line that starts with series (name and
// labels), if there is one.
std::optional<double> ExposedValue(const std::string& text, const std::string& series) {
  // The leading newline ties the match to the start of a line, so callers put one in front of the
  // text to reach its first line. The trailing space keeps a series from matching a longer one
  // with the same beginning.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  // Skips the newline, the series and the space: for "\nfoo 3" and series "foo" the number starts
  // at 0 + 3 + 2 = 5. stod stops at the end of the line by itself.
  return std::stod(text.substr(at + series.size() + 2));
}

// One job discovers from a file and succeeds; the other asks an HTTP server that keeps failing.
// The discovery metrics must tell the two apart, and must leave the registry on Shutdown.
TEST(PrometheusReceiver, DiscoveryMetricsAreServedUntilShutdown) {
  fstest::TempDir dir("receiversd");
  std::ofstream(dir / "t.json") << R"([{"targets": ["127.0.0.1:9", "127.0.0.2:9"]}])";
  // Answers 500 to each request, so with a 200 ms refresh interval the failure count grows quickly
  // while the web job finds no targets.
  promengine::scrape::testing::TokenServer sd([](int) { return std::pair<int, std::string>(500, "{}"); });
  const int port = nettest::FreeLoopbackPort();
  Result<Config> cfg = ReceiverConfig(R"(
config:
  global: {scrape_interval: 1h}
  scrape_configs:
    - job_name: files
      file_sd_configs: [{files: [")" + dir / "*.json" +
                                      R"("], refresh_interval: 1h}]
    - job_name: web
      http_sd_configs: [{url: ")" + sd.URL() +
                                      R"(", refresh_interval: 200ms}]
api_server:
  enabled: true
  server_config: {endpoint: "127.0.0.1:)" +
                                      std::to_string(port) + R"("}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
  const std::string id = "receiver=\"prometheus/scrape1\"";
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    text = "\n" + ptest::Get(port, "/metrics");
    // Waits for both conditions in one response, so the checks below judge a single snapshot. A
    // missing series is an empty optional, which compares false with == 2 and >= 2 and keeps the
    // loop going.
    if (ExposedValue(text, "prometheus_sd_discovered_targets{config=\"files\",name=\"scrape\"," + id + "}") == 2 &&
        ExposedValue(text, "prometheus_sd_http_failures_total{" + id + "}") >= 2) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ExposedValue(text, "prometheus_sd_discovered_targets{config=\"files\",name=\"scrape\"," + id + "}"), 2)
      << text;
  // Failed refreshes leave the job at 0 targets, but its series is still exposed.
  EXPECT_EQ(ExposedValue(text, "prometheus_sd_discovered_targets{config=\"web\",name=\"scrape\"," + id + "}"), 0);
  // A failing HTTP refresh does not count as a failed configuration: the mechanism was set up and
  // keeps retrying.
  EXPECT_EQ(ExposedValue(text, "prometheus_sd_failed_configs{name=\"scrape\"," + id + "}"), 0);
  EXPECT_GE(ExposedValue(text, "prometheus_sd_received_updates_total{name=\"scrape\"," + id + "}"), 1);
  EXPECT_GE(ExposedValue(text, "prometheus_sd_updates_total{name=\"scrape\"," + id + "}"), 1);
  // Every HTTP refresh failed: both counts agree, up to a refresh between
  // their increments.
  std::optional<double> http = ExposedValue(text, "prometheus_sd_http_failures_total{" + id + "}");
  std::optional<double> refresh = ExposedValue(text,
                                               "prometheus_sd_refresh_failures_total{mechanism=\"http\"," + id + "}");
  ASSERT_TRUE(http && refresh) << text;
  EXPECT_GE(*http, 2);
  EXPECT_LE(std::abs(*http - *refresh), 1);
  EXPECT_THAT(text, HasSubstr("\n# TYPE prometheus_sd_refresh_duration_seconds summary\n"));
  EXPECT_GE(ExposedValue(text, "prometheus_sd_refresh_duration_seconds_count{mechanism=\"http\"," + id + "}"), 2);
  EXPECT_TRUE(
      ExposedValue(text, "prometheus_sd_refresh_duration_seconds{mechanism=\"http\",quantile=\"0.5\"," + id + "}"));
  EXPECT_EQ(ExposedValue(text, "prometheus_sd_file_read_errors_total{" + id + "}"), 0);
  EXPECT_GE(ExposedValue(text, "prometheus_sd_file_scan_duration_seconds_count{" + id + "}"), 1);
  // The optional is tested for presence, not for its value, because the file's modification time
  // is not known in advance. The quantile check above works the same way.
  EXPECT_TRUE(ExposedValue(text, "prometheus_sd_file_mtime_seconds{filename=\"" + dir / "t.json" + "\"," + id + "}"));
  // Exposed at 0 although no job here uses Kubernetes discovery: the metrics of a mechanism do not
  // depend on its being configured.
  EXPECT_EQ(ExposedValue(text, "prometheus_sd_kubernetes_events_total{role=\"pod\",event=\"add\"," + id + "}"), 0);

  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
  // Read from the registry directly, since the API server is already down. Both engines' metrics
  // must be gone, so that nothing is left reading from stopped engines.
  const std::string after = (*r)->MetricsRegistry()->Gather();
  EXPECT_EQ(after.find("prometheus_sd_"), std::string::npos) << after;
  EXPECT_EQ(after.find("prometheus_target_"), std::string::npos) << after;
}

// An API server that cannot start costs one log line, not the receiver: Start succeeds and
// scraping goes on.
TEST(PrometheusReceiver, APIServerFailuresLeaveTheReceiverRunning) {
  promengine::scrape::testing::HeaderServer target;
  struct Case {
    std::string name, server_config;
  };
  const int taken = target.Port();  // already listening
  // The first case reuses the scrape target's own port. The second has an origin that is not a
  // valid pattern, with port 0 so that listening cannot be what fails.
  const Case cases[] = {
      {"listen fails", "{endpoint: \"127.0.0.1:" + std::to_string(taken) + "\"}"},
      {"bad CORS origin", "{endpoint: \"127.0.0.1:0\", cors: {allowed_origins: [\"(\"]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> cfg = ReceiverConfig(R"(
config:
  global: {scrape_interval: 1s, scrape_timeout: 500ms}
  scrape_configs:
    - job_name: runs
      static_configs: [{targets: ["127.0.0.1:)" +
                                        std::to_string(target.Port()) + R"("]}]
api_server: {enabled: true, server_config: )" +
                                        c.server_config + "}\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    ReceiverSink sink;
    // Fresh for each case, so the count of one message below belongs to this Start alone.
    auto logs = std::make_shared<ObserverCore>();
    auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings(logs));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
    EXPECT_EQ(logs->WithMessage("Failed to start APIServer").size(), 1u);
    EXPECT_TRUE(sink.WaitFor("runs", "up"));
    EXPECT_FALSE((*r)->Shutdown(Context::Background()));
  }
}

TEST(PrometheusReceiver, CORSOriginMustMatchWhole) {
  EXPECT_EQ(CombinedCORSOrigins({"https://a.example", "https://b.example"}), "https://a.example|https://b.example");
  EXPECT_EQ(CombinedCORSOrigins({}), "");
  promengine::scrape::testing::HeaderServer target;
  const int port = nettest::FreeLoopbackPort();
  Result<Config> cfg = ReceiverConfig(R"(
config:
  scrape_configs:
    - job_name: cors
      static_configs: [{targets: ["127.0.0.1:)" +
                                      std::to_string(target.Port()) + R"("]}]
api_server:
  enabled: true
  server_config: {endpoint: "127.0.0.1:)" +
                                      std::to_string(port) + R"(", cors: {allowed_origins: ["https://a.example"]}}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), ReceiverSettings());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
  auto allowed = [&](const std::string& origin) {
    // Looks for the header's presence in the response head; the status does not matter. The extra
    // header line needs its own CRLF because it goes into the request as it is.
    return ptest::Request(port, "GET", "/api/v1/scrape_pools", "Origin: " + origin + "\r\n")
               .head.find("Access-Control-Allow-Origin") != std::string::npos;
  };
  EXPECT_TRUE(allowed("https://a.example"));
  EXPECT_FALSE(allowed("https://a.example.evil"));
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace quarnel::prometheusreceiver

namespace quarnel::prometheusreceiver {
namespace {

// max_connections 1: a second client is answered only once the first
// connection closed. Each request gets a span named by method and path.
TEST(PrometheusReceiver, APIServerLimitsConnectionsAndTracesRequests) {
  promengine::scrape::testing::HeaderServer target;
  const int port = nettest::FreeLoopbackPort();
  Result<Config> cfg = ReceiverConfig(R"(
config:
  scrape_configs:
    - job_name: limited
      static_configs: [{targets: ["127.0.0.1:)" +
                                      std::to_string(target.Port()) + R"("]}]
api_server:
  enabled: true
  max_connections: 1
  server_config: {endpoint: "127.0.0.1:)" +
                                      std::to_string(port) + R"("}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ReceiverSink sink;
  auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
  component::CreateSettings set = ReceiverSettings();
  set.telemetry.tracer_provider = tp;
  auto r = PrometheusReceiver::New(*cfg, sink.Consumer(), set);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<ReceiverTestHost>()));
  // Held by pointer so that reset() can close this connection while the second one lives on.
  auto first = std::make_unique<httpserver::testing::RawHTTP1>(port);
  ASSERT_TRUE(first->Connected());
  // Without Connection: close, HTTP/1.1 keeps the connection open after the answer, and it goes on
  // occupying the one slot.
  ASSERT_TRUE(first->Send("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(first->Response().first, 200);
  httpserver::testing::RawHTTP1 second(port);
  ASSERT_TRUE(second.Send("GET /api/v1/scrape_pools HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  // Status 0 means that no response came within 300 ms: the request is sent but waits for the
  // slot.
  EXPECT_EQ(second.Response(std::chrono::milliseconds(300)).first, 0);
  first.reset();
  // The request is not sent again: the one already waiting is answered as soon as the first
  // connection is gone.
  EXPECT_EQ(second.Response().first, 200);
  std::set<std::string> names;
  for (const auto& span : tp->Spans()) {
    // Keeps the API server's spans and ignores those of other tracers. Both responses have been
    // read by now, so both requests have run.
    if (span.tracer == "prometheusreceiver") names.insert(span.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"GET /metrics", "GET /api/v1/scrape_pools"}));
  EXPECT_FALSE((*r)->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace quarnel::prometheusreceiver
