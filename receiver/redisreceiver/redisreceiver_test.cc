/*
 * Drives the receiver without a server. FakeClient hands queued INFO texts or errors to a real
 * RedisScraper, and Flatten turns the emitted metrics into maps that are searched by metric name
 * and attribute text. Harness joins the two and keeps the log observer; its scraper remembers the
 * uptime from one Scrape to the next, so the order of calls matters within a test. Configurations
 * come from YAML through Decode, which also validates them. The INFO parser is checked against
 * fixed cases and against a plain split written here.
 */
#include "receiver/redisreceiver/redisreceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include <fmt/format.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "receiver/redisreceiver/factory.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::redisreceiver {
namespace {

using namespace std::chrono_literals;

// Starts from a default Config, so keys absent from the YAML keep their defaults. An error from
// decoding and one from validation come back the same way, and the first one ends the call.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

// One data point, flattened for comparisons.
struct Point {
  // Lookups compare this text as a whole, so "cmd=get,percentile=p50" matches and the same pairs
  // in another order do not.
  std::string attrs;  // "k=v,k=v" in the point's order
  // Flatten reads the integer and the double of a point without looking at its value type; a test
  // has to pick the field that fits the metric.
  int64_t i = 0;
  double d = 0;
  uint64_t start = 0;
  uint64_t ts = 0;
};

struct Flat {
  // A list for each name, unlike a plain map to values, so that a test can see how many points a
  // metric got after merging.
  std::map<std::string, std::vector<Point>> metrics;
  std::map<std::string, std::string> resource;
  // 0 when the resource filters dropped everything.
  int resources = 0;

  // Returns the first point whose attribute text is equal, or null when the metric or the point is
  // absent. The pointer leads into this object and is good only as long as it lives.
  const Point* Find(const std::string& metric, const std::string& attrs = "") const {
    auto it = metrics.find(metric);
    if (it == metrics.end()) return nullptr;
    for (const Point& p : it->second) {
      if (p.attrs == attrs) return &p;
    }
    return nullptr;
  }
};

Flat Flatten(const tmetric::Metrics& md) {
  Flat out;
  out.resources = md.ResourceMetrics().Len();
  for (int r = 0; r < md.ResourceMetrics().Len(); ++r) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(r);
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      out.resource[std::string(k)] = v.AsString();
      return true;
    });
    for (int s = 0; s < rm.ScopeMetrics().Len(); ++s) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(s).Metrics();
      for (int m = 0; m < ms.Len(); ++m) {
        tmetric::Metric metric = ms.At(m);
        // Whatever is not a gauge is read as a sum; the receiver's metrics are expected to be one
        // of the two.
        tmetric::NumberDataPointSlice dps = metric.Type() == tmetric::MetricTypeGauge ? metric.Gauge().DataPoints()
                                                                                      : metric.Sum().DataPoints();
        for (int i = 0; i < dps.Len(); ++i) {
          tmetric::NumberDataPoint dp = dps.At(i);
          Point p{.attrs = {},
                  .i = dp.IntValue(),
                  .d = dp.DoubleValue(),
                  .start = static_cast<uint64_t>(dp.StartTimestamp()),
                  .ts = static_cast<uint64_t>(dp.Timestamp())};
          dp.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
            // The comma goes in only once there is text, so one attribute gives "db=0" and two
            // give "cmd=get,percentile=p50".
            if (!p.attrs.empty()) p.attrs += ",";
            p.attrs += std::string(k) + "=" + v.AsString();
            return true;
          });
          out.metrics[std::string(metric.Name())].push_back(p);
        }
      }
    }
  }
  return out;
}

// A client that hands out prepared replies.
class FakeClient final : public Client {
 public:
  // Taken from the front, one for each RetrieveInfo. An entry is either an INFO text or an error
  // that the scrape has to pass on.
  std::deque<Result<std::string>> replies;
  std::string delimiter = "\r\n";
  // Counted rather than flagged, so that a second Close would show.
  int closes = 0;

  Error Close() override {
    ++closes;
    return {};
  }
  std::string_view Delimiter() const override { return delimiter; }
  Result<std::string> RetrieveInfo(const Context&) override {
    // front() on an empty deque is undefined, so a scrape too many becomes an ordinary error.
    if (replies.empty()) return Error::New("no reply prepared");
    // Moved out before pop_front, which destroys the element.
    Result<std::string> r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
};

// The last line gets its line end too: {"a:1", "b:2"} becomes "a:1\r\nb:2\r\n". Tests that need an
// open or oddly ended line write the text by hand.
std::string Reply(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out.append(l);
    out += "\r\n";
  }
  return out;
}

struct Harness {
  // Shared with the scraper, so a test can still queue replies and read the close count after the
  // scraper has been built.
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);
  std::unique_ptr<RedisScraper> scraper;

  // The address and port are handed over directly, so the empty endpoint of a default Config does
  // not get in the way.
  explicit Harness(Config cfg = Config{}, ConfigInfo info = {.address = "localhost", .port = "6379"}) {
    scraper::Settings set;
    set.telemetry.logger = Logger::Nop().WithCore(logs);
    set.build_info.version = "9.9.9";
    scraper = std::make_unique<RedisScraper>(client, cfg, std::move(info), set);
  }

  // Queues the reply at the back and runs one cycle. A reply that a test queued itself and has not
  // used yet would be served first.
  Result<Flat> Scrape(std::string reply) {
    client->replies.push_back(std::move(reply));
    scraper::Scraped<tmetric::Metrics> got = scraper->Scrape(Context::Background());
    if (got.err) return got.err;
    return Flatten(got.data);
  }
};

