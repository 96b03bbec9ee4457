/*
 * Tests configuration, page parsing, scraping and the factory, mostly against a local HTTP server.
 * Decode covers the path from YAML to a validated Config; Started turns a Config into a scraper
 * ready to run; Look flattens a batch into text points that can be compared. The naming gates are
 * global state, so a test sets them through a Gates object before it makes a scraper. The failure
 * tests reuse one scraper to show that it recovers.
 */
#include "receiver/apachereceiver/scraper.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "featuregate/registry.h"
#include "receiver/apachereceiver/factory.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::apachereceiver {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// Runs decoding and then validation, so a test sees either kind of failure through one result.
// Keys absent from the YAML keep the defaults of the fresh Config.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

// Pins the defaults a user gets from an empty section, then shows that one `timeout` key reaches
// both settings that carry that name.
TEST(ApacheConfigTest, DefaultsAndTheSharedTimeout) {
  Result<Config> def = Decode("{}");
  ASSERT_TRUE(def.ok()) << def.error().Message();
  EXPECT_EQ(def->client.endpoint, "http://localhost:8080/server-status?auto");
  EXPECT_EQ(def->controller.collection_interval, 10s);
  EXPECT_EQ(def->controller.initial_delay, 1s);
  EXPECT_EQ(def->controller.timeout, 0s);
  EXPECT_EQ(def->client.timeout, 10s);
  EXPECT_TRUE(def->metrics_builder.resource_attributes.apache_server_name.enabled);
  EXPECT_TRUE(def->metrics_builder.resource_attributes.apache_server_port.enabled);
  // The request rate is off by default, which is why the gate test further down expects no such
  // points.
  EXPECT_FALSE(def->metrics_builder.metrics.apache_request_rate.enabled);

  Result<Config> set = Decode("timeout: 5s\nendpoint: http://127.0.0.1:1/server-status?auto\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // The two defaults differ, 0s and 10s, so seeing 5s in both proves that the key was decoded
  // twice and not taken by the first field alone.
  EXPECT_EQ(set->controller.timeout, 5s);
  EXPECT_EQ(set->client.timeout, 5s);
}

TEST(ApacheConfigTest, EndpointValidation) {
  struct Case {
    std::string endpoint;
    std::string err;  // empty: valid
  };
  // The cases follow the order of checks in Validate from the end: a bad query, then a missing
  // host, then an address that does not parse. The IPv6 case shows that brackets and a missing
  // port are accepted.
  const std::vector<Case> cases = {
      {"http://localhost:8080/server-status?auto", ""},
      {"https://[::1]/server-status?auto", ""},
      {"http://localhost/server-status?auto&x=1", "query must be 'auto': 'http://localhost/server-status?auto&x=1'"},
      {"http://localhost/server-status?AUTO", "query must be 'auto': 'http://localhost/server-status?AUTO'"},
      {"http://localhost/server-status", "query must be 'auto': 'http://localhost/server-status'"},
      {"http:///server-status?auto", "missing hostname: 'http:///server-status?auto'"},
      {"http://local host:80/?auto", "invalid endpoint: 'http://local host:80/?auto': "},
  };
  for (const Case& c : cases) {
    Result<Config> got = Decode("endpoint: '" + c.endpoint + "'");
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.endpoint << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.endpoint;
    // Compared as a substring, because the parser's own wording follows the "invalid endpoint"
    // prefix and is not pinned here.
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
  }
  // Metric settings are checked too, disabled or not.
  Result<Config> bad = Decode("metrics:\n  apache.connection.status: {enabled: false, attributes: [state]}\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("metric apache.connection.status doesn't have an attribute state, valid "
                                       "attributes: [apache.connection.state]"),
            std::string::npos);
  // Strategy names are case-sensitive, and an empty one is refused instead of being taken as the
  // default.
  for (const char* s : {"mean", "SUM", "''"}) {
    Result<Config> strat = Decode(std::string("metrics:\n  apache.cpu.time: {aggregation_strategy: ") + s + "}\n");
    ASSERT_FALSE(strat.ok()) << s;
    EXPECT_NE(strat.error().Message().find("valid strategies: [sum, avg, min, max]"), std::string::npos);
  }
}

