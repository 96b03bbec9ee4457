/*
 * Drives MongodbScraper with prepared server replies and compares the metrics it builds, the
 * errors it gathers and the lines it logs. The extraction tests call the record operations
 * directly, between BeginScrape and Emit on the metrics builder when they look at points, and need
 * no Start. The scrape tests fill the tables of a fake client, call Start, then Scrape, so that
 * connection, discovery and partial failures take part. Both kinds reduce the emitted batch to a
 * map of plain numbers keyed by metric name and attribute text. The scraper keeps its last
 * readings between calls, so tests that need a fresh state build a new harness.
 */
#include "receiver/mongodbreceiver/scraper.h"

#include <gtest/gtest.h>

#include <map>

#include "cfgmap/yaml.h"
#include "receiver/mongodbreceiver/stats.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::mongodbreceiver {
namespace {

using tcommon::Timestamp;

Value I(int64_t v) { return Value::Int64(v); }
Value D(std::vector<std::pair<std::string, Value>> f) { return Value::Doc(Doc(std::move(f))); }
// Builds a reply as the server's outermost document, marked unordered, whereas D leaves nested
// documents as Doc makes them. The path tests need both levels, because a null or a wrong type is
// reported differently at the top than further down.
Document Top(std::vector<std::pair<std::string, Value>> f) {
  Document d = Doc(std::move(f));
  d.ordered = false;
  return d;
}

// A server status with the fields every record operation reads.
Document ServerStatus() {
  // The order of the fields matters here: tests edit the document by position. "network" must stay
  // at index 8, "name" first in "storageEngine", "cache" first in "wiredTiger", and "insert",
  // "query", "update" at 0, 1 and 2 in "opcounters". Add new fields after these, or adjust the
  // tests that index into them.
  return Top({
      {"host", Value::Text("db1:27017")},
      {"ok", Value::Double(1.0)},
      {"uptimeMillis", I(5000)},
      {"storageEngine", D({{"name", Value::Text("wiredTiger")}})},
      {"asserts", D({{"msg", I(1)}, {"regular", I(2)}, {"user", I(3)}, {"warning", I(4)}})},
      {"connections", D({{"active", I(5)}, {"available", I(6)}, {"current", I(7)}})},
      {"mem", D({{"resident", I(100)}, {"virtual", I(200)}})},
      {"globalLock", D({{"totalTime", I(1999)},
                        {"currentQueue", D({{"readers", I(1)}, {"writers", I(2)}})},
                        {"activeClients", D({{"readers", I(3)}, {"writers", I(4)}})}})},
      {"network", D({{"bytesIn", I(10)}, {"bytesOut", I(20)}, {"numRequests", I(30)}})},
      {"opcounters", D({{"insert", I(1)},
                        {"query", I(100)},
                        {"update", I(3)},
                        {"delete", I(4)},
                        {"getmore", I(5)},
                        {"command", I(6)}})},
      {"opcountersRepl", D({{"insert", I(0)},
                            {"query", I(0)},
                            {"update", I(0)},
                            {"delete", I(0)},
                            {"getmore", I(0)},
                            {"command", I(0)}})},
      {"opLatencies", D({{"reads", D({{"latency", I(11)}})},
                         {"writes", D({{"latency", I(12)}})},
                         {"commands", D({{"latency", I(13)}})}})},
      {"metrics", D({{"cursor", D({{"timedOut", I(2)}, {"open", D({{"total", I(9)}})}})},
                     {"document", D({{"inserted", I(1)}, {"updated", I(2)}, {"deleted", I(3)}})},
                     {"getLastError", D({{"wtime", D({{"totalMillis", I(1500)}})}})},
                     {"queryExecutor",
                      D({{"scanned", I(7)}, {"scannedObjects", I(8)}, {"collectionScans", D({{"total", I(9)}})}})}})},
      {"wiredTiger", D({{"cache", D({{"pages read into cache", I(40)},
                                     {"pages requested from the cache", I(100)},
                                     {"bytes read into cache", I(4096)}})},
                        {"session", D({{"open session count", I(3)}})},
                        {"log", D({{"log bytes written", I(77)},
                                   {"log sync time duration (usecs)", I(2500000)},
                                   {"log write operations", I(1)},
                                   {"log sync operations", I(2)},
                                   {"log flush operations", I(3)}})},
                        {"connection", D({{"total fsync I/Os", I(5)}})},
                        {"checkpoint", D({{"total succeed number of checkpoints", I(10)}})},
                        {"concurrentTransactions", D({{"read", D({{"out", I(1)}})}, {"write", D({{"out", I(2)}})}})}})},
      {"extra_info", D({{"page_faults", I(3)}})},
      {"locks", D({{"Global", D({{"acquireCount", D({{"r", I(10)}, {"w", I(20)}})}})},
                   {"ParallelBatchWriterMode", D({{"acquireCount", D({{"r", I(5)}})}})}})},
  });
}

// A client that answers from tables and records what it was asked.
class FakeClient final : public Client {
 public:
  std::map<std::string, Result<Document>> commands;  // "db.command"
  // Starts as a successful empty list; a test that assigns an Error here makes the listing itself
  // fail.
  Result<std::vector<std::string>> databases = std::vector<std::string>{};
  // A database without an entry lists no collections and gives no error, unlike the commands and
  // aggregates tables, where a missing key is a server error.
  std::map<std::string, Result<std::vector<std::string>>> collections;
  std::map<std::string, Result<std::vector<Document>>> aggregates;  // "db.coll"
  // The one answer to each FindOne, whatever the collection, filter or sort, so a query for the
  // oldest entry and one for the newest get the same document. By default there is no document.
  Result<Document> oplog_first = ErrNoDocuments();
  // Requests in call order: "db.command", "db.listCollections" or "aggregate db.coll".
  // ListDatabaseNames and FindOne leave no trace here, so an empty list does not rule those two
  // out.
  std::vector<std::string> asked;
  Error disconnect_error;

