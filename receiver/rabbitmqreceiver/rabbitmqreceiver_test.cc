/*
 * Tests the receiver in two ways: YAML sections are decoded and validated without any network, and
 * a scraper is run against a real broker. The broker steps run in a fixed order inside one test
 * and share one broker process. They set up queues and messages through the management API or a
 * small AMQP client, wait for the broker's statistics to catch up, then compare the scraped points
 * with what the broker reports or with known counts. The last step kills and restarts the broker,
 * so nothing that needs the earlier queues can follow it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  // An unmarshal error returns before validation, so a test sees errors from one stage at a time.
  // The record is copied into the result because cfg is released on return.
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
  // The two time-outs differ by default, 0s here and 10s for the client, until the section's
  // single timeout key sets both.
  EXPECT_EQ(d->controller.timeout, 0s);
  EXPECT_EQ(d->client.timeout, 10s);
  EXPECT_TRUE(d->metrics_builder.metrics.rabbitmq_message_current.enabled);
  EXPECT_FALSE(d->metrics_builder.metrics.rabbitmq_node_mem_used.enabled);
  EXPECT_FALSE(d->metrics_builder.resource_attributes.rabbitmq_cluster_name.enabled);

  // The section holds three unknown names: a misspelt top-level key, a metric and a resource
  // attribute. None of them fails the decode, and ignored_keys below lists just the top-level one,
  // with a suggestion.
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
  // The password must come out masked in the encoded form while the username stays readable.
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
    // Stops the test at the first accepted row, as error() has a meaning only on a failed result.
    // The text check below is an EXPECT, so a mismatch there lets the remaining rows run.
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
  // Starts the broker if none is held yet. The global owns it; mq_ is a plain pointer to it and
  // must not be deleted.
  static void SetUpTestSuite() {
    if (broker == nullptr) broker = testservers::StartOrFail<testservers::RabbitMq>();
    mq_ = broker.get();
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the body may use mq_ without a null
    // check.
    if (mq_ == nullptr) GTEST_SKIP() << testservers::RabbitMq::SkipReason();
  }
  // Dereferences mq_, so call it from a test body, after SetUp has checked the pointer. It starts
  // from a plain Config, not from the factory's default.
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
  // EXPECT is needed here because ASSERT returns without a value and cannot be used in a function
  // that returns one. After a failed start the scraper is still returned, with the failure
  // recorded.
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
    // A resource that lacks the attribute is passed over like one with another value, so resources
    // of queues, nodes and exchanges can stand side by side.
    if (!ok || v.AsString() != value) continue;
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      if (ms.At(j).Name() != metric) continue;
      // The points are read as those of a sum, so ask for sum metrics here.
      tmetric::NumberDataPointSlice dps = ms.At(j).Sum().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint p = dps.At(k);
        // With an empty state the first point is taken. Otherwise the state attribute must match,
        // as for "ready" and "unacknowledged" of rabbitmq.message.current.
        if (!state.empty() && p.Attributes().Get("state").first.AsString() != state) continue;
        // Integer points are widened to double so that callers compare one type; the counts used
        // here are small enough to be exact.
        return p.ValueType() == tmetric::NumberDataPointValueTypeDouble ? p.DoubleValue()
                                                                        : static_cast<double>(p.IntValue());
      }
    }
  }
  // An empty optional equals no number, so a missing metric fails a comparison even when the
  // expected value is 0.0.
  return std::nullopt;
}

// Values against the broker's own answers, read in the same scrape window.
void ValuesMatchTheManagementAPI(testservers::RabbitMq* broker, const Config& base) {
  bool ok = false;
  // %2F is the percent-encoded name of the default virtual host, "/"; a bare slash would split the
  // path.
  broker->Api("PUT", "/api/queues/%2F/orders", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  broker->Api("PUT", "/api/exchanges/%2F/events", R"({"type":"topic","durable":false})", &ok);
  ASSERT_TRUE(ok);
  // In a topic binding # stands for zero or more words, so "o.#" takes the key "o.new" used below
  // and the messages reach the queue.
  broker->Api("POST", "/api/bindings/%2F/e/events/q/orders", R"({"routing_key":"o.#"})", &ok);
  ASSERT_TRUE(ok);
  for (int i = 0; i < 3; ++i) {
    broker->Api("POST", "/api/exchanges/%2F/events/publish",
                R"({"properties":{},"routing_key":"o.new","payload":"x","payload_encoding":"string"})", &ok);
    ASSERT_TRUE(ok);
  }
  // The broker's statistics catch up within a few of its 500 ms rounds.
  std::string answer;
  // Waits at most about 10 s, 100 rounds of 100 ms. Both texts are awaited because the ready count
  // and the publish statistic need not appear in the same answer.
  for (int i = 0; i < 100; ++i) {
    answer = broker->Api("GET", "/api/queues/%2F/orders");
    if (answer.find("\"messages_ready\":3") != std::string::npos && answer.find("\"publish\":3") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(answer.find("\"messages_ready\":3"), std::string::npos) << answer;

  Config cfg = base;
  // The metrics and the attribute checked below are switched on explicitly, so the checks do not
  // depend on their defaults.
  cfg.metrics_builder.metrics.rabbitmq_node_fd_used.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_node_disk_free_alarm.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_node_proc_total.enabled = true;
  cfg.metrics_builder.metrics.rabbitmq_exchange_messages_published_in.enabled = true;
  cfg.metrics_builder.resource_attributes.rabbitmq_cluster_name.enabled = true;
  std::unique_ptr<RabbitmqScraper> s = Started(cfg);
  scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  // These answers are fetched after the scrape, so values compared exactly with them should be
  // ones that hold still in between.
  const std::string nodes = broker->Api("GET", "/api/nodes");
  const std::string exchange = broker->Api("GET", "/api/exchanges/%2F/events");
  const std::string cluster = broker->Api("GET", "/api/cluster-name");

  simdjson::dom::parser p;
  // The direct assignment throws simdjson's exception when the parse failed, so an unreadable
  // answer ends the test here.
  simdjson::dom::element q = p.parse(answer);
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.current", "ready"),
            static_cast<double>(int64_t(q["messages_ready"])));
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.published"),
            static_cast<double>(int64_t(q["message_stats"]["publish"])));
  // Nobody consumes from this queue, and the scrape must still give a point of zero rather than
  // leave it out.
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.consumer.count"), 0.0);
  // A DOM parser holds one document, and parsing again invalidates the elements of the last one;
  // hence one parser for each answer.
  simdjson::dom::parser pn;
  simdjson::dom::element n = pn.parse(nodes).at(0);
  const std::string node_name{std::string_view(n["name"])};
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "orders", "rabbitmq.message.current", "unacknowledged"), 0.0);
  EXPECT_EQ(PointOf(got.data, "rabbitmq.node.name", node_name, "rabbitmq.node.proc_total"),
            static_cast<double>(int64_t(n["proc_total"])));
  EXPECT_EQ(PointOf(got.data, "rabbitmq.node.name", node_name, "rabbitmq.node.disk_free_alarm"),
            bool(n["disk_free_alarm"]) ? 1.0 : 0.0);
  // The number of open descriptors can change between the scrape and the API call, so the test
  // asks for a point without comparing its value.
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

// An AMQP 0-9-1 client of the few methods a test needs, over loopback:
// logs in, opens channel 1, publishes through the default exchange and
// consumes in automatic acknowledgement mode. Every read waits 10 s at most.
class AmqpPeer {
 public:
  // Closing the socket also ends the consumer, so the peer must outlive any check of the consumer
  // count.
  ~AmqpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Call it once per peer, as it overwrites fd_. On failure the socket stays in fd_ for the
  // destructor to close.
  bool Open(int port, const std::string& user, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    // After 10 s without data recv fails, and Read reports that as false instead of hanging the
    // test.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The protocol header is "AMQP" and the bytes 0, 0, 9, 1. The length of 8 is given because the
    // text holds zero bytes, at which a plain literal would be cut to four.
    if (!Send(std::string("AMQP\0\0\x09\x01", 8)) || !Await(10, 10)) return false;  // Connection.Start
    // Connection.Start-Ok: an empty table of client properties, the mechanism, the login and the
    // locale. The PLAIN login is a zero byte, the user, a zero byte and the password; user "u"
    // with password "p" makes four bytes.
    std::string ok = Method(10, 11) + Long(0) + Short("PLAIN") +
                     LongStr(std::string(1, '\0') + user + '\0' + password) + Short("en_US");
    std::string tune;
    // The payload starts with four bytes of class and method, then two of channel limit and four
    // of frame limit. The ten bytes checked here are what substr(4, 6) below needs.
    if (!SendFrame(1, 0, ok) || !Await(10, 30, &tune) || tune.size() < 10) return false;  // Connection.Tune
    // The broker's channel and frame limits, no heartbeats.
    if (!SendFrame(1, 0, Method(10, 31) + tune.substr(4, 6) + U16(0))) return false;
    // Tune-Ok has no reply, so Connection.Open for the virtual host "/" follows at once and its
    // Open-Ok is the next method awaited.
    if (!SendFrame(1, 0, Method(10, 40) + Short("/") + Short("") + '\0') || !Await(10, 41)) return false;
    // The connection methods above go on channel 0; this opens channel 1, which the later publish
    // and consume frames use.
    return SendFrame(1, 1, Method(20, 10) + Short("")) && Await(20, 11);
  }

  // Sends a method, a header and a body frame per message, in that order. The empty exchange name
  // is the default exchange, which routes by queue name. The broker sends no confirmation, so true
  // means that the bytes were handed to the socket, not that they were queued.
  bool Publish(const std::string& queue, int messages) {
    for (int i = 0; i < messages; ++i) {
      const std::string body = "m" + std::to_string(i);
      if (!SendFrame(1, 1, Method(60, 40) + U16(0) + Short("") + Short(queue) + '\0')) return false;
      // The header frame holds the class, a zero weight, the body size in eight bytes and no
      // property flags. The bodies are a few bytes long, so one body frame is enough.
      if (!SendFrame(2, 1, U16(60) + U16(0) + U64(body.size()) + U16(0)) || !SendFrame(3, 1, body)) return false;
    }
    return true;
  }

  // Starts a consumer without acknowledgements and reads `messages`
  // deliveries; the number read.
  int ConsumeWithoutAck(const std::string& queue, int messages) {
    // The flag byte 2 sets the no-ack bit, so the broker counts a message as done on sending it.
    // The empty consumer tag lets the broker choose one.
    if (!SendFrame(1, 1, Method(60, 20) + U16(0) + Short(queue) + Short("") + '\x02' + Long(0))) return 0;
    int delivered = 0;
    while (delivered < messages) {
      std::string payload;
      uint8_t type = 0;
      // A closed connection or 10 s of silence ends the loop early, and the caller sees a count
      // below the number asked for.
      if (!ReadFrame(type, payload)) break;
      // Counts Basic.Deliver methods; Consume-Ok and the header and body frames pass uncounted.
      // The loop ends on the last Deliver, so that message's header and body stay unread.
      if (type == 1 && payload.size() >= 4 && payload.compare(0, 4, Method(60, 60)) == 0) ++delivered;
    }
    return delivered;
  }

 private:
  // AMQP numbers are big-endian: 800 is 0x0320 and becomes the bytes 0x03, 0x20. Long and U64 are
  // built from this, high half first.
  static std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
  static std::string Long(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(v & 0xffff); }
  static std::string U64(uint64_t v) { return Long(static_cast<uint32_t>(v >> 32)) + Long(v & 0xffffffff); }
  // The length is a single byte, so s may be at most 255 bytes long.
  static std::string Short(const std::string& s) { return static_cast<char>(s.size()) + s; }
  // Serves long strings and also frames, whose payload has the same four-byte length in front.
  static std::string LongStr(const std::string& s) { return Long(static_cast<uint32_t>(s.size())) + s; }
  static std::string Method(uint16_t cls, uint16_t method) { return U16(cls) + U16(method); }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
      // connection into an error; otherwise SIGPIPE would kill the test process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // A frame is the type (1 method, 2 header, 3 body), the channel, the payload with its length,
  // and the end byte 0xce.
  bool SendFrame(uint8_t type, uint16_t channel, const std::string& payload) {
    return Send(static_cast<char>(type) + U16(channel) + LongStr(payload) + '\xce');
  }
  bool Read(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      // Zero means that the peer closed the connection, a negative value an error or the time-out;
      // both leave out partly filled.
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool ReadFrame(uint8_t& type, std::string& payload) {
    std::string head;
    // The head is one byte of type, two of channel and four of size; the channel is not looked at.
    if (!Read(7, head)) return false;
    type = static_cast<uint8_t>(head[0]);
    // The bytes go through uint8_t first because a signed char above 0x7f would spread its sign
    // over the upper bits. Bytes 0, 0, 1, 2 give 258.
    const uint32_t size = (uint32_t{static_cast<uint8_t>(head[3])} << 24) |
                          (uint32_t{static_cast<uint8_t>(head[4])} << 16) |
                          (uint32_t{static_cast<uint8_t>(head[5])} << 8) | uint32_t{static_cast<uint8_t>(head[6])};
    // The 1 MiB limit is tested before the read, so a garbled size cannot cause a huge allocation.
    // Reading size + 1 also takes the end byte off the socket, so the next read starts at a frame
    // head.
    if (size > (1u << 20) || !Read(size + 1, payload)) return false;  // the payload and the frame end
    payload.pop_back();
    return true;
  }
  // Reads frames up to the method given, its payload to *got; false on any
  // other method.
  bool Await(uint16_t cls, uint16_t method, std::string* got = nullptr) {
    std::string local;
    std::string& payload = got != nullptr ? *got : local;
    uint8_t type = 0;
    while (ReadFrame(type, payload)) {
      // Frames that are not methods, such as heartbeats, are skipped; the first method frame
      // decides the result. A refusal such as Connection.Close therefore gives false at once.
      if (type != 1) continue;
      return payload.size() >= 4 && payload.compare(0, 4, Method(cls, method)) == 0;
    }
    return false;
  }

  int fd_ = -1;
};

// The broker's AMQP port, from the listeners of its overview.
int AmqpPort(testservers::RabbitMq* broker) {
  simdjson::dom::parser p;
  simdjson::dom::element overview;
  // Zero stands for "not found" on each failing path, and the caller asserts a port above zero.
  if (p.parse(broker->Api("GET", "/api/overview")).get(overview)) return 0;
  simdjson::dom::array listeners;
  if (overview["listeners"].get(listeners)) return 0;
  for (simdjson::dom::element l : listeners) {
    std::string_view protocol;
    int64_t port = 0;
    // Passes over listeners of other protocols and those lacking either key, and takes the first
    // that matches.
    if (!l["protocol"].get(protocol) && protocol == "amqp" && !l["port"].get(port)) return static_cast<int>(port);
  }
  return 0;
}

// Messages delivered to a consumer in automatic acknowledgement mode count
// as delivered.
void AutomaticAcknowledgementDeliveriesCount(testservers::RabbitMq* broker, const Config& base) {
  constexpr int kMessages = 800;
  bool ok = false;
  broker->Api("PUT", "/api/queues/%2F/auto-ack", R"({"durable":false})", &ok);
  ASSERT_TRUE(ok);
  const int port = AmqpPort(broker);
  ASSERT_GT(port, 0);
  // The peer stays open until the function returns, which keeps its consumer registered for the
  // consumer count checked at the end.
  AmqpPeer peer;
  ASSERT_TRUE(peer.Open(port, testservers::RabbitMq::kUser, testservers::RabbitMq::kPassword));
  ASSERT_TRUE(peer.Publish("auto-ack", kMessages));
  ASSERT_EQ(peer.ConsumeWithoutAck("auto-ack", kMessages), kMessages);
  const std::string want = "\"deliver_no_ack\":" + std::to_string(kMessages);
  std::string answer;
  // The deliveries are done by now, but the statistics lag behind; a scrape taken before the
  // answer shows 800 would miss part of them.
  for (int i = 0; i < 100; ++i) {
    answer = broker->Api("GET", "/api/queues/%2F/auto-ack");
    if (answer.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(answer.find(want), std::string::npos) << answer;

  std::unique_ptr<RabbitmqScraper> s = Started(base);
  scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "auto-ack", "rabbitmq.message.delivered"),
            static_cast<double>(kMessages))
      << answer;
  // The count is one because the peer has read its messages but has neither cancelled its consumer
  // nor closed the connection.
  EXPECT_EQ(PointOf(got.data, "rabbitmq.queue.name", "auto-ack", "rabbitmq.consumer.count"), 1.0);
}

void WrongPasswordIsAPartialErrorPerRead(const Config& base) {
  Config cfg = base;
  cfg.password = configopaque::String("wrong");
  // Starting must succeed even with the wrong password; the refusal shows up in the scrape.
  std::unique_ptr<RabbitmqScraper> s = Started(cfg);
  scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  // The whole text is compared, which fixes the order of the reads: queues, nodes, exchanges. A
  // failed read must not stop the ones after it.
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
  // A good scrape first shows that this scraper worked before the kill, so the next error comes
  // from the broker being down.
  ASSERT_FALSE(s->Scrape(Context::Background()).err);
  broker->Kill();
  scraper::Scraped<tmetric::Metrics> down = s->Scrape(Context::Background());
  ASSERT_TRUE(down.err);
  // The start alone is compared, since what follows describes the connection failure and may vary.
  EXPECT_TRUE(down.err.Message().starts_with("failed to collect queue metrics: failed to make http request: "))
      << down.err.Message();
  EXPECT_EQ(down.data.ResourceMetrics().Len(), 0);
  ASSERT_TRUE(broker->Restart());
  bool ok = false;
  // Queues declared with durable false do not survive a broker restart, so this step declares one
  // of its own.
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
    // Errors are tolerated while the broker's management side comes up. The checks after the loop
    // judge the last scrape, whether the loop broke off or ran out.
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
  // Uptime keeps growing, so the test asks for a point and not for a value.
  EXPECT_TRUE(PointOf(back.data, "rabbitmq.node.name", node_name, "rabbitmq.node.uptime").has_value());
}

// One test: the broker boots once for all of them (each test of this
// program runs in a process of its own).
TEST_F(BrokerTest, AgainstARealBroker) {
  {
    // A failed ASSERT inside a step returns from that step's function alone, so the later steps
    // still run; the trace tells which step a failure belongs to.
    SCOPED_TRACE("values");
    ValuesMatchTheManagementAPI(mq_, BrokerConfig());
  }
  {
    SCOPED_TRACE("automatic acknowledgement");
    AutomaticAcknowledgementDeliveriesCount(mq_, BrokerConfig());
  }
  {
    SCOPED_TRACE("wrong password");
    WrongPasswordIsAPartialErrorPerRead(BrokerConfig());
  }
  // This step stays last, because it kills the broker that the others use.
  SCOPED_TRACE("stopped and started");
  BrokerStoppedAndStarted(mq_, BrokerConfig());
}

}  // namespace
}  // namespace quarnel::rabbitmqreceiver