TEST(ApacheScraperTest, ServerNameAndPort) {
  struct Case {
    std::string endpoint, name, port;
  };
  // Covers both default ports, an explicit port that overrides one, an IPv6 host that loses its
  // brackets, and a scheme without a known port, which gives an empty text and no error.
  const std::vector<Case> cases = {
      {"http://localhost/server-status?auto", "localhost", "80"},
      {"https://localhost/server-status?auto", "localhost", "443"},
      {"https://localhost:8443/server-status?auto", "localhost", "8443"},
      {"http://[::1]:81/server-status?auto", "::1", "81"},
      {"ftp://host/server-status?auto", "host", ""},
  };
  for (const Case& c : cases) {
    Result<ServerAddress> a = ParseResourceAttributes(c.endpoint);
    ASSERT_TRUE(a.ok()) << c.endpoint;
    EXPECT_EQ(a->name, c.name) << c.endpoint;
    EXPECT_EQ(a->port, c.port) << c.endpoint;
  }
  EXPECT_FALSE(ParseResourceAttributes("http://a b/").ok());
}

TEST(ApacheScraperTest, StatusLines) {
  using Map = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string page;
    Map want;
  };
  // Each case pins one splitting rule. "A:1" has no space after the colon and so no separator,
  // while ": x" has one at position 0 and yields an empty key.
  const std::vector<Case> cases = {
      {"Total Accesses: 5\nno separator\nLoad1: 0.5", {{"Total Accesses", "5"}, {"Load1", "0.5"}}},
      {"A: b: c\n", {{"A", "b: c"}}},                      // split at the first separator
      {"A: 1\r\nB: 2\r\n", {{"A", "1\r"}, {"B", "2\r"}}},  // carriage returns kept
      {"A: 1\nA: 2\n a : 3", {{"A", "2"}, {" a ", "3"}}},  // later wins; no trimming
      {"A:1\n:\n", {}},
      {": x", {{"", "x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStats(c.page), c.want) << c.page;
}

TEST(ApacheScraperTest, Scoreboard) {
  using Counts = std::map<std::string, int64_t, std::less<>>;
  // Starts from the eleven zero counts and overlays the given ones, so each case lists only what
  // differs and a missing zero state still fails the comparison.
  auto known = [](Counts set) {
    Counts all = {{"waiting", 0},   {"starting", 0},     {"reading", 0}, {"sending", 0},
                  {"keepalive", 0}, {"dnslookup", 0},    {"closing", 0}, {"logging", 0},
                  {"finishing", 0}, {"idle_cleanup", 0}, {"open", 0}};
    for (auto& [k, v] : set) all[k] = v;
    return all;
  };
  struct Case {
    std::string board;
    Counts want;
  };
  // The last cases mix in non-ASCII bytes: in "\xff\xc3_" the first byte starts nothing and 0xC3
  // lacks a continuation byte because '_' follows, so both count as unknown and '_' is still read
  // as waiting.
  const std::vector<Case> cases = {
      {"", known({})},
      {"_W.", known({{"waiting", 1}, {"sending", 1}, {"open", 1}})},
      {"_X", known({{"waiting", 1}, {"unknown", 1}})},
      {"SRWKDCLGI._", known({{"starting", 1},
                             {"reading", 1},
                             {"sending", 1},
                             {"keepalive", 1},
                             {"dnslookup", 1},
                             {"closing", 1},
                             {"logging", 1},
                             {"finishing", 1},
                             {"idle_cleanup", 1},
                             {"open", 1},
                             {"waiting", 1}})},
      {"_\r", known({{"waiting", 1}, {"unknown", 1}})},
      {"\xc3\xa9_", known({{"waiting", 1}, {"unknown", 1}})},     // one two-byte character
      {"\xff\xc3_", known({{"waiting", 1}, {"unknown", 2}})},     // two bytes that start none
      {"\xe2\x82\xac\xf0\x9f\x98\x80", known({{"unknown", 2}})},  // three- and four-byte characters
  };
  for (const Case& c : cases) EXPECT_EQ(ParseScoreboard(c.board), c.want) << c.board;
}

// Every point of a batch as "name{k=v,...}=value", and the resources' attributes.
struct Seen {
  // A multiset, so that a point emitted twice is counted twice by Named instead of being hidden.
  std::multiset<std::string> points;
  std::vector<std::map<std::string, std::string>> resources;
  // Gathered as a set: a size of one means that all points share the same time.
  std::set<uint64_t> timestamps;
};

// Walks resources, scopes, metrics and points and writes each point as one line of text.
// Attributes keep their stored order, so the expected strings depend on that order as well as on
// the values.
Seen Look(const tmetric::Metrics& md) {
  Seen s;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    std::map<std::string, std::string> res;
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      res[std::string(k)] = v.AsString();
      return true;
    });
    s.resources.push_back(res);
    for (int j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        tmetric::Metric m = ms.At(k);
        // Anything that is not a sum is read as a gauge, so this helper suits only batches made of
        // those two types.
        tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                               : m.Gauge().DataPoints();
        for (int p = 0; p < dps.Len(); ++p) {
          tmetric::NumberDataPoint dp = dps.At(p);
          std::string text = std::string(m.Name()) + "{";
          bool first = true;
          dp.Attributes().Range([&](std::string_view k2, const tcommon::Value& v) {
            text += (first ? "" : ",") + std::string(k2) + "=" + v.AsString();
            first = false;
            return true;
          });
          text += "}=";
          // Integers and doubles are printed by their own type; a double of 2.0 comes out as "2",
          // which is how the children's system CPU time appears in the expected points.
          text += dp.ValueType() == tmetric::NumberDataPointValueTypeInt ? std::to_string(dp.IntValue())
                                                                         : fmt::format("{}", dp.DoubleValue());
          s.points.insert(text);
          s.timestamps.insert(static_cast<uint64_t>(dp.Timestamp()));
        }
      }
    }
  }
  return s;
}

