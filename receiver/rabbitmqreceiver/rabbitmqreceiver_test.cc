#include <gtest/gtest.h>

#include <thread>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/rabbitmqreceiver/config.h"
#include "receiver/rabbitmqreceiver/factory.h"
#include "receiver/rabbitmqreceiver/scraper.h"
#include "scraper/scrapererror/scrapererror.h"
#include "simdjson.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/rabbitmq.h"
#include "tests/testservers/start.h"

namespace quarnel::rabbitmqreceiver {
namespace {

using namespace std::chrono_literals;

// The factory's default, then the section, then the validation walk.
Result<Config> Decode(std::string_view yaml) {
  component::ConfigPtr cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(cfg.get())) return err;
  if (Error err = cfgmap::Validate(*cfg)) return err;
  return *component::RecordOf<Config>(cfg);
}

TEST(ConfigTest, DefaultsAndSharedTimeout) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "rabbitmq");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);

  component::ConfigPtr def = f->CreateDefaultConfig();
  const Config* d = component::RecordOf<Config>(def);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->client.endpoint, "http://localhost:15672");
  EXPECT_EQ(d->controller.collection_interval, 10s);
  EXPECT_EQ(d->controller.initial_delay, 1s);
  EXPECT_EQ(d->controller.timeout, 0s);
  EXPECT_EQ(d->client.timeout, 10s);
  EXPECT_TRUE(d->metrics_builder.metrics.rabbitmq_message_current.enabled);
  EXPECT_FALSE(d->metrics_builder.metrics.rabbitmq_node_mem_used.enabled);
  EXPECT_FALSE(d->metrics_builder.resource_attributes.rabbitmq_cluster_name.enabled);

  Result<Config> c = Decode(
      "username: u\npassword: p\ntimeout: 5s\nusernmae: x\nmetrics:\n  rabbitmq.no.such: {}\n"
      "resource_attributes:\n  no.such: {}\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->controller.timeout, 5s);  // one key, both time-outs
  EXPECT_EQ(c->client.timeout, 5s);
  EXPECT_EQ(c->username, "u");
  EXPECT_EQ(c->ignored_keys, std::vector<std::string>{"usernmae (did you mean `username`?)"});

  cfgmap::Conf shown = cfgmap::Conf::New();
  ASSERT_FALSE(shown.Marshal(*c));
  Result<cfgmap::Value> v = cfgmap::Encode(*c, false);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->map().at("password").str(), "[REDACTED]");
  EXPECT_EQ(v->map().at("username").str(), "u");
}

TEST(ConfigTest, Refusals) {
  const struct {
    std::string yaml;
    std::string err;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"{}", "\"username\" not specified in config\n\"password\" not specified in config"},
      {"username: u\n", "\"password\" not specified in config"},
      {"username: u\npassword: p\nendpoint: 127.0.0.1:15672",
       "\"endpoint\" must be in the form of <scheme>://<hostname>:<port>: "},
      {"username: u\npassword: p\ncollection_interval: 0s", "\"collection_interval\": requires positive value"},
      {"username: u\npassword: p\nmetrics:\n  rabbitmq.message.acknowledged: {aggregation_strategy: sum}",
       "aggregation_strategy"},
      {"username: u\npassword: p\nmetrics:\n  rabbitmq.node.io_read_count: {enabled: true, attributes: [x]}",
       "attributes"},
      {"username: u\npassword: p\nmetrics:\n  rabbitmq.message.current: {attributes: [queue]}",
       "metric rabbitmq.message.current doesn't have an attribute queue, valid attributes: [state]"},
      {"username: u\npassword: p\nmetrics:\n  rabbitmq.message.current: {aggregation_strategy: ''}",
       "invalid aggregation strategy \"\", valid strategies: [sum, avg, min, max]"},
      {"username: u\npassword: p\nresource_attributes:\n  rabbitmq.queue.name: {enabled: true, enabeld: false}",
       "enabeld"},
      {"username: u\npassword: p\nresource_attributes:\n  rabbitmq.queue.name: {metrics_include: [{}]}",
       "must specify either strict or regex"},
  };
  for (const auto& c : cases) {
    Result<Config> got = Decode(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    const std::string msg = got.error().Message();
    EXPECT_NE(msg.find(c.err), std::string::npos) << c.yaml << "\n got: " << msg;
  }
  // Texts that parse as URI references pass, whatever their parts.
  for (const char* endpoint : {"localhost:15672", "http://broker", "''", "https://[::1]:15671/"}) {
    Result<Config> got = Decode(std::string("username: u\npassword: p\nendpoint: ") + endpoint);
    EXPECT_TRUE(got.ok()) << endpoint << ": " << got.error().Message();
  }
}

