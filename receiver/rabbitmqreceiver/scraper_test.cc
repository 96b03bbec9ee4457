/*
 * Checks the scrape at three depths: the scraper with a fake client, the receiver made by the
 * factory, and the scraper with its real client against a loopback server. Fixture joins a scraper
 * to a FakeClient and a log recorder, with a small set of objects chosen for their edge cases.
 * Flatten turns a returned batch into plain text entries, which the tests compare by order,
 * attributes and values. Many expected counts follow from the fixture's two queues, one node and
 * three exchanges, so adding an object there changes them across the tests.
 */
#include "receiver/rabbitmqreceiver/scraper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"
#include "config/confighttp/client_test_server.h"
#include "internal/base/testing/resident_peak.h"
#include "receiver/rabbitmqreceiver/factory.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::rabbitmqreceiver {
namespace {

// Answers from fixed lists, or fails a read; notes every call.
class FakeClient final : public Client {
 public:
  std::vector<models::Queue> queues;
  std::vector<models::Node> nodes;
  std::vector<models::Exchange> exchanges;
  std::string cluster = "rabbit@cluster";
  // The keys are the names the overrides below pass to Answer: "cluster-name", "queues", "nodes"
  // and "exchanges". A misspelt key makes no read fail.
  std::map<std::string, Error> fail;  // by call name
  // Not owned: it points to the list in the Fixture, which must outlive this client.
  std::vector<std::string>* calls;

  explicit FakeClient(std::vector<std::string>* c) : calls(c) {}