bool Has(const Seen& s, const std::string& point) { return s.points.count(point) > 0; }
// Counts the points of one metric. The added brace ends the name, so "apache.load.1" does not also
// match "apache.load.15".
size_t Named(const Seen& s, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& p : s.points) n += p.starts_with(prefix + "{") ? 1 : 0;
  return n;
}

// A page with each key the scraper knows, plus two lines it must skip: "localhost" has no
// separator and ServerVersion is not in its table. Values such as .75 check numbers without a
// leading zero.
constexpr std::string_view kPage =
    "localhost\n"
    "ServerVersion: Apache/2.4\n"
    "ServerUptimeSeconds: 410\n"
    "Load1: 0.25\nLoad5: 0.5\nLoad15: .75\n"
    "Total Accesses: 120\nTotal kBytes: 3\nTotal Duration: 77\n"
    "CPUUser: 1.5\nCPUSystem: .5\nCPUChildrenUser: 0\nCPUChildrenSystem: 2\nCPULoad: .0625\n"
    "ReqPerSec: 2.5\nBytesPerSec: 100.5\n"
    "BusyWorkers: 2\nIdleWorkers: 8\n"
    "ConnsTotal: 3\nConnsAsyncWriting: 1\nConnsAsyncKeepAlive: 2\nConnsAsyncClosing: 4\n"
    "Scoreboard: _W.\n";

