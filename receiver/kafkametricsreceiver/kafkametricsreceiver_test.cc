/*
 * Tests the receiver at three levels: its config decoded from YAML, each scraper run alone over a
 * fake cluster client, and the whole receiver built by its factory on the real controller. In the
 * scraper tests a harness starts one scraper, the test sets the fake's answers and injected
 * errors, and helpers flatten the scraped metrics into maps that can be compared in full. The
 * fake's call record and the observed log accumulate over the scrapes of one test, so later counts
 * include earlier scrapes. Failures are told apart by kind: a partial error carries a count of
 * failed items, a plain one does not.
 */
#include "receiver/kafkametricsreceiver/kafkametricsreceiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "consumer/consumer.h"
#include "receiver/kafkametricsreceiver/factory.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::kafkametricsreceiver {
namespace {

using namespace std::chrono_literals;

// Follows the path of a real config: the factory's defaults first, the YAML laid over them, then
// validation. A key absent from the YAML therefore keeps its default, and the first step that
// fails supplies the error. Tests cannot tell from the result alone whether decoding or validation
// refused.
Result<Config> Decode(std::string_view yaml) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(cfg.get())) return err;
  if (Error err = cfgmap::Validate(*cfg)) return err;
  return *component::RecordOf<Config>(cfg);
}

TEST(ConfigTest, DefaultsAndOlderRefreshKey) {
  // An empty mapping sets nothing, so each value checked below is a default.
  Result<Config> d = Decode("{}");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->client.brokers, std::vector<std::string>{"localhost:9092"});
  EXPECT_EQ(d->client.client_id, "tessark");
  EXPECT_EQ(d->client.conn_idle_timeout, 540s);
  EXPECT_EQ(d->client.metadata.refresh_interval, 10min);
  EXPECT_EQ(d->client.metadata.retry.max, 20);
  EXPECT_EQ(d->client.metadata.retry.backoff, 250ms);
  EXPECT_EQ(d->controller.collection_interval, 60s);
  EXPECT_EQ(d->controller.initial_delay, 1s);
  EXPECT_EQ(d->topic_match, "^[^_].*$");
  EXPECT_EQ(d->group_match, ".*");
  EXPECT_TRUE(d->scrapers.empty());
  EXPECT_FALSE(d->metrics_builder.metrics.kafka_topic_log_retention_period.enabled);
  EXPECT_TRUE(d->metrics_builder.metrics.kafka_brokers.enabled);

  struct Case {
    std::string yaml;
    std::chrono::nanoseconds want;
  };
  // The older key fills the refresh interval only when the newer one is absent. With 5m under the
  // old key and 2m under the new one the result is 2 minutes in both orders, so the order of the
  // YAML keys must not decide.
  for (const Case& c : std::vector<Case>{{"refresh_frequency: 5m", 5min},
                                         {"refresh_frequency: 5m\nmetadata: {refresh_interval: 2m}", 2min},
                                         {"metadata: {refresh_interval: 2m}\nrefresh_frequency: 5m", 2min}}) {
    Result<Config> got = Decode(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->client.metadata.refresh_interval, c.want) << c.yaml;
  }

  Result<Config> set = Decode(
      "brokers: [a:9092, b:9093]\nscrapers: [brokers, topics, consumers]\nprotocol_version: v3.6\n"
      "auth: {sasl: {mechanism: PLAIN, username: u, password: secret-1}}\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->scrapers, (std::vector<std::string>{"brokers", "topics", "consumers"}));
  // Marshalling the decoded config back shows what a printed config would hold: the password comes
  // out masked, while an ordinary field such as the two-entry broker list survives.
  cfgmap::Conf shown = cfgmap::Conf::New();
  ASSERT_FALSE(shown.Marshal(*set));
  EXPECT_EQ(shown.Get("auth::sasl::password").str(), "[REDACTED]");
  EXPECT_EQ(shown.Get("brokers").list().size(), 2u);
}

TEST(ConfigTest, Refusals) {
  struct Case {
    std::string yaml;
    std::string err;  // contained in the message; empty: accepted
  };
  const std::vector<Case> cases = {
      {"brokers: []\nconn_idle_timeout: 0s\nprotocol_version: x", "brokers must be specified"},
      {"protocol_version: 2.8.0", ""},
      {"protocol_version: v3.6", ""},
      {"protocol_version: 0.10.2.1", ""},
      {"protocol_version: 2.8.0.1", "invalid protocol version: \"2.8.0.1\""},
      {"protocol_version: '0.11'", "invalid protocol version: \"0.11\""},
      {"protocol_version: '9.1'", "invalid protocol version: \"9.1\""},
      {"conn_idle_timeout: 0s", "conn_idle_timeout (0s) must be positive"},
      {"metadata: {retry: {max: 0}}", ""},
      {"metadata: {retry: {max: -1}}", "metadata::retry::max (-1) must be non-negative"},
      {"metadata: {retry: {backoff: -1s}}", "metadata::retry::backoff (-1s) must be non-negative"},
      {"auth: {sasl: {mechanism: plain, username: u, password: p}}",
       "mechanism should be one of 'PLAIN', 'AWS_MSK_IAM_OAUTHBEARER', 'OAUTHBEARER', 'SCRAM-SHA-256' or "
       "'SCRAM-SHA-512'. configured value plain"},
      {"auth: {sasl: {mechanism: SCRAM-SHA-512, username: u}}", "password is required"},
      {"auth: {sasl: {mechanism: SCRAM-SHA-256, password: p}}", "username is required"},
      {"auth: {sasl: {mechanism: OAUTHBEARER}}", "oauth2authclient extension is required"},
      {"auth: {sasl: {mechanism: OAUTHBEARER, oauthbearer_token_source: oauth2client}}", ""},
      {"auth: {sasl: {mechanism: AWS_MSK_IAM_OAUTHBEARER}}",
       "region is required for AWS_MSK_IAM_OAUTHBEARER mechanism"},
      {"auth: {sasl: {mechanism: PLAIN, username: u, password: p}, kerberos: {username: u}}",
       "only one of sasl or kerberos authentication can be configured"},
      {"metrics:\n  kafka.topic.partitions: {attributes: [partition]}",
       "metric kafka.topic.partitions doesn't have an attribute partition, valid attributes: [topic]"},
      {"metrics:\n  kafka.consumer_group.lag: {aggregation_strategy: AVG}",
       "invalid aggregation strategy \"AVG\", valid strategies: [sum, avg, min, max]"},
      {"metrics:\n  kafka.brokers: {aggregation_strategy: sum}", "aggregation_strategy"},
      {"scrapers: []\ncluster_alias: ''", ""},
  };
  for (const Case& c : cases) {
    Result<Config> got = Decode(c.yaml);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.yaml << ": " << got.error().Message();
      continue;
    }
    // A fatal assertion leaves the whole test, so a case that is wrongly accepted also stops the
    // cases after it. It is needed here because the next line reads the error, which an accepted
    // config does not have.
    ASSERT_FALSE(got.ok()) << c.yaml;
    // Searches for a substring, so a message may carry a path prefix or further errors around the
    // expected text.
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << got.error().Message();
  }
}