  // Notes the call before it looks for a failure, so failed reads appear in the list as well. The
  // value is returned as a copy, which leaves the lists whole for the next scrape of the same
  // fixture.
  template <class T>
  Result<T> Answer(const std::string& name, const T& v) {
    calls->push_back(name);
    if (auto it = fail.find(name); it != fail.end()) return it->second;
    return v;
  }
  Result<std::string> GetClusterName(const Context&) override { return Answer("cluster-name", cluster); }
  Result<std::vector<models::Exchange>> GetExchanges(const Context&) override { return Answer("exchanges", exchanges); }
  Result<std::vector<models::Node>> GetNodes(const Context&) override { return Answer("nodes", nodes); }
  Result<std::vector<models::Queue>> GetQueues(const Context&) override { return Answer("queues", queues); }
};

// One resource entry as text: its attributes in order and, by metric, its
// points ("value" or "value state=..."), with the scope's name.
struct Entry {
  std::vector<std::pair<std::string, std::string>> resource;
  // Keyed by name, so the order of the metrics within an entry is not checked; the order of the
  // points within a metric is.
  std::map<std::string, std::vector<std::string>> metrics;
};

// Copies a batch into entries and checks on the way what must hold for each of them: one scope
// with the expected name, no schema URLs, and sums only. The two optional sets gather the distinct
// times and start times of all points, so a size of 1 means that all points agree.
std::vector<Entry> Flatten(const tmetric::Metrics& md, std::set<uint64_t>* times = nullptr,
                           std::set<uint64_t>* starts = nullptr) {
  std::vector<Entry> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    Entry e;
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      e.resource.emplace_back(k, v.AsString());
      return true;
    });
    EXPECT_EQ(rm.SchemaUrl(), "");
    EXPECT_EQ(rm.ScopeMetrics().Len(), 1);
    tmetric::ScopeMetrics sm = rm.ScopeMetrics().At(0);
    EXPECT_EQ(sm.Scope().Name(), metadata::kScopeName);
    EXPECT_EQ(sm.SchemaUrl(), "");
    for (int j = 0; j < sm.Metrics().Len(); ++j) {
      tmetric::Metric m = sm.Metrics().At(j);
      EXPECT_EQ(m.Type(), tmetric::MetricTypeSum) << m.Name();
      tmetric::NumberDataPointSlice dps = m.Sum().DataPoints();
      // Made before the loop over the points, so a metric that came without points would show as
      // an empty list and not go unnoticed.
      std::vector<std::string>& points = e.metrics[std::string(m.Name())];
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint p = dps.At(k);
        // The "d" keeps the two value types apart in the text: a double 0 reads "d0" and an
        // integer 0 reads "0".
        std::string s = p.ValueType() == tmetric::NumberDataPointValueTypeDouble
                            ? "d" + tcommon::Float64AsString(p.DoubleValue())
                            : std::to_string(p.IntValue());
        // Attributes follow the value, as in "3 state=unacknowledged".
        p.Attributes().Range([&](std::string_view k2, const tcommon::Value& v) {
          s += " " + std::string(k2) + "=" + v.AsString();
          return true;
        });
        points.push_back(s);
        if (times) times->insert(static_cast<uint64_t>(p.Timestamp()));
        if (starts) starts->insert(static_cast<uint64_t>(p.StartTimestamp()));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Decodes over a default Config, so a section names only the settings that differ from the
// defaults.
Config DecodeSection(std::string_view yaml) {
  Config cfg;
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(yaml);
  Error err = conf.Unmarshal(&cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// The order of the members matters: calls is declared before scraper and so is destroyed after it,
// which keeps the fake client's pointer to it valid to the end.
struct Fixture {
  std::vector<std::string> calls;
  // A view of the client the scraper owns, by which a test changes the answers or failures between
  // scrapes.
  FakeClient* client = nullptr;
  // Records from Debug up, since the "metric not found" lines have that level.
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);
  std::unique_ptr<RabbitmqScraper> scraper;

  explicit Fixture(const Config& cfg) {
    component::CreateSettings set;
    set.build_info.version = "9.8.7";
    set.telemetry.logger = Logger::Nop().WithCore(logs);
    scraper = std::make_unique<RabbitmqScraper>(cfg, set);
    auto c = std::make_unique<FakeClient>(&calls);
    // Taken before the pointer is moved into the scraper below.
    client = c.get();
    // Each statistic of q1 takes another path: 12.9 is truncated, 0 is recorded although it is
    // zero, 1e30 has no 64-bit integer, and the last is no number. With q2, which has no
    // statistics at all, the missing case is covered too.
    c->queues = {{.name = "q1",
                  .node = "rabbit@a",
                  .vhost = "/",
                  .consumers = 2,
                  .unacknowledged_messages = 3,
                  .ready_messages = 4,
                  .message_stats = {.values = {{"ack", 12.9},
                                               {"publish", int64_t{0}},
                                               {"deliver", 1e30},
                                               {"drop_unroutable", models::NotNumber{}}}}},
                 {.name = "q2", .node = "rabbit@a", .vhost = "v2"}};
    models::Node n;
    n.name = "rabbit@a";
    n.disk_free_alarm = true;
    n.mem_used = 1000;
    // A quarter shows that rates reach the metric as doubles; an integer conversion would make it
    // 0.
    n.fd_used_rate = 0.25;
    n.io_read_avg_time = 0;
    c->nodes = {n};
    // The second exchange has an empty name, and it and the third have no message statistics. Only
    // the first has counts, 5 in and 6 out.
    c->exchanges = {{.name = "amq.topic", .vhost = "/", .type = "topic", .message_stats = {5, 6}},
                    {.name = "", .vhost = "/", .type = "direct"},
                    {.name = "ex", .vhost = "v2", .type = "fanout"}};
    // Takes the place of Start, so these tests make no connection.
    scraper->SetClientForTesting(std::move(c));
  }
};

TEST(ScraperTest, DefaultConfigurationGivesOneEntryPerQueue) {
  Fixture f(Config{});
  scraper::Scraped<tmetric::Metrics> got = f.scraper->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  // Nodes and exchanges are read even though their metrics are off by default; only the cluster
  // name is skipped.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"queues", "nodes", "exchanges"}));
  std::set<uint64_t> times, starts;
  std::vector<Entry> entries = Flatten(got.data, &times, &starts);
  // Two queues and nothing else: the node and the exchanges record no enabled point and so leave
  // no entry.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].resource,
            (Attrs{{"rabbitmq.queue.name", "q1"}, {"rabbitmq.node.name", "rabbit@a"}, {"rabbitmq.vhost.name", "/"}}));
  // "rabbitmq.message.delivered" and "rabbitmq.message.dropped" are absent, as both had values
  // that cannot be recorded.
  EXPECT_EQ(entries[0].metrics, (std::map<std::string, std::vector<std::string>>{
                                    {"rabbitmq.consumer.count", {"2"}},
                                    {"rabbitmq.message.current", {"3 state=unacknowledged", "4 state=ready"}},
                                    {"rabbitmq.message.acknowledged", {"12"}},  // 12.9 truncated
                                    {"rabbitmq.message.published", {"0"}}}));
  EXPECT_EQ(entries[1].resource,
            (Attrs{{"rabbitmq.queue.name", "q2"}, {"rabbitmq.node.name", "rabbit@a"}, {"rabbitmq.vhost.name", "v2"}}));
  // The consumer count and the current messages, which are recorded for any queue; the four
  // message statistics are missing here.
  EXPECT_EQ(entries[1].metrics.size(), 2u);
  EXPECT_EQ(times.size(), 1u);  // one time for every point of a scrape
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_LT(*starts.begin(), *times.begin());

  // A statistic that is no number, or a number with no 64-bit integer: a
  // warning; a missing one: debug only.
  auto not_int = f.logs->WithMessage("metric not int64");
  // The order is that of the statistics table, in which "deliver" precedes "drop_unroutable".
  ASSERT_EQ(not_int.size(), 2u);
  EXPECT_EQ(not_int[0].Find("Metric")->AsString(), "deliver");
  EXPECT_EQ(not_int[1].Find("Metric")->AsString(), "drop_unroutable");
  for (const auto& w : not_int) {
    EXPECT_EQ(w.entry.level, Level::Warn);
    EXPECT_EQ(w.Find("Queue")->AsString(), "q1");
  }
  auto missing = f.logs->WithMessage("metric not found");
  ASSERT_EQ(missing.size(), 4u);  // the four of q2
  for (const auto& m : missing) {
    EXPECT_EQ(m.entry.level, Level::Debug);
    EXPECT_EQ(m.Find("Queue")->AsString(), "q2");
  }

  // The next scrape: the same start, a later time, only its own points.
  std::set<uint64_t> times2, starts2;
  scraper::Scraped<tmetric::Metrics> again = f.scraper->Scrape(Context::Background());
  EXPECT_EQ(Flatten(again.data, &times2, &starts2).size(), 2u);
  // The start time belongs to the scraper and not to the scrape, so sums stay comparable from one
  // batch to the next.
  EXPECT_EQ(starts2, starts);
  EXPECT_GT(*times2.begin(), *times.begin());
}

// The messages delivered count deliveries to consumers that acknowledge
// and to consumers in automatic acknowledgement mode alike.
TEST(ScraperTest, DeliveredCountsAutomaticAcknowledgementToo) {
  // The largest value that fits: adding 1 to it is the smallest step that overflows.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    std::string name;
    models::MessageStats::Values stats;
    // One text per point as Flatten writes it. In the case "both", 7 and 3.9 give 10, because 3.9
    // is cut to 3 before the addition.
    std::vector<std::string> delivered;  // the points, none when empty
    // In the overflow case only "deliver_no_ack" is named: "deliver" was added without trouble,
    // and the second value is the one that no longer fitted.
    std::vector<std::string> warned;     // the statistics named by "metric not int64"
    bool not_found;                      // a debug "metric not found" for "deliver"
  } cases[] = {
      {"acknowledging only", {{"deliver", int64_t{5}}}, {"5"}, {}, false},
      {"automatic only", {{"deliver_no_ack", int64_t{800}}}, {"800"}, {}, false},
      {"automatic beside zero", {{"deliver", int64_t{0}}, {"deliver_no_ack", int64_t{800}}}, {"800"}, {}, false},
      {"both", {{"deliver", int64_t{7}}, {"deliver_no_ack", 3.9}}, {"10"}, {}, false},
      {"one no number",
       {{"deliver", int64_t{3}}, {"deliver_no_ack", models::NotNumber{}}},
       {"3"},
       {"deliver_no_ack"},
       false},
      {"neither a number",
       {{"deliver", models::NotNumber{}}, {"deliver_no_ack", 1e30}},
       {},
       {"deliver", "deliver_no_ack"},
       false},
      {"sum past 64 bits", {{"deliver", kMax}, {"deliver_no_ack", int64_t{1}}}, {}, {"deliver_no_ack"}, false},
      {"neither given", {{"publish", int64_t{1}}}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so the log holds only the lines of that case.
    Fixture f(Config{});
    // Replaces both queues of the fixture, which leaves one entry under the default configuration.
    f.client->queues = {{.name = "q", .node = "rabbit@a", .vhost = "/", .message_stats = {.values = c.stats}}};
    scraper::Scraped<tmetric::Metrics> got = f.scraper->Scrape(Context::Background());
    ASSERT_FALSE(got.err) << got.err.Message();
    std::vector<Entry> e = Flatten(got.data);
    ASSERT_EQ(e.size(), 1u);
    auto it = e[0].metrics.find("rabbitmq.message.delivered");
    // A metric that is absent counts as an empty list, so "no point" and "no metric" are the same
    // expectation here.
    EXPECT_EQ(it == e[0].metrics.end() ? std::vector<std::string>{} : it->second, c.delivered);
    std::vector<std::string> warned;
    for (const auto& w : f.logs->WithMessage("metric not int64")) warned.push_back(w.Find("Metric")->AsString());
    EXPECT_EQ(warned, c.warned);
    bool not_found = false;
    // The other missing statistics log the same message, so only the line that names "deliver" is
    // looked for. It stands for the pair: the log uses the first key of the row.
    for (const auto& m : f.logs->WithMessage("metric not found")) {
      not_found = not_found || m.Find("Metric")->AsString() == "deliver";
    }
    EXPECT_EQ(not_found, c.not_found);
  }
}

TEST(ScraperTest, EnabledNodeExchangeAndClusterAttributes) {
  // Turns on a flag, an integer, a double rate and an average that is zero, one for each kind of
  // conversion, and turns off the two metrics that would give q2 an entry.
  Config cfg = DecodeSection(
      "metrics:\n"
      "  rabbitmq.node.disk_free_alarm: {enabled: true}\n"
      "  rabbitmq.node.mem_used: {enabled: true}\n"
      "  rabbitmq.node.fd_used_details.rate: {enabled: true}\n"
      "  rabbitmq.node.io_read_avg_time: {enabled: true}\n"
      "  rabbitmq.exchange.messages.published_in: {enabled: true}\n"
      "  rabbitmq.consumer.count: {enabled: false}\n"
      "  rabbitmq.message.current: {enabled: false}\n"
      "resource_attributes:\n"
      "  rabbitmq.cluster.name: {enabled: true}\n"
      "  rabbitmq.vhost.name: {enabled: false}\n");
  Fixture f(cfg);
  scraper::Scraped<tmetric::Metrics> got = f.scraper->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  // The cluster name is read first, because the entries made from the later reads carry it.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cluster-name", "queues", "nodes", "exchanges"}));
  std::vector<Entry> e = Flatten(got.data);
  ASSERT_EQ(e.size(), 5u);  // q1 (its statistics), the node, three exchanges; q2 has no point on
  EXPECT_EQ(e[0].resource, (Attrs{{"rabbitmq.queue.name", "q1"},
                                  {"rabbitmq.node.name", "rabbit@a"},
                                  {"rabbitmq.cluster.name", "rabbit@cluster"}}));
  // The vhost attribute is off in this configuration, and a node would not have it anyway.
  EXPECT_EQ(e[1].resource, (Attrs{{"rabbitmq.node.name", "rabbit@a"}, {"rabbitmq.cluster.name", "rabbit@cluster"}}));
  // The flag reads "1", the rate and the average have the "d" of a double, and a node statistic of
  // zero is still a point.
  EXPECT_EQ(e[1].metrics,
            (std::map<std::string, std::vector<std::string>>{{"rabbitmq.node.disk_free_alarm", {"1"}},
                                                             {"rabbitmq.node.mem_used", {"1000"}},
                                                             {"rabbitmq.node.fd_used_details.rate", {"d0.25"}},
                                                             {"rabbitmq.node.io_read_avg_time", {"d0"}}}));
  EXPECT_EQ(e[2].resource, (Attrs{{"rabbitmq.exchange.name", "amq.topic"},
                                  {"rabbitmq.exchange.type", "topic"},
                                  {"rabbitmq.cluster.name", "rabbit@cluster"}}));
  EXPECT_EQ(e[2].metrics,
            (std::map<std::string, std::vector<std::string>>{{"rabbitmq.exchange.messages.published_in", {"5"}}}));
  // This exchange has no message statistics, yet it gives a point of 0 and so keeps its entry.
  EXPECT_EQ(e[3].metrics.at("rabbitmq.exchange.messages.published_in"), std::vector<std::string>{"0"});

  // A failed cluster-name read: no cluster attribute, the data still comes.
  f.client->fail["cluster-name"] = Error::New("non 200 code returned 500");
  // The same scraper already knows the name from the scrape before, which makes this a check that
  // the old name is not carried over.
  got = f.scraper->Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  // Partial, so the batch beside the error still counts.
  EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.err.Message(), "failed to collect cluster name: non 200 code returned 500");
  e = Flatten(got.data);
  ASSERT_EQ(e.size(), 5u);
  for (const Entry& x : e) {
    for (const auto& [k, v] : x.resource) EXPECT_NE(k, "rabbitmq.cluster.name");
  }
}