// Sets both naming gates for the length of a scope. It must be made before the scraper, which
// reads the gates in its constructor. The destructor turns both off instead of restoring earlier
// values, so a nested object also resets what an outer one had set.
class Gates {
 public:
  Gates(bool disable_old, bool enable_new) {
    // Registration comes before the IDs are set. It runs for each object made, so repeated
    // registration has to be harmless.
    metadata::RegisterGates();
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(metadata::kDisableOldFormatMetricsGateID, disable_old));
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(metadata::kEnableNewFormatMetricsGateID, enable_new));
  }
  ~Gates() {
    (void)featuregate::GlobalRegistry().Set(metadata::kDisableOldFormatMetricsGateID, false);
    (void)featuregate::GlobalRegistry().Set(metadata::kEnableNewFormatMetricsGateID, false);
  }
};

Config ConfigFor(const TestServer& srv) {
  Config cfg;
  // The server's port is only known at run time, so the endpoint is put together here, with the
  // `?auto` query the status page needs.
  cfg.client.endpoint = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/server-status?auto";
  cfg.client.timeout = 2s;
  return cfg;
}

// Builds and starts a scraper the way the factory does, but without a controller, so that tests
// call Scrape themselves. The null host exercises the path without extensions.
std::unique_ptr<Scraper> Started(const Config& cfg, const component::CreateSettings& set = {}) {
  Result<ServerAddress> a = ParseResourceAttributes(cfg.client.endpoint);
  EXPECT_TRUE(a.ok());
  auto s = std::make_unique<Scraper>(cfg, *a, set);
  EXPECT_FALSE(s->Start(Context::Background(), nullptr));
  return s;
}

// Scrapes one page under each allowed pair of gates and checks which names appear.
TEST(ApacheScraperTest, ThePageUnderEachGateSetting) {
  // Any other target gets a 404, so the test also proves that the query string is sent with the
  // request.
  TestServer srv({.handler = [](const confighttp::testing::Recorded& r) {
    return r.target == "/server-status?auto" ? Reply{.body = std::string(kPage)} : Reply{.status = 404};
  }});
  // Always there, whatever the gates.
  const std::vector<std::string> always = {
      "apache.uptime{}=410",      "apache.load.1{}=0.25",     "apache.load.5{}=0.5",   "apache.load.15{}=0.75",
      "apache.cpu.load{}=0.0625", "apache.request.time{}=77", "apache.traffic{}=3072", "apache.worker.limit{}=3"};
  // A sample of points that must be there exactly when the old names are on. The logging state is
  // listed with 0 to show that unused states are reported.
  const std::vector<std::string> old_names = {"apache.requests{}=120",
                                              "apache.current_connections{}=3",
                                              "apache.workers{state=busy}=2",
                                              "apache.workers{state=idle}=8",
                                              "apache.connections.async{connection_state=writing}=1",
                                              "apache.connections.async{connection_state=keepalive}=2",
                                              "apache.connections.async{connection_state=closing}=4",
                                              "apache.scoreboard{state=waiting}=1",
                                              "apache.scoreboard{state=sending}=1",
                                              "apache.scoreboard{state=open}=1",
                                              "apache.scoreboard{state=logging}=0",
                                              "apache.cpu.time{level=self,mode=user}=1.5",
                                              "apache.cpu.time{level=children,mode=system}=2"};
  // The counterpart under the new names. Here apache.workers is split into two metrics without
  // attributes, and CPU time keeps its name but changes its attribute keys.
  const std::vector<std::string> new_names = {"apache.request.count{}=120",
                                              "apache.connection.active{}=3",
                                              "apache.worker.active{}=2",
                                              "apache.worker.idle{}=8",
                                              "apache.connection.status{apache.connection.state=closing}=4",
                                              "apache.worker.status{apache.worker.state=sending}=1",
                                              "apache.worker.status{apache.worker.state=dnslookup}=0",
                                              "apache.cpu.time{apache.process.level=self,cpu.mode=user}=1.5",
                                              "apache.cpu.time{apache.process.level=children,cpu.mode=system}=2"};
  struct Case {
    bool disable_old, enable_new;
    size_t cpu_points;
  };
  // The fourth pair, old names off and new names off, is left out because the factory refuses it.
  // CPU points number 4, 8 and 4: both forms together double the four points of the page.
  for (const Case& c : {Case{false, false, 4}, Case{false, true, 8}, Case{true, true, 4}}) {
    SCOPED_TRACE(testing::Message() << "disable_old=" << c.disable_old << " enable_new=" << c.enable_new);
    Gates g(c.disable_old, c.enable_new);
    std::unique_ptr<Scraper> s = Started(ConfigFor(srv));
    scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
    ASSERT_FALSE(got.err) << got.err.Message();
    Seen seen = Look(got.data);
    for (const std::string& p : always) EXPECT_TRUE(Has(seen, p)) << p;
    // Compared with the gate and not just expected to be present, so a name that leaks through a
    // closed gate fails too.
    for (const std::string& p : old_names) EXPECT_EQ(Has(seen, p), !c.disable_old) << p;
    for (const std::string& p : new_names) EXPECT_EQ(Has(seen, p), c.enable_new) << p;
    // Eleven, not twelve: the page's scoreboard "_W." has no unknown character, so that state adds
    // no point.
    EXPECT_EQ(Named(seen, "apache.scoreboard"), c.disable_old ? 0u : 11u);
    EXPECT_EQ(Named(seen, "apache.worker.status"), c.enable_new ? 11u : 0u);
    EXPECT_EQ(Named(seen, "apache.cpu.time"), c.cpu_points);
    EXPECT_EQ(Named(seen, "apache.request.rate"), 0u);  // disabled by default
    EXPECT_EQ(seen.timestamps.size(), 1u);              // one time for the whole scrape
    ASSERT_EQ(seen.resources.size(), 1u);
    // The address in the endpoint becomes the resource's name and port; the page's own "localhost"
    // line plays no part.
    EXPECT_EQ(seen.resources[0],
              (std::map<std::string, std::string>{{"apache.server.name", "127.0.0.1"},
                                                  {"apache.server.port", std::to_string(srv.Port())}}));
  }
}

