/*
 * Checks the docker_stats receiver from its YAML settings to the metrics a scrape returns.
 * Configuration cases go through Decode, which unmarshals and then validates. Scrape cases run a
 * MetricsReceiver against a FakeEngine: EngineConfig points the receiver at the engine's endpoint,
 * and ResourceIDs reduces the scraped data to a set that can be compared whatever the order of the
 * containers. The engine is declared before its receivers in each test, so it outlives them.
 */
#include "receiver/dockerstatsreceiver/receiver.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "internal/docker/dockertest/fake_engine.h"
#include "receiver/dockerstatsreceiver/factory.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::dockerstatsreceiver {
namespace {

using namespace std::chrono_literals;

// Unmarshals over a default-constructed Config, so keys left out of the YAML keep their defaults.
// Validation runs only on a config that decoded; either step's error is returned as it is, which
// lets one helper serve both kinds of refusal.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

TEST(ConfigTest, DefaultsAndDecoding) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "docker_stats");
  Result<Config> empty = Decode("{}");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->client.endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(empty->client.docker_api_version, "1.44");
  EXPECT_EQ(empty->client.timeout, 5s);
  EXPECT_EQ(empty->controller.collection_interval, 10s);
  EXPECT_EQ(empty->controller.initial_delay, 1s);
  EXPECT_EQ(empty->controller.timeout, 5s);
  EXPECT_FALSE(empty->client.stream_stats);
  EXPECT_TRUE(empty->metrics_builder.metrics.container_cpu_utilization.enabled);

  // The version '2' has no minor part and is still accepted, and the metrics block switches on a
  // metric by its dotted name.
  Result<Config> set = Decode(
      "timeout: 10s\ncollection_interval: 3s\napi_version: '2'\nenv_vars_to_metric_labels: {TEAM: team}\n"
      "metrics:\n  container.cpu.limit: {enabled: true}\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->client.timeout, 10s);
  EXPECT_EQ(set->controller.timeout, 10s);  // one key sets both
  EXPECT_EQ(set->controller.collection_interval, 3s);
  EXPECT_EQ(set->env_vars_to_metric_labels.at("TEAM"), "team");
  EXPECT_TRUE(set->metrics_builder.metrics.container_cpu_limit.enabled);
}