// The broker, started once and killed at the program's exit.
std::unique_ptr<testservers::RabbitMq> broker;

class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (broker == nullptr) broker = testservers::StartOrFail<testservers::RabbitMq>();
    mq_ = broker.get();
  }
  void SetUp() override {
    if (mq_ == nullptr) GTEST_SKIP() << testservers::RabbitMq::SkipReason();
  }
  static Config BrokerConfig() {
    Config cfg;
    cfg.client.endpoint = mq_->Endpoint();
    cfg.username = testservers::RabbitMq::kUser;
    cfg.password = configopaque::String(testservers::RabbitMq::kPassword);
    return cfg;
  }
  static testservers::RabbitMq* mq_;
};
testservers::RabbitMq* BrokerTest::mq_ = nullptr;

std::unique_ptr<RabbitmqScraper> Started(const Config& cfg) {
  component::CreateSettings set;
  auto s = std::make_unique<RabbitmqScraper>(cfg, set);
  EXPECT_FALSE(s->Start(Context::Background(), nullptr));
  return s;
}

// The value of a metric's first point under the resource whose attribute
// key has the value, or nullopt.
std::optional<double> PointOf(const tmetric::Metrics& md, std::string_view key, std::string_view value,
                              std::string_view metric, std::string_view state = "") {
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    auto [v, ok] = rm.Resource().Attributes().Get(key);
    if (!ok || v.AsString() != value) continue;
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      if (ms.At(j).Name() != metric) continue;
      tmetric::NumberDataPointSlice dps = ms.At(j).Sum().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint p = dps.At(k);
        if (!state.empty() && p.Attributes().Get("state").first.AsString() != state) continue;
        return p.ValueType() == tmetric::NumberDataPointValueTypeDouble ? p.DoubleValue()
                                                                        : static_cast<double>(p.IntValue());
      }
    }
  }
  return std::nullopt;
}

// Values against the broker's own answers, read in the same scrape window.
void ValuesMatchTheManagementAPI(testservers::RabbitMq* broker, const Config& base) {
  bool ok = false;
  broker->Api("PUT", "/api/queues/%2F/orders", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  broker->Api("PUT", "/api/exchanges/%2F/events", R"({"type":"topic","durable":false})", &ok);
  ASSERT_TRUE(ok);
  broker->Api("POST", "/api/bindings/%2F/e/events/q/orders", R"({"routing_key":"o.#"})", &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 3; ++i) {
    broker->Api("POST", "/api/exchanges/%2F/events/publish",
                R"({"properties":{},"routing_key":"o.new","payload":"x","payload_encoding":"string"})", &ok);
    ASSERT_TRUE(ok);
  }
  // The broker's statistics catch up within a few of its 500 ms rounds.
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    answer = broker->Api("GET", "/api/queues/%2F/orders");
    if (answer.find("\"messages_ready\":3") != std::string::npos && answer.find("\"publish\":3") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(answer.find("\"messages_ready\":3"), std::string::npos) << answer;

  Config cfg = base;
  cfg.metrics_builder.metrics.rabbitmq_node_fd_used.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_node_disk_free_alarm.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_node_proc_total.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_exchange_messages_published_in.enabled = true;
  cfg.metrics_builder.resource_attributes.rabbitmq_cluster_name.enabled = true;
  std::unique_ptr<RabbitmqScraper> s = Started(cfg);
  scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::string nodes = broker->Api("GET", "/api/nodes");
  const std::string exchange = broker->Api("GET", "/api/exchanges/%2F/events");
  const std::string cluster = broker->Api("GET", "/api/cluster-name");

  simdjson::dom::parser p;
  simdjson::dom::element q = p.parse(answer);
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.current", "ready"),
            static_cast<double>(int64_t(q["messages_ready"])));
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.published"),
            static_cast<double>(int64_t(q["message_stats"]["publish"])));
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.consumer.count"), 0.0);
  simdjson::dom::parser pn;
  simdjson::dom::element n = pn.parse(nodes).at(0);
  const std::string node_name{std::string_view(n["name"])};
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.current", "unacknowledged"), 0.0);
  EXPECT_EQ(PointOf(got.data, "rabbitmq.node.name", node_name, "rabbitmq.node.proc_total"),
            static_cast<double>(int64_t(n["proc_total"])));
  EXPECT_EQ(PointOf(got.data, "rabbitmq.node.name", node_name, "rabbitmq.node.disk_free_alarm"),
            bool(n["disk_free_alarm"]) ? 1.0 : 0.0);
  EXPECT_TRUE(PointOf(got.data, "rabbitmq.node.name", node_name, "rabbitmq.node.fd_used").has_value());
  simdjson::dom::parser pe;
  simdjson::dom::element e = pe.parse(exchange);
  EXPECT_EQ(PointOf(got.data, "rabbitmq.exchange.name", "events", "rabbitmq.exchange.messages.published_in"),
            static_cast<double>(int64_t(e["message_stats"]["publish_in"])));
  simdjson::dom::parser pc;
  const std::string cluster_name{std::string_view(pc.parse(cluster)["name"])};
  auto [attr, has] = got.data.ResourceMetrics().At(0).Resource().Attributes().Get("rabbitmq.cluster.name");
  ASSERT_TRUE(has);
  EXPECT_EQ(attr.AsString(), cluster_name);
}