TEST(ApacheScraperTest, ValuesThatDoNotParseArePartialFailures) {
  // Five bad values: a word, a fraction for an integer, an empty text, a number with a carriage
  // return and one with a trailing letter. IdleWorkers is the one good value.
  const std::string page =
      "BusyWorkers: many\nIdleWorkers: 4\nTotal kBytes: 1.5\nLoad1: \nCPUUser: 1.5\r\nConnsAsyncClosing: 9x\n";
  TestServer srv({.handler = [&](const confighttp::testing::Recorded&) { return Reply{.body = page}; }});
  struct Case {
    bool enable_new;
    int64_t failed;  // BusyWorkers and ConnsAsyncClosing count once per name form
  };
  // With the old names alone each bad value fails once, giving 5. With both forms on, BusyWorkers
  // and ConnsAsyncClosing each fail a second time, giving 7.
  for (const Case& c : {Case{false, 5}, Case{true, 7}}) {
    Gates g(false, c.enable_new);
    std::unique_ptr<Scraper> s = Started(ConfigFor(srv));
    scraper::Scraped<tmetric::Metrics> got = s->Scrape(Context::Background());
    ASSERT_TRUE(scrapererror::IsPartialScrapeError(got.err));
    const auto* partial = As<scrapererror::PartialScrapeError>(got.err);
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->Failed(), c.failed);
    const std::string text = got.err.Message();
    EXPECT_NE(text.find("failed to parse int64 for ApacheWorkers, value was many"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to parse int64 for ApacheTraffic, value was 1.5"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to parse float64 for ApacheLoad1, value was "), std::string::npos) << text;
    EXPECT_NE(text.find("failed to parse float64 for ApacheCPUTime, value was 1.5\r"), std::string::npos) << text;
    Seen seen = Look(got.data);
    EXPECT_TRUE(Has(seen, "apache.workers{state=idle}=4"));  // the rest is kept
    // A value that does not parse leaves no point behind, not even a zero.
    EXPECT_EQ(Named(seen, "apache.traffic"), 0u);
  }
}

