/*
 * Checks the configuration from YAML text to decoded values or error text. A shared helper runs
 * decoding and then validation, so a case may fail at either step and is judged by its message
 * alone. The cases cover the defaults with the factory's type and stability, explicit values that
 * replace defaults, and refused input.
 */
#include "receiver/elasticsearchreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/elasticsearchreceiver/factory.h"

namespace quarnel::elasticsearchreceiver {
namespace {

using namespace std::chrono_literals;

// Begins with a default Config, so whatever the YAML omits shows the default in the result. The
// first failing step ends the run, so validation never sees a half-decoded object.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

TEST(ElasticsearchConfigTest, DefaultsAndFactory) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "elasticsearch");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  // An empty map, not an absent section, so decoding and validation both run and the defaults must
  // pass validation by themselves.
  Result<Config> c = Decode("{}");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->client.endpoint, "http://localhost:9200");
  EXPECT_EQ(c->client.timeout, 10s);
  EXPECT_EQ(c->controller.collection_interval, 10s);
  EXPECT_EQ(c->controller.initial_delay, 1s);
  EXPECT_EQ(c->controller.timeout, 0s);
  EXPECT_EQ(c->nodes, std::vector<std::string>{"_all"});
  EXPECT_EQ(c->indices, std::vector<std::string>{"_all"});
  // Joined with `||`, so the check fails if even one of the three switches defaults to true.
  EXPECT_FALSE(c->skip_cluster_metrics || c->cluster_stats_master_only || c->index_stats_master_only);
}

TEST(ElasticsearchConfigTest, Decoding) {
  Result<Config> c = Decode(R"(
timeout: 30s
nodes: []
indices: [logs-a, logs-b]
username: monitor
password: pw
metrics:
  elasticsearch.node.thread_pool.threads:
    attributes: [thread_pool_name]
    aggregation_strategy: max
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The YAML holds a single `timeout`, yet both structs must show 30s: the client takes it in its
  // own decode and the controller in the one that follows.
  EXPECT_EQ(c->client.timeout, 30s);
  EXPECT_EQ(c->controller.timeout, 30s);
  // An explicit empty list has to replace the default `_all` rather than be treated as unset.
  EXPECT_TRUE(c->nodes.empty());
  EXPECT_EQ(c->indices, (std::vector<std::string>{"logs-a", "logs-b"}));
  EXPECT_EQ(std::string(c->password), "pw");
}

// Each pair is a section and a piece of text its error must contain. The third pair fixes the
// order and the newline between joined messages, credentials before endpoint. The metrics entries
// expect texts that Config::Validate does not produce itself, so they also cover the nested metric
// settings.
TEST(ElasticsearchConfigTest, Refused) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"username: u", "username was specified, but not password"},
      {"password: p", "password was specified, but not username"},
      {"{username: u, endpoint: ''}", "username was specified, but not password\nendpoint must be specified"},
      {"endpoint: localhost:9200", "endpoint scheme must be http or https"},
      {"endpoint: ftp://h:21", "endpoint scheme must be http or https"},
      {"endpoint: 'http://h:x'", "invalid endpoint 'http://h:x': invalid port \":x\" after host"},
      {"metrics: {elasticsearch.node.thread_pool.tasks.queued: {attributes: [state]}}",
       "metric elasticsearch.node.thread_pool.tasks.queued doesn't have an attribute state, valid attributes: "
       "[thread_pool_name]"},
      {"metrics: {jvm.memory.pool.max: {aggregation_strategy: median}}",
       "invalid aggregation strategy \"median\", valid strategies: [sum, avg, min, max]"},
      {"metrics: {elasticsearch.node.translog.size: {aggregation_strategy: sum}}", "aggregation_strategy"},
  };
  for (auto [yaml, want] : cases) {
    SCOPED_TRACE(yaml);
    Result<Config> c = Decode(yaml);
    ASSERT_FALSE(c.ok());
    // Searches for a substring, so a case may name just the telling part, as the last one does
    // with `aggregation_strategy`.
    EXPECT_NE(c.error().Message().find(want), std::string::npos) << c.error().Message();
  }
  // Validation compares the scheme with lower-case names only, so this passes because URL parsing
  // lowers `HTTPS` first.
  Result<Config> upper = Decode("endpoint: HTTPS://h:9200");
  EXPECT_TRUE(upper.ok()) << upper.error().Message();
}

}  // namespace
}  // namespace quarnel::elasticsearchreceiver