TEST(ConfigTest, DefaultsAndFactory) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "redis");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  Result<Config> c = Decode("{}");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->controller.collection_interval, 10s);
  EXPECT_EQ(c->controller.initial_delay, 1s);
  EXPECT_EQ(c->controller.timeout, 0s);
  EXPECT_EQ(c->addr.transport.String(), "tcp");
  EXPECT_EQ(c->addr.endpoint, "");
  EXPECT_TRUE(c->tls.insecure);
  EXPECT_TRUE(c->metrics_builder.resource_attributes.redis_version.enabled);
  EXPECT_FALSE(c->metrics_builder.resource_attributes.server_address.enabled);
  EXPECT_FALSE(c->metrics_builder.resource_attributes.server_port.enabled);

  // The attribute list is out of order and names cmd twice; decoding accepts both.
  Result<Config> set = Decode(
      "endpoint: redis.example:7000\nusername: agent\npassword: s3cret\ntls: {insecure: false}\n"
      "metrics:\n  redis.cmd.latency: {enabled: true, attributes: [percentile, cmd, cmd], aggregation_strategy: "
      "max}\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->addr.endpoint, "redis.example:7000");
  // The explicit conversion gives the real text, unlike formatting the value as done below.
  EXPECT_EQ(std::string(set->password), "s3cret");
  EXPECT_FALSE(set->tls.insecure);
  EXPECT_TRUE(set->metrics_builder.metrics.redis_cmd_latency.enabled);

  // The password never shows when the configuration is printed.
  EXPECT_EQ(fmt::format("{}", set->password), "[REDACTED]");
}