// A cluster-admin double: answers set per test, errors injectable per
// request.
class FakeAdmin final : public kafka::ClusterAdmin {
 public:
  // GetBrokerMetadata takes only the cluster ID from this value; its broker list comes from the
  // separate brokers field below. A broker test has to fill both if it wants both.
  kafka::Metadata metadata;
  std::vector<kafka::ResourceConfig> broker_configs, topic_configs;
  kafka::ListedOffsets ends, starts;
  std::vector<std::string> groups;
  std::vector<kafka::GroupLag> lag;
  // Keys are the strings passed to Failure, which differ from some method names: "Metadata" for
  // GetMetadata, "BrokerMetadata" for GetBrokerMetadata. A key that matches none of them injects
  // nothing and raises no complaint.
  std::map<std::string, Error> fail;  // request name -> error
  // Each request is noted before its injected error is looked up, so a failed request appears here
  // too. Nothing resets the list between scrapes; a test that checks a later scrape clears it
  // first.
  std::vector<std::string> calls;
  bool closed = false;

  Result<kafka::BrokerMetadata> GetBrokerMetadata(const Context&) override {
    calls.push_back("BrokerMetadata");
    if (Error e = Failure("BrokerMetadata")) return e;
    kafka::BrokerMetadata b{.cluster_id = metadata.cluster_id, .brokers = brokers};
    return b;
  }
  Result<kafka::Metadata> GetMetadata(const Context&) override {
    calls.push_back("Metadata");
    if (Error e = Failure("Metadata")) return e;
    return metadata;
  }
  // Checks run from narrow to broad: more than one ID is refused, then an error set for that
  // broker is returned, then one set for the whole request. The IDs are saved before any of them,
  // so described_brokers also shows refused calls.
  Result<std::vector<kafka::ResourceConfig>> DescribeBrokerConfigs(const Context&,
                                                                   const std::vector<int32_t>& ids) override {
    calls.push_back("DescribeBrokerConfigs");
    described_brokers.push_back(ids);
    // As the client and the brokers: one broker resource per call.
    if (ids.size() > 1) return Error::New("Only one ConfigResource of type BROKER is allowed per call");
    for (int32_t id : ids) {
      if (auto it = fail_broker.find(id); it != fail_broker.end()) return it->second;
    }
    if (Error e = Failure("DescribeBrokerConfigs")) return e;
    std::vector<kafka::ResourceConfig> out;
    for (const kafka::ResourceConfig& rc : broker_configs) {
      // Resource names are broker IDs in decimal, so ID 2 matches the name "2". A broker without a
      // prepared config yields an empty list, not an error.
      if (std::find_if(ids.begin(), ids.end(), [&](int32_t id) { return rc.name == std::to_string(id); }) !=
          ids.end()) {
        out.push_back(rc);
      }
    }
    return out;
  }
  // Ignores the topic names asked for and returns the prepared list whole. The tests therefore see
  // how the scraper handles the answer, not which names it sent.
  Result<std::vector<kafka::ResourceConfig>> DescribeTopicConfigs(const Context&,
                                                                  const std::vector<std::string>&) override {
    calls.push_back("DescribeTopicConfigs");
    if (Error e = Failure("DescribeTopicConfigs")) return e;
    return topic_configs;
  }
  Result<kafka::ListedOffsets> ListEndOffsets(const Context&, const std::vector<std::string>&) override {
    calls.push_back("ListEndOffsets");
    if (Error e = Failure("ListEndOffsets")) return e;
    return ends;
  }
  Result<kafka::ListedOffsets> ListStartOffsets(const Context&, const std::vector<std::string>&) override {
    calls.push_back("ListStartOffsets");
    if (Error e = Failure("ListStartOffsets")) return e;
    return starts;
  }
  Result<std::vector<std::string>> ListGroups(const Context&) override {
    calls.push_back("ListGroups");
    if (Error e = Failure("ListGroups")) return e;
    return groups;
  }
  // Keeps the requested groups for the test to inspect but does not filter by them, so the
  // prepared lag must already match the groups the test expects to be chosen.
  Result<std::vector<kafka::GroupLag>> Lag(const Context&, const std::vector<std::string>& asked) override {
    calls.push_back("Lag");
    lag_asked = asked;
    if (Error e = Failure("Lag")) return e;
    return lag;
  }
  // Only raises a flag; the fake goes on answering, and a test can read the flag after the
  // provider has let go of its pointer.
  void Close() override { closed = true; }