  Result<Document> RunCommand(const Context&, std::string_view db, const Document& cmd) override {
    // The command's name is the key of its first field, as in the MongoDB protocol, so
    // {serverStatus: 1} on "app" looks up "app.serverStatus". A command document without fields
    // makes at(0) throw.
    std::string key = std::string(db) + "." + cmd.fields.at(0).first;
    asked.push_back(key);
    auto it = commands.find(key);
    // A test that leaves out a command thereby plays a server that rejects it with a code, which
    // is a different case from an entry holding a plain Error.
    if (it == commands.end()) return Error::Make<ServerError>(59, "no such command");
    return it->second;
  }
  Result<TextList> ListDatabaseNames(const Context&) override {
    if (!databases.ok()) return databases.error();
    return TextList(*databases);
  }
  Result<std::vector<std::string>> ListCollectionNames(const Context&, std::string_view db) override {
    asked.push_back(std::string(db) + ".listCollections");
    auto it = collections.find(std::string(db));
    return it == collections.end() ? Result<std::vector<std::string>>(std::vector<std::string>{}) : it->second;
  }
  Result<std::vector<Document>> Aggregate(const Context&, std::string_view db, std::string_view coll,
                                          const std::vector<Value>&) override {
    std::string key = std::string(db) + "." + std::string(coll);
    asked.push_back("aggregate " + key);
    auto it = aggregates.find(key);
    // The request is already in asked at this point, so a test can tell a refused aggregate from
    // one that was not sent.
    if (it == aggregates.end()) return Error::Make<ServerError>(26, "ns does not exist");
    return it->second;
  }
  Result<Document> FindOne(const Context&, std::string_view, std::string_view, const Document&, const Document&,
                           const Document&) override {
    return oplog_first;
  }
  Error Disconnect() override { return disconnect_error; }
};

// A batch reduced to lookups by name. Two points with the same metric and attribute text share one
// slot and the later one wins, so a duplicate cannot be seen here; a test that cares must count
// the points by other means.
struct Flat {
  std::map<std::string, std::map<std::string, double>> points;  // metric -> "k=v,..." -> value
  std::map<std::string, std::string> resource;
  int resources = 0;

  bool Has(const std::string& metric, const std::string& attrs = "") const {
    auto it = points.find(metric);
    return it != points.end() && it->second.count(attrs) > 0;
  }
  // An absent metric or point gives -1e300, which no expected value in these tests equals. A
  // missing point thus fails the comparison instead of passing as a 0.
  double Get(const std::string& metric, const std::string& attrs = "") const {
    auto it = points.find(metric);
    if (it == points.end()) return -1e300;
    auto p = it->second.find(attrs);
    return p == it->second.end() ? -1e300 : p->second;
  }
};

// Merges every resource and scope of the batch into one Flat. Resource attributes with equal keys
// overwrite each other, so the resources count is what shows whether the batch held more than one.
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
        const bool gauge = metric.Type() == tmetric::MetricTypeGauge;
        // Anything that is not a gauge is read as a sum; a metric of another type, such as a
        // histogram, would need its own branch here.
        tmetric::NumberDataPointSlice dps = gauge ? metric.Gauge().DataPoints() : metric.Sum().DataPoints();
        for (int i = 0; i < dps.Len(); ++i) {
          tmetric::NumberDataPoint dp = dps.At(i);
          std::string attrs;
          // The text follows the order in which the point holds its attributes, without sorting.
          // Expected keys must therefore name them in that order, for example
          // "type=resident,db.namespace=app". Returning true keeps Range going to the next
          // attribute.
          dp.Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
            if (!attrs.empty()) attrs += ",";
            attrs += std::string(k) + "=" + v.AsString();
            return true;
          });
          // Integer points become doubles so that one map can hold both kinds; this is exact up to
          // 2^53, far above the values used here.
          const double v = dp.ValueType() == tmetric::NumberDataPointValueTypeInt ? static_cast<double>(dp.IntValue())
                                                                                  : dp.DoubleValue();
          out.points[std::string(metric.Name())][attrs] = v;
        }
      }
    }
  }
  return out;
}

// Every metric on, so each record operation runs.
Config AllMetrics() {
  // The metric names come from marshalling the default metrics configuration, not from a list kept
  // here. Each name becomes one line of YAML with enabled set to true, and the result is loaded
  // over the defaults, so a newly added metric is switched on without a change to this function.
  Config cfg;
  cfgmap::Conf shown = cfgmap::Conf::New();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here and below means that
  // the call must succeed.
  EXPECT_FALSE(shown.Marshal(cfg.metrics_builder.metrics));
  std::string yaml = "metrics:\n";
  const Plain all = shown.ToStringMap();
  for (const auto& [name, unused] : all.AsMap()) yaml += "  " + name + ": {enabled: true}\n";
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg));
  return cfg;
}