TEST(ConfigTest, Refusals) {
  struct Case {
    std::string yaml;
    std::string err;  // contained in the message
  };
  // Names are matched by case: Percentile and Sum are refused where percentile and sum are valid.
  // redis.uptime takes neither aggregation_strategy nor attributes, and the message has to name
  // the offending key.
  const std::vector<Case> cases = {
      {"metrics:\n  redis.cmd.latency: {attributes: [cmd, Percentile]}",
       "metric redis.cmd.latency doesn't have an attribute Percentile, valid attributes: [cmd, percentile]"},
      // A disabled metric is validated too.
      {"metrics:\n  redis.db.keys: {enabled: false, attributes: [database]}",
       "metric redis.db.keys doesn't have an attribute database, valid attributes: [db]"},
      {"metrics:\n  redis.pubsub.channel.status: {attributes: [state]}",
       "metric redis.pubsub.channel.status doesn't have an attribute state, valid attributes: "
       "[redis.pubsub.channel.state]"},
      {"metrics:\n  redis.cpu.time: {aggregation_strategy: Sum}",
       "invalid aggregation strategy \"Sum\", valid strategies: [sum, avg, min, max]"},
      {"metrics:\n  redis.role: {aggregation_strategy: average}", "invalid aggregation strategy \"average\""},
      {"metrics:\n  redis.mode: {aggregation_strategy: ''}", "invalid aggregation strategy \"\""},
      {"metrics:\n  redis.uptime: {aggregation_strategy: sum}", "aggregation_strategy"},
      {"metrics:\n  redis.uptime: {attributes: []}", "attributes"},
      {"resource_attributes:\n  redis.version: {metrics_include: [{}]}", "must specify either strict or regex"},
      {"resource_attributes:\n  server.port: {metrics_exclude: [{strict: '1', regexp: '1'}]}",
       "strict and regex cannot be used together"},
      {"collection_interval: 0s", "requires positive value"},
      {"transport: carrier-pigeon", "unsupported transport type \"carrier-pigeon\""},
      {"tls: {ca_file: a.pem, ca_pem: x}", "provide either a CA file or the PEM-encoded string, but not both"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Decode(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << got.error().Message();
  }
}

TEST(ConfigTest, EndpointSplit) {
  struct Case {
    std::string endpoint;
    std::string address, port, err;  // err: the whole message when it fails
  };
  // The brackets around an IPv6 address are stripped. The port is kept as text and may be empty or
  // a name such as "http"; what matters is that a colon separates it from the host.
  const std::vector<Case> cases = {
      {"localhost:6379", "localhost", "6379", ""},
      {"[::1]:6379", "::1", "6379", ""},
      {"redis.example:", "redis.example", "", ""},
      {"redis.example:http", "redis.example", "http", ""},
      {"", "", "", "invalid endpoint \"\": address : missing port in address"},
      {"localhost", "", "", "invalid endpoint \"localhost\": address localhost: missing port in address"},
      {"a:b:c", "", "", "invalid endpoint \"a:b:c\": address a:b:c: too many colons in address"},
      {"[::1:6379", "", "", "invalid endpoint \"[::1:6379\": address [::1:6379: missing ']' in address"},
      {"/run/redis.sock", "", "",
       "invalid endpoint \"/run/redis.sock\": address /run/redis.sock: missing port in address"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.addr.endpoint = c.endpoint;
    Result<ConfigInfo> got = NewConfigInfo(cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.endpoint << ": " << got.error().Message();
      EXPECT_EQ(got->address, c.address) << c.endpoint;
      EXPECT_EQ(got->port, c.port) << c.endpoint;
    } else {
      ASSERT_FALSE(got.ok()) << c.endpoint;
      // Compared whole, unlike the refusals above: the message quotes the endpoint and then
      // repeats it within the reason, even when it is empty.
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ReceiverTest, CreationFailures) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  component::CreateSettings set;
  set.id = component::MustNewID("redis");
  // A consumer that accepts and drops the metrics; creation needs one, and nothing is scraped
  // here.
  auto sink = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error{}; });
  ASSERT_TRUE(sink.ok());
  // The default configuration names no server.
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  auto r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid endpoint \"\": address : missing port in address");
  // A unix socket has no port to report.
  Config* c = const_cast<Config*>(component::RecordOf<Config>(cfg));
  c->addr.transport = "unix";
  c->addr.endpoint = "/run/redis.sock";
  r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("invalid endpoint \"/run/redis.sock\""), std::string::npos);
  // The TLS settings are loaded first: their error wins over the endpoint's.
  c->tls.config.ca_file = "/nonexistent/ca.pem";
  r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("failed to load TLS config"), std::string::npos) << r.error().Message();
  // A good one is made without asking the server anything.
  c->tls.config.ca_file.clear();
  c->addr.transport = "tcp";
  c->addr.endpoint = "127.0.0.1:1";
  r = f->CreateMetrics(Context::Background(), set, cfg, *sink);
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST(ReceiverTest, WarnsOfAPasswordInClear) {
  struct Case {
    std::string endpoint, transport, password;
    bool tls, warned;
  };
  // The warning takes three things together: a password, plain TCP without TLS, and a host other
  // than this machine. Each row without a warning lacks at least one of them.
  const std::vector<Case> cases = {
      {"redis.example:6379", "tcp", "pw", false, true}, {"10.0.0.7:6379", "tcp", "pw", false, true},
      {"127.0.0.1:6379", "tcp", "pw", false, false},    {"localhost:6379", "tcp", "pw", false, false},
      {"[::1]:6379", "tcp", "pw", false, false},        {"redis.example:6379", "tcp", "", false, false},
      {"redis.example:6379", "tcp", "pw", true, false}, {"/run/redis.sock", "unix", "pw", false, false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.addr.endpoint = c.endpoint;
    cfg.addr.transport = c.transport.c_str();
    cfg.password = configopaque::String(c.password);
    // The table says whether TLS is on, while the setting says whether it is off.
    cfg.tls.insecure = !c.tls;
    auto logs = std::make_shared<ObserverCore>(Level::Debug);
    Result<std::shared_ptr<Client>> client = NewRedisClient(cfg, Logger::Nop().WithCore(logs));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    std::vector<ObserverCore::Logged> warned = logs->WithMessage(
        "The Redis password is sent in clear over plain TCP; set tls to encrypt it");
    EXPECT_EQ(!warned.empty(), c.warned) << c.endpoint << " " << c.password << " tls " << c.tls;
    for (const auto& l : logs->All()) {
      // No endpoint in the table contains "pw", so a hit in a field could only come from the
      // password.
      for (const auto& f : l.fields) EXPECT_EQ(f.value.AsString().find("pw"), std::string::npos);
    }
  }
}

TEST(InfoTest, LinesAndKeys) {
  struct Case {
    std::string reply, delimiter;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"# Server\r\nredis_version:7.0.15\r\n\r\nuptime_in_seconds:5\r\n",
       "\r\n",
       {{"redis_version", "7.0.15"}, {"uptime_in_seconds", "5"}}},
      // Two colons: skipped; a trailing colon: an empty value; a later key
      // replaces the earlier; no colon: skipped; lines are not trimmed.
      {"a:1:2\r\nb:\r\nc:1\r\nc:2\r\nnocolon\r\n d :x ", "\r\n", {{"b", ""}, {"c", "2"}, {" d ", "x "}}},
      // A lone CR or LF does not end a line.
      {"a:1\nb:2\r\nc:3\rd\r\n", "\r\n", {{"c", "3\rd"}}},
      {"# Server\nuptime_in_seconds:5\n", "\r\n", {}},
      {"x=1;y=2", ";", {}},
      {"x:1;y:2", ";", {{"x", "1"}, {"y", "2"}}},
  };
  for (const Case& c : cases) {
    InfoMap m;
    ParseInfo(c.reply, c.delimiter, m);
    std::map<std::string, std::string> got;
    // The entries are views into c.reply, so they are copied out for a comparison with owned
    // strings. The map also sorts them, so the order of lines is not checked here.
    for (const auto& [k, v] : m.Entries()) got[std::string(k)] = std::string(v);
    EXPECT_EQ(got, c.want) << Quote(c.reply);
    for (const auto& [k, v] : c.want) {
      // Entries() reads the stored list and Find() goes through the hash slots, so a key could be
      // right in one and lost in the other.
      ASSERT_NE(m.Find(k), nullptr) << k;
      EXPECT_EQ(*m.Find(k), v);
    }
  }
  // Many keys: the table grows and every key stays found.
  std::string big;
  // Lines "key0:0" to "key4999:4999". The text has to outlive m, which holds views into it.
  for (int i = 0; i < 5000; ++i) big += "key" + std::to_string(i) + ":" + std::to_string(i) + "\r\n";
  InfoMap m;
  ParseInfo(big, "\r\n", m);
  for (int i = 0; i < 5000; i += 7) {
    // The key is a temporary that dies with this statement. The result does not depend on it: it
    // points to an entry of m, whose value is a view into big.
    const std::string_view* v = m.Find("key" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, std::to_string(i));
  }
  // One past the last key, so a lookup that fails has to end even in a table that has grown.
  EXPECT_EQ(m.Find("key5000"), nullptr);
}