  std::vector<int32_t> brokers;
  std::vector<std::vector<int32_t>> described_brokers;  // per call
  std::map<int32_t, Error> fail_broker;                 // the description of one broker fails
  std::vector<std::string> lag_asked;

 private:
  // A default Error tests false, so a request with no injected error falls through the caller's if
  // and gives its prepared answer.
  Error Failure(const std::string& name) {
    auto it = fail.find(name);
    return it == fail.end() ? Error() : it->second;
  }
};

// "metric{attr=value,...}" -> the values of its points, attributes in a
// fixed order.
std::map<std::string, std::vector<int64_t>> Points(const tmetric::Metrics& md) {
  // Points from all resources and scopes are pooled under one key, and values with the same key
  // are appended. A point emitted twice thus shows as {3, 3} and fails a comparison with {3},
  // where a plain map of values would hide it.
  std::map<std::string, std::vector<int64_t>> out;
  for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
    tmetric::ScopeMetricsSlice scopes = md.ResourceMetrics().At(r).ScopeMetrics();
    for (int s = 0; s < scopes.Len(); ++s) {
      tmetric::MetricSlice ms = scopes.At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        // Any type other than gauge is read as a sum, and values are read as integers, so the
        // helper suits only integer gauges and sums.
        tmetric::NumberDataPointSlice dps = metric.Type() == tmetric::MetricTypeGauge ? metric.Gauge().DataPoints()
                                                                                      : metric.Sum().DataPoints();
        for (int p = 0; p < dps.Len(); ++p) {
          std::string key(metric.Name());
          std::string attrs;
          // This order fixes the key text, for example
          // "kafka.consumer_group.lag{group=app-1,topic=orders,partition=0}". Expected keys must
          // use the same order, and an attribute outside these four would not show in the key.
          for (const char* a : {"broker", "group", "topic", "partition"}) {
            auto [v, ok] = dps.At(p).Attributes().Get(a);
            if (!ok) continue;
            attrs += (attrs.empty() ? "" : ",") + std::string(a) + "=" + v.AsString();
          }
          if (!attrs.empty()) key += "{" + attrs + "}";
          out[key].push_back(dps.At(p).IntValue());
        }
      }
    }
  }
  return out;
}

std::map<std::string, std::string> ResourceAttrs(const tmetric::Metrics& md) {
  std::map<std::string, std::string> out;
  // A scrape that fails outright has no resource at all, so the length is checked before At(0).
  if (md.ResourceMetrics().Len() == 0) return out;
  // Only the first resource is read, and of it only these two attributes; an attribute that is
  // absent is left out of the map, which differs from one present but empty.
  for (const char* k : {"kafka.cluster.alias", "kafka.cluster.id"}) {
    auto [v, ok] = md.ResourceMetrics().At(0).Resource().Attributes().Get(k);
    if (ok) out[k] = std::string(v.Str());
  }
  return out;
}

class NopHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// One scraper of one kind over a fake, started.
struct Harness {
  // A fatal gtest assertion cannot be used in a constructor, so a failed step throws and gtest
  // reports the exception as a test failure. The fake's answers are set after construction, which
  // works because starting the scraper does not build a client; that waits for the first scrape.
  explicit Harness(std::string kind, Config cfg = {}) : admin(std::make_shared<FakeAdmin>()) {
    observed = std::make_shared<ObserverCore>(Level::Debug);
    set.telemetry.logger = Logger::Nop().WithCore(observed);
    set.build_info.version = "9.9.9";
    // The factory function hands out the harness's own fake, so a test and the scraper work on the
    // same object. It captures this, so the harness must not be copied or moved while the provider
    // lives.
    provider = std::make_shared<AdminProvider>(
        cfg.client, set.telemetry.logger,
        [this](const Context&, const std::shared_ptr<component::Host>&, const configkafka::ClientConfig&,
               const Logger&) { return Result<std::shared_ptr<kafka::ClusterAdmin>>(admin); });
    Result<std::shared_ptr<scraper::Metrics>> s = (*FindScraper(kind))(Context::Background(), provider, cfg, set);
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    scraper = *s;
    if (scraper->Start(Context::Background(), std::make_shared<NopHost>())) throw std::runtime_error("start");
  }
  // Pairs the Start in the constructor with a Shutdown, so the provider's holder count is given
  // back. The result is dropped because a destructor has no way to pass it on.
  ~Harness() { (void)scraper->Shutdown(Context::Background()); }
  scraper::Scraped<tmetric::Metrics> Scrape() { return scraper->ScrapeMetrics(Context::Background()); }

  // Members are destroyed in reverse order, so the scraper goes before the provider, and the
  // provider before the fake that its function refers to.
  std::shared_ptr<FakeAdmin> admin;
  std::shared_ptr<ObserverCore> observed;
  component::CreateSettings set;
  std::shared_ptr<AdminProvider> provider;
  std::shared_ptr<scraper::Metrics> scraper;
};