TEST(ScraperTest, FailedReadsCostOnlyTheirObjects) {
  Config cfg = DecodeSection(
      "metrics:\n"
      "  rabbitmq.node.uptime: {enabled: true}\n"
      "  rabbitmq.exchange.messages.published_out: {enabled: true}\n");
  const struct {
    std::vector<std::string> failing;
    // With nothing failing there are 6 entries: two queues, one node and three exchanges. Losing
    // the queues leaves 4, losing the node 5 and losing the exchanges 3.
    size_t entries;
    std::string err;
  } cases[] = {
      {{"queues"}, 4, "failed to collect queue metrics: non 200 code returned 401"},
      {{"nodes"}, 5, "failed to collect node metrics: non 200 code returned 401"},
      {{"exchanges"}, 3, "failed to collect exchange metrics: non 200 code returned 401"},
      {{"queues", "nodes", "exchanges"},
       0,
       "failed to collect queue metrics: non 200 code returned 401; failed to collect node metrics: non 200 code "
       "returned 401; failed to collect exchange metrics: non 200 code returned 401"},
  };
  for (const auto& c : cases) {
    Fixture f(cfg);
    // Only the named reads fail; the others answer from the fixture's lists.
    for (const std::string& name : c.failing) f.client->fail[name] = Error::New("non 200 code returned 401");
    scraper::Scraped<tmetric::Metrics> got = f.scraper->Scrape(Context::Background());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(), c.err);
    const scrapererror::PartialScrapeError* p = As<scrapererror::PartialScrapeError>(got.err);
    ASSERT_NE(p, nullptr) << c.err;
    // A failed read has no count of lost points, so 0 is reported even when all three lists are
    // missing.
    EXPECT_EQ(p->Failed(), 0);
    EXPECT_EQ(Flatten(got.data).size(), c.entries) << c.err;
    // The same three calls in each case: a failed read does not stop the ones after it.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"queues", "nodes", "exchanges"}));
    // The next scrape works again and holds nothing of the failed one.
    f.client->fail.clear();
    got = f.scraper->Scrape(Context::Background());
    EXPECT_FALSE(got.err);
    EXPECT_EQ(Flatten(got.data).size(), 6u);
  }
}