// Shows how reduced attribute sets merge points before the CPU rewrite runs, and that a resource
// filter can empty the batch.
TEST(ApacheScraperTest, AttributeSettingsAndTheCPURewrite) {
  TestServer srv({.handler = [](const confighttp::testing::Recorded&) { return Reply{.body = std::string(kPage)}; }});
  Gates g(true, true);
  Config cfg = ConfigFor(srv);
  // Only level kept: the rewrite leaves these points alone.
  cfg.metrics_builder.metrics.apache_cpu_time.attributes = {"level"};
  cfg.metrics_builder.metrics.apache_connections_async.attributes = {};
  scraper::Scraped<tmetric::Metrics> got = Started(cfg)->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  Seen seen = Look(got.data);
  // Points that differ only in the dropped mode are added up: 1.5 + 0.5 for self and 0 + 2 for
  // children.
  EXPECT_TRUE(Has(seen, "apache.cpu.time{level=self}=2"));
  EXPECT_TRUE(Has(seen, "apache.cpu.time{level=children}=2"));
  EXPECT_EQ(Named(seen, "apache.cpu.time"), 2u);

  // No attributes at all: the four CPU points merge into one sum; the
  // asynchronous connections (old names) average to 7/3 = 2.
  Gates old_only(false, false);
  // The gates were switched by the inner object just above, and the next scraper reads them anew,
  // so old names are back. The CPU points now sum 1.5 + 0.5 + 0 + 2 = 4, and the integer average
  // of 1, 2 and 4 loses its fraction.
  cfg.metrics_builder.metrics.apache_cpu_time.attributes = {};
  Seen merged = Look(Started(cfg)->Scrape(Context::Background()).data);
  EXPECT_TRUE(Has(merged, "apache.cpu.time{}=4"));
  EXPECT_TRUE(Has(merged, "apache.connections.async{}=2"));

  // A server-name filter that does not match drops the whole emission.
  Result<Config> with_filter = Decode(
      "endpoint: " + cfg.client.endpoint +
      "\nresource_attributes:\n  apache.server.name:\n    metrics_include: [{strict: other}]\n");
  ASSERT_TRUE(with_filter.ok()) << with_filter.error().Message();
  EXPECT_EQ(Started(*with_filter)->Scrape(Context::Background()).data.ResourceMetrics().Len(), 0);
}