// Gives -1 for a plain error and for no error, so comparing with a count of zero or more also
// proves that the error is a partial one.
int64_t PartialCount(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

kafka::ConfigEntry Entry(std::string key, std::string value) { return {std::move(key), std::move(value)}; }

TEST(BrokerScraperTest, BrokersAndRetention) {
  Config cfg;
  cfg.metrics_builder.metrics.kafka_broker_log_retention_period.enabled = true;
  cfg.metrics_builder.resource_attributes.kafka_cluster_id.enabled = true;
  Harness h("brokers", cfg);
  // Deliberately out of order: the descriptions are expected one broker at a time in ascending ID
  // order, {1}, {2}, {3}.
  h.admin->brokers = {3, 1, 2};
  h.admin->metadata.cluster_id = "cluster-x";
  // Broker 1 gives 168 hours, which is 168 * 3600 = 604800 seconds. Broker 2's "1.5" is not a
  // whole number and broker 3's resource carries its own error, so two items fail and one point is
  // recorded. The entry named "other" is passed over.
  h.admin->broker_configs = {{"1", {Entry("log.retention.hours", "168"), Entry("other", "x")}, {}},
                             {"2", {Entry("log.retention.hours", "1.5")}, {}},
                             {"3", {}, Error::New("not authorised")}};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_EQ(h.admin->described_brokers, (std::vector<std::vector<int32_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(PartialCount(got.err), 2) << got.err.Message();
  EXPECT_NE(got.err.Message().find("broker 2: cannot parse log.retention.hours=\"1.5\": "), std::string::npos)
      << got.err.Message();
  EXPECT_NE(got.err.Message().find("broker 3: not authorised"), std::string::npos) << got.err.Message();
  std::map<std::string, std::vector<int64_t>> want = {{"kafka.brokers", {3}},
                                                      {"kafka.broker.log_retention_period{broker=1}", {604800}}};
  EXPECT_EQ(Points(got.data), want);
  EXPECT_EQ(ResourceAttrs(got.data), (std::map<std::string, std::string>{{"kafka.cluster.id", "cluster-x"}}));

  // One broker's description fails: that broker's partial error and a
  // warning naming it; the others are recorded.
  h.admin->fail_broker[1] = Error::New("connection refused");
  got = h.Scrape();
  // Broker 1 now fails in the request, broker 2 still in parsing and broker 3 still in its
  // resource, which makes three. The only retention point came from broker 1, so just the broker
  // count is left.
  EXPECT_EQ(PartialCount(got.err), 3) << got.err.Message();
  EXPECT_NE(got.err.Message().find("broker 1: connection refused"), std::string::npos) << got.err.Message();
  const auto warned = h.observed->WithMessage("librdkafka: DescribeBrokerConfigs failed");
  // One match over two scrapes shows that the warning belongs to a failed request; the parse error
  // and the resource error of the first scrape did not log it.
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_NE(warned[0].Find("broker"), nullptr);
  EXPECT_EQ(warned[0].Find("broker")->AsInt(), 1);
  EXPECT_EQ(Points(got.data), (std::map<std::string, std::vector<int64_t>>{{"kafka.brokers", {3}}}));
  h.admin->fail_broker.clear();

  // Every description fails: one warning and one partial error counting every broker.
  h.admin->fail["DescribeBrokerConfigs"] = Error::New("timed out");
  got = h.Scrape();
  EXPECT_EQ(PartialCount(got.err), 3);
  // When no description succeeds the errors collapse into one text without a broker prefix, yet
  // the count remains 3, one for each broker.
  EXPECT_EQ(got.err.Message(), "DescribeBrokerConfigs: timed out");
  // The log still holds the warning of the scrape before, so one new warning brings the total to
  // 2.
  EXPECT_EQ(h.observed->WithMessage("librdkafka: DescribeBrokerConfigs failed").size(), 2u);
  EXPECT_EQ(Points(got.data), (std::map<std::string, std::vector<int64_t>>{{"kafka.brokers", {3}}}));

  // The metadata fails: a plain error, nothing else asked.
  h.admin->fail["BrokerMetadata"] = Error::New("all brokers down");
  // Drops the requests of the earlier scrapes, so the comparison below covers this scrape alone.
  h.admin->calls.clear();
  got = h.Scrape();
  EXPECT_EQ(got.err.Message(), "all brokers down");
  EXPECT_FALSE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(h.admin->calls, std::vector<std::string>{"BrokerMetadata"});
}

// Retention and the cluster ID are off by default, so there is no reason to describe any broker
// and the resource carries neither of the two attributes.
TEST(BrokerScraperTest, DefaultsAskOnlyMetadataAndRecordEachCall) {
  Harness h("brokers");
  h.admin->brokers = {1};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(h.admin->calls, std::vector<std::string>{"BrokerMetadata"});
  EXPECT_EQ(Points(got.data), (std::map<std::string, std::vector<int64_t>>{{"kafka.brokers", {1}}}));
  EXPECT_TRUE(ResourceAttrs(got.data).empty());
}

kafka::Metadata Topics() {
  kafka::Metadata md;
  md.cluster_id = "c1";
  // Each partition lists its ID, its replicas and its in-sync replicas: partition 0 of "orders"
  // has three replicas with two in sync. The other topics cover the edges: a leading underscore
  // that the default filter rejects, a topic flagged internal, and one without partitions.
  md.topics = {{"orders", false, {{0, {1, 2, 3}, {1, 2}}, {1, {2, 3, 1}, {2, 3, 1}}}},
               {"_schemas", false, {{0, {1}, {1}}}},
               {"__consumer_offsets", true, {{0, {1}, {1}}}},
               {"empty", false, {}}};
  return md;
}

TEST(TopicScraperTest, TopicsPartitionsAndOffsets) {
  Harness h("topics");
  h.admin->metadata = Topics();
  // Partition 1 has an error in place of an end offset. Its 0 must not be recorded as a current
  // offset, while its start offset of 5 still is, since the two listings are judged separately.
  h.admin->ends = {{"orders", {{0, {150, {}}}, {1, {0, Error::New("leader not available")}}}}};
  h.admin->starts = {{"orders", {{0, {10, {}}}, {1, {5, {}}}}}};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_EQ(PartialCount(got.err), 1);
  EXPECT_EQ(got.err.Message(), "topic orders partition 1: end offset error: leader not available");
  std::map<std::string, std::vector<int64_t>> want = {
      {"kafka.topic.partitions{topic=orders}", {2}},
      {"kafka.topic.partitions{topic=empty}", {0}},
      {"kafka.partition.replicas{topic=orders,partition=0}", {3}},
      {"kafka.partition.replicas{topic=orders,partition=1}", {3}},
      {"kafka.partition.replicas_in_sync{topic=orders,partition=0}", {2}},
      {"kafka.partition.replicas_in_sync{topic=orders,partition=1}", {3}},
      {"kafka.partition.current_offset{topic=orders,partition=0}", {150}},
      {"kafka.partition.oldest_offset{topic=orders,partition=0}", {10}},
      {"kafka.partition.oldest_offset{topic=orders,partition=1}", {5}},
  };
  EXPECT_EQ(Points(got.data), want);
  // With the default metrics: three requests, no config description.
  EXPECT_EQ(h.admin->calls, (std::vector<std::string>{"Metadata", "ListEndOffsets", "ListStartOffsets"}));
}

// The metadata lists partitions in any order; the offset answers may lack
// some and hold others: each partition gets its own offsets, or none.
TEST(TopicScraperTest, OffsetsFollowThePartitionNotTheListOrder) {
  Harness h("topics");
  kafka::Metadata md;
  // Partition 3 stands first in the list and must still get 103, not the first offset listed.
  // Partition 5 has no end offset and 6 has no start offset, so each lacks that one point. The
  // answers for 4 and 7 belong to no listed partition and are ignored.
  md.topics = {
      {"t", false, {{3, {1}, {1}}, {0, {1}, {1}}, {1, {1}, {1}}, {2, {1}, {1}}, {5, {1}, {1}}, {6, {1}, {1}}}}};
  h.admin->metadata = md;
  h.admin->ends = {
      {"t", {{0, {100, {}}}, {1, {101, {}}}, {2, {102, {}}}, {3, {103, {}}}, {4, {104, {}}}, {6, {106, {}}}}}};
  h.admin->starts = {{"t", {{1, {11, {}}}, {5, {15, {}}}, {7, {17, {}}}}}};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  // Missing offsets are left out silently; only an offset that carries an error counts as a
  // failure.
  EXPECT_FALSE(got.err) << got.err.Message();
  std::map<std::string, std::vector<int64_t>> current, oldest;
  // Keeps only the two offset metrics, so the partition and replica points of this topic need not
  // be listed.
  for (const auto& [key, values] : Points(got.data)) {
    if (key.starts_with("kafka.partition.current_offset")) current[key] = values;
    if (key.starts_with("kafka.partition.oldest_offset")) oldest[key] = values;
  }
  EXPECT_EQ(current, (std::map<std::string, std::vector<int64_t>>{
                         {"kafka.partition.current_offset{topic=t,partition=0}", {100}},
                         {"kafka.partition.current_offset{topic=t,partition=1}", {101}},
                         {"kafka.partition.current_offset{topic=t,partition=2}", {102}},
                         {"kafka.partition.current_offset{topic=t,partition=3}", {103}},
                         {"kafka.partition.current_offset{topic=t,partition=6}", {106}},
                     }));
  EXPECT_EQ(oldest, (std::map<std::string, std::vector<int64_t>>{
                        {"kafka.partition.oldest_offset{topic=t,partition=1}", {11}},
                        {"kafka.partition.oldest_offset{topic=t,partition=5}", {15}},
                    }));
}

TEST(TopicScraperTest, InternalTopicsStayOutWhateverTheFilter) {
  Config cfg;
  // This pattern matches both underscore topics, so the internal flag alone makes the difference:
  // "_schemas" is not flagged and comes through, "__consumer_offsets" is flagged and does not.
  cfg.topic_match = ".*";
  Harness h("topics", cfg);
  h.admin->metadata = Topics();
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_FALSE(got.err) << got.err.Message();
  std::map<std::string, std::vector<int64_t>> points = Points(got.data);
  EXPECT_EQ(points.count("kafka.topic.partitions{topic=_schemas}"), 1u);
  EXPECT_EQ(points.count("kafka.topic.partitions{topic=__consumer_offsets}"), 0u);
}

TEST(TopicScraperTest, ConfigsAndTheirErrors) {
  Config cfg;
  auto& m = cfg.metrics_builder.metrics;
  m.kafka_topic_log_retention_period.enabled = true;
  m.kafka_topic_log_retention_size.enabled = true;
  m.kafka_topic_replication_factor.enabled = true;
  // Turning off the metrics that are on by default and come from the metadata keeps the expected
  // map down to the three enabled here.
  m.kafka_partition_replicas.enabled = false;
  m.kafka_partition_replicas_in_sync.enabled = false;
  m.kafka_topic_partitions.enabled = false;
  Harness h("topics", cfg);
  h.admin->metadata = Topics();
  h.admin->metadata.topics.push_back({"logs", false, {{0, {1, 2}, {1, 2}}}});
  h.admin->metadata.topics.push_back({"denied", false, {{0, {1}, {1}}}});
  // Retention times turn from milliseconds to seconds: 604800000 becomes 604800, and -1 becomes 0
  // by whole-number division. Sizes pass unchanged, so -1 stays -1. The "x" for
  // min.insync.replicas causes no error because its metric is off. That leaves two failures, the
  // size "7d" and the denied topic.
  h.admin->topic_configs = {
      {"orders",
       {Entry("retention.ms", "604800000"), Entry("retention.bytes", "-1"), Entry("min.insync.replicas", "x")},
       {}},
      {"logs", {Entry("retention.ms", "-1"), Entry("retention.bytes", "7d")}, {}},
      {"denied", {}, Error::New("topic authorization failed")},
  };
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_EQ(PartialCount(got.err), 2) << got.err.Message();
  EXPECT_NE(got.err.Message().find("topic logs: parse retention.bytes=\"7d\": "), std::string::npos)
      << got.err.Message();
  EXPECT_NE(got.err.Message().find("topic denied: topic authorization failed"), std::string::npos);
  std::map<std::string, std::vector<int64_t>> want = {
      {"kafka.topic.log_retention_period{topic=orders}", {604800}},
      {"kafka.topic.log_retention_period{topic=logs}", {0}},
      {"kafka.topic.log_retention_size{topic=orders}", {-1}},
      {"kafka.topic.replication_factor{topic=orders}", {3}},
      {"kafka.topic.replication_factor{topic=logs}", {2}},
      {"kafka.topic.replication_factor{topic=denied}", {1}},
  };
  EXPECT_EQ(Points(got.data), want);

  // A failed end-offset listing alone drops the data; with a partial error
  // beside it the data stays and the text holds both.
  h.admin->topic_configs = {};
  h.admin->fail["ListEndOffsets"] = Error::New("broker down");
  got = h.Scrape();
  EXPECT_FALSE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.err.Message(), "librdkafka: ListEndOffsets failed: broker down");
  h.admin->topic_configs = {{"orders", {Entry("retention.ms", "soon")}, {}}};
  got = h.Scrape();
  // The count covers only the unreadable "soon"; the failed listing adds its text but no item.
  EXPECT_EQ(PartialCount(got.err), 1);
  EXPECT_NE(got.err.Message().find("librdkafka: ListEndOffsets failed: broker down"), std::string::npos);
  EXPECT_NE(got.err.Message().find("topic orders: parse retention.ms=\"soon\""), std::string::npos);

  h.admin->fail["DescribeTopicConfigs"] = Error::New("timeout");
  h.admin->fail.erase("ListEndOffsets");
  got = h.Scrape();
  // The four are "orders", "empty", "logs" and "denied"; the underscore topic and the internal one
  // are not selected and do not count.
  EXPECT_EQ(PartialCount(got.err), 4);  // the selected topics
  EXPECT_EQ(got.err.Message(), "DescribeTopicConfigs: timeout");
  EXPECT_EQ(h.observed->WithMessage("librdkafka: DescribeTopicConfigs failed").size(), 1u);

  // The config failure is still injected but cannot show, because a metadata failure ends the
  // scrape before any topic is known.
  h.admin->fail["Metadata"] = Error::New("no brokers");
  got = h.Scrape();
  EXPECT_EQ(got.err.Message(), "librdkafka: Metadata failed: no brokers");
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  EXPECT_EQ(h.observed->WithMessage("librdkafka: Metadata failed").size(), 1u);
}

// Builds a group answer with no group-level error; a test that needs one sets describe_err or
// fetch_err afterwards. The lag map goes from topic to partition to cell, and a cell holds the
// committed offset, the lag and an error.
kafka::GroupLag Group(std::string name, std::vector<std::string> members,
                      std::map<std::string, std::map<int32_t, kafka::LagCell>> lag) {
  return {std::move(name), {}, {}, std::move(members), std::move(lag)};
}

TEST(ConsumerScraperTest, OffsetsLagsAndSums) {
  Config cfg;
  cfg.group_match = "^app";
  Harness h("consumers", cfg);
  h.admin->groups = {"app-1", "app-2", "other"};
  // An offset of -1 means nothing was committed: partition 2 gets no points and stays out of the
  // sums, so "orders" gives 100 + 200 = 300 and 50 + 60 = 110. "untouched" has only such a cell
  // and so no sums either. In "ahead" the commit 90 is past the end 80, and the lag is 0, not -10.
  // The default topic filter drops "_internal".
  h.admin->lag = {
      Group("app-1", {"m1", "m2"},
            {{"orders",
              {{0, {100, kafka::LagOf(100, 150), {}}}, {1, {200, kafka::LagOf(200, 260), {}}}, {2, {-1, 0, {}}}}},
             {"ahead", {{0, {90, kafka::LagOf(90, 80), {}}}}},
             {"untouched", {{0, {-1, 0, {}}}}},
             {"_internal", {{0, {5, 1, {}}}}}}),
      Group("app-2", {}, {{"orders", {{0, {1, 0, Error::New("not coordinator")}}}}}),
  };
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  // The group filter is applied before the lag request, so "other" is never asked about.
  EXPECT_EQ(h.admin->lag_asked, (std::vector<std::string>{"app-1", "app-2"}));
  EXPECT_EQ(PartialCount(got.err), 1);
  EXPECT_EQ(got.err.Message(),
            "librdkafka: returned either the commit error, or the list end offsets error. group=app-2, "
            "topic=orders, partition=0, error=not coordinator");
  std::map<std::string, std::vector<int64_t>> want = {
      {"kafka.consumer_group.members{group=app-1}", {2}},
      {"kafka.consumer_group.members{group=app-2}", {0}},
      {"kafka.consumer_group.offset{group=app-1,topic=orders,partition=0}", {100}},
      {"kafka.consumer_group.offset{group=app-1,topic=orders,partition=1}", {200}},
      {"kafka.consumer_group.lag{group=app-1,topic=orders,partition=0}", {50}},
      {"kafka.consumer_group.lag{group=app-1,topic=orders,partition=1}", {60}},
      {"kafka.consumer_group.offset_sum{group=app-1,topic=orders}", {300}},
      {"kafka.consumer_group.lag_sum{group=app-1,topic=orders}", {110}},
      {"kafka.consumer_group.offset{group=app-1,topic=ahead,partition=0}", {90}},
      {"kafka.consumer_group.lag{group=app-1,topic=ahead,partition=0}", {0}},
      {"kafka.consumer_group.offset_sum{group=app-1,topic=ahead}", {90}},
      {"kafka.consumer_group.lag_sum{group=app-1,topic=ahead}", {0}},
  };
  EXPECT_EQ(Points(got.data), want);
  // No broker metadata is requested, because the cluster ID attribute is off here.
  EXPECT_EQ(h.admin->calls, (std::vector<std::string>{"ListGroups", "Lag"}));
}

TEST(ConsumerScraperTest, GroupErrorsAndFailures) {
  Config cfg;
  cfg.metrics_builder.resource_attributes.kafka_cluster_id.enabled = true;
  Harness h("consumers", cfg);
  h.admin->metadata.cluster_id = "c9";
  h.admin->groups = {"a", "b"};
  // The two errors differ in what survives. Group "a" could not be described, so even its member
  // count is left out. Group "b" was described and only its offsets failed, so its one member is
  // still reported.
  kafka::GroupLag a = Group("a", {}, {});
  a.describe_err = Error::New("group coordinator not available");
  kafka::GroupLag b = Group("b", {"m"}, {});
  b.fetch_err = Error::New("offsets unavailable");
  h.admin->lag = {a, b};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_EQ(PartialCount(got.err), 2);
  EXPECT_EQ(got.err.Message(),
            "librdkafka: returned error from describing the group. group=a, error=group coordinator not available; "
            "librdkafka: returned error from fetching offsets. group=b, error=offsets unavailable");
  EXPECT_EQ(Points(got.data),
            (std::map<std::string, std::vector<int64_t>>{{"kafka.consumer_group.members{group=b}", {1}}}));
  EXPECT_EQ(ResourceAttrs(got.data), (std::map<std::string, std::string>{{"kafka.cluster.id", "c9"}}));

  // The cluster ID lookup fails: only a warning, the resource lacks it.
  h.admin->fail["BrokerMetadata"] = Error::New("down");
  got = h.Scrape();
  // The count stays at 2, from the two group errors; the failed lookup is not added to it.
  EXPECT_EQ(PartialCount(got.err), 2);
  EXPECT_TRUE(ResourceAttrs(got.data).empty());
  EXPECT_EQ(h.observed->WithMessage("librdkafka: BrokerMetadata failed; kafka.cluster.id will be omitted").size(), 1u);

  struct Case {
    std::string request, want;
  };
  for (const Case& c : std::vector<Case>{{"Lag", "librdkafka: Lag failed: boom"},
                                         {"ListGroups", "librdkafka: ListGroupsByType failed: boom"}}) {
    // Assigning the whole map also removes the BrokerMetadata error set above, so each case has
    // exactly one failing request. The key "ListGroups" is the fake's own name, while the error
    // text says ListGroupsByType.
    h.admin->fail = {{c.request, Error::New("boom")}};
    got = h.Scrape();
    EXPECT_EQ(got.err.Message(), c.want);
    EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  }
}

TEST(ConsumerScraperTest, NoMatchingGroupAsksNothingMore) {
  Config cfg;
  cfg.group_match = "^none$";
  Harness h("consumers", cfg);
  h.admin->groups = {"app"};
  scraper::Scraped<tmetric::Metrics> got = h.Scrape();
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(Points(got.data).empty());
  // With no group left after filtering there is nothing to ask a lag for, so the scrape ends after
  // the listing, without an error.
  EXPECT_EQ(h.admin->calls, std::vector<std::string>{"ListGroups"});
}

TEST(ScraperTest, ConstructionErrors) {
  struct Case {
    std::string kind, topic_match, group_match, want;
  };
  // With both patterns broken the consumer scraper names group_match, so that one is compiled
  // first. The broker scraper uses neither pattern and accepts both broken ones.
  const std::vector<Case> cases = {
      {"topics", "(", ".*", "failed to compile topic filter: "},
      {"consumers", "(", "(", "failed to compile group_match: "},
      {"consumers", "(", ".*", "failed to compile topic filter: "},
      {"brokers", "(", "(", ""},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.topic_match = c.topic_match;
    cfg.group_match = c.group_match;
    // The factory function is empty, and calling an empty std::function throws. Passing it proves
    // that creating a scraper never tries to build a client.
    auto provider = std::make_shared<AdminProvider>(cfg.client, Logger::Nop(), NewAdminFunc());
    Result<std::shared_ptr<scraper::Metrics>> s = (*FindScraper(c.kind))(Context::Background(), provider, cfg,
                                                                         component::CreateSettings{});
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.kind;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.kind;
    // rfind with position 0 matches only at the start, so this is a prefix check; the text after
    // it comes from the pattern compiler and is left open.
    EXPECT_EQ(s.error().Message().rfind(c.want, 0), 0u) << s.error().Message();
  }
}

TEST(FactoryTest, TypeAliasAndUnknownScraper) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "kafka_metrics");
  EXPECT_EQ(f->DeprecatedAlias().String(), "kafkametrics");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Undefined);
  Config rec;
  // Scraper names are matched exactly: "brokers" is found, "Brokers" is not. The record goes to
  // the factory without the validation step, and the error comes from CreateMetrics, before any
  // start.
  rec.scrapers = {"brokers", "Brokers"};
  component::ConfigPtr cfg = component::NewConfig(rec);
  Result<consumer::ConsumerPtr<tmetric::Metrics>> sink = consumer::NewMetrics(
      [](const Context&, tmetric::Metrics) { return Error(); });
  ASSERT_TRUE(sink.ok());
  component::CreateSettings set;
  set.id = component::MustNewID("kafka_metrics");
  auto got = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "no scraper found for key: Brokers");
}