TEST(ScraperTest, WithoutClient) {
  component::CreateSettings set;
  // Neither Start nor SetClientForTesting is called, so the scraper has no client.
  RabbitmqScraper s(Config{}, set);
  scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "client not initialized");
  // The check that tells this case from a failed read: nothing was collected, so the error must
  // not pass for a partial one.
  EXPECT_FALSE(scrapererror::IsPartialScrapeError(got.err));
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
}

// Merging of the two points of a queue once state is not kept, and the
// resource filters.
TEST(ScraperTest, AggregationAndResourceFilters) {
  // The two points of q1 are 3 and 4. Their average of 3.5 is cut to 3 because the metric is an
  // integer, so "avg" and "min" agree here.
  const struct {
    std::string strategy;
    std::string want;
  } strategies[] = {{"sum", "7"}, {"avg", "3"}, {"max", "4"}, {"min", "3"}};
  for (const auto& c : strategies) {
    Fixture f(DecodeSection(
        "metrics:\n  rabbitmq.message.current: {attributes: [], aggregation_strategy: " + c.strategy + "}\n"));
    // With no attribute kept, the single remaining point has no "state=" text behind its value.
    std::vector<Entry> e = Flatten(f.scraper->Scrape(Context::Background()).data);
    // Merging points leaves the number of entries alone: one for each queue.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].metrics.at("rabbitmq.message.current"), std::vector<std::string>{c.want}) << c.strategy;
  }

  // The pattern 'top' matches a part of "topic", so no anchors are implied. The types "direct" and
  // "fanout" do not contain it and stay.
  Fixture f(
      DecodeSection("metrics:\n"
                    "  rabbitmq.node.uptime: {enabled: true}\n"
                    "  rabbitmq.exchange.messages.published_out: {enabled: true}\n"
                    "resource_attributes:\n"
                    "  rabbitmq.queue.name: {metrics_include: [{strict: q2}]}\n"
                    "  rabbitmq.exchange.type: {metrics_exclude: [{regexp: 'top'}]}\n"));
  std::vector<Entry> e = Flatten(f.scraper->Scrape(Context::Background()).data);
  std::vector<std::string> names;
  // The first attribute of an entry is the name of its queue, node or exchange, so one list covers
  // all three kinds in the order of the batch.
  for (const Entry& x : e) names.push_back(x.resource.at(0).second);
  // q1 fails the include; the topic exchange matches the exclude; the
  // node and the other exchanges have no such attribute or do not match.
  EXPECT_EQ(names, (std::vector<std::string>{"q2", "rabbit@a", "", "ex"}));
}