// Alternates each kind of failure with a good scrape on the same scraper, to show that a failure
// leaves nothing behind that spoils the next run.
TEST(ApacheScraperTest, FailuresFailTheScrapeAndTheNextOneWorks) {
  // Atomic because the server's handler reads it while the test body changes it between scrapes.
  std::atomic<int> mode{0};
  TestServer srv({.handler = [&](const confighttp::testing::Recorded&) {
    switch (mode.load()) {
      case 1: return Reply{.status = 404, .body = "Not Found"};
      // The body would parse as statistics, so this case fails only if the status is checked
      // first.
      case 2: return Reply{.status = 500, .body = "Total Accesses: 1\n"};
      case 3: return Reply{.body = std::string(kMaxStatusPageBytes + 1, 'x')};
      // One byte over the limit, the smallest page that must be refused.
      case 4: return Reply{.body = std::string(kPage), .delay = 3s};
      default: return Reply{.body = std::string(kPage)};
    }
  }});
  auto core = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  set.telemetry.logger = Logger(core);
  Gates g(false, false);
  Config cfg = ConfigFor(srv);
  // Raised above the 3s delay of the slow answer, so that only the context's 300ms deadline can
  // end that request.
  cfg.client.timeout = 10s;
  std::unique_ptr<Scraper> s = Started(cfg, set);
  // The warning comes from the constructor, once, because the new names are off; scraping does not
  // repeat it.
  EXPECT_EQ(core->WithMessage("The apache receiver's metric and attribute names will change in a future release to "
                              "be more consistent. The current (original) names are still emitted by default. To "
                              "preview and migrate to the new names, enable the "
                              "receiver.apache.enableNewFormatMetrics feature gate. Review any TSL statements, "
                              "dashboards, alerts and routing that reference the current names before migrating.")
                .size(),
            1u);
  struct Case {
    int mode;
    std::string err;
    std::chrono::milliseconds deadline = 10s;  // only the slow answer's case waits for it
  };
  const std::vector<Case> cases = {
      {1, "unexpected status 404"},
      {2, "unexpected status 500"},
      {3, "status page larger than 1048576 bytes"},
      {4, "context deadline exceeded", 300ms},
  };
  for (const Case& c : cases) {
    mode = c.mode;
    // A fresh context per case, so that one expired deadline cannot fail the following scrape.
    auto [ctx, cancel] = Context::Background().WithTimeout(c.deadline);
    scraper::Scraped<tmetric::Metrics> bad = s->Scrape(ctx);
    cancel();
    ASSERT_TRUE(bad.err) << c.err;
    // A failed fetch must not look partial: there is no data to keep, as the empty batch below
    // confirms.
    EXPECT_FALSE(scrapererror::IsPartialScrapeError(bad.err));
    EXPECT_NE(bad.err.Message().find(c.err), std::string::npos) << bad.err.Message();
    EXPECT_EQ(bad.data.ResourceMetrics().Len(), 0);
    mode = 0;
    scraper::Scraped<tmetric::Metrics> good = s->Scrape(Context::Background());
    EXPECT_FALSE(good.err) << good.err.Message();
    EXPECT_TRUE(Has(Look(good.data), "apache.uptime{}=410"));
  }
  std::vector<ObserverCore::Logged> logged = core->WithMessage("failed to fetch Apache Httpd stats");
  // One log entry per failed scrape; the good scrapes in between add none.
  ASSERT_EQ(logged.size(), cases.size());
  EXPECT_NE(logged[0].Find("error"), nullptr);

  // Nothing listening: the transport's error.
  Config closed = cfg;
  closed.client.endpoint = "http://127.0.0.1:1/server-status?auto";
  // Start succeeds even with nothing listening at the address, since Started expects no error; the
  // failure shows at the first request.
  EXPECT_TRUE(Started(closed)->Scrape(Context::Background()).err);

  // No client: start never ran.
  Scraper unstarted(cfg, {"127.0.0.1", "80"}, {});
  // Scrape must notice the missing client before it uses it, so this returns an error instead of
  // dereferencing a null pointer.
  EXPECT_EQ(unstarted.Scrape(Context::Background()).err.Message(), "failed to connect to Apache HTTPd");
}

// Checks the factory's type, stability and gate IDs, then tries creation under all four pairs of
// gates. Nothing is started, so no server is needed.
TEST(ApacheFactoryTest, TypeGatesAndCreation) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "apache");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(metadata::DisableOldFormatMetricsGate().ID(), "receiver.apache.disableOldFormatMetrics");
  EXPECT_EQ(metadata::EnableNewFormatMetricsGate().ID(), "receiver.apache.enableNewFormatMetrics");
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("apache").ok());
  auto sink = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error{}; });
  ASSERT_TRUE(sink.ok());
  {
    // The scope ends this gate setting before the allowed pairs are tried; the same default
    // configuration is used in both parts, so the gates alone decide the outcome.
    Gates g(true, false);
    auto made = f->CreateMetrics(Context::Background(), set, f->CreateDefaultConfig(), *sink);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(),
              "the receiver.apache.disableOldFormatMetrics feature gate requires "
              "receiver.apache.enableNewFormatMetrics to also be enabled");
  }
  // The three remaining pairs, which must all be accepted.
  for (auto [old_off, new_on] : {std::pair{false, false}, {false, true}, {true, true}}) {
    Gates g(old_off, new_on);
    EXPECT_TRUE(f->CreateMetrics(Context::Background(), set, f->CreateDefaultConfig(), *sink).ok());
  }
}

}  // namespace
}  // namespace quarnel::apachereceiver
