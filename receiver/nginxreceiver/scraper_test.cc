/*
 * Checks the nginx scraper from page text through to recorded metrics. The first tests give pages
 * straight to ParseStubStatus and YAML to Decode; the scraper tests run a Scraper against a local
 * TestServer whose handler plays nginx. ConfigFor points a Config at that server, Started builds
 * and starts the Scraper, and Look flattens what Scrape returned into strings and sets that can be
 * compared. A Scraper is started before it is scraped, and its server has to stay up meanwhile.
 * The last test creates a receiver through the factory.
 */
#include "receiver/nginxreceiver/scraper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "receiver/nginxreceiver/factory.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::nginxreceiver {
namespace {

using namespace std::chrono_literals;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// As the server writes it: a blank after each number, the third line
// starting with one.
constexpr std::string_view kPage =
    "Active connections: 291 \nserver accepts handled requests\n 16630948 16630946 31070465 \n"
    "Reading: 6 Writing: 179 Waiting: 106 \n";
const StubStatus kWant{.active = 291,
                       .accepted = 16630948,
                       .handled = 16630946,
                       .requests = 31070465,
                       .reading = 6,
                       .writing = 179,
                       .waiting = 106};

// What the parser tolerates: runs of blanks or tabs where the template has one blank, CRLF line
// ends, no final newline, and further lines after the fourth. Numbers may carry a sign and span
// the whole int64 range, so -1 and "+0" parse, as do both INT64_MAX and INT64_MIN.
TEST(NginxStatusTest, PagesThatMatchTheTemplate) {
  struct Case {
    std::string page;
    StubStatus want;
  };
  const std::vector<Case> cases = {
      {std::string(kPage), kWant},
      {"Active connections: 291\nserver accepts handled requests\n16630948 16630946 31070465\n"
       "Reading: 6 Writing: 179 Waiting: 106",
       kWant},  // no last newline
      {std::string(kPage) + "more lines\nafter the fourth\n", kWant},
      {"Active connections:\t291\r\nserver  accepts handled\trequests\r\n16630948   16630946 31070465\r\n"
       "Reading: 6 Writing: 179 Waiting: 106\r\n",
       kWant},
      {"Active connections: -1\nserver accepts handled requests\n+0 9223372036854775807 -9223372036854775808\n"
       "Reading: 0 Writing: 0 Waiting: 0\n",
       {.active = -1, .accepted = 0, .handled = INT64_MAX, .requests = INT64_MIN}},
  };
  for (const Case& c : cases) {
    Result<StubStatus> got = ParseStubStatus(c.page);
    ASSERT_TRUE(got.ok()) << c.page << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.page;
  }
}

// What the parser refuses: a change of letter case, a missing line or number, a leading blank, an
// extra blank line, or text after the last number on the fourth line. 9223372036854775808 is one
// more than INT64_MAX, so it must fail instead of wrapping round.
TEST(NginxStatusTest, PagesThatDoNot) {
  const std::vector<std::string> pages = {
      "",
      "active connections: 291 \nserver accepts handled requests\n 1 2 3 \nReading: 6 Writing: 179 Waiting: 106 \n",
      "Active connections: 291 \nserver accepts handled requests\n 1 2 3 \n",
      "Active connections: x \nserver accepts handled requests\n 1 2 3 \nReading: 6 Writing: 179 Waiting: 106 \n",
      "Active connections: 9223372036854775808\nserver accepts handled requests\n1 2 3\nReading: 6 Writing: 1 "
      "Waiting: 1\n",
      " Active connections: 1\nserver accepts handled requests\n1 2 3\nReading: 6 Writing: 1 Waiting: 1\n",
      "Active connections: 1\nserver accepts handled requests\n1 2 3\nReading: 6 Writing: 1 Waiting: 1 x\n",
      "Active connections: 1\nserver accepts handled requests\n1 2\nReading: 6 Writing: 1 Waiting: 1\n",
      "Active connections: 1\n\nserver accepts handled requests\n1 2 3\nReading: 6 Writing: 1 Waiting: 1\n",
  };
  for (const std::string& p : pages) EXPECT_FALSE(ParseStubStatus(p).ok()) << p;
}

// Decodes into a fresh Config and then validates it, so a refusal from either step comes back as
// the error. Keys absent from the YAML keep their defaults.
Result<Config> Decode(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  if (Error err = cfgmap::Validate(cfg)) return err;
  return cfg;
}

TEST(NginxConfigTest, DefaultsTimeoutAndRefusals) {
  Result<Config> def = Decode("{}");
  ASSERT_TRUE(def.ok()) << def.error().Message();
  EXPECT_EQ(def->client.endpoint, "http://localhost:80/status");
  EXPECT_EQ(def->controller.collection_interval, 10s);
  EXPECT_EQ(def->controller.initial_delay, 1s);
  EXPECT_EQ(def->controller.timeout, 0s);
  // With no timeout key the two timeouts keep different defaults, 0s for the controller and 10s
  // for the client. The one key sets both, as the 5s case below shows.
  EXPECT_EQ(def->client.timeout, 10s);
  Result<Config> set = Decode("timeout: 5s\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->controller.timeout, 5s);
  EXPECT_EQ(set->client.timeout, 5s);
  // A misspelled key is ignored (named in a warning): the key meant keeps
  // its default.
  Result<Config> misspelt = Decode("timeout: 5s\ncolection_interval: 1s\n");
  ASSERT_TRUE(misspelt.ok()) << misspelt.error().Message();
  EXPECT_EQ(misspelt->controller.collection_interval, def->controller.collection_interval);
  struct Case {
    std::string yaml, err;
  };
  const std::vector<Case> cases = {
      {"metrics:\n  nginx.connections_current: {attributes: [status]}",
       "metric nginx.connections_current doesn't have an attribute status, valid attributes: [state]"},
      {"metrics:\n  nginx.connections_current: {aggregation_strategy: median}",
       "invalid aggregation strategy \"median\", valid strategies: [sum, avg, min, max]"},
  };
  for (const Case& c : cases) {
    Result<Config> got = Decode(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    // A substring search, so text that the decoder puts around the reason does not matter.
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << got.error().Message();
  }
}

// name{attrs}=value of every point, with the start times and timestamps seen.
struct Seen {
  // In the order met, for example "nginx.connections_current{active}=291"; a point without a state
  // attribute gets empty braces.
  std::vector<std::string> points;
  // Sets drop duplicates, so a size of 1 means that all points share one time.
  std::set<uint64_t> starts, times;
  int resources = 0;
};

// Walks resources, scopes, metrics and points, reading each metric as a sum with integer values.
// It also expects the resource to carry no attributes, so every test that calls it with data
// checks that too.
Seen Look(const tmetric::Metrics& md) {
  Seen s;
  s.resources = md.ResourceMetrics().Len();
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    EXPECT_EQ(rm.Resource().Attributes().Len(), 0);
    for (int j = 0; j < rm.ScopeMetrics().Len(); ++j) {
      tmetric::MetricSlice ms = rm.ScopeMetrics().At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        tmetric::NumberDataPointSlice dps = ms.At(k).Sum().DataPoints();
        for (int p = 0; p < dps.Len(); ++p) {
          auto [state, has] = dps.At(p).Attributes().Get("state");
          s.points.push_back(std::string(ms.At(k).Name()) + "{" + (has ? std::string(state.Str()) : "") +
                             "}=" + std::to_string(dps.At(p).IntValue()));
          s.starts.insert(static_cast<uint64_t>(dps.At(p).StartTimestamp()));
          s.times.insert(static_cast<uint64_t>(dps.At(p).Timestamp()));
        }
      }
    }
  }
  return s;
}

Config ConfigFor(const TestServer& srv) {
  Config cfg;
  cfg.client.endpoint = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/status";
  // Longer than the 3s delay used in the failure test, so there the context's 300ms deadline ends
  // the request, not this limit.
  cfg.client.timeout = 5s;
  return cfg;
}

std::unique_ptr<Scraper> Started(const Config& cfg, const component::CreateSettings& set = {}) {
  auto s = std::make_unique<Scraper>(cfg, set);
  // Start returns an Error that is true on failure, hence EXPECT_FALSE. An ASSERT would not
  // compile here, since it returns void from a function that has a result.
  EXPECT_FALSE(s->Start(Context::Background(), nullptr));
  return s;
}

TEST(NginxScraperTest, CountersAsMetrics) {
  TestServer srv({.handler = [](const confighttp::testing::Recorded& r) {
    // Any other target gets a 404, so a scraper that asked for the wrong path would fail the test.
    return r.target == "/status" ? Reply{.body = std::string(kPage)} : Reply{.status = 404};
  }});
  std::unique_ptr<Scraper> s = Started(ConfigFor(srv));
  Seen first = Look(s->Scrape(Context::Background()).data);
  // The whole vector is compared, so the order counts as well: metrics by name, and the states as
  // active, reading, writing, waiting.
  EXPECT_EQ(first.points,
            (std::vector<std::string>{"nginx.connections_accepted{}=16630948", "nginx.connections_current{active}=291",
                                      "nginx.connections_current{reading}=6", "nginx.connections_current{writing}=179",
                                      "nginx.connections_current{waiting}=106", "nginx.connections_handled{}=16630946",
                                      "nginx.requests{}=31070465"}));
  EXPECT_EQ(first.times.size(), 1u);
  EXPECT_EQ(first.starts.size(), 1u);
  Seen second = Look(s->Scrape(Context::Background()).data);
  EXPECT_EQ(second.starts, first.starts);  // the builder's start time stays
  // The start time is kept between scrapes, but the timestamp must be new for the second one.
  EXPECT_NE(*second.times.begin(), *first.times.begin());

  struct Case {
    std::string strategy;
    int64_t want;
  };
  // The four states 291, 6, 179 and 106 add up to 582. The average is an integer division, 582 / 4
  // = 145, with the half dropped.
  for (const Case& c :
       {Case{"sum", 291 + 6 + 179 + 106}, Case{"avg", (291 + 6 + 179 + 106) / 4}, Case{"max", 291}, Case{"min", 6}}) {
    Config cfg = ConfigFor(srv);
    // Without the state attribute the four points can no longer be told apart, so they are merged
    // into one by the strategy. That point shows up in Look with empty braces.
    cfg.metrics_builder.metrics.nginx_connections_current.attributes = {};
    cfg.metrics_builder.metrics.nginx_connections_current.aggregation_strategy = c.strategy;
    Seen merged = Look(Started(cfg)->Scrape(Context::Background()).data);
    EXPECT_NE(
        std::find(merged.points.begin(), merged.points.end(), "nginx.connections_current{}=" + std::to_string(c.want)),
        merged.points.end())
        << c.strategy;
  }

  Config none = ConfigFor(srv);
  none.metrics_builder.metrics.nginx_connections_accepted.enabled = false;
  none.metrics_builder.metrics.nginx_connections_current.enabled = false;
  none.metrics_builder.metrics.nginx_connections_handled.enabled = false;
  none.metrics_builder.metrics.nginx_requests.enabled = false;
  // The scrapes above have already left requests in the server's record, so the check below is on
  // the difference.
  const size_t before = srv.Requests().size();
  scraper::Scraped<tmetric::Metrics> empty = Started(none)->Scrape(Context::Background());
  EXPECT_FALSE(empty.err);
  // With all four metrics off there is not even an empty resource in the result.
  EXPECT_EQ(empty.data.ResourceMetrics().Len(), 0);
  EXPECT_EQ(srv.Requests().size(), before + 1);  // still fetched
}

TEST(NginxScraperTest, FailuresRecordNothingAndTheNextScrapeWorks) {
  // Atomic because the server's handler reads it while the test changes it. This and long_garbage
  // are declared before the server, whose handler holds references to them, so they are destroyed
  // after it.
  std::atomic<int> mode{0};
  // "Active connections: " is 20 characters long, so the x sits at offset 20, the offset named in
  // the expected error.
  const std::string long_garbage = "Active connections: x" + std::string(1000, 'y');
  TestServer srv({.handler = [&](const confighttp::testing::Recorded&) {
    switch (mode.load()) {
      // The body is a valid page, which shows that the status alone is enough to refuse the reply.
      case 1: return Reply{.status = 404, .body = std::string(kPage)};
      case 2: return Reply{.body = "active connections: 1\n"};
      case 3: return Reply{.body = long_garbage};
      // One byte over the limit. The error must speak of the size, not of a page that does not
      // parse.
      case 4: return Reply{.body = std::string(kMaxStatusPageBytes + 1, ' ')};
      case 5: return Reply{.body = std::string(kPage), .delay = 3s};
      default: return Reply{.body = std::string(kPage)};
    }
  }});
  auto core = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  set.telemetry.logger = Logger(core);
  std::unique_ptr<Scraper> s = Started(ConfigFor(srv), set);
  const std::string endpoint = ConfigFor(srv).client.endpoint;
  struct Case {
    int mode;
    std::string err;  // the whole text, or its start when it ends in "..."
  };
  // Case 2 is short and is quoted whole, with its newline escaped. Case 3 is cut to
  // kQuotedBodyBytes and the dots inside its text are part of the real message; as the string does
  // not end in dots, it is still compared in full. Only case 5 is compared by its start, because
  // the reason after the endpoint comes from the HTTP client.
  const std::vector<Case> cases = {
      {1, "expected 200 response, got 404"},
      {2,
       "failed to parse response body \"active connections: 1\\n\": failed to scan template metrics: expected "
       "\"A\" at offset 0"},
      {3, "failed to parse response body " + Quote(long_garbage.substr(0, kQuotedBodyBytes)) +
              "...: failed to scan template metrics: expected an integer at offset 20"},
      {4, "failed to read the response body: status page larger than 1048576 bytes"},
      {5, "failed to get " + endpoint + ": ..."},
  };
  for (const Case& c : cases) {
    mode = c.mode;
    // Only mode 5, with its 3s delay, is meant to run into this deadline; the other replies come
    // at once.
    auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
    scraper::Scraped<tmetric::Metrics> bad = s->Scrape(ctx);
    cancel();
    ASSERT_TRUE(bad.err) << c.err;
    if (c.err.ends_with("...")) {
      // Takes off the three dots, which are a mark for this test and not part of the message.
      EXPECT_TRUE(bad.err.Message().starts_with(c.err.substr(0, c.err.size() - 3))) << bad.err.Message();
    } else {
      EXPECT_EQ(bad.err.Message(), c.err);
    }
    EXPECT_EQ(bad.data.ResourceMetrics().Len(), 0);
    // Back to the good page, for the same Scraper: a failure must leave nothing behind that spoils
    // the next scrape.
    mode = 0;
    scraper::Scraped<tmetric::Metrics> good = s->Scrape(Context::Background());
    EXPECT_FALSE(good.err) << good.err.Message();
    // One point each for accepted, handled and requests, plus four for the connection states.
    EXPECT_EQ(Look(good.data).points.size(), 7u);
  }
  // One log record for each failed scrape, five in all; the good scrapes in between must not add
  // one.
  EXPECT_EQ(core->WithMessage("Failed to fetch nginx stats").size(), cases.size());
}

TEST(NginxFactoryTest, TypeAndCreation) {
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "nginx");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Undefined);
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("nginx").ok());
  // A consumer that drops what it gets and reports success; creation needs a sink, but no data
  // flows in this test.
  auto sink = consumer::NewMetrics([](const Context&, tmetric::Metrics) { return Error{}; });
  ASSERT_TRUE(sink.ok());
  EXPECT_TRUE(f->CreateMetrics(Context::Background(), set, f->CreateDefaultConfig(), *sink).ok());
}

}  // namespace
}  // namespace quarnel::nginxreceiver