// `n` queues, each with counts of its own.
std::vector<models::Queue> ManyQueues(int n) {
  std::vector<models::Queue> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.name = "q" + std::to_string(i),
                   .node = "rabbit@a",
                   .vhost = "/",
                   .consumers = i % 5,
                   .unacknowledged_messages = i % 3,
                   .ready_messages = i,
                   .message_stats = {.values = {{"publish", int64_t{2} * i}}}});
  }
  return out;
}

// An entry's resource and points, the metrics in their order.
using Content =
    std::pair<std::vector<std::pair<std::string, std::string>>, std::map<std::string, std::vector<std::string>>>;
std::vector<Content> Contents(const std::vector<Entry>& entries) {
  std::vector<Content> out;
  for (const Entry& e : entries) out.emplace_back(e.resource, e.metrics);
  return out;
}

// Tells queue entries by their first attribute. A node's entry also has a node name but begins
// with it, and an exchange's begins with the exchange name.
size_t QueueEntries(const std::vector<Entry>& entries) {
  size_t n = 0;
  for (const Entry& e : entries) n += !e.resource.empty() && e.resource[0].first == "rabbitmq.queue.name" ? 1 : 0;
  return n;
}

// With an emit function the queues go on in parts of kQueuesPerPart, each
// the batch recorded so far: the parts and the batch the scrape returns
// hold, in order, every entry and point of the same scrape without one (the
// nodes and exchanges in the returned batch, after the last queues). A
// refused part is not sent again, and the scrape goes on with the rest.
TEST(ScraperTest, ManyQueuesGoOnInParts) {
  // Two full parts and 100 queues more: 2 * 2048 + 100 = 4196.
  constexpr int kQueues = 2 * static_cast<int>(kQueuesPerPart) + 100;
  Fixture f(
      DecodeSection("metrics:\n  rabbitmq.node.uptime: {enabled: true}\n"
                    "  rabbitmq.exchange.messages.published_in: {enabled: true}\n"));
  f.client->queues = ManyQueues(kQueues);
  // No emit function is set yet, so everything comes in the one returned batch, which serves as
  // the reference for both rounds below.
  scraper::Scraped<tmetric::Metrics> whole = f.scraper->Scrape(Context::Background());
  ASSERT_FALSE(whole.err) << whole.err.Message();
  const std::vector<Entry> all = Flatten(whole.data);
  ASSERT_EQ(all.size(), static_cast<size_t>(kQueues) + 1 + 3);  // the queues, the node, the exchanges
  // The last queue has index 4195 and so 8390 published messages, which shows that the list was
  // read to its end.
  EXPECT_EQ(all[kQueues - 1].metrics.at("rabbitmq.message.published"),
            std::vector<std::string>{std::to_string(2 * (kQueues - 1))});

  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first ? "the first part refused" : "every part taken");
    std::vector<std::vector<Entry>> parts;
    // Set anew in each round, because the function refers to the list of parts that belongs to
    // that round.
    f.scraper->SetEmit([&](const Context&, tmetric::Metrics m) {
      parts.push_back(Flatten(m));
      // The part is stored before the answer is chosen, so a size of 1 means the first part. A
      // refused part is thus kept for the comparison too.
      return refuse_first && parts.size() == 1 ? Error::New("refused downstream") : Error{};
    });
    scraper::Scraped<tmetric::Metrics> r = f.scraper->Scrape(Context::Background());
    // A refused part leaves no trace in the error of the scrape.
    ASSERT_FALSE(r.err) << r.err.Message();
    // A part sent again after the refusal would make three.
    ASSERT_EQ(parts.size(), 2u);
    std::vector<Entry> joined;
    for (const std::vector<Entry>& p : parts) {
      EXPECT_EQ(p.size(), kQueuesPerPart);
      EXPECT_EQ(QueueEntries(p), kQueuesPerPart);
      joined.insert(joined.end(), p.begin(), p.end());
    }
    const std::vector<Entry> rest = Flatten(r.data);
    // The 100 queues left over, the node and the three exchanges: 104 entries.
    EXPECT_EQ(rest.size(), static_cast<size_t>(kQueues) - 2 * kQueuesPerPart + 1 + 3);
    joined.insert(joined.end(), rest.begin(), rest.end());
    // Times are not part of Content, so batches of two different scrapes can be equal. The
    // comparison covers the order, the attributes and the values.
    EXPECT_TRUE(Contents(joined) == Contents(all));
  }
}