// A plain split at every "\r\n": lines with one ':' that are neither empty
// nor headers, in the order of their keys' first lines, a later value
// replacing an earlier one.
std::vector<std::pair<std::string, std::string>> SplitReference(std::string_view reply) {
  // A list searched from the front rather than a map, because the order of first lines is part of
  // what is compared.
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const size_t at = reply.find("\r\n");
    // When no delimiter is left, at is npos and substr takes the whole rest, so an unfinished last
    // line is treated like any other.
    const std::string_view line = reply.substr(0, at);
    if (!line.empty() && line[0] != '#' && std::count(line.begin(), line.end(), ':') == 1) {
      const size_t colon = line.find(':');
      std::string key(line.substr(0, colon));
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      if (it == out.end()) {
        out.emplace_back(std::move(key), line.substr(colon + 1));
      } else {
        // Replaces the value and leaves the entry where it was: "a:1", "b:2", "a:3" give a=3 and
        // then b=2.
        it->second = line.substr(colon + 1);
      }
    }
    // Checked after the line was handled, so the tail counts before the loop ends.
    if (at == std::string_view::npos) return out;
    reply.remove_prefix(at + 2);
  }
}

TEST(InfoTest, AgreesWithAPlainSplit) {
  std::vector<std::string> replies;
  // Every line end, colon and header at every offset of the parser's
  // 64-byte blocks, and replies ending inside a block or on its edge.
  for (size_t pad = 0; pad <= 130; ++pad) {
    // With pad 0 the first line is ":v", which is kept under an empty key. The header and "x:y:z"
    // must vanish, and the closing "last:\r" keeps its lone CR as the value, since no LF follows.
    replies.push_back(std::string(pad, 'k') + ":v\r\n#h:1\r\nx:y:z\r\nkey_" + std::to_string(pad) +
                      ":value\r\n\r\nlast:\r");
    // Here the value is what grows. The second line has pad % 9 extra colons: at 9 it is "k2:" and
    // stays with an empty value, at 10 it is "k2::" and is dropped.
    replies.push_back(std::string(pad, 'v').insert(0, "k:") + "\r\nk2:" + std::string(pad % 9, ':') + "\r\n");
  }
  // Random bytes from the few that matter, long and short keys, repeated keys.
  std::mt19937 rng(20261230);
  // Repeated characters set the weights: of 20 characters two are CR and two are LF, so a given
  // pair of neighbours is a line end about once in a hundred, and most CRs and LFs stand alone.
  const std::string_view alphabet = "aaaaaaaabbbbc::\r\r\n\n#";
  for (int r = 0; r < 3000; ++r) {
    // Lengths run from 0 to 299, so the empty reply and replies of several blocks both occur.
    std::string s(rng() % 300, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    replies.push_back(std::move(s));
  }
  for (const std::string& reply : replies) {
    InfoMap m;
    ParseInfo(reply, "\r\n", m);
    const std::vector<std::pair<std::string, std::string>> want = SplitReference(reply);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : m.Entries()) got.emplace_back(k, v);
    // Compared as lists, so the order of first lines has to agree as well as the values.
    ASSERT_EQ(got, want) << Quote(reply);
    for (const auto& [k, v] : want) {
      const std::string_view* found = m.Find(k);
      ASSERT_NE(found, nullptr) << Quote(k) << " in " << Quote(reply);
      EXPECT_EQ(*found, v);
    }
    // No generated reply contains a space, so this key can never be present by chance.
    EXPECT_EQ(m.Find("absent key"), nullptr);
  }
}