// One scraper wired to a fake client and to a log observer that keeps messages from debug level
// up. The harness shares ownership of the client with the factory, so a test can fill its tables
// before Start and read what was asked afterwards.
struct Harness {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);
  std::unique_ptr<MongodbScraper> scraper;

  explicit Harness(const Config& cfg = AllMetrics()) {
    scraper::Settings set;
    set.telemetry.logger = Logger::Nop().WithCore(logs);
    // The factory captures this shared pointer by value and so does not depend on the harness's
    // address. It ignores both arguments and hands out the same client each time, so clients made
    // for secondaries would answer from the same tables as the primary.
    std::shared_ptr<FakeClient> c = client;
    scraper = std::make_unique<MongodbScraper>(
        cfg, [c](const Config&, bool) -> Result<std::shared_ptr<Client>> { return std::shared_ptr<Client>(c); }, set);
  }

  // The record operations of the admin status alone, at time ts.
  std::pair<Flat, Error> Admin(const Document& doc, uint64_t ts) {
    // The error collector is new for each call, but the scraper is not. Calling Admin twice on one
    // harness therefore acts as two successive scrapes, with ts in nanoseconds as the time between
    // which rates are taken.
    scrapererror::ScrapeErrors errs;
    scraper->Builder().BeginScrape();
    scraper->RecordAdminStats(Timestamp(ts), doc, errs);
    return {Flatten(scraper->Builder().Emit()), errs.Combine()};
  }
};