// Through the receiver the factory makes, against a loopback server: one
// scrape of many queues reaches the next consumer as several batches
// holding every queue, also when the consumer refuses the first of them.
TEST(ScraperTest, TheReceiverHandsOnThePartsOfAScrape) {
  using confighttp::testing::Recorded;
  using confighttp::testing::Reply;
  // An exact multiple, 6144, so that no queue is left for the batch the scrape returns.
  constexpr int kQueues = 3 * static_cast<int>(kQueuesPerPart);
  std::string list = "[";
  for (int i = 0; i < kQueues; ++i) {
    list += (i ? "," : "") + std::string(R"({"name":"q)") + std::to_string(i) + R"(","node":"n1","vhost":"/"})";
  }
  list += "]";
  // Any target but the queues is answered with an empty list, so nodes and exchanges add no
  // entries. The list is declared before the server and so outlives the handler that refers to it.
  confighttp::testing::TestServer server(
      {.handler = [&](const Recorded& r) { return Reply{.body = r.target == "/api/queues" ? list : "[]"}; }});
  for (bool refuse_first : {false, true}) {
    SCOPED_TRACE(refuse_first ? "the first batch refused" : "every batch taken");
    // Guards batches, which the consumer fills while the loop below polls it from the test's own
    // thread.
    std::mutex mu;
    std::vector<size_t> batches;  // the queue entries of each
    auto sink = consumer::NewMetrics([&](const Context&, tmetric::Metrics m) {
      std::lock_guard lock(mu);
      batches.push_back(QueueEntries(Flatten(m)));
      // The batch is counted before the refusal, so a refused one still adds to the total that
      // done() waits for.
      return refuse_first && batches.size() == 1 ? Error::New("refused downstream") : Error{};
    });
    ASSERT_TRUE(sink.ok());
    // The first scrape starts without delay and the next is an hour away, so every batch seen
    // comes from a single scrape.
    Config cfg = DecodeSection("collection_interval: 1h\ninitial_delay: 0s\n");
    cfg.client.endpoint = server.URL("");
    component::CreateSettings set;
    ASSERT_TRUE(set.id.UnmarshalText("rabbitmq").ok());
    set.build_info.version = "9.8.7";
    Result<std::shared_ptr<component::Component>> r = NewFactory()->CreateMetrics(Context::Background(), set,
                                                                                  component::NewConfig(cfg), *sink);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE((*r)->Start(Context::Background(), nullptr));
    // True once all 6144 queues have been seen, a refused batch included.
    auto done = [&] {
      std::lock_guard lock(mu);
      size_t seen = 0;
      for (size_t n : batches) seen += n;
      return seen == static_cast<size_t>(kQueues);
    };
    // Waits for 30 seconds at most (3000 times 10 ms). On a time-out the test goes on, and the
    // comparison of the batches fails.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // done() can be true as soon as the third part has arrived, while the batch without queues is
    // still to come. The list is therefore compared only after the shutdown.
    EXPECT_FALSE((*r)->Shutdown(Context::Background()));
    std::lock_guard lock(mu);
    // The last part's queues end the list: the batch after it holds none.
    EXPECT_EQ(batches, (std::vector<size_t>{kQueuesPerPart, kQueuesPerPart, kQueuesPerPart, 0}));
  }
}

// Faults of one read through the real client: each costs only that read,
// the other reads run, and the next scrape works again.
TEST(ScraperTest, FaultsOfOneReadAgainstALoopbackServer) {
  using confighttp::testing::Recorded;
  using confighttp::testing::Reply;
  // Valid JSON, an empty list with 1 MiB of blanks inside, so that nothing but its size can make
  // the read fail.
  const std::string oversized = "[" + std::string(1 << 20, ' ') + "]";
  const std::string over_cap =
      "failed to collect queue metrics: failed to read response payload: response body exceeds " +
      std::to_string(kMaxBodyBytes) + " bytes";
  constexpr size_t kGiB = size_t{1} << 30;
  constexpr std::chrono::milliseconds kReadCapTime{60000};  // 256 MiB read, under the sanitizers too
  const struct {
    std::string name;
    Reply fault;
    // Only the start is compared, since the decoding and request errors go on with details that
    // are not fixed here.
    std::string err;       // the start of the scrape's error
    // 64 KiB, which the oversized body exceeds many times over and the small answers stay well
    // below.
    size_t limit = 65536;  // the client's cap on bodies
    // Shorter than the 3000 ms delay of the time-out case, which therefore fails on time and not
    // on its body, a valid empty list.
    std::chrono::milliseconds timeout{1000};
  } cases[] = {
      {"500", {.status = 500, .body = "boom"}, "failed to collect queue metrics: non 200 code returned 500"},
      {"invalid JSON",
       {.body = "[{\"name\": "},
       "failed to collect queue metrics: failed to decode response payload: "},
      {"after the time-out",
       {.body = "[]", .delay = std::chrono::milliseconds(3000)},
       "failed to collect queue metrics: failed to make http request: "},
      {"oversized body",
       {.body = oversized},
       "failed to collect queue metrics: failed to read response payload: response body exceeds 65536 bytes"},
      // Made as the server sends it; read up to the real cap.
      {"1 GiB body, Content-Length", {.body = "[", .padding = kGiB}, over_cap, kMaxBodyBytes, kReadCapTime},
      {"1 GiB body, chunked", {.body = "[", .padding = kGiB, .chunked = true}, over_cap, kMaxBodyBytes, kReadCapTime},
      {"500 with a 1 GiB body",
       {.status = 500, .body = "[", .padding = kGiB, .chunked = true},
       "failed to collect queue metrics: non 200 code returned 500",
       kMaxBodyBytes,
       kReadCapTime},
  };
  for (const auto& c : cases) {
    // Read by the server's handler while the test's thread changes it, hence atomic.
    std::atomic<bool> faulty{true};
    confighttp::testing::TestServer server({.handler = [&](const Recorded& r) {
      if (r.target == "/api/queues") {
        // Faults touch the queue list alone; the nodes and exchanges below are answered properly
        // throughout, which is what makes the loss of one read visible.
        if (faulty) return c.fault;
        return Reply{.body = R"([{"name": "q1", "node": "n1", "vhost": "/"}])"};
      }
      if (r.target == "/api/nodes") return Reply{.body = R"([{"name": "n1", "uptime": 9}])"};
      return Reply{.body = R"([{"name": "e1", "type": "direct", "vhost": "/"}])"};
    }});
    Config cfg = DecodeSection(
        "metrics:\n  rabbitmq.node.uptime: {enabled: true}\n"
        "  rabbitmq.exchange.messages.published_in: {enabled: true}\n");
    cfg.client.endpoint = server.URL("");
    cfg.client.timeout = c.timeout;
    component::CreateSettings set;
    RabbitmqScraper s(cfg, set);
    // Must come before Start, which hands the limit to the client it makes.
    s.SetBodyLimitForTesting(c.limit);
    ASSERT_FALSE(s.Start(Context::Background(), nullptr));
    // Begun after the server and the scraper exist and just before the scrape, so that what they
    // took beforehand is not put down to the read.
    memtest::ResidentPeak peak;
    ASSERT_TRUE(peak.ok());
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    // Taken before the batch is flattened and checked, so that work does not count.
    const int64_t growth = peak.Growth();
    // Never much past the cap, whatever the body's size.
    EXPECT_LT(growth, memtest::CappedReadGrowthBound(c.limit) + (int64_t{64} << 20))
        << c.name << ": resident peak grew by " << (growth >> 20) << " MiB";
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_TRUE(scrapererror::IsPartialScrapeError(got.err)) << c.name;
    // For the status 500 with a 1 GiB body the expected text names the status and not the size:
    // the status decides, however long the body is.
    EXPECT_TRUE(got.err.Message().starts_with(c.err)) << c.name << ": " << got.err.Message();
    std::vector<Entry> e = Flatten(got.data);
    ASSERT_EQ(e.size(), 2u) << c.name;  // the node and the exchange
    EXPECT_EQ(e[0].metrics.at("rabbitmq.node.uptime"), std::vector<std::string>{"9"});
    // From here the same server gives a proper queue list, and the same scraper and client have to
    // recover by themselves.
    faulty = false;
    got = s.Scrape(Context::Background());
    EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
    // The queue is back beside the node and the exchange.
    EXPECT_EQ(Flatten(got.data).size(), 3u) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::rabbitmqreceiver