// The receiver through its factory, on the real controller: three scrapers
// share one client, made at the first scrape and closed by the last
// shutdown; a client that cannot be made fails each scrape and is tried
// again.
TEST(ReceiverTest, SharedClientAndAlias) {
  auto admin = std::make_shared<FakeAdmin>();
  admin->brokers = {1, 2};
  admin->metadata = Topics();
  // Guards builds, failures_left and batches, which the factory function and the sink change while
  // the test waits on its own thread.
  std::mutex mu;
  std::condition_variable cv;
  int builds = 0;
  // The first two attempts are refused and the third builds the client. Refused attempts are not
  // counted in builds, so a correct run ends with builds at 1.
  int failures_left = 2;
  std::vector<tmetric::Metrics> batches;
  FactoryOptions fo{.new_admin = [&](const Context&, const std::shared_ptr<component::Host>&,
                                     const configkafka::ClientConfig&,
                                     const Logger&) -> Result<std::shared_ptr<kafka::ClusterAdmin>> {
    std::lock_guard lock(mu);
    if (failures_left > 0) {
      --failures_left;
      return Error::New("failed to load TLS config: open /nope/ca.pem: no such file");
    }
    ++builds;
    return std::shared_ptr<kafka::ClusterAdmin>(admin);
  }};
  std::shared_ptr<xreceiver::Factory> f = NewFactory(fo);
  Config rec;
  Config* c = &rec;
  c->scrapers = {"brokers", "topics", "consumers"};
  c->cluster_alias = "prod";
  c->metrics_builder.resource_attributes.kafka_cluster_alias.enabled = false;  // overridden by cluster_alias
  // Short enough that the retries after the two refused attempts come well within the wait below.
  c->controller.collection_interval = 20ms;
  c->controller.initial_delay = 0ms;
  component::ConfigPtr cfg = component::NewConfig(rec);
  auto observed = std::make_shared<ObserverCore>(Level::Debug);
  component::CreateSettings set;
  // The older type name is used on purpose: the factory must also accept an ID of its deprecated
  // alias.
  set.id = component::MustNewIDWithName("kafkametrics", "legacy");
  set.telemetry.logger = Logger::Nop().WithCore(observed);
  Result<consumer::ConsumerPtr<tmetric::Metrics>> sink = consumer::NewMetrics([&](const Context&, tmetric::Metrics md) {
    std::lock_guard lock(mu);
    batches.push_back(md);
    cv.notify_all();
    return Error();
  });
  ASSERT_TRUE(sink.ok());
  auto r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  {
    // The lock sits in a block of its own so that it is released before Start; the factory
    // function and the sink both need it.
    std::lock_guard lock(mu);
    EXPECT_EQ(builds, 0);  // nothing is contacted before the first scrape
  }
  ASSERT_FALSE((*r)->Start(Context::Background(), std::make_shared<NopHost>()));
  {
    std::unique_lock lock(mu);
    // Scrapes that fail can deliver batches without points, so the wait looks for a batch that has
    // some instead of for the first batch. The lock is released while waiting, which lets the sink
    // add batches, and after 10 seconds the test gives up.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      for (const tmetric::Metrics& md : batches) {
        if (!Points(md).empty()) return true;
      }
      return false;
    }));
  }
  // Runs without the mutex held: a sink call still in progress needs it, and holding it across
  // Shutdown could block both sides.
  ASSERT_FALSE((*r)->Shutdown(Context::Background()));
  EXPECT_TRUE(admin->closed);
  std::lock_guard lock(mu);
  EXPECT_EQ(builds, 1);
  EXPECT_FALSE(observed->WithMessage("Error scraping metrics").empty());
  bool failed_text = false;
  for (const ObserverCore::Logged& l : observed->WithMessage("Error scraping metrics")) {
    // Log entries for other failures may be present too, so one entry with the wrapped build error
    // is enough.
    const Plain* e = l.Find("error");
    if (e != nullptr && e->AsString().starts_with("failed to create librdkafka admin client: failed to load TLS"))
      failed_text = true;
  }
  EXPECT_TRUE(failed_text);
  for (const tmetric::Metrics& md : batches) {
    for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
      // Each resource of every batch must carry the alias, even though its switch was set to false
      // above: a non-empty cluster_alias turns it on.
      auto [v, ok] = md.ResourceMetrics().At(i).Resource().Attributes().Get("kafka.cluster.alias");
      EXPECT_TRUE(ok);
      EXPECT_EQ(v.Str(), "prod");
    }
  }
}