// Returns the failure count of a partial scrape error, or -1 when the error is not partial. The -1
// keeps a plain error, which means the scrape as a whole failed, apart from a partial one with any
// count.
int64_t Failed(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

// Pins how a path is followed and how its end is turned into an integer, including the exact error
// texts, since these end up in the scrape errors that users read.
TEST(MongodbExtractionTest, DocumentPaths) {
  Document d = Top({{"a", D({{"b", I(3)}, {"b", I(4)}, {"n", Value{}}, {"s", Value::Text("x")}})},
                    {"num", I(1)},
                    {"nul", Value{}},
                    {"dbl", Value::Double(-12.9)}});
  EXPECT_EQ(*CollectMetric(d, {"a", "b"}), 3);  // the first of a repeated key
  // The fraction is cut off toward zero: -12.9 gives -12, where rounding down would give -13.
  EXPECT_EQ(*CollectMetric(d, {"dbl"}), -12);
  EXPECT_TRUE(Is(CollectMetric(d, {"nul"}).error(), ErrMissingKey()));  // null at the top level: missing
  // A null below the top level counts as found but unparsable, so it is not ErrMissingKey as in
  // the check above.
  EXPECT_EQ(CollectMetric(d, {"a", "n"}).error().Message(), "could not parse value as int: <nil>");
  EXPECT_EQ(CollectMetric(d, {"a", "s"}).error().Message(), "could not parse value as int: string");
  EXPECT_EQ(CollectMetric(d, {"num", "x"}).error().Message(), "expected primitive.M, got int64");
  EXPECT_EQ(CollectMetric(d, {"a", "s", "x"}).error().Message(), "expected primitive.M or primitive.D, got string");
  EXPECT_TRUE(Is(CollectMetric(d, {"a", "zz"}).error(), ErrMissingKey()));
  // An empty path names no value and is reported as a missing key, not as the whole document.
  EXPECT_TRUE(Is(Dig(d, {}).error(), ErrMissingKey()));
  EXPECT_FALSE(ParseInt(Value::Double(1e300)).ok());  // no undefined conversion
}

// Checks units and derived values on a complete status. A version is set first because the scraper
// has received none from a server, and some record operations choose their fields by it.
TEST(MongodbExtractionTest, AdminStatusValues) {
  Harness h;
  h.scraper->SetVersion(*featuregate::ParseVersion("7.0.2"));
  auto [f, err] = h.Admin(ServerStatus(), 1'000'000'000);
  EXPECT_FALSE(err) << err.Message();
  // Whole milliseconds: 1999 / 1000 is cut to 1, not rounded to 2.
  EXPECT_EQ(f.Get("mongodb.global_lock.time"), 1);  // 1999 us
  EXPECT_EQ(f.Get("mongodb.cache.operations", "type=miss"), 40);
  // Hits are not a field of the reply. They are the pages requested minus the pages read in: 100 -
  // 40 = 60.
  EXPECT_EQ(f.Get("mongodb.cache.operations", "type=hit"), 60);
  // Microseconds become seconds with the fraction kept, 2500000 / 1000000 = 2.5. The write concern
  // wait below starts from milliseconds, 1500 / 1000 = 1.5.
  EXPECT_EQ(f.Get("mongodb.wt.log.sync.time"), 2.5);
  EXPECT_EQ(f.Get("mongodb.write_concern.wait.time"), 1.5);
  EXPECT_EQ(f.Get("mongodb.health"), 1);
  EXPECT_EQ(f.Get("mongodb.network.io.receive"), 10);
  EXPECT_EQ(f.Get("mongodb.operation.latency.time", "operation=command"), 13);
  EXPECT_EQ(f.Get("mongodb.global_lock.queue.count", "mongodb.global_lock.queue.type=write"), 2);
  EXPECT_EQ(
      f.Get("mongodb.wt.concurrent_transaction.ticket.in_use", "mongodb.wt.concurrent_transaction.ticket.type=read"),
      1);
  EXPECT_EQ(f.Get("mongodb.assert.count", "mongodb.assert.type=user"), 3);
  EXPECT_FALSE(f.Has("mongodb.assert.count", "mongodb.assert.type=tripwire"));  // absent: no error either
  EXPECT_EQ(f.Get("mongodb.operation.count", "operation=query"), 100);
  EXPECT_FALSE(f.Has("mongodb.queries.rate"));  // first reading
}

// Rates are the change since the previous reading divided by the seconds between them, so the
// order of the Admin calls and their times, 1 s, 11 s and 21 s, decide each expected value.
TEST(MongodbExtractionTest, RatesFromTwoReadings) {
  Harness h;
  (void)h.Admin(ServerStatus(), 1'000'000'000);
  Document later = ServerStatus();
  // Find and AsDocument give const access; the cast lets the test edit its own local copy. The
  // erase comes last, because it shifts the positions behind it.
  auto* ops = const_cast<Document*>(later.Find("opcounters")->AsDocument());
  ops->fields[0].second = I(0);                // insert went down
  ops->fields[1].second = I(150);              // query grew by 50
  ops->fields.erase(ops->fields.begin() + 2);  // update missing
  auto [f, err] = h.Admin(later, 11'000'000'000);
  // (150 - 100) / 10 s = 5.
  EXPECT_EQ(f.Get("mongodb.queries.rate"), 5.0);
  // A counter that falls, as after a server restart, gives a negative rate: (0 - 1) / 10 s = -0.1.
  // It is neither dropped nor clamped to zero.
  EXPECT_EQ(f.Get("mongodb.inserts.rate"), -0.1);
  EXPECT_FALSE(f.Has("mongodb.updates.rate"));
  EXPECT_EQ(f.Get("mongodb.flushes.rate"), 0.0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to collect metric mongodb.operation.count with attribute(s) update: could not find key for metric");
  // The key missing in the last reading has no rate in the next one either.
  auto [again, unused] = h.Admin(ServerStatus(), 21'000'000'000);
  EXPECT_FALSE(again.Has("mongodb.updates.rate"));
  // Here the previous reading is the edited one: (100 - 150) / 10 s = -5.
  EXPECT_EQ(again.Get("mongodb.queries.rate"), -5.0);
  // The same scrape time twice: no rate.
  auto [same, unused2] = h.Admin(ServerStatus(), 21'000'000'000);
  EXPECT_FALSE(same.Has("mongodb.queries.rate"));
}

// Removes two sections and checks both the wording and the count of the failures. The count is in
// points lost, not in messages.
TEST(MongodbExtractionTest, FailedReadsFormsAndCounts) {
  Harness h;
  Document doc = ServerStatus();
  doc.fields.erase(doc.fields.begin() + 8);  // network
  const_cast<Document*>(doc.Find("wiredTiger")->AsDocument())
      ->fields.erase(const_cast<Document*>(doc.Find("wiredTiger")->AsDocument())->fields.begin());  // cache
  auto [f, err] = h.Admin(doc, 1);
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  // The network reads name the server's own field in the message, not the metric.
  EXPECT_NE(msg.find("failed to collect metric bytesIn: could not find key for metric"), std::string::npos) << msg;
  // Hits need the same missing field as misses, so both points are lost together: one message
  // names both attributes yet adds 2 to the count.
  EXPECT_NE(msg.find("failed to collect metric mongodb.cache.operations with attribute(s) miss, hit: could not find "
                     "key for metric"),
            std::string::npos)
      << msg;
  // 3 network reads, 2 cache points and the cache bytes.
  EXPECT_EQ(Failed(err), 3 + 2 + 1);
  EXPECT_FALSE(f.Has("mongodb.cache.operations", "type=miss"));
}

// With another engine the WiredTiger metrics must be absent without an error, even though the
// reply still has their section. That separates a skip based on the engine name from a failed
// read.
TEST(MongodbExtractionTest, OtherStorageEngine) {
  Harness h;
  Document doc = ServerStatus();
  const_cast<Document*>(doc.Find("storageEngine")->AsDocument())->fields[0].second = Value::Text("inMemory");
  auto [f, err] = h.Admin(doc, 1);
  EXPECT_FALSE(err) << err.Message();  // the paths are there, the engine tests skip
  for (const char* m : {"mongodb.session.count", "mongodb.cache.operations", "mongodb.wt.log.write",
                        "mongodb.wt.fsync.count", "mongodb.wt.concurrent_transaction.ticket.in_use"}) {
    EXPECT_FALSE(f.points.count(m)) << m;
  }
  EXPECT_TRUE(f.Has("mongodb.wtcache.bytes.read"));  // no engine test
}

// Which lock points appear depends on the server version, and a point left out for that reason is
// not an error. Each case has its own harness, so nothing carries over between versions.
TEST(MongodbExtractionTest, LockPointsByVersion) {
  struct Case {
    const char* version;
    bool any, newer_sections;
  };
  // The two later cases enclose the change: 4.0.28 reports the global lock but not the parallel
  // batch writer mode, 4.2.0 reports both from the same document.
  for (const Case& c : {Case{"0.0", false, false}, Case{"4.0.28", true, false}, Case{"4.2.0", true, true}}) {
    Harness h;
    h.scraper->SetVersion(*featuregate::ParseVersion(c.version));
    scrapererror::ScrapeErrors errs;
    h.scraper->Builder().BeginScrape();
    h.scraper->RecordNormalServerStats(Timestamp(1), ServerStatus(), "app", errs);
    Flat f = Flatten(h.scraper->Builder().Emit());
    EXPECT_FALSE(errs.Combine()) << c.version;
    EXPECT_EQ(f.Has("mongodb.lock.acquire.count", "lock_type=global,lock_mode=intent_shared,db.namespace=app"), c.any)
        << c.version;
    EXPECT_EQ(f.Has("mongodb.lock.acquire.count",
                    "lock_type=parallel_batch_write_mode,lock_mode=intent_shared,db.namespace=app"),
              c.newer_sections)
        << c.version;
    // The server gives memory in mebibytes and the metric is in bytes: 100 * 1048576 = 104857600.
    EXPECT_EQ(f.Get("mongodb.memory.usage", "type=resident,db.namespace=app"), 100.0 * 1048576);
  }
}

TEST(MongodbExtractionTest, TopTotals) {
  // Makes the totals of one namespace. The insert time varies and the other five operations take 1
  // each, so the expected sums show whether namespaces were added up. The keys are those of the
  // top command, which differ from the opcounters names, such as "queries" for "query".
  auto ns = [](int64_t insert_time) {
    std::vector<std::pair<std::string, Value>> ops;
    for (const char* k : {"insert", "queries", "update", "remove", "getmore", "commands"}) {
      ops.emplace_back(k, D({{"time", I(std::string(k) == "insert" ? insert_time : 1)}, {"count", I(1)}}));
    }
    return Value::Doc(Doc(std::move(ops)));
  };
  {
    Harness h;
    scrapererror::ScrapeErrors errs;
    h.scraper->Builder().BeginScrape();
    h.scraper->RecordOperationTime(
        Timestamp(1),
        Top({{"totals", D({{"note", Value::Text("all times in microseconds")}, {"a.x", ns(100)}, {"b.y", ns(250)}})}}),
        errs);
    Flat f = Flatten(h.scraper->Builder().Emit());
    EXPECT_FALSE(errs.Combine());
    // Summed over namespaces, 100 + 250 = 350, and for commands 1 + 1 = 2. The "note" entry holds
    // text and is passed over without an error.
    EXPECT_EQ(f.Get("mongodb.operation.time", "operation=insert"), 350);
    EXPECT_EQ(f.Get("mongodb.operation.time", "operation=command"), 2);
  }
  {  // only "note": one error per operation
    Harness h;
    scrapererror::ScrapeErrors errs;
    // No BeginScrape here, as this block looks at the errors and emits nothing.
    h.scraper->RecordOperationTime(Timestamp(1), Top({{"totals", D({{"note", Value::Text("n")}})}}), errs);
    Error err = errs.Combine();
    EXPECT_EQ(Failed(err), 6);
    EXPECT_NE(err.Message().find("failed to collect metric mongodb.operation.time with attribute(s) remove: could not "
                                 "find key for operation name"),
              std::string::npos);
  }
  {  // one namespace lacking an operation: all or nothing, count 6
    Harness h;
    scrapererror::ScrapeErrors errs;
    h.scraper->Builder().BeginScrape();
    // "b.y" is a document without operations. Its gaps also cost the complete "a.x" its points: a
    // sum that misses a namespace would look like a real but smaller total, so no operation is
    // recorded.
    h.scraper->RecordOperationTime(Timestamp(1), Top({{"totals", D({{"a.x", ns(1)}, {"b.y", D({})}})}}), errs);
    EXPECT_EQ(Failed(errs.Combine()), 6);
    EXPECT_FALSE(Flatten(h.scraper->Builder().Emit()).points.count("mongodb.operation.time"));
  }
}

// The operations of all indexes of a collection add up to one point, 5 + 7 + 0 = 12 for "users".
// In "orders" the second index has no access count, so the 5 of the first is not reported alone;
// the failure stays with that collection.
TEST(MongodbExtractionTest, IndexAccessSumsOrReportsNothing) {
  Harness h;
  scrapererror::ScrapeErrors errs;
  h.scraper->Builder().BeginScrape();
  auto idx = [](int64_t ops) { return Top({{"accesses", D({{"ops", I(ops)}})}}); };
  h.scraper->RecordIndexAccess(Timestamp(1), {idx(5), idx(7), idx(0)}, "app", "users", errs);
  h.scraper->RecordIndexAccess(Timestamp(1), {idx(5), Top({{"name", Value::Text("x")}})}, "app", "orders", errs);
  Flat f = Flatten(h.scraper->Builder().Emit());
  EXPECT_EQ(f.Get("mongodb.index.access.count", "collection=users,db.namespace=app"), 12);
  EXPECT_FALSE(f.Has("mongodb.index.access.count", "collection=orders,db.namespace=app"));
  EXPECT_EQ(errs.Combine().Message(),
            "failed to collect metric mongodb.index.access.count with attribute(s) app, orders: could not find key for "
            "index access metric");
}

// The smallest top reply with all six operations, so that whole-scrape tests gain no operation
// time errors from it.
Document TopReply() {
  std::vector<std::pair<std::string, Value>> ops;
  for (const char* k : {"insert", "queries", "update", "remove", "getmore", "commands"}) {
    ops.emplace_back(k, D({{"time", I(1)}, {"count", I(1)}}));
  }
  return Top({{"totals", D({{"app.users", Value::Doc(Doc(std::move(ops)))}})}});
}

// One member of a replica set status, with times in milliseconds. Without durable_ms the field is
// left out altogether, which is how the tests get a member that has an applied lag but no durable
// one.
Value Member(int64_t state, bool self, const char* name, int64_t optime_ms, std::optional<int64_t> durable_ms = {}) {
  std::vector<std::pair<std::string, Value>> f = {{"name", Value::Text(name)},
                                                  {"state", I(state)},
                                                  {"self", Value::Bool(self)},
                                                  {"optimeDate", Value{DateTime{optime_ms}}}};
  if (durable_ms) f.emplace_back("lastDurableWallTime", Value{DateTime{*durable_ms}});
  return D(std::move(f));
}

// Runs a full scrape against a primary with no databases, so that the replication metrics stand
// alone. The member list covers a secondary behind the primary, one ahead of it and two members
// that are neither primary nor secondary.
TEST(MongodbScrapeTest, ReplicaSetMetricsFromThePrimary) {
  Config cfg = AllMetrics();
  cfg.metrics_builder.resource_attributes.db_system_version.enabled = true;
  cfg.metrics_builder.resource_attributes.service_name.enabled = true;
  Harness h(cfg);
  FakeClient& c = *h.client;
  c.databases = std::vector<std::string>{};
  c.commands.insert_or_assign("admin.serverStatus", ServerStatus());
  c.commands.insert_or_assign("admin.top", TopReply());
  c.commands.insert_or_assign("admin.buildInfo", Top({{"version", Value::Text("7.0.2")}}));
  c.commands.insert_or_assign(
      "admin.replSetGetStatus",
      Top({{"members",
            Value::Arr({Member(1, true, "p:1", 10'000, 9'000), Member(2, false, "s:1", 8'500, 8'000),
                        Member(2, false, "s:2", 12'000), Member(7, false, "a:1", 0), Member(4, false, "x:1", 0)})}}));
  c.aggregates.insert_or_assign(
      "local.oplog.rs", std::vector<Document>{Top({{"storageStats", D({{"size", I(10)}, {"maxSize", I(99)}})}})});
  c.oplog_first = Top({{"ts", Value{BsonTimestamp{100, 1}}}});
  // Start comes after the tables are filled, because it already talks to the server, and before
  // Scrape, which needs the client that it makes.
  ASSERT_FALSE(h.scraper->Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> got = h.scraper->Scrape(Context::Background());
  Flat f = Flatten(got.data);
  EXPECT_EQ(f.Get("mongodb.replica_set.member.count", "mongodb.replica.state=secondary"), 2);
  EXPECT_EQ(f.Get("mongodb.replica_set.member.count", "mongodb.replica.state=arbiter"), 1);
  // States that no member is in are still reported, with 0, so a series does not vanish when its
  // last member changes state.
  EXPECT_EQ(f.Get("mongodb.replica_set.member.count", "mongodb.replica.state=down"), 0);
  EXPECT_EQ(f.Get("mongodb.replica.status", "mongodb.replica.state=primary"), 1);
  EXPECT_EQ(f.Get("mongodb.replica.status", "mongodb.replica.state=secondary"), 0);
  // Lag is the primary's time minus the member's, in seconds: applied (10000 - 8500) / 1000 = 1.5,
  // durable (9000 - 8000) / 1000 = 1.0. For "s:2" the result is (10000 - 12000) / 1000 = -2, and
  // the sign is kept.
  EXPECT_EQ(f.Get("mongodb.replica_set.lag", "mongodb.replica.name=s:1,mongodb.replica_set.lag.type=applied"), 1.5);
  EXPECT_EQ(f.Get("mongodb.replica_set.lag", "mongodb.replica.name=s:1,mongodb.replica_set.lag.type=durable"), 1.0);
  EXPECT_EQ(f.Get("mongodb.replica_set.lag", "mongodb.replica.name=s:2,mongodb.replica_set.lag.type=applied"), -2.0);
  EXPECT_FALSE(f.Has("mongodb.replica_set.lag", "mongodb.replica.name=s:2,mongodb.replica_set.lag.type=durable"));
  // Both bounds read from the one fake entry: a window of 0.
  EXPECT_EQ(f.Get("mongodb.oplog.window"), 0.0);
  // Headroom is the oplog window minus the applied lag, 0 - 1.5 = -1.5.
  EXPECT_EQ(f.Get("mongodb.replica_set.headroom", "mongodb.replica.name=s:1"), -1.5);
  EXPECT_EQ(f.Get("mongodb.oplog.limit"), 99);
  EXPECT_EQ(f.resource["db.system.version"], "7.0.2");
  EXPECT_EQ(f.resource["service.name"], "unknown_service:mongodb");
  // Taken from the "host" text of the server status, "db1:27017", and not from the member named as
  // self, "p:1".
  EXPECT_EQ(f.resource["server.address"], "db1");
  EXPECT_EQ(f.resource["service.instance.id"], "309783e8-e649-5846-a0c6-6238e618127e");
}

// A server that does not know the replica set command must still start and scrape. The lack of a
// replica set shows up in the log at Start, and the scrape error holds just the one failure
// planted in "local".
TEST(MongodbScrapeTest, StandaloneServerReportsNoReplicationError) {
  Config cfg = AllMetrics();
  // The app.dbStats reply below has no extent count, so this metric is turned off to keep the
  // expected failure count at 1.
  cfg.metrics_builder.metrics.mongodb_extent_count.enabled = false;
  Harness hh(cfg);
  FakeClient& c = *hh.client;
  c.databases = std::vector<std::string>{"app", "local"};
  c.commands.insert_or_assign("admin.serverStatus", ServerStatus());
  c.commands.insert_or_assign("app.serverStatus", ServerStatus());
  c.commands.insert_or_assign("local.serverStatus", ServerStatus());
  c.commands.insert_or_assign("app.dbStats", Top({{"collections", I(2)},
                                                  {"dataSize", Value::Double(1234.9)},
                                                  {"storageSize", I(1)},
                                                  {"objects", I(1)},
                                                  {"indexes", I(1)},
                                                  {"indexSize", I(1)}}));
  c.commands.insert_or_assign("local.dbStats", Error::New("boom"));
  c.commands.insert_or_assign("admin.top", TopReply());
  c.collections.insert_or_assign("app", std::vector<std::string>{"users", "aview"});
  c.collections.insert_or_assign("local", std::vector<std::string>{"startup_log"});
  c.aggregates.insert_or_assign("app.users", std::vector<Document>{Top({{"accesses", D({{"ops", I(4)}})}})});
  c.aggregates.insert_or_assign("app.aview", Error::Make<ServerError>(40602, "not supported on a view"));
  ASSERT_FALSE(hh.scraper->Start(Context::Background()));
  EXPECT_EQ(hh.logs->WithMessage("Failed to get replica set status").size(), 1u);
  EXPECT_EQ(hh.logs->WithMessage("failed to find secondary hosts").size(), 1u);
  scraper::Scraped<tmetric::Metrics> got = hh.scraper->Scrape(Context::Background());
  Flat f = Flatten(got.data);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(Failed(got.err), 1);
  // The whole message is compared, which also proves that neither the missing replica set nor the
  // view added an error. The other database's points and the database count survive the failure.
  EXPECT_EQ(got.err.Message(), "failed to fetch database stats metrics: boom");
  EXPECT_EQ(f.resources, 1);
  EXPECT_EQ(f.Get("mongodb.database.count"), 2);
  // The size arrives as a double and is cut to a whole number of bytes, 1234.9 to 1234.
  EXPECT_EQ(f.Get("mongodb.data.size", "db.namespace=app"), 1234);
  EXPECT_EQ(f.Get("mongodb.index.access.count", "collection=users,db.namespace=app"), 4);
  EXPECT_EQ(hh.logs->WithMessage("skipping unsupported index stats for view").size(), 1u);
  EXPECT_EQ(hh.logs->WithMessage("determine mongo version").size(), 1u);
  // "local" does list a collection, so this check would fail if index statistics were requested
  // for that database.
  for (const std::string& a : hh.client->asked) EXPECT_NE(a, "aggregate local.startup_log");
  EXPECT_FALSE(f.resource.count("db.system.version"));
  EXPECT_EQ(f.resource["server.port"], "27017");
}

// With an emit function the databases' statistics are handed on, under
// the server's resource, every kDatabasesPerPart databases: the parts and
// the batch the scrape returns hold every point of a scrape without one. A
// scrape whose context ended asks no further database.
TEST(MongodbScrapeTest, ManyDatabasesGoOnInParts) {
  Harness hh;
  FakeClient& c = *hh.client;
  // 2 * 256 + 3 = 515 databases: two full parts and a rest of 3 in the returned batch. The extra 3
  // make sure that the rest is not empty.
  const size_t dbs = 2 * kDatabasesPerPart + 3;
  std::vector<std::string> names;
  for (size_t i = 0; i < dbs; ++i) {
    names.push_back("tenant" + std::to_string(i));
    // The size is the database's own index, so a point that is lost or filed under another name
    // changes the comparison. Other fields are missing from the reply, and the error of this
    // scrape is deliberately not examined.
    c.commands.insert_or_assign(names.back() + ".dbStats", Top({{"dataSize", I(static_cast<int64_t>(i))}}));
    c.commands.insert_or_assign(names.back() + ".serverStatus", ServerStatus());
  }
  c.databases = names;
  c.commands.insert_or_assign("admin.serverStatus", ServerStatus());
  ASSERT_FALSE(hh.scraper->Start(Context::Background()));
  // This reference scrape must run before SetEmit, while everything still arrives in one batch.
  scraper::Scraped<tmetric::Metrics> whole = hh.scraper->Scrape(Context::Background());
  const Flat all = Flatten(whole.data);
  ASSERT_EQ(all.points.at("mongodb.data.size").size(), dbs);

  std::vector<Flat> parts;
  hh.scraper->SetEmit([&](const Context&, tmetric::Metrics m) {
    parts.push_back(Flatten(m));
    return Error{};
  });
  const Flat rest = Flatten(hh.scraper->Scrape(Context::Background()).data);
  ASSERT_EQ(parts.size(), 2u);
  // The databases' own points (the server's rates differ from scrape to
  // scrape), each once.
  auto per_database = [](const Flat& f, std::map<std::string, double>& into) {
    // The map would swallow a point that came in two parts, so the points are counted as well.
    // Equal counts and equal maps together mean that each point arrived exactly once.
    size_t n = 0;
    for (const auto& [metric, points] : f.points) {
      for (const auto& [attrs, v] : points) {
        if (attrs.find("db.namespace=tenant") == std::string::npos) continue;
        into[metric + "{" + attrs + "}"] = v;
        ++n;
      }
    }
    return n;
  };
  std::map<std::string, double> want, joined;
  const size_t points = per_database(all, want);
  size_t seen = 0;
  for (const Flat* f : std::initializer_list<const Flat*>{&parts[0], &parts[1], &rest}) {
    // Every part must carry the server's full resource by itself, since the consumer receives it
    // as a separate batch.
    EXPECT_EQ(f->resources, 1);
    EXPECT_EQ(f->resource, all.resource);
    seen += per_database(*f, joined);
  }
  EXPECT_EQ(parts[0].points.at("mongodb.data.size").size(), kDatabasesPerPart);
  EXPECT_EQ(seen, points);
  EXPECT_TRUE(joined == want);

  // Shutdown during the scrape, after its first part: the databases after
  // that part are not asked.
  auto [ctx, cancel] = Context::Background().WithCancel();
  hh.scraper->SetEmit([&, cancel = cancel](const Context&, tmetric::Metrics) {
    cancel();
    return Error{};
  });
  // Drops the requests of Start and the two earlier scrapes, so that the count below covers the
  // cancelled scrape alone.
  c.asked.clear();
  scraper::Scraped<tmetric::Metrics> cut = hh.scraper->Scrape(ctx);
  size_t asked = 0;
  for (const std::string& a : c.asked) asked += a.ends_with(".dbStats") ? 1 : 0;
  // The first part goes out after 256 databases and its emit cancels the context, so the remaining
  // 259 are not asked.
  EXPECT_EQ(asked, kDatabasesPerPart);
  ASSERT_TRUE(cut.err);
  EXPECT_NE(cut.err.Message().find("failed to fetch database stats metrics: context canceled"), std::string::npos)
      << cut.err.Message();
}

// Three failures that end a scrape before any point is recorded, told apart by kind: the database
// listing is partial with count 1, while the server status is a plain error.
TEST(MongodbScrapeTest, EarlyFailuresRecordNothing) {
  {
    Harness h;
    h.client->databases = Error::New("refused");
    ASSERT_FALSE(h.scraper->Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> got = h.scraper->Scrape(Context::Background());
    EXPECT_EQ(got.err.Message(), "failed to fetch database names: refused");
    EXPECT_EQ(Failed(got.err), 1);
    EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  }
  {
    Harness h;
    h.client->commands.insert_or_assign("admin.serverStatus", Error::New("refused"));
    ASSERT_FALSE(h.scraper->Start(Context::Background()));
    scraper::Scraped<tmetric::Metrics> got = h.scraper->Scrape(Context::Background());
    EXPECT_EQ(got.err.Message(), "failed to fetch server status: refused");
    EXPECT_EQ(Failed(got.err), -1);  // plain, not partial
    EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  }
  {
    // Start is left out on purpose; Scrape must answer with an error when there is no client yet.
    Harness h;
    scraper::Scraped<tmetric::Metrics> got = h.scraper->Scrape(Context::Background());
    EXPECT_EQ(got.err.Message(), "no client was initialized before calling scrape");
  }
}

// Shutdown keeps its client, so the second call disconnects again and meets the planted error. The
// brackets hold a list; it has one entry because discovery found no secondaries on this fake.
TEST(MongodbScrapeTest, ShutdownJoinsDisconnectErrors) {
  Harness h;
  ASSERT_FALSE(h.scraper->Start(Context::Background()));
  EXPECT_FALSE(h.scraper->Shutdown());
  h.client->disconnect_error = Error::New("closed twice");
  EXPECT_EQ(h.scraper->Shutdown().Message(), "multiple disconnect errors: [closed twice]");
}

// With a direct connection Start runs no command against the server, and the log states why
// secondaries are absent from the scrape.
TEST(MongodbScrapeTest, DiscoverySkippedWithDirectConnection) {
  Config cfg = AllMetrics();
  cfg.direct_connection = true;
  Harness h(cfg);
  ASSERT_FALSE(h.scraper->Start(Context::Background()));
  EXPECT_TRUE(h.client->asked.empty());
  ASSERT_EQ(h.logs->WithMessage("skipping replica set secondary discovery, scraping only the configured host").size(),
            1u);
}

}  // namespace
}  // namespace quarnel::mongodbreceiver