TEST(InfoTest, NumbersKeyspaceAndLatencies) {
  struct IntCase {
    std::string in;
    int64_t want;
    std::string err;
  };
  // Both ends of the range: INT64_MIN parses, and one above INT64_MAX is "out of range" rather
  // than "invalid syntax". Spaces are not trimmed and a second sign is refused.
  for (const IntCase& c :
       std::vector<IntCase>{{"42", 42, ""},
                            {"+7", 7, ""},
                            {"-9223372036854775808", INT64_MIN, ""},
                            {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
                            {"1.5", 0, "parsing \"1.5\": invalid syntax"},
                            {"", 0, "parsing \"\": invalid syntax"},
                            {" 1", 0, "parsing \" 1\": invalid syntax"},
                            {"-+1", 0, "parsing \"-+1\": invalid syntax"}}) {
    Result<int64_t> got = ParseInt64(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_DOUBLE_EQ(*ParseFloat64("1.23"), 1.23);
  // std::from_chars takes no leading plus, so a parser built on it has to deal with that sign
  // itself.
  EXPECT_DOUBLE_EQ(*ParseFloat64("+1e3"), 1000);
  EXPECT_FALSE(ParseFloat64("1,5").ok());

  // subexpiry is a name the parser does not know. It is skipped, so further fields from a server
  // do no harm.
  Result<Keyspace> ks = ParseKeyspaceString(3, "keys=3,expires=1,avg_ttl=250,subexpiry=0");
  ASSERT_TRUE(ks.ok()) << ks.error().Message();
  EXPECT_EQ(ks->db, "3");
  EXPECT_EQ(ks->keys, 3);
  EXPECT_EQ(ks->expires, 1);
  EXPECT_EQ(ks->avg_ttl, 250);
  // A pair needs exactly one '='. With none or with two the whole value is refused, and the
  // message quotes only the offending pair.
  EXPECT_EQ(ParseKeyspaceString(0, "keys=3,expires").error().Message(), "unexpected keyspace pair 'expires'");
  EXPECT_EQ(ParseKeyspaceString(0, "keys=3=4").error().Message(), "unexpected keyspace pair 'keys=3=4'");
  EXPECT_EQ(ParseKeyspaceString(0, "keys=x").error().Message(), "parsing \"x\": invalid syntax");
  EXPECT_TRUE(ParseKeyspaceString(0, "other=x").ok());  // not parsed

  // Space around the list is tolerated. p99 comes twice: the later 2.5 wins but stays in the place
  // of the first, ahead of p99.9.
  Result<Latencies> lat = ParseLatencyStats(" p50=1.003,p99=2.007,p99=2.5,p99.9=3.001\r\n");
  ASSERT_TRUE(lat.ok()) << lat.error().Message();
  EXPECT_EQ(*lat, (Latencies{{"p50", 1.003}, {"p99", 2.5}, {"p99.9", 3.001}}));
  // p50 was good, yet one bad pair fails the whole value, so no partial list comes back.
  EXPECT_EQ(ParseLatencyStats("p50=1,p99").error().Message(), "unexpected latency percentiles pair 'p99'");
  EXPECT_EQ(ParseLatencyStats("p50=x").error().Message(), "parsing \"x\": invalid syntax");
}

TEST(ScrapeTest, RecordsTheReply) {
  Config cfg;
  auto& m = cfg.metrics_builder.metrics;
  for (auto* e : {&m.redis_cmd_calls.enabled, &m.redis_cmd_usec.enabled, &m.redis_cmd_latency.enabled,
                  &m.redis_role.enabled, &m.redis_mode.enabled, &m.redis_cluster_state.enabled,
                  &m.redis_sentinel_masters.enabled, &m.redis_pubsub_channel_status.enabled,
                  &m.redis_pubsub_pattern_status.enabled, &m.redis_pubsub_connection_count.enabled}) {
    *e = true;
  }
  cfg.metrics_builder.resource_attributes.server_address.enabled = true;
  cfg.metrics_builder.resource_attributes.server_port.enabled = true;
  Harness h(cfg);
  // Taken before the scrape as a lower bound for the points' timestamps.
  const uint64_t before = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Good and bad lines are mixed. 1.5 is no integer for connected_clients, maxmemory has an empty
  // value, and db3 and the latencies of set each hold a pair without '='. db16 is well formed, yet
  // it has to give neither a point nor a warning.
  Result<Flat> got = h.Scrape(Reply({
      "# Server",
      "redis_version:7.2.4",
      "redis_mode:standalone",
      "uptime_in_seconds:100",
      "# Clients",
      "connected_clients:1.5",
      "blocked_clients:2",
      "used_cpu_sys:1.5",
      "used_cpu_user:2.25",
      "mem_fragmentation_ratio:1.23",
      "maxmemory:",
      "role:master",
      "cluster_state:fail",
      "sentinel_masters:3",
      "pubsub_channels:4",
      "pubsub_shardchannels:5",
      "pubsub_patterns:6",
      "pubsub_clients:7",
      "# Keyspace",
      "db0:keys=3,expires=1,avg_ttl=250,subexpiry=0",
      "db3:keys=9,expires",
      "db16:keys=1,expires=0,avg_ttl=0",
      "# Commandstats",
      "cmdstat_get:calls=10,usec=25,usec_per_call=2.50,rejected_calls=0",
      "latency_percentiles_usec_get:p50=1.003,p90=1.5,p99=2.007,p99.9=3.001",
      "latency_percentiles_usec_set:p50=1.003,p99",
      "cmdstat_:calls=1",
  }));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Flat& f = *got;
  EXPECT_EQ(f.resource, (std::map<std::string, std::string>{
                            {"redis.version", "7.2.4"}, {"server.address", "localhost"}, {"server.port", "6379"}}));
  struct Want {
    std::string metric, attrs;
    double value;
  };
  // Role and mode are points of value 1 whose attribute carries the news, with master reported as
  // primary. The cluster state has a value of its own, 0 for fail. Latencies turn from
  // microseconds into seconds: 1.003 becomes 0.000001003. "cmdstat_" counts as a command with an
  // empty name.
  const std::vector<Want> wants = {
      {"redis.uptime", "", 100},
      {"redis.clients.blocked", "", 2},
      {"redis.cpu.time", "state=sys", 1.5},
      {"redis.cpu.time", "state=user", 2.25},
      {"redis.memory.fragmentation_ratio", "", 1.23},
      {"redis.role", "role=primary", 1},
      {"redis.mode", "mode=standalone", 1},
      {"redis.cluster.state", "cluster_state=fail", 0},
      {"redis.sentinel.masters", "", 3},
      {"redis.pubsub.channel.status", "redis.pubsub.channel.state=active", 4},
      {"redis.pubsub.channel.status", "redis.pubsub.channel.state=shard", 5},
      {"redis.pubsub.pattern.status", "redis.pubsub.pattern.state=active", 6},
      {"redis.pubsub.connection.count", "", 7},
      {"redis.db.keys", "db=0", 3},
      {"redis.db.expires", "db=0", 1},
      {"redis.db.avg_ttl", "db=0", 250},
      {"redis.cmd.calls", "cmd=get", 10},
      {"redis.cmd.usec", "cmd=get", 25},
      {"redis.cmd.calls", "cmd=", 1},
      {"redis.cmd.latency", "cmd=get,percentile=p50", 0.000001003},
      {"redis.cmd.latency", "cmd=get,percentile=p99", 0.000002007},
      {"redis.cmd.latency", "cmd=get,percentile=p99.9", 0.000003001},
  };
  for (const Want& w : wants) {
    const Point* p = f.Find(w.metric, w.attrs);
    ASSERT_NE(p, nullptr) << w.metric << " " << w.attrs;
    // Chooses which field of the point is compared. A new double metric in the table above needs
    // its name here, or its integer field is compared instead.
    const bool is_double = w.metric == "redis.cpu.time" || w.metric == "redis.cmd.latency" ||
                           w.metric == "redis.memory.fragmentation_ratio";
    if (is_double) {
      EXPECT_DOUBLE_EQ(p->d, w.value) << w.metric;
    } else {
      EXPECT_EQ(p->i, static_cast<int64_t>(w.value)) << w.metric;
    }
    // Every point starts at the server's start: the cycle's time less the uptime.
    EXPECT_EQ(p->ts - p->start, 100'000'000'000u) << w.metric;
    EXPECT_GE(p->ts, before);
  }
  // Refused values: warned about and missing; bad lines drop what they hold.
  EXPECT_EQ(f.Find("redis.clients.connected"), nullptr);
  // The key is present with empty text. That is a parse error with a warning, not the same as a
  // line that never came.
  EXPECT_EQ(f.Find("redis.maxmemory"), nullptr);
  EXPECT_EQ(f.Find("redis.db.keys", "db=3"), nullptr);
  EXPECT_EQ(f.Find("redis.db.keys", "db=16"), nullptr);
  // p90 parses well but is not among the percentiles recorded, which are p50, p99 and p99.9.
  EXPECT_EQ(f.Find("redis.cmd.latency", "cmd=get,percentile=p90"), nullptr);
  // The p50 of set was readable, but the pair "p99" without a value drops the whole line.
  EXPECT_EQ(f.Find("redis.cmd.latency", "cmd=set,percentile=p50"), nullptr);
  EXPECT_EQ(f.metrics.at("redis.cmd.usec").size(), 1u);  // usec_per_call is not usec
  std::vector<ObserverCore::Logged> ints = h.logs->WithMessage("failed to parse info int val");
  // Exactly the two planted values. A third warning would mean that some other line was read as an
  // integer by mistake.
  ASSERT_EQ(ints.size(), 2u);
  for (const auto& l : ints) {
    const std::string key = l.Find("key")->AsString();
    EXPECT_TRUE(key == "connected_clients" || key == "maxmemory") << key;
  }
  std::vector<ObserverCore::Logged> ks = h.logs->WithMessage("failed to parse keyspace string");
  // Only db3: the unrecorded db16 is passed over in silence.
  ASSERT_EQ(ks.size(), 1u);
  EXPECT_EQ(ks[0].Find("key")->AsString(), "db3");
  EXPECT_EQ(ks[0].Find("val")->AsString(), "keys=9,expires");
  EXPECT_EQ(ks[0].Find("error")->AsString(), "unexpected keyspace pair 'expires'");
  EXPECT_EQ(ks[0].entry.level, Level::Warn);

  // Mode and role from other texts; no version.
  got = h.Scrape(Reply({"uptime_in_seconds:101", "redis_mode:other", "role:slave", "cluster_state:ok"}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->resource.at("redis.version"), "unknown");
  EXPECT_EQ(got->Find("redis.mode", "mode=other"), nullptr);
  // An unknown mode gives no point at all, rather than one with the raw text.
  EXPECT_EQ(got->metrics.count("redis.mode"), 0u);
  EXPECT_NE(got->Find("redis.role", "role=replica"), nullptr);
  ASSERT_NE(got->Find("redis.cluster.state", "cluster_state=ok"), nullptr);
  // ok is 1, where fail gave 0 in the first reply.
  EXPECT_EQ(got->Find("redis.cluster.state", "cluster_state=ok")->i, 1);
}

TEST(ScrapeTest, StartTimeFollowsRestarts) {
  Harness h;
  // Runs one cycle that reports the given uptime and returns the start and the timestamp of
  // redis.uptime. After a failure the EXPECT has recorded it, and {0, 0} lets the test go on
  // without a null pointer.
  auto start_of = [&](int64_t uptime) -> std::pair<uint64_t, uint64_t> {
    Result<Flat> got = h.Scrape(Reply({"uptime_in_seconds:" + std::to_string(uptime)}));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (!got.ok() || got->Find("redis.uptime") == nullptr) return {0, 0};
    return {got->Find("redis.uptime")->start, got->Find("redis.uptime")->ts};
  };
  auto [s1, t1] = start_of(100);
  EXPECT_EQ(t1 - s1, 100'000'000'000u);
  auto [s2, t2] = start_of(160);
  // The uptime rose by 60 while hardly any time passed. A start worked out anew would lie about 60
  // seconds before s1, so equality shows that the old one was kept.
  EXPECT_EQ(s2, s1);  // a larger uptime keeps it
  auto [s3, t3] = start_of(160);
  EXPECT_EQ(s3, s1);  // so does an equal one
  auto [s4, t4] = start_of(5);
  EXPECT_EQ(t4 - s4, 5'000'000'000u);  // a restart moves it
  auto [s5, t5] = start_of(0);
  EXPECT_EQ(s5, t5);
  auto [s6, t6] = start_of(0);  // uptime 0: moved on every cycle
  EXPECT_EQ(s6, t6);
  // s4 lies 5 seconds before its cycle, while s6 is the time of a later cycle.
  EXPECT_GT(s6, s4);

  // Failed cycles change nothing: no uptime, an uptime that does not parse,
  // lines split by LF alone, a client error.
  h.client->replies.push_back(Error::New("dial tcp 127.0.0.1:1: connection refused"));
  scraper::Scraped<tmetric::Metrics> failed = h.scraper->Scrape(Context::Background());
  EXPECT_EQ(failed.err.Message(), "dial tcp 127.0.0.1:1: connection refused");
  for (const auto& [reply, err] : std::vector<std::pair<std::string, std::string>>{
           {Reply({"redis_version:7.0.15"}), "uptime_in_seconds missing from redis info"},
           {Reply({"uptime_in_seconds:abc"}), "parsing \"abc\": invalid syntax"},
           {"# Server\nuptime_in_seconds:1\n", "uptime_in_seconds missing from redis info"}}) {
    Result<Flat> got = h.Scrape(reply);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), err);
  }
  auto [s7, t7] = start_of(1);
  // 1 is larger than the remembered 0, which would normally keep the start. A remembered 0 counts
  // as nothing known yet, so the start is set again, one second before this cycle.
  EXPECT_EQ(t7 - s7, 1'000'000'000u);  // the last good uptime was 0: moved again
  // Failed cycles leave the client open for the next one.
  EXPECT_EQ(h.client->closes, 0);
  EXPECT_FALSE(h.scraper->Shutdown());
  EXPECT_FALSE(h.scraper->Shutdown());
  // The second Shutdown also reports no error, but it must not close the client again.
  EXPECT_EQ(h.client->closes, 1);
}

TEST(ScrapeTest, MergingByConfiguredAttributes) {
  struct Case {
    std::string yaml;
    std::string reply_extra;
    std::string metric, attrs;
    double want;
  };
  // Without a strategy these metrics are averaged. For integers the mean is cut towards zero: 3
  // and 4 give 3, and -3 and -4 give -3, where rounding down would give -4. The latencies 1, 2 and
  // 6 average to 3 microseconds, which is 0.000003 seconds.
  const std::vector<Case> cases = {
      // Every database folds into one point; the average truncates.
      {"metrics:\n  redis.db.keys: {attributes: []}",
       "db0:keys=3,expires=0,avg_ttl=0\r\ndb1:keys=4,expires=0,avg_ttl=0", "redis.db.keys", "", 3},
      {"metrics:\n  redis.db.keys: {attributes: [], aggregation_strategy: max}",
       "db0:keys=3,expires=0,avg_ttl=0\r\ndb1:keys=4,expires=0,avg_ttl=0", "redis.db.keys", "", 4},
      {"metrics:\n  redis.db.keys: {attributes: [], aggregation_strategy: sum}",
       "db0:keys=-3,expires=0,avg_ttl=0\r\ndb1:keys=-4,expires=0,avg_ttl=0", "redis.db.keys", "", -7},
      {"metrics:\n  redis.db.keys: {attributes: []}",
       "db0:keys=-3,expires=0,avg_ttl=0\r\ndb1:keys=-4,expires=0,avg_ttl=0", "redis.db.keys", "", -3},
      // The percentiles of one command fold into their mean, or largest.
      {"metrics:\n  redis.cmd.latency: {enabled: true, attributes: [cmd]}",
       "latency_percentiles_usec_get:p50=1,p99=2,p99.9=6", "redis.cmd.latency", "cmd=get", 0.000003},
      {"metrics:\n  redis.cmd.latency: {enabled: true, attributes: [cmd], aggregation_strategy: max}",
       "latency_percentiles_usec_get:p50=1,p99=2,p99.9=6", "redis.cmd.latency", "cmd=get", 0.000006},
      // Listed out of order or twice: the metric's own order, once.
      {"metrics:\n  redis.cmd.latency: {enabled: true, attributes: [percentile, cmd, percentile]}",
       "latency_percentiles_usec_get:p50=1", "redis.cmd.latency", "cmd=get,percentile=p50", 0.000001},
      {"metrics:\n  redis.cpu.time: {attributes: [], aggregation_strategy: min}",
       "used_cpu_sys:1.5\r\nused_cpu_user:0.5", "redis.cpu.time", "", 0.5},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    Harness h(*cfg);
    // The uptime line comes first because a cycle without it fails before anything is recorded.
    // reply_extra carries its inner line ends but not the last.
    Result<Flat> got = h.Scrape("uptime_in_seconds:9\r\n" + c.reply_extra + "\r\n");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->metrics.count(c.metric), 1u) << c.yaml;
    // Exactly one point: the values were folded together and not merely stripped of their
    // attributes.
    ASSERT_EQ(got->metrics.at(c.metric).size(), 1u) << c.yaml;
    const Point& p = got->metrics.at(c.metric)[0];
    EXPECT_EQ(p.attrs, c.attrs) << c.yaml;
    // The only integer metric in the table; the others are compared as doubles.
    if (c.metric == "redis.db.keys") {
      EXPECT_EQ(p.i, static_cast<int64_t>(c.want)) << c.yaml;
    } else {
      // The latencies are around 1e-6, so this tolerance lets through rounding in the division and
      // the mean and nothing more.
      EXPECT_NEAR(p.d, c.want, 1e-15) << c.yaml;
    }
  }
}

TEST(ScrapeTest, ResourceFilters) {
  struct Case {
    std::string yaml;
    std::string version;
    // Whether the resource comes out at all. A filter on the version drops the resource with all
    // its metrics, not just the attribute.
    bool emitted;
    // The decoded lists of redis.version: their number of rules, -1 when
    // absent.
    int include = -1, exclude = -1;
  };
  // A strict rule compares the whole value, while a regexp may match anywhere: '6\.' is found in
  // 6.2.1 and inside 7.6.2, but not in 7.0.15.
  const std::vector<Case> cases = {
      // Absent lists make no filter.
      {"{}", "7.2.4", true},
      {"resource_attributes:\n  redis.version: {enabled: true}", "7.2.4", true},
      {"resource_attributes:\n  redis.version: {metrics_include: [{strict: 7.2.4}]}", "7.0.15", false, 1},
      {"resource_attributes:\n  redis.version: {metrics_include: [{strict: 7.2.4}]}", "7.2.4", true, 1},
      {"resource_attributes:\n  redis.version: {metrics_exclude: [{regexp: '6\\.'}]}", "6.2.1", false, -1, 1},
      {"resource_attributes:\n  redis.version: {metrics_exclude: [{regexp: '6\\.'}]}", "7.6.2", false, -1,
       1},  // not anchored
      {"resource_attributes:\n  redis.version: {metrics_exclude: [{regexp: '6\\.'}]}", "7.0.15", true, -1, 1},
      // A given empty list matches no value.
      {"resource_attributes:\n  redis.version: {metrics_include: []}", "7.2.4", false, 0},
      {"resource_attributes:\n  redis.version: {metrics_exclude: []}", "7.2.4", true, -1, 0},
      {"resource_attributes:\n  redis.version: {metrics_include: [], metrics_exclude: []}", "7.2.4", false, 0, 0},
      // The attribute is off, so the resource never carries it.
      {"resource_attributes:\n  server.address: {metrics_include: [{strict: elsewhere}]}", "7.0.15", true},
  };
  // Tells an absent list, -1, from an empty one, 0. The two behave differently: an absent include
  // list lets every version through, an empty one lets none.
  auto rules = [](const auto& list) { return list ? static_cast<int>(list->size()) : -1; };
  for (const Case& c : cases) {
    Result<Config> cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    const auto& version = cfg->metrics_builder.resource_attributes.redis_version;
    EXPECT_EQ(rules(version.metrics_include), c.include) << c.yaml;
    EXPECT_EQ(rules(version.metrics_exclude), c.exclude) << c.yaml;
    Harness h(*cfg);
    Result<Flat> got = h.Scrape(Reply({"uptime_in_seconds:9", "redis_version:" + c.version}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // A filtered resource is no error: the cycle succeeds and the metrics are simply empty.
    EXPECT_EQ(got->resources, c.emitted ? 1 : 0) << c.yaml << " " << c.version;
  }
}

}  // namespace
}  // namespace quarnel::redisreceiver