TEST(ConfigTest, Refusals) {
  struct Case {
    std::string yaml;
    std::string err;  // contained in the message
  };
  // Versions are quoted except in the 1.40 case: YAML reads that one as a number, where 1.40 and
  // 1.4 are the same value, hence the hint about quotes. '1.24' sits just below the minimum.
  const std::vector<Case> cases = {
      {"api_version: '1.24'", "\"api_version\" 1.24 must be at least 1.25"},
      {"api_version: '1.x'", "invalid version \"1.x\": parsing \"x\": invalid syntax"},
      {"api_version: '1.2.3'", "invalid version \"1.2.3\""},
      {"api_version: 1.40", "Hint: You may want to wrap the 'api_version' value in quotes (api_version: \"1.40\")"},
      {"endpoint: ''", "endpoint must be specified"},
      {"no_such_key: 1", "no_such_key"},
      {"metrics:\n  container.network.io.usage.rx_bytes: {attributes: [Interface]}",
       "metric container.network.io.usage.rx_bytes doesn't have an attribute Interface, valid attributes: [interface]"},
      {"metrics:\n  container.cpu.usage.percpu: {aggregation_strategy: AVG}",
       "invalid aggregation strategy \"AVG\", valid strategies: [sum, avg, min, max]"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Decode(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << got.error().Message();
  }
  EXPECT_TRUE(Decode("api_version: ''").ok());  // no minimum check
}

// The build version set here is expected back as the scope version of the scraped metrics.
component::CreateSettings Settings() {
  component::CreateSettings set;
  set.build_info.version = "1.2.3";
  return set;
}

// Enables the metric that the "<state counts>" resource carries, and maps TEAM to the attribute
// "team"; the scrape test relies on both.
Config EngineConfig(const docker::dockertest::FakeEngine& engine, bool stream) {
  Config cfg;
  cfg.client.endpoint = engine.Endpoint();
  cfg.client.stream_stats = stream;
  cfg.env_vars_to_metric_labels = {{"TEAM", "team"}};
  cfg.metrics_builder.metrics.container_state_status.enabled = true;
  cfg.metrics_builder.metrics.container_state_health_status.enabled = true;
  return cfg;
}

// The state counts belong to no container, so their resource has no container.id and gets a
// placeholder name. Being a set, the result hides duplicates as well as order.
std::set<std::string> ResourceIDs(const tmetric::Metrics& md) {
  std::set<std::string> ids;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    auto [v, ok] = md.ResourceMetrics().At(i).Resource().Attributes().Get("container.id");
    ids.insert(ok ? std::string(v.Str()) : std::string("<state counts>"));
  }
  return ids;
}

TEST(ReceiverTest, ScrapesEveryMonitoredContainer) {
  docker::dockertest::FakeEngine engine;
  // TEAM is in the configured mapping and SECRET is not, so just the first may turn up among the
  // resource attributes.
  engine.Add({.id = "a", .name = "/web", .image = "nginx", .env = {"TEAM=payments", "SECRET=x"}});
  engine.Add({.id = "b", .name = "/db", .image = "postgres", .health = "healthy"});
  MetricsReceiver r(EngineConfig(engine, false), Settings());
  ASSERT_FALSE(r.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> got = r.Scrape(Context::Background());
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(ResourceIDs(got.data), (std::set<std::string>{"a", "b", "<state counts>"}));
  for (int i = 0; i < got.data.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = got.data.ResourceMetrics().At(i);
    auto [id, has_id] = rm.Resource().Attributes().Get("container.id");
    // Skipping is harmless here: the comparison of ids above has already shown that "a" is
    // present.
    if (!has_id || id.Str() != "a") continue;
    EXPECT_EQ(rm.Resource().Attributes().Get("team").first.Str(), "payments");
    EXPECT_FALSE(rm.Resource().Attributes().Get("SECRET").second);
    EXPECT_EQ(rm.ScopeMetrics().At(0).Scope().Version(), "1.2.3");
  }

  // A destroyed container: its fetch fails (partial), the store forgets it.
  engine.Destroy("b");
  got = r.Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_NE(got.err.Message().find("No such container: b"), std::string::npos) << got.err.Message();
  EXPECT_EQ(ResourceIDs(got.data), (std::set<std::string>{"a", "<state counts>"}));
  EXPECT_FALSE(r.Shutdown());
}

TEST(ReceiverTest, StreamModeWaitsForASample) {
  docker::dockertest::FakeEngine engine({.sample_interval = 50ms});
  auto observed = std::make_shared<ObserverCore>(Level::Debug);
  component::CreateSettings set = Settings();
  set.telemetry.logger = Logger::Nop().WithCore(observed);
  MetricsReceiver r(EngineConfig(engine, true), set);
  // Returning true means the request has been answered; false leaves it to the engine. Failing
  // only the stats paths lets Start list and inspect containers as usual.
  engine.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& req) {
    if (req.path.find("/stats") == std::string::npos) return false;
    w.WriteHeader(500);
    return true;
  });
  engine.Add({.id = "a", .name = "/web", .image = "nginx"});
  ASSERT_FALSE(r.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> first = r.Scrape(Context::Background());
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.err.Message(), "no stats available yet for container a");
  // Not even state counts appear: a container without a sample is not recorded, so it is not
  // counted either.
  EXPECT_EQ(ResourceIDs(first.data), (std::set<std::string>{}));
  // The stream is opened on another thread, so the log is polled, for 500 rounds of 10 ms at most.
  for (int i = 0; i < 500 && observed->WithMessage("Could not open stats stream for container, retrying").empty();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // One message exactly: the poll has to end before the next attempt, which would log again.
  ASSERT_EQ(observed->WithMessage("Could not open stats stream for container, retrying").size(), 1u);
  // From here on stats requests reach the engine, so the next attempt can succeed.
  engine.SetIntercept({});
  // The stream is opened again 3 s after its failed opening.
  const auto failed_at = std::chrono::steady_clock::now();
  scraper::Scraped<tmetric::Metrics> later;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    later = r.Scrape(Context::Background());
    if (!later.err) break;
  }
  EXPECT_FALSE(later.err) << later.err.Message();
  // The clock starts after the failure was noticed, when part of the 3 s wait has already gone by;
  // 2500 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 2500ms);
  EXPECT_EQ(ResourceIDs(later.data), (std::set<std::string>{"a", "<state counts>"}));
  EXPECT_FALSE(r.Shutdown());
}

TEST(ReceiverTest, EngineDownFailsTheStart) {
  // With start set to false the engine has an endpoint but serves nothing, so the container
  // listing is the request that fails.
  docker::dockertest::FakeEngine engine({.start = false});
  MetricsReceiver r(EngineConfig(engine, false), Settings());
  Error err = r.Start(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/containers/json"), std::string::npos) << err.Message();
  EXPECT_FALSE(r.Shutdown());

  // This receiver is shut down without any Start, unlike the one above, whose Start failed.
  MetricsReceiver never(EngineConfig(engine, false), Settings());
  EXPECT_FALSE(never.Shutdown());
}

}  // namespace
}  // namespace quarnel::dockerstatsreceiver