void WrongPasswordIsAPartialErrorPerRead(const Config& base) {
  Config cfg = base;
  cfg.password = configopaque::String("wrong");
  std::unique_ptr<RabbitmqScraper> s = Started(cfg);
  scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.err.Message(),
            "failed to collect queue metrics: non 200 code returned 401; failed to collect node metrics: non 200 "
            "code returned 401; failed to collect exchange metrics: non 200 code returned 401");
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
}

// The broker goes down and comes back.
void BrokerStoppedAndStarted(testservers::RabbitMq* broker, const Config& base) {
  Config cfg = base;
  cfg.metrics_builder.metrics.rabbitmq_node_uptime.enabled = true;
  std::unique_ptr<RabbitmqScraper> s = Started(cfg);
  ASSERT_FALSE(s->Scrape(Context::Background()).err);
  broker->Kill();
  scraper::Scraped<tmetric::Metrics> down = s->Scrape(Context::Background());
  ASSERT_TRUE(down.err);
  EXPECT_TRUE(down.err.Message().starts_with("failed to collect queue metrics: failed to make http request: "))
      << down.err.Message();
  EXPECT_EQ(down.data.ResourceMetrics().Len(), 0);
  ASSERT_TRUE(broker->Restart());
  bool ok = false;
  broker->Api("PUT", "/api/queues/%2F/after-restart", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 2; ++i) {
    broker->Api("POST", "/api/exchanges/%2F/amq.default/publish",
                R"({"properties":{},"routing_key":"after-restart","payload":"x","payload_encoding":"string"})", &ok);
    ASSERT_TRUE(ok);
  }
  // The same scraper (and its client) reads the broker again, the new
  // queue's two messages once the broker's statistics show them.
  scraper::Scraped<tmetric::Metrics> back;
  for (int i = 0; i < 100; ++i) {
    back = s->Scrape(Context::Background());
    if (!back.err &&
        PointOf(back.data, "rabbitmq.queue.name", "after-restart", "rabbitmq.message.current", "ready") == 2.0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(back.err) << back.err.Message();
  EXPECT_EQ(PointOf(back.data, "rabbitmq.queue.name", "after-restart", "rabbitmq.message.current", "ready"), 2.0);
  EXPECT_EQ(PointOf(back.data, "rabbitmq.queue.name", "after-restart", "rabbitmq.consumer.count"), 0.0);
  const std::string nodes = broker->Api("GET", "/api/nodes");
  simdjson::dom::parser p;
  const std::string node_name{std::string_view(p.parse(nodes).at(0)["name"])};
  EXPECT_TRUE(PointOf(back.data, "rabbitmq.node.name", node_name, "rabbitmq.node.uptime").has_value());
}

// One test: the broker boots once for all of them (each test of this
// program runs in a process of its own).
TEST_F(BrokerTest, AgainstARealBroker) {
  {
    SCOPED_TRACE("values");
    ValuesMatchTheManagementAPI(mq_, BrokerConfig());
  }
  {
    SCOPED_TRACE("wrong password");
    WrongPasswordIsAPartialErrorPerRead(BrokerConfig());
  }
  SCOPED_TRACE("stopped and started");
  BrokerStoppedAndStarted(mq_, BrokerConfig());
}

}  // namespace
}  // namespace quarnel::rabbitmqreceiver