TEST(AdminProviderTest, LastReleaseCloses) {
  auto admin = std::make_shared<FakeAdmin>();
  int builds = 0;
  AdminProvider p(configkafka::NewDefaultClientConfig(), Logger::Nop(),
                  [&](const Context&, const std::shared_ptr<component::Host>&, const configkafka::ClientConfig&,
                      const Logger&) -> Result<std::shared_ptr<kafka::ClusterAdmin>> {
                    ++builds;
                    return std::shared_ptr<kafka::ClusterAdmin>(admin);
                  });
  // The count stays at 0 and does not go to -1. Otherwise the three holders below would count only
  // 2, and the client would close one release too early.
  p.Release();  // a scraper shut down without a start
  EXPECT_EQ(p.RefCount(), 0);
  for (int i = 0; i < 3; ++i) p.Retain();
  // The first call builds the client and the second returns the one kept, so builds stays at 1.
  // The null host is harmless here because this factory function does not use it.
  ASSERT_TRUE(p.Admin(Context::Background(), nullptr).ok());
  ASSERT_TRUE(p.Admin(Context::Background(), nullptr).ok());
  EXPECT_EQ(builds, 1);
  p.Release();
  p.Release();
  // Two releases bring the count from 3 to 1, and one remaining holder keeps the client open; the
  // third release takes it to 0 and closes it.
  EXPECT_TRUE(p.HasClient());
  EXPECT_FALSE(admin->closed);
  p.Release();
  EXPECT_FALSE(p.HasClient());
  EXPECT_TRUE(admin->closed);
}

}  // namespace
}  // namespace quarnel::kafkametricsreceiver
