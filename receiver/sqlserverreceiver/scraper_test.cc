/*
 * Drives the SQL Server scrapers with canned rows and checks the metric points, log records,
 * errors and warnings that come out. A Harness holds the configuration, two queue-fed clients and
 * a clock moved by hand; a test fills a client through Rows, scrapes, and turns the batch into
 * plain maps with Flatten, Points or Records. Rates, averages and growth compare two readings, so
 * those tests scrape once to fill the scraper's memory, change the rows, move the clock where time
 * matters and scrape again. An Error converts to true when it holds a failure, hence EXPECT_FALSE
 * after a good scrape. Other tests call the helpers, factory and provider directly, and one
 * scrapes over real sockets to watch memory.
 */
#include "receiver/sqlserverreceiver/scraper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <functional>
#include <thread>

#include "internal/base/testing/allocated_bytes.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/rude_listener.h"
#include "receiver/sqlserverreceiver/factory.h"
#include "receiver/sqlserverreceiver/queries.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::sqlserverreceiver {
namespace {

// Every point of one resource entry, keyed "name" or "name{k=v,...}".
struct Entry {
  // Attribute values as text, whatever their type: a port held as a number is compared as "1433".
  std::map<std::string, std::string> resource;
  // Integer points are stored as doubles too, exact up to 2^53, so one map serves both number
  // types.
  std::map<std::string, double> points;
};

// Gives one Entry per resource, in batch order, so a test can tell which row a point came from.
// Each resource must hold at least one scope, since scope 0 is read without a length check;
// further scopes are not looked at. A metric that is not a sum is read as a gauge, so a metric of
// another kind would need a branch here first.
std::vector<Entry> Flatten(const tmetric::Metrics& md) {
  std::vector<Entry> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    Entry e;
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      e.resource[std::string(k)] = v.AsString();
      return true;
    });
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      tmetric::Metric m = ms.At(j);
      tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                             : m.Gauge().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint dp = dps.At(k);
        // The key lists attributes in the order Range yields them, so the keys spelled out in the
        // tests must follow that order too. A point without attributes has no braces:
        // "sqlserver.cpu.count", but "sqlserver.worker.thread.count{worker.state=available}". Two
        // points of one resource with the same key share a slot, and the later one stays.
        std::string key(m.Name());
        std::string attrs;
        dp.Attributes().Range([&](std::string_view ak, const tcommon::Value& v) {
          attrs += (attrs.empty() ? "" : ",") + std::string(ak) + "=" + v.AsString();
          return true;
        });
        if (!attrs.empty()) key += "{" + attrs + "}";
        e.points[key] = dp.ValueType() == tmetric::NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                                  : static_cast<double>(dp.IntValue());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// All points of a batch (later entries' equal keys overwrite).
std::map<std::string, double> Points(const tmetric::Metrics& md) {
  std::map<std::string, double> all;
  // std::map::insert leaves a key that is already present alone, so when two resources hold the
  // same key the value of the earlier one is returned. A test with several resources that share
  // keys, such as the disk drives, has to compare the entries of Flatten instead.
  for (const Entry& e : Flatten(md)) all.insert(e.points.begin(), e.points.end());
  return all;
}

// A client that answers from a queue of results (the last one repeats).
class FakeClient final : public sqlquery::DbClient {
 public:
  std::deque<sqlquery::QueryResult> results;
  int calls = 0;
  std::vector<sqldb::Arg> args;  // of the last call
  sqlquery::QueryResult QueryRows(const Context&, const std::vector<sqldb::Arg>& a = {}) override {
    ++calls;
    // Kept so that a test can check the bound parameters, such as the "top" limit of the sample
    // query.
    args = a;
    if (results.empty()) return {};
    // Copied before the pop, because pop_front destroys the element. With results A and B queued,
    // the calls return A, B, B and so on: the last element stays in the queue, which also lets a
    // test edit it through results.front() between scrapes. An empty queue answers with a default
    // result.
    sqlquery::QueryResult r = results.front();
    if (results.size() > 1) results.pop_front();
    return r;
  }
  Error QueryEachRow(const Context&, const std::vector<sqldb::Arg>&, const sqlquery::RowFunc&) override {
    // The row-by-row call is not simulated. Returning an error makes a scraper that switched to it
    // fail its test instead of quietly seeing no rows.
    return Error::New("not used");
  }
};

// The smallest configuration the tests use for a direct connection. The identity tests rely on its
// values: they show up as "db.example:1433" in service.instance.id.
Config DirectConfig() {
  Config c;
  c.server = "db.example";
  c.username = "u";
  c.password = "p";
  c.port = 1433;
  return c;
}

// Builds a started scraper around fakes. The scraper keeps a reference to cfg, and its client and
// clock callbacks capture this, so a Harness must stay where it was constructed: copying or moving
// it would leave them pointing at the old object. cfg is declared before scraper and is therefore
// destroyed after it.
struct Harness {
  explicit Harness(const std::string& sql, Config c = DirectConfig(), Logger logger = Logger::Nop(), size_t cache = 1)
      : cfg(std::move(c)), client(std::make_shared<FakeClient>()), other(std::make_shared<FakeClient>()) {
    component::CreateSettings set;
    set.telemetry.logger = logger;
    // The handle provider returns a typed null pointer, which is enough because FakeClient is
    // never given the handle. The client callback tells texts apart by comparing them: the
    // scraper's own text gets client, while another text is noted in other_sql and answered by
    // other. That is how the idle blocker tests see whether a second query was made and what it
    // asked for.
    scraper = std::make_unique<SqlServerScraper>(
        "query-0", sql, cfg, []() -> Result<sqldb::DB*> { return static_cast<sqldb::DB*>(nullptr); },
        [this, sql](sqldb::DB*, const std::string& text) {
          if (text == sql) return client;
          other_sql.push_back(text);
          return other;
        },
        set, cache);
    // Time stands still unless Advance is called, so two scrapes in a row see exactly the same
    // instant. The counter tests use this to check a second reading with no time elapsed.
    scraper->SetClock([this] { return reading; });
    EXPECT_FALSE(scraper->Start(Context::Background()));
  }
  // Replaces the whole queue with one result, which then answers every scrape until Rows is called
  // again. An error can be passed along with rows, since a NULL column warning comes together with
  // usable rows.
  void Rows(std::vector<Row> rows, Error err = {}) { client->results = {{std::move(rows), std::move(err)}}; }
  scraper::Scraped<tmetric::Metrics> Scrape() { return scraper->ScrapeMetrics(Context::Background()); }
  scraper::Scraped<tlog::Logs> ScrapeLogs() { return scraper->ScrapeLogs(Context::Background()); }
  // Moves the wall and the monotonic reading by the same amount, so code that uses either one sees
  // the same time pass. The value is in nanoseconds: 10'000'000'000 is 10 seconds.
  void Advance(int64_t ns) {
    reading.wall += ns;
    reading.mono += ns;
  }

  Config cfg;
  std::shared_ptr<FakeClient> client;
  // The client of any other text the scraper runs (the idle blockers'),
  // and those texts.
  std::shared_ptr<FakeClient> other;
  std::vector<std::string> other_sql;
  std::unique_ptr<SqlServerScraper> scraper;
  // The wall reading starts far above 0, the value last_execution_wall_ holds before the first
  // collection, so a first top query scrape is not held back by its interval.
  SqlServerScraper::Reading reading{1'700'000'000'000'000'000, 5'000'000'000};
};

// Sets the enabled flag of every argument with a fold over the comma operator. It works for any
// mix of metric configuration types as long as each has such a member, and does nothing for an
// empty list.
template <class... M>
void SetEnabled(bool on, M&... ms) {
  ((ms.enabled = on), ...);
}

// Switches on the metrics listed here and leaves the others at their defaults. Together they
// select all nine metric texts, which QuerySelection checks, so a new metric that is off by
// default and has a text of its own belongs in this list. A recorder test whose metric is still
// disabled would find no point.
void EnableAll(Config& c) {
  metadata::MetricsConfig& m = c.metrics_builder.metrics;
  SetEnabled(
      true, m.sqlserver_database_io, m.sqlserver_database_latency, m.sqlserver_database_operations,
      m.sqlserver_database_count, m.sqlserver_cpu_count, m.sqlserver_computer_uptime, m.sqlserver_os_wait_duration,
      m.sqlserver_worker_request_count, m.sqlserver_worker_thread_count, m.sqlserver_index_fragmentation,
      m.sqlserver_index_page_count, m.sqlserver_index_page_utilization, m.sqlserver_index_record_count,
      m.sqlserver_index_size, m.sqlserver_availability_group_database_replica_queue_rate,
      m.sqlserver_availability_group_database_replica_queue_size,
      m.sqlserver_availability_group_database_replica_secondary_lag, m.sqlserver_error_rate, m.sqlserver_memory_area,
      m.sqlserver_resource_pool_disk_throttled_read_rate, m.sqlserver_resource_pool_disk_throttled_write_rate,
      m.sqlserver_processes_blocked, m.sqlserver_recompilation_ratio, m.sqlserver_cpu_utilization,
      m.sqlserver_host_memory_limit, m.sqlserver_host_memory_usage, m.sqlserver_disk_io, m.sqlserver_disk_operations,
      m.sqlserver_memory_page_count, m.sqlserver_worktable_cache_hit_ratio);
}

Config AllOn() {
  Config c = DirectConfig();
  EnableAll(c);
  return c;
}

// Runs one text through both readers, because they accept the same texts but differ in the result:
// "2.9" is 2 as an integer and 2.9 as a double.
TEST(SqlServerRetrieveTest, IntAndFloat) {
  struct Case {
    const char* text;  // nullptr: column missing
    bool int_ok;
    int64_t i;
    bool float_ok;
    double d;
  };
  // The integer reader first tries base 10 and then a floating-point text, which is why "1.5E+3"
  // gives 1500 and "-2.9" gives -2, toward zero. The text one above INT64_MAX fits only as a
  // double and is expected to come back clamped to INT64_MAX, not wrapped to a negative number.
  // "1e400" is beyond the range of a double and fails in both.
  const Case cases[] = {
      {"42", true, 42, true, 42},         {"-7", true, -7, true, -7},
      {"1.5E+3", true, 1500, true, 1500}, {"2.9", true, 2, true, 2.9},
      {"-2.9", true, -2, true, -2.9},     {"9223372036854775808", true, INT64_MAX, true, 9223372036854775808.0},
      {"abc", false, 0, false, 0},        {"1e400", false, 0, false, 0},
      {"", false, 0, false, 0},           {nullptr, false, 0, false, 0},
  };
  for (const Case& tc : cases) {
    Row row;
    // A null text leaves the column out of the row, while "" stores an empty one. The two cases
    // are separate inputs that must fail in the same way.
    if (tc.text != nullptr) row["v"] = tc.text;
    Result<int64_t> i = RetrieveInt(row, "v");
    Result<double> d = RetrieveFloat(row, "v");
    const std::string name = tc.text == nullptr ? "<missing>" : tc.text;
    ASSERT_EQ(i.ok(), tc.int_ok) << name;
    ASSERT_EQ(d.ok(), tc.float_ok) << name;
    if (tc.int_ok) {
      EXPECT_EQ(*i, tc.i) << name;
    }
    if (tc.float_ok) {
      EXPECT_DOUBLE_EQ(*d, tc.d) << name;
    }
  }
  EXPECT_EQ(RetrieveInt(Row{}, "page_count").error().Message(), "no value found for column page_count");
  EXPECT_EQ(RetrieveFloat(Row{{"x", ""}}, "x").error().Message(), "no value found for column x");
}

// 1e21 and 1.5e-7 are values a shortest-form printer would normally write with an exponent; here
// the digits must be spelled out. Among the editions, the two "SQL Azure" rows have the same text,
// so the engine number alone decides: 8 gives managed_instance and 5 gives azure_sql_database.
// Editions without a word of their own, and the bare lower-case "enterprise", give "unknown".
TEST(SqlServerRetrieveTest, PlainDecimalAndEditions) {
  EXPECT_EQ(PlainDecimal(50), "50");
  EXPECT_EQ(PlainDecimal(0.1), "0.1");
  EXPECT_EQ(PlainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainDecimal(1.5e-7), "0.00000015");
  struct Case {
    const char* edition;
    int64_t engine;
    const char* want;
  } const cases[] = {{"Enterprise Edition (64-bit)", 3, "enterprise"},
                     {"Standard Edition", 2, "standard"},
                     {"Express Edition", 4, "express"},
                     {"SQL Azure", 8, "managed_instance"},
                     {"SQL Azure", 5, "azure_sql_database"},
                     {"Developer Edition (64-bit)", 3, "unknown"},
                     {"enterprise", 3, "unknown"}};
  for (const Case& tc : cases) EXPECT_EQ(EngineEditionToString(tc.edition, tc.engine), tc.want) << tc.edition;
}

std::string Hostname() {
  char buf[256] = {};
  // The buffer is zero-filled and its last byte is withheld from the call, so the text ends in a
  // null byte even if the name is cut to fit.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Runs each configuration through both identity functions, since the instance id and the server
// address and port must describe the same server. Each case starts from an empty Config and sets
// only the fields it is about.
TEST(SqlServerIdentityTest, InstanceIDAndEndpoint) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string id;
    std::string address;
    int64_t port;
  };
  // A loopback name means a different machine on each host that runs the receiver, so the expected
  // identity carries this machine's own name instead. It is looked up at run time, which keeps the
  // test independent of where it runs.
  const std::string me = Hostname();
  // Two rules are easy to miss here. A named instance replaces the port in the id, giving
  // host\instance, though the port checked for the endpoint is still 1433. And a port set next to
  // a computer name without a server has no effect: port 7 with "win01" still gives "win01:1433".
  const Case cases[] = {
      {"server and port",
       [](Config& c) {
         c.server = "db.example";
         c.port = 1500;
       },
       "db.example:1500", "db.example", 1500},
      {"localhost, no port", [](Config& c) { c.server = "localhost"; }, me + ":1433", me, 1433},
      {"loopback address",
       [](Config& c) {
         c.server = "127.0.0.5";
         c.port = 9;
       },
       me + ":9", me, 9},
      {"datasource with instance", [](Config& c) { c.datasource = "sqlserver://u:p@db.example/SQLEXPRESS"; },
       "db.example\\SQLEXPRESS", "db.example", 1433},
      {"computer name only",
       [](Config& c) {
         c.computer_name = "win01";
         c.port = 7;
       },
       "win01:1433", "win01", 1433},
      {"server, no port", [](Config& c) { c.server = "db1"; }, "db1:1433", "db1", 1433},
      {"loopback with port",
       [](Config& c) {
         c.server = "127.5.0.1";
         c.port = 1500;
       },
       me + ":1500", me, 1500},
      {"IPv6 loopback", [](Config& c) { c.server = "::1"; }, me + ":1433", me, 1433},
      {"localhost in capitals", [](Config& c) { c.server = "LOCALHOST"; }, me + ":1433", me, 1433},
      {"nothing set", [](Config&) {}, me + ":1433", me, 1433},
      {"datasource on localhost with instance",
       [](Config& c) { c.datasource = "sqlserver://u:p@localhost/SQLEXPRESS"; }, me + "\\SQLEXPRESS", me, 1433},
  };
  for (const Case& tc : cases) {
    Config c;
    tc.edit(c);
    Result<std::string> id = ComputeServiceInstanceID(c);
    ASSERT_TRUE(id.ok()) << tc.name;
    EXPECT_EQ(*id, tc.id) << tc.name;
    Result<Endpoint> ep = ResolveEndpoint(c);
    ASSERT_TRUE(ep.ok()) << tc.name;
    EXPECT_EQ(ep->host, tc.address) << tc.name;
    // An Endpoint without a configured port may hold 0, its default, so the comparison reads 0 as
    // 1433, the port ComputeServiceInstanceID writes in that case.
    EXPECT_EQ(ep->port == 0 ? 1433 : ep->port, tc.port) << tc.name;
  }
  Config bad;
  // The bracket of the IPv6 host is left open, so the datasource cannot be parsed and the id is an
  // error, not a made-up name.
  bad.datasource = "sqlserver://[::1";
  EXPECT_FALSE(ComputeServiceInstanceID(bad).ok());
  // Letter case does not matter and IPv6 loopback counts. The second loop guards the other side: a
  // name that merely begins with "localhost" is a remote host, and an empty one is not local by
  // this function, although ComputeServiceInstanceID does fall back to this machine when nothing
  // is set.
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLocalhost(h)) << h;
  for (const char* h : {"db", "10.0.0.1", "localhost.example", ""}) EXPECT_FALSE(IsLocalhost(h)) << h;
}

// A datasource that does not parse: the fallbacks, each with its warning
// (two when the scraper is made, one per resource built).
TEST(SqlServerIdentityTest, UnparsableDatasource) {
  auto core = std::make_shared<ObserverCore>();
  Config c;
  c.datasource = "sqlserver://[::1";
  EnableAll(c);
  // The scraper is constructed here, so the two warnings about the instance id and the server
  // address are already logged, once each, before the first scrape.
  Harness h(WorkerThreadsQuery(), c, Logger(core));
  EXPECT_EQ(core->WithMessage("Failed to compute service.instance.id").size(), 1u);
  EXPECT_EQ(core->WithMessage("Failed to resolve server.address and server.port, using the configured values").size(),
            1u);
  h.Rows({{{"total_threads", "5"},
           {"active_threads", "1"},
           {"available_threads", "4"},
           {"waiting_for_cpu_threads", "0"},
           {"requests_waiting_for_threads", "0"}}});
  // An identity that cannot be worked out must not stop the scrape: metrics still arrive, under
  // the id "unknown:1433" and with an empty host.name. Each of the two scrapes records one row and
  // so builds one resource, which accounts for the two host.name warnings expected below.
  for (int i = 0; i < 2; ++i) {
    auto got = h.Scrape();
    ASSERT_FALSE(got.err) << got.err.Message();
    const auto res = Flatten(got.data).at(0).resource;
    EXPECT_EQ(res.at("service.instance.id"), "unknown:1433");
    EXPECT_EQ(res.at("server.port"), "1433");
    EXPECT_EQ(res.at("host.name"), "");
  }
  auto warned = core->WithMessage("Failed to parse datasource for host.name attribute, using fallback");
  ASSERT_EQ(warned.size(), 2u);
  ASSERT_NE(warned[0].Find("error"), nullptr);
  EXPECT_TRUE(warned[0].Find("error")->AsString().starts_with("failed to parse datasource: "));
}

// The edition word detected sets the edition attribute through its own
// setter; any other word sets none. An override replaces what was found.
TEST(SqlServerIdentityTest, EditionOfTheServer) {
  // A null second member means the attribute must be absent. That is different from "unknown",
  // which is an edition value of its own: "developer" and the empty word match no setter and leave
  // the attribute out.
  const std::pair<const char*, const char*> cases[] = {{"standard", "standard"},
                                                       {"enterprise", "enterprise"},
                                                       {"express", "express"},
                                                       {"azure_sql_database", "azure_sql_database"},
                                                       {"managed_instance", "managed_instance"},
                                                       {"unknown", "unknown"},
                                                       {"developer", nullptr},
                                                       {"", nullptr}};
  for (const auto& [word, want] : cases) {
    Config c = AllOn();
    c.metrics_builder.resource_attributes.sqlserver_db_edition.enabled = true;
    Harness h(WorkerThreadsQuery(), c);
    const std::string edition = word;
    // Stands in for the detection that would query the server. The lambda captures its own copy of
    // the word, so it does not depend on the loop variables.
    h.scraper->SetInstanceInfoFunc([edition](const Context&, const Logger&) {
      return InstanceInfo{"16.0.1000.6", edition, true};
    });
    h.Rows({{{"total_threads", "5"},
             {"active_threads", "1"},
             {"available_threads", "4"},
             {"waiting_for_cpu_threads", "0"},
             {"requests_waiting_for_threads", "0"}}});
    auto got = h.Scrape();
    ASSERT_FALSE(got.err) << got.err.Message();
    const auto res = Flatten(got.data).at(0).resource;
    if (want == nullptr) {
      EXPECT_EQ(res.count("sqlserver.db.edition"), 0u) << word;
    } else {
      EXPECT_EQ(res.at("sqlserver.db.edition"), want) << word;
    }
  }
  Config c = AllOn();
  c.metrics_builder.resource_attributes.sqlserver_db_edition.enabled = true;
  // The detected word is "express" below, so finding "managed_instance" in the resource shows that
  // the override wins over detection.
  c.metrics_builder.resource_attributes.sqlserver_db_edition.override_value = "managed_instance";
  Harness h(WorkerThreadsQuery(), c);
  h.scraper->SetInstanceInfoFunc([](const Context&, const Logger&) { return InstanceInfo{"16.0", "express", true}; });
  h.Rows({{{"total_threads", "5"},
           {"active_threads", "1"},
           {"available_threads", "4"},
           {"waiting_for_cpu_threads", "0"},
           {"requests_waiting_for_threads", "0"}}});
  EXPECT_EQ(Flatten(h.Scrape().data).at(0).resource.at("sqlserver.db.edition"), "managed_instance");
}

// Checks where each resource attribute comes from: host, port and instance id from the
// configuration, the instance name from the row's sql_instance column.
TEST(SqlServerIdentityTest, ResourceOfARow) {
  Config c = DirectConfig();
  c.metrics_builder.resource_attributes.sqlserver_computer_name.enabled = true;
  c.metrics_builder.resource_attributes.sqlserver_instance_name.enabled = true;
  c.metrics_builder.resource_attributes.service_name.enabled = true;
  EnableAll(c);
  Harness h(WorkerThreadsQuery(), c);
  h.scraper->SetInstanceInfoFunc([](const Context&, const Logger&) {
    return InstanceInfo{"16.0.1000.6", "express", true};
  });
  h.Rows({{{"total_threads", "5"},
           {"active_threads", "1"},
           {"available_threads", "4"},
           {"waiting_for_cpu_threads", "0"},
           {"requests_waiting_for_threads", "0"},
           {"sql_instance", "db:INST"}}});
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::vector<Entry> entries = Flatten(got.data);
  ASSERT_EQ(entries.size(), 1u);
  const auto& res = entries[0].resource;
  // Writes "<absent>" for a missing attribute, so that the checks can tell it from one that is
  // present but empty. Both occur below: the computer name is enabled but the row has no such
  // column, giving "", while the edition is disabled and does not appear even though detection
  // found one.
  auto r = [&res](const std::string& k) { return res.count(k) ? res.at(k) : std::string("<absent>"); };
  EXPECT_EQ(r("host.name"), "db.example");
  EXPECT_EQ(r("server.address"), "db.example");
  EXPECT_EQ(r("server.port"), "1433");
  EXPECT_EQ(r("service.instance.id"), "db.example:1433");
  EXPECT_EQ(r("service.name"), "unknown_service:microsoft.sql_server");
  EXPECT_EQ(r("sqlserver.instance.name"), "db:INST");
  EXPECT_EQ(r("sqlserver.computer.name"), "");       // the row has none
  EXPECT_EQ(r("sqlserver.db.edition"), "<absent>");  // disabled by default
}

// The row is good except for redo_rate, which is not a number, so the first scrape fails with the
// row's number, counted from 0. The same row is then mended in place and scraped again.
TEST(SqlServerRecorderTest, AvailabilityReplicas) {
  Harness h(AvailabilityReplicaQuery(), AllOn());
  h.Rows({{{"database_name", "app"},
           {"availability_group_name", "ag1"},
           {"replica_name", "node2"},
           {"log_send_queue_size", "3"},
           {"log_send_rate", "2"},
           {"redo_queue_size", "1"},
           {"redo_rate", "x"}}});
  auto got = h.Scrape();
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Message().find("row 0: "), std::string::npos) << got.err.Message();
  // A failed recorder returns no batch; the next good scrape is clean.
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
  h.client->results.front().rows[0]["redo_rate"] = "5";
  got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto points = Points(got.data);
  // The columns are in units of 1024 bytes and the points in bytes: a log_send_queue_size of 3
  // becomes 3 * 1024 = 3072, and a redo_rate of 5 becomes 5120.
  const std::string g = "sqlserver.availability_group.name=ag1,sqlserver.replica.name=node2";
  EXPECT_EQ(points.at("sqlserver.availability_group.database_replica.queue.size{" + g +
                      ",sqlserver.availability_group.queue.type=log_send}"),
            3072);
  EXPECT_EQ(points.at("sqlserver.availability_group.database_replica.queue.rate{" + g +
                      ",sqlserver.availability_group.queue.type=redo}"),
            5120);
  // A NULL lag (a server before 13.0) is skipped silently.
  EXPECT_EQ(points.count("sqlserver.availability_group.database_replica.secondary_lag{" + g + "}"), 0u);
  EXPECT_EQ(Flatten(got.data).at(0).resource.at("sqlserver.database.name"), "app");
}

// The row lacks its reads column at first, to show which text the error carries when there is no
// value at all.
TEST(SqlServerRecorderTest, DatabaseFileIO) {
  Harness h(DatabaseFileIOQuery(), AllOn());
  h.Rows({{{"database_name", "app"},
           {"physical_filename", "/d/app.mdf"},
           {"logical_filename", "app"},
           {"file_type", "ROWS"},
           {"read_latency_ms", "1500"},
           {"write_latency_ms", "250"},
           {"writes", "7"},
           {"read_bytes", "4096"},
           {"write_bytes", "8192"}}});
  auto got = h.Scrape();
  // The empty reads column fails only its own record.
  ASSERT_TRUE(got.err);
  // The gap between "was" and the colon is the empty value itself. Tests that compare whole
  // messages, like this one, break on a change of wording.
  EXPECT_EQ(got.err.Message(), "failed to parse int64 for SqlserverDatabaseOperations, value was : invalid syntax");
  h.client->results.front().rows[0]["reads"] = "3";
  got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto p = Points(got.data);
  const std::string f = "physical_filename=/d/app.mdf,logical_filename=app,file_type=ROWS,direction=";
  // Latency columns are in milliseconds and the points in seconds: 1500 becomes 1.5 and 250
  // becomes 0.25. Operation and byte counts pass through unchanged.
  EXPECT_DOUBLE_EQ(p.at("sqlserver.database.latency{" + f + "read}"), 1.5);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.database.latency{" + f + "write}"), 0.25);
  EXPECT_EQ(p.at("sqlserver.database.operations{" + f + "read}"), 3);
  EXPECT_EQ(p.at("sqlserver.database.io{" + f + "write}"), 8192);
}

// A database count of 0 is a measurement, not a missing value, so each of the six states must give
// a point even when no database is in it. The loop counts the points as well as checking their
// values, because a dropped state would otherwise go unnoticed.
TEST(SqlServerRecorderTest, ServerPropertiesAllZero) {
  Harness h(ServerPropertiesQuery(), AllOn());
  h.Rows({{{"cpu_count", "8"},
           {"computer_uptime", "3600"},
           {"db_online", "0"},
           {"db_restoring", "0"},
           {"db_recovering", "0"},
           {"db_recoveryPending", "0"},
           {"db_suspect", "0"},
           {"db_offline", "0"}}});
  h.cfg.metrics_builder.metrics.sqlserver_database_count.attributes = {"database.status"};
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto p = Points(got.data);
  int counts = 0;
  for (const auto& [k, v] : p) {
    if (k.starts_with("sqlserver.database.count{")) {
      ++counts;
      EXPECT_EQ(v, 0) << k;
    }
  }
  EXPECT_EQ(counts, 6);
  // The state attribute is not the column name: db_recoveryPending is reported as
  // pending_recovery.
  EXPECT_EQ(p.at("sqlserver.database.count{database.status=pending_recovery}"), 0);
  EXPECT_EQ(p.at("sqlserver.cpu.count"), 8);
  EXPECT_EQ(p.at("sqlserver.computer.uptime"), 3600);
  // Every record is attempted: two bad texts give two errors.
  h.client->results.front().rows[0]["cpu_count"] = "8.0";
  // These two cells fail for different reasons: cpu_count now reads "8.0" and db_suspect is empty.
  h.client->results.front().rows[0]["db_suspect"] = "";
  got = h.Scrape();
  ASSERT_TRUE(got.err);
  // These columns must be whole-number texts. "8.0" is rejected here, although RetrieveInt would
  // read it as 8 through its floating-point fallback, so changing one parser for the other would
  // change which rows fail.
  EXPECT_NE(got.err.Message().find("failed to parse int64 for SqlserverCPUCount, value was 8.0"), std::string::npos);
  EXPECT_NE(got.err.Message().find("failed to parse int64 for SqlserverDatabaseCount, value was "), std::string::npos);
}

TEST(SqlServerRecorderTest, WaitsAndWorkers) {
  {
    // Row 0 is good and row 1 is not a number. The expected message names the row, counted from 0,
    // the parse error and the column, so a bad cell can be found from the log alone. The good case
    // runs in a fresh Harness, where nothing of this failed scrape can be left over.
    Harness h(WaitStatsQuery(), AllOn());
    h.Rows({{{"database_name", "master"}, {"wait_type", "LCK_M_X"}, {"wait_time_ms", "250"}, {"wait_category", "Lock"}},
            {{"database_name", "master"}, {"wait_type", "ODD"}, {"wait_time_ms", "oops"}}});
    auto got = h.Scrape();
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Message(),
              "failed to parse valueKey for row 1: strconv.ParseFloat: parsing \"oops\": invalid syntax in "
              "wait_time_ms");
  }
  {
    Harness h(WaitStatsQuery(), AllOn());
    h.Rows(
        {{{"database_name", "master"}, {"wait_type", "LCK_M_X"}, {"wait_time_ms", "250"}, {"wait_category", "Lock"}}});
    auto got = h.Scrape();
    ASSERT_FALSE(got.err);
    // 250 milliseconds of waiting are reported as 0.25 seconds.
    EXPECT_DOUBLE_EQ(Points(got.data).at("sqlserver.os.wait.duration{wait.category=Lock,wait.type=LCK_M_X}"), 0.25);
  }
  // The requests_waiting_for_threads column is left out at first. A missing column is an error for
  // this recorder, not a zero.
  Harness w(WorkerThreadsQuery(), AllOn());
  w.Rows({{{"total_threads", "512"},
           {"active_threads", "20"},
           {"available_threads", "492"},
           {"waiting_for_cpu_threads", "1"}}});
  auto got = w.Scrape();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "failed to parse requests_waiting_for_threads for row 0: no value found for column "
            "requests_waiting_for_threads");
  w.client->results.front().rows[0]["requests_waiting_for_threads"] = "4";
  got = w.Scrape();
  ASSERT_FALSE(got.err);
  auto p = Points(got.data);
  EXPECT_EQ(p.at("sqlserver.worker.thread.count{worker.state=available}"), 492);
  // total_threads is reported as the state "maximum", next to the 492 available ones.
  EXPECT_EQ(p.at("sqlserver.worker.thread.count{worker.state=maximum}"), 512);
  EXPECT_EQ(p.at("sqlserver.worker.request.count{request.state=waiting}"), 4);
}

// Three rows with three outcomes: the first is good, the second has an index_id that is not a
// number, and the third has a page_count in exponent form. Both errors must be reported by the one
// scrape, which shows that a bad row does not end the loop.
TEST(SqlServerRecorderTest, IndexStats) {
  Harness h(IndexStatsQuery(), AllOn());
  h.Rows({{{"database_name", "app"},
           {"schema_name", "dbo"},
           {"object_name", "orders"},
           {"index_id", "2"},
           {"avg_fragmentation_in_percent", "12.5"},
           {"page_count", "10"},
           {"avg_page_space_used_in_percent", "80"},
           {"record_count", "400"}},
          {{"database_name", "app"}, {"index_id", "x"}, {"page_count", "1"}},
          {{"database_name", "app"},
           {"schema_name", "dbo"},
           {"object_name", "big"},
           {"index_id", "3"},
           {"avg_fragmentation_in_percent", "1"},
           {"page_count", "1.5E+3"},
           {"avg_page_space_used_in_percent", "1"},
           {"record_count", "1"}}});
  auto got = h.Scrape();
  ASSERT_TRUE(got.err);
  const std::string msg = got.err.Message();
  EXPECT_NE(msg.find("row 1: failed to parse index_id: strconv.ParseFloat"), std::string::npos) << msg;
  // "1.5E+3" is a valid number but not a whole-number text, and the page count point accepts only
  // the latter. An index of that size therefore reports an error for this metric.
  EXPECT_NE(msg.find("failed to parse int64 for SqlserverIndexPageCount, value was 1.5E+3"), std::string::npos) << msg;
  // The failed scrape's points are not returned; the mend keeps at most one
  // failed scrape in the builder, so a clean second scrape holds its own.
  h.client->results.front().rows.erase(h.client->results.front().rows.begin() + 1,
                                       h.client->results.front().rows.end());
  got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto p = Points(got.data);
  // The attribute order matters, since this text must equal the key that Flatten builds.
  const std::string a =
      "{db.namespace=app,sqlserver.index.id=2,sqlserver.object.name=orders,sqlserver.schema.name=dbo}";
  // The size is derived from the page count at 8192 bytes a page: 10 pages give 81920 bytes.
  EXPECT_EQ(p.at("sqlserver.index.size" + a), 81920);
  EXPECT_EQ(p.at("sqlserver.index.page.count" + a), 10);
  EXPECT_EQ(p.at("sqlserver.index.record.count" + a), 400);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.index.fragmentation" + a), 12.5);
}

// Comparing the whole map, not single keys, also proves that no unexpected point is recorded.
TEST(SqlServerRecorderTest, HostCPUAndMemory) {
  Harness h(CPUMemoryQuery(), AllOn());
  h.Rows({{{"sql_instance", "db:INST"},
           {"computer_name", "box1"},
           {"cpu_utilization", "0.37"},
           {"memory_limit_bytes", "800"},
           {"memory_used_bytes", "600"},
           {"memory_free_bytes", "200"}}});
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  std::vector<Entry> entries = Flatten(got.data);
  ASSERT_EQ(entries.size(), 1u);
  const std::map<std::string, double> want{{"sqlserver.cpu.utilization", 0.37},
                                           {"sqlserver.host.memory.limit", 800},
                                           {"sqlserver.host.memory.usage{system.memory.state=used}", 600},
                                           {"sqlserver.host.memory.usage{system.memory.state=free}", 200}};
  EXPECT_EQ(entries[0].points, want);
  // An empty column fails its own point only; the scrape reports it and the
  // row's other points leave with the next good scrape, under their resource.
  h.client->results.front().rows[0]["memory_free_bytes"] = "";
  got = h.Scrape();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "failed to parse memory_free_bytes for row 0: no value found for column memory_free_bytes");
  h.client->results.front().rows[0]["memory_free_bytes"] = "100";
  got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  entries = Flatten(got.data);
  // The first resource holds what the failed scrape left behind: three points, without the free
  // memory that could not be read. The second is the new scrape, with its free value of 100.
  // Keeping them apart matters, because merging them would pair values read at different times.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].points.size(), 3u);
  EXPECT_EQ(entries[0].points.count("sqlserver.host.memory.usage{system.memory.state=free}"), 0u);
  EXPECT_EQ(entries[1].points.at("sqlserver.host.memory.usage{system.memory.state=free}"), 100);
  // No rows: no entries and no error.
  h.Rows({});
  got = h.Scrape();
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.data.ResourceMetrics().Len(), 0);
}

// Each drive must end up in a resource entry of its own, holding its own four points. Entries are
// compared through Flatten, in row order, because values and computer names are what would show a
// mix-up between rows.
TEST(SqlServerRecorderTest, DiskDrives) {
  Config c = AllOn();
  c.metrics_builder.resource_attributes.sqlserver_computer_name.enabled = true;
  Harness h(DiskDriveIOQuery(), c);
  // Builds values that name their drive and column: the first digit is the drive and the second
  // the column, so drive 2 has write_ops "22" and read_bytes "23". A swapped column or row changes
  // the number.
  auto drive = [](std::string name, std::string base) {
    return Row{{"computer_name", "box-" + base}, {"disk_drive", std::move(name)}, {"read_ops", base + "1"},
               {"write_ops", base + "2"},        {"read_bytes", base + "3"},      {"write_bytes", base + "4"}};
  };
  h.Rows({drive("C:\\", "1"), drive("D:\\", "2"), drive("\\\\files\\share", "3")});
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::vector<Entry> entries = Flatten(got.data);
  ASSERT_EQ(entries.size(), 3u);
  const std::string prefixes[] = {"C:\\", "D:\\", "\\\\files\\share"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1), p = ",sqlserver.file.path.prefix=" + prefixes[i] + "}";
    EXPECT_EQ(entries[i].resource.at("sqlserver.computer.name"), "box-" + n);
    // The prefix must come out exactly as the row gave it, with its backslashes, for a share as
    // well as for a drive letter.
    const std::map<std::string, double> want{
        {"sqlserver.disk.operations{disk.io.direction=read" + p, std::stod(n + "1")},
        {"sqlserver.disk.operations{disk.io.direction=write" + p, std::stod(n + "2")},
        {"sqlserver.disk.io{disk.io.direction=read" + p, std::stod(n + "3")},
        {"sqlserver.disk.io{disk.io.direction=write" + p, std::stod(n + "4")}};
    EXPECT_EQ(entries[i].points, want) << prefixes[i];
  }
  // A disabled metric records nothing, yet its column is still read.
  Config ops_only = AllOn();
  // Only the byte metric is off. The bad write_bytes cell must still fail the scrape, so switching
  // a metric off does not hide a column that cannot be read.
  ops_only.metrics_builder.metrics.sqlserver_disk_io.enabled = false;
  Harness o(DiskDriveIOQuery(), ops_only);
  Row bad = drive("C:\\", "1");
  bad["write_bytes"] = "lots";
  o.Rows({bad});
  got = o.Scrape();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "failed to parse write_bytes for row 0: strconv.ParseFloat: parsing \"lots\": invalid syntax");
  o.client->results.front().rows[0]["write_bytes"] = "4";
  got = o.Scrape();
  ASSERT_FALSE(got.err);
  // With the cell mended the scrape succeeds, and the disabled metric still gives no point.
  for (const auto& [key, v] : Points(got.data)) EXPECT_FALSE(key.starts_with("sqlserver.disk.io{")) << key;
}

// These rows carry no instance or computer name, so the scrape must succeed with identity columns
// missing.
TEST(SqlServerRecorderTest, HostCPUMemoryAndDisks) {
  Harness h(CPUMemoryQuery(), AllOn());
  h.Rows({{{"cpu_utilization", "0.25"},
           {"memory_limit_bytes", "1024"},
           {"memory_used_bytes", "600"},
           {"memory_free_bytes", "424"}}});
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto p = Points(got.data);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.cpu.utilization"), 0.25);
  EXPECT_EQ(p.at("sqlserver.host.memory.usage{system.memory.state=free}"), 424);
  Harness d(DiskDriveIOQuery(), AllOn());
  d.Rows({{{"disk_drive", "C:\\"}, {"read_ops", "1"}, {"write_ops", "2"}, {"read_bytes", "3"}, {"write_bytes", "4"}}});
  got = d.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Points(got.data).at("sqlserver.disk.io{disk.io.direction=write,sqlserver.file.path.prefix=C:\\}"), 4);
}

TEST(SqlServerDispatchTest, UnsupportedQueryAndQueryFailure) {
  // The recorder is chosen by comparing the scraper's text with the catalogue texts. A text
  // outside the catalogue, even a valid statement, is an error that quotes it.
  Harness h("SELECT 1");
  auto got = h.Scrape();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "Attempted to get metrics from unsupported query: SELECT 1");
  Harness f(WaitStatsQuery(), AllOn());
  f.Rows({}, Error::New("mssql: error 50000: gate"));
  got = f.Scrape();
  ASSERT_TRUE(got.err);
  // A failed query gets the fixed prefix in front of the driver's own message, which is kept in
  // full.
  EXPECT_EQ(got.err.Message(), "sqlServerScraperHelper: mssql: error 50000: gate");
  // A NULL warning is logged and the rows are still recorded.
  f.Rows({{{"wait_type", "CXPACKET"}, {"wait_time_ms", "1000"}}},
         Errorf("column {}: {}", "\"wait_category\"", sqlquery::NullColumnWarning()));
  // The warning is wrapped in a message that names the column, so the scraper has to recognise it
  // inside another error. The missing wait_category becomes an empty attribute, and 1000
  // milliseconds become 1 second.
  got = f.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Points(got.data).at("sqlserver.os.wait.duration{wait.category=,wait.type=CXPACKET}"), 1);
}

// 1000 failing scrapes do not grow the builder: the next good scrape holds
// at most the points of the one failed scrape before it.
TEST(SqlServerDispatchTest, FailingScrapesDoNotAccumulate) {
  // The row has four readable columns and one missing, so if failed scrapes were kept, the loop
  // could pile up to 4,000 points.
  Config c = AllOn();
  Harness h(WorkerThreadsQuery(), c);
  h.Rows({{{"total_threads", "5"},
           {"active_threads", "1"},
           {"available_threads", "4"},
           {"waiting_for_cpu_threads", "0"}}});  // requests_waiting_for_threads missing: fails
  for (int i = 0; i < 1000; ++i) {
    h.Advance(1'000'000'000);
    ASSERT_TRUE(h.Scrape().err);
  }
  h.client->results.front().rows[0]["requests_waiting_for_threads"] = "0";
  h.Advance(1'000'000'000);
  auto got = h.Scrape();
  ASSERT_FALSE(got.err);
  size_t points = 0;
  for (int i = 0; i < got.data.ResourceMetrics().Len(); ++i) {
    tmetric::MetricSlice ms = got.data.ResourceMetrics().At(i).ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) points += static_cast<size_t>(ms.At(j).Gauge().DataPoints().Len());
  }
  // A good scrape of this row gives 5 points. The upper bound of 10 allows for the remains of one
  // failed scrape; the lower bound makes sure that the good scrape itself is not lost.
  EXPECT_LE(points, 2u * 5u);
  EXPECT_GE(points, 5u);
}

// Scrapes that fail to connect keep nothing: the scraper as the factory
// makes it (real provider, FreeTDS driver, instance detection on), against
// a port nothing listens on and against a peer that accepts and closes.
// After a warm-up, 1,000 more failing scrapes leave the allocated bytes
// within 16 bytes a scrape of where they were: anything a failed connect or
// scrape kept (a db-lib login or process record, an error text, a pool or
// map entry) would add at least one block a scrape, and the allocator's
// smallest block is 32 bytes.
TEST(SqlServerDispatchTest, FailingConnectsKeepNoMemory) {
  // The first scrapes allocate things that are made once and then reused, so they are left out of
  // the measurement. With 1,000 scrapes the allowance is 16 * 1000 = 16,000 bytes, while one kept
  // 32-byte block a scrape would come to 32,000.
  constexpr int kWarmUp = 50;
  constexpr int kScrapes = 1000;
  // Declared before the table because its port goes into it, and it has to keep listening until
  // the last case is done.
  nettest::RudeListener closing;  // accepts and closes
  const struct {
    const char* peer;
    int port;
    const char* error;  // part of the scrape's error
  } cases[] = {
      {"nothing listens", nettest::FreeLoopbackPort(), "(Connection refused)"},
      {"accepts and closes", closing.Port(), "sqlServerScraperHelper: tds: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.peer);
    // Port 0 would mean that no port could be obtained, and the case would then test something
    // else.
    ASSERT_NE(tc.port, 0);
    Config c;
    c.server = "127.0.0.1";
    c.username = "u";
    c.password = "p";
    c.port = static_cast<uint64_t>(tc.port);
    c.metrics_builder.resource_attributes.db_system_version.enabled = true;
    component::CreateSettings set;
    set.telemetry.logger = Logger::Nop();
    // Holds the scrapers and their shared provider. The reference s below points into it, so it
    // must live until the end of the loop body.
    Scrapers made = SetupSQLServerScrapers(c, set);
    ASSERT_EQ(made.scrapers.size(), 1u);
    SqlServerScraper& s = *made.scrapers[0];
    ASSERT_FALSE(s.Start(Context::Background()));
    // One scrape under a 5 second limit, so that a peer which does not answer cannot hang the
    // test. The context is cancelled before the lambda returns, to end the test's own deadline and
    // not leave it pending through the loop.
    auto scrape = [&] {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
      scraper::Scraped<tmetric::Metrics> got = s.ScrapeMetrics(ctx);
      cancel();
      return got.err;
    };
    Error first = scrape();
    ASSERT_TRUE(first);
    EXPECT_NE(first.Message().find(tc.error), std::string::npos) << first.Message();
    // Starts at 1 because the scrape above, whose message was checked, is already part of the
    // warm-up.
    for (int i = 1; i < kWarmUp; ++i) ASSERT_TRUE(scrape());
    const size_t before = memtest::AllocatedBytes();
    bool all_failed = true;
    // scrape() stands on the left of &&, so it runs in every round even after all_failed has
    // turned false. The results go into one bool that is checked after the second reading, which
    // keeps test bookkeeping out of the measured stretch.
    for (int i = 0; i < kScrapes; ++i) all_failed = static_cast<bool>(scrape()) && all_failed;
    const size_t after = memtest::AllocatedBytes();
    EXPECT_TRUE(all_failed);
    // Adding to before instead of subtracting it from after avoids an unsigned wrap when memory
    // has shrunk. The difference in the message is printed only on failure, when after is the
    // larger one.
    EXPECT_LE(after, before + size_t{16} * kScrapes) << "grew by " << after - before << " bytes";
    // Closing must succeed although no scrape reached a server.
    EXPECT_FALSE(made.provider->Close());
  }
}

// ---- performance counters ----

Row Counter(std::string counter, std::string raw, std::string type = "65792",
            std::string object = "SQLServer:SQL Statistics", std::string instance = "") {
  // Builds one counter row with the same text in raw_value and value. Tests that need them to
  // differ edit the row afterwards.
  Row r{{"object", std::move(object)},
        {"counter", std::move(counter)},
        {"raw_value", raw},
        {"value", raw},
        {"counter_type", std::move(type)},
        {"computer_name", "host1"},
        {"sql_instance", "host1:inst"}};
  if (!instance.empty()) {
    // Mirrors the two instance columns: "_Total" appears as "Total" in instance and unchanged in
    // instance_raw. With no instance, both columns are left out of the row, as for a NULL.
    r["instance"] = instance == "_Total" ? "Total" : instance;
    r["instance_raw"] = instance;
  }
  return r;
}

// Follows the same six counters through seven scrapes with known gaps in time. The stored sample
// from one step is the starting point of the next, so the steps cannot be reordered.
TEST(SqlServerPerfCounterTest, RatesAveragesAndRatio) {
  Config c = AllOn();
  Harness h(PerfCounterQuery(), c);
  const std::string kRate = "272696576";
  // The average needs two rows, the counter and its base, with the same object and instance. User
  // Connections is a plain counter that is reported as it stands.
  auto rows = [&](std::string batch, std::string comp, std::string recomp, std::string avg, std::string base) {
    return std::vector<Row>{Counter("Batch Requests/sec", batch, kRate),
                            Counter("SQL Compilations/sec", comp, kRate),
                            Counter("SQL Re-Compilations/sec", recomp, kRate),
                            Counter("Average Wait Time (ms)", avg, "1073874176", "SQLServer:Locks", "_Total"),
                            Counter("Average Wait Time Base", base, "1073939712", "SQLServer:Locks", "_Total"),
                            Counter("User Connections", "7")};
  };
  h.Rows(rows("1000", "100", "10", "100", "10"));
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto p = Points(got.data);
  // First run: no rate, no average, no ratio; plain counters recorded.
  EXPECT_EQ(p.count("sqlserver.batch.request.rate"), 0u);
  EXPECT_EQ(p.count("sqlserver.lock.wait_time.avg"), 0u);
  EXPECT_EQ(p.count("sqlserver.recompilation.ratio"), 0u);
  // A plain counter needs no earlier reading, so its value is there from the first scrape.
  EXPECT_EQ(p.at("sqlserver.user.connection.count"), 7);
  // Five of the six rows have to be compared with an earlier reading: the three rates, and the
  // average with its base. The plain counter is not.
  EXPECT_EQ(h.scraper->PerformanceCounterSamples(), 5u);

  h.Advance(10'000'000'000);
  h.Rows(rows("1500", "300", "50", "160", "13"));
  got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  p = Points(got.data);
  // The rates are differences over the 10 seconds: (1500 - 1000) / 10 = 50, (300 - 100) / 10 = 20
  // and (50 - 10) / 10 = 4. The average is the growth of the counter over the growth of its base:
  // (160 - 100) / (13 - 10) = 20. The ratio is recompilations as a percentage of compilations: 4 /
  // 20 * 100 = 20.
  EXPECT_DOUBLE_EQ(p.at("sqlserver.batch.request.rate"), 50);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.batch.sql_compilation.rate"), 20);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.batch.sql_recompilation.rate"), 4);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.lock.wait_time.avg"), 20);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.recompilation.ratio"), 20);

  // Same clock reading: no rate, older sample kept; base unchanged: no average.
  h.Rows(rows("1600", "300", "50", "170", "13"));
  got = h.Scrape();
  p = Points(got.data);
  // With no time elapsed a rate would divide by zero, and with an unchanged base of 13 so would
  // the average. Both points are left out instead of being reported as 0.
  EXPECT_EQ(p.count("sqlserver.batch.request.rate"), 0u);
  EXPECT_EQ(p.count("sqlserver.lock.wait_time.avg"), 0u);
  h.Advance(5'000'000'000);
  h.Rows(rows("1650", "300", "50", "170", "14"));
  got = h.Scrape();
  p = Points(got.data);
  // 150 over 5 s: the reading of the same instant was not kept.
  EXPECT_DOUBLE_EQ(p.at("sqlserver.batch.request.rate"), 30);
  // A compilation rate of 0 gives no ratio.
  EXPECT_EQ(p.count("sqlserver.recompilation.ratio"), 0u);

  // A counter that went back records nothing; the next rate starts from it.
  h.Advance(10'000'000'000);
  h.Rows(rows("100", "300", "50", "170", "14"));
  p = Points(h.Scrape().data);
  // 100 is below the last reading of 1650, as after a server restart. No negative rate is
  // reported, but the sample is replaced, so the next scrape gives (300 - 100) / 10 = 20.
  EXPECT_EQ(p.count("sqlserver.batch.request.rate"), 0u);
  h.Advance(10'000'000'000);
  h.Rows(rows("300", "300", "50", "170", "14"));
  p = Points(h.Scrape().data);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.batch.request.rate"), 20);
}

TEST(SqlServerPerfCounterTest, RowRules) {
  Config c = AllOn();
  c.metrics_builder.metrics.sqlserver_batch_sql_compilation_rate.enabled = false;
  Harness h(PerfCounterQuery(), c);
  const std::string kRate = "272696320";
  // A mix of rows that must be reported, scaled or ignored. Two are totals that would double the
  // single rows if they were reported too, and two have a name or a metric that nothing is
  // recorded for.
  std::vector<Row> rows = {
      Counter("Errors/sec", "5", kRate, "SQLServer:SQL Errors", "_Total"),
      Counter("Errors/sec", "5", kRate, "SQLServer:SQL Errors", "User Errors"),
      Counter("Log Growths", "2.9", "65792", "SQLServer:Databases", "app"),
      Counter("Log Growths", "9", "65792", "SQLServer:Databases", "_Total"),
      Counter("Page life expectancy", "300", "65792", "SQLServer:Buffer Manager"),
      Counter("Page life expectancy", "200", "65792", "SQLServer:Buffer Node", "000"),
      Counter("Database Pages", "11"),
      Counter("Page Splits/sec", "11", kRate),
      Counter("Connection Memory (KB)", "2"),
      Counter("Processes blocked", "3"),
      Counter("Worktables From Cache Ratio", "50"),
  };
  rows[2]["value"] = "2.9";
  h.Rows(rows);
  auto got = h.Scrape();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto entries = Flatten(got.data);
  auto p = Points(got.data);
  EXPECT_EQ(p.count("sqlserver.error.rate{sqlserver.error.category=user}"), 0u);  // first run: rate only later
  // "2.9" is truncated to 2, not rounded to 3.
  EXPECT_EQ(p.at("sqlserver.transaction_log.growth.count"), 2);
  bool total_db = false;
  for (const Entry& e : entries) {
    // Growths belong to a database, so the point must sit under the resource of "app". The loop
    // also watches for a "Total" database, which Points could not show, since it drops the
    // resources.
    if (e.points.count("sqlserver.transaction_log.growth.count")) {
      EXPECT_EQ(e.resource.at("sqlserver.database.name"), "app");
      EXPECT_EQ(e.points.at("sqlserver.transaction_log.growth.count"), 2);
      total_db = total_db || e.resource.at("sqlserver.database.name") == "Total";
    }
  }
  EXPECT_FALSE(total_db);
  EXPECT_EQ(p.at("sqlserver.page.life_expectancy{performance_counter.object_name=SQLServer:Buffer Manager}"), 300);
  // Both page life counters have the same name and are told apart by their object, here the buffer
  // node, whose instance is "000".
  EXPECT_EQ(p.at("sqlserver.page.life_expectancy{performance_counter.object_name=SQLServer:Buffer Node}"), 200);
  EXPECT_EQ(p.count("sqlserver.memory.page.count{page.pool=database}"), 0u);  // other letter case
  // The counter is in KB and the point in bytes: 2 * 1024 = 2048. The worktable counter below is a
  // percentage reported as a fraction, so 50 becomes 0.5.
  EXPECT_EQ(p.at("sqlserver.memory.area{memory.pool=connection}"), 2048);
  EXPECT_EQ(p.at("sqlserver.processes.blocked"), 3);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.worktable.cache.hit_ratio"), 0.5);

  h.Advance(2'000'000'000);
  // Only raw_value moves, while value stays at "5", so the rate of (9 - 5) / 2 = 2 proves that
  // rates are taken from raw_value. The "_Total" row moves as well and must still give nothing.
  rows[0]["raw_value"] = "9";
  rows[1]["raw_value"] = "9";
  h.Rows(rows);
  p = Points(h.Scrape().data);
  EXPECT_DOUBLE_EQ(p.at("sqlserver.error.rate{sqlserver.error.category=user}"), 2);
  // The user errors' rate, the database's growths, two page life
  // expectancies, connection memory, blocked processes and the worktable
  // ratio; nothing for "Total" errors, the "_Total" database, page splits or
  // "Database Pages".
  EXPECT_EQ(p.size(), 7u);
}

// Each bad row adds its own error, and the scrape reports them together with their row numbers.
// Row 1 is good and stands between the bad ones.
TEST(SqlServerPerfCounterTest, ErrorsAreCollectedPerRow) {
  Config c = AllOn();
  Harness h(PerfCounterQuery(), c);
  const std::string kRate = "272696320";
  std::vector<Row> rows = {Counter("Batch Requests/sec", "x", kRate), Counter("User Connections", "1"),
                           Counter("Disk Read IO Throttled/sec", "2.5"), Counter("Disk Write IO Throttled/sec", "2.5"),
                           Counter("Active cursors", "")};
  h.Rows(rows);
  auto got = h.Scrape();
  ASSERT_TRUE(got.err);
  const std::string msg = got.err.Message();
  EXPECT_NE(msg.find("failed to calculate performance counter rate for row 0: strconv.ParseFloat"), std::string::npos)
      << msg;
  // The two throttling counters are read differently. "2.5" is refused for reads, which need a
  // whole-number text, while the same text for writes raises no error, as the last check confirms.
  EXPECT_NE(msg.find("failed to parse int64 for SqlserverResourcePoolDiskThrottledReadRate, value was 2.5"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("failed to parse valueKey for row 4: no value found for column value in Active cursors"),
            std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("ThrottledWriteRate"), std::string::npos) << msg;
}

// The enabled metrics decide which texts are run: a text is selected when a metric that belongs to
// it is on, and the default configuration needs just the performance counters.
TEST(SqlServerFactoryTest, QuerySelection) {
  Config c = DirectConfig();
  auto q = SetupQueries(c.metrics_builder.metrics);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(*q[0], PerfCounterQuery());
  metadata::MetricsConfig none = metadata::DefaultMetricsConfig();
  // With these six off, no text is selected, even though other performance counter metrics keep
  // their defaults. A metric that does not select the text is reported only when something else
  // causes the text to run.
  SetEnabled(false, none.sqlserver_batch_request_rate, none.sqlserver_batch_sql_compilation_rate,
             none.sqlserver_batch_sql_recompilation_rate, none.sqlserver_lock_wait_rate,
             none.sqlserver_page_buffer_cache_hit_ratio, none.sqlserver_user_connection_count);
  EXPECT_TRUE(SetupQueries(none).empty());  // page.life_expectancy and the like select nothing
  EnableAll(c);
  q = SetupQueries(c.metrics_builder.metrics);
  ASSERT_EQ(q.size(), 9u);
  // The order is fixed, from availability replicas to disk drives. It shows up in the scraper
  // names, which carry the position: "query-0: " and then the text.
  EXPECT_EQ(*q[0], AvailabilityReplicaQuery());
  EXPECT_EQ(*q[8], DiskDriveIOQuery());

  component::CreateSettings set;
  Scrapers made = SetupSQLServerScrapers(DirectConfig(), set);
  ASSERT_EQ(made.scrapers.size(), 1u);
  EXPECT_EQ(made.scrapers[0]->Name(), "query-0: " + PerfCounterQuery());
  ASSERT_TRUE(made.provider);
  // Without connection settings the factory makes neither scrapers nor a provider, so callers have
  // to expect a null provider.
  Scrapers no_conn = SetupSQLServerScrapers(Config{}, set);
  EXPECT_TRUE(no_conn.scrapers.empty());
  EXPECT_FALSE(no_conn.provider);
}

// The opener counts its calls. The second GetDB must return the remembered error without trying
// again, so a failed open lasts for the provider's lifetime.
TEST(SqlServerProviderTest, OpenOnceCloseOnce) {
  int opens = 0;
  DbProvider failing(
      [&]() -> Result<std::unique_ptr<sqldb::DB>> {
        ++opens;
        return Error::New("no driver");
      },
      {}, 2);
  EXPECT_EQ(failing.GetDB().error().Message(), "no driver");
  EXPECT_EQ(failing.GetDB().error().Message(), "no driver");
  EXPECT_EQ(opens, 1);
  // Closing works although nothing was opened, and may be repeated. Afterwards GetDB reports the
  // closed pool instead of the earlier open error, so the closed state is looked at first.
  EXPECT_FALSE(failing.Close());
  EXPECT_FALSE(failing.Close());
  EXPECT_EQ(failing.GetDB().error().Message(), "connection pool is closed");
}

TEST(SqlServerCatalogueTest, WaitCategories) {
  // The first four cover names that map to a category of their own; an unlisted name gives
  // "OTHER", not an empty text.
  EXPECT_EQ(WaitCategory("LCK_M_RIn_X_LOW_PRIORITY"), "Lock");
  EXPECT_EQ(WaitCategory("PAGEIOLATCH_SH"), "Buffer IO");
  EXPECT_EQ(WaitCategory("THREADPOOL"), "Worker Thread");
  EXPECT_EQ(WaitCategory("PREEMPTIVE_OS_WRITEFILE"), "Preemptive");
  EXPECT_EQ(WaitCategory("NOT_A_WAIT"), "OTHER");
  // The exact size of the wait type table. Adding or removing an entry means changing this number
  // as well, which catches an entry lost or repeated by accident.
  EXPECT_EQ(WaitTypeCount(), 505u);
  // Every text differs from every other (the dispatch compares them).
  std::set<std::string> texts{AvailabilityReplicaQuery(), DatabaseFileIOQuery(), PerfCounterQuery(),
                              ServerPropertiesQuery(),    WaitStatsQuery(),      WorkerThreadsQuery(),
                              IndexStatsQuery(),          CPUMemoryQuery(),      DiskDriveIOQuery(),
                              QuerySamplesQuery(),        TopQueriesQuery(),     TopProceduresQuery()};
  // A set drops duplicates, so 12 texts in and 12 left means that no two are equal. If two were,
  // the second of their recorders could not be reached by comparing texts.
  EXPECT_EQ(texts.size(), 12u);
  EXPECT_TRUE(QuerySamplesQuery().starts_with("/* tessark */"));
}

// ---- top queries ----

Row TopRow(std::string elapsed, std::string executions, std::string text = "SELECT * FROM t WHERE id = 42") {
  // The hashes are raw bytes with zeros inside, so the length is passed explicitly; a plain
  // literal would end at the first zero byte. The elapsed text also serves as worker time, and the
  // literal 42 stands both in the statement and in the plan, so that a test can check that it is
  // removed from both.
  return {{"query_hash", std::string("\x01\xab\x00\x00\x00\x00\x00\x07", 8)},
          {"query_plan_hash", std::string("\x0f\x00\x00\x00\x00\x00\x00\x01", 8)},
          {"total_elapsed_time", elapsed},
          {"total_worker_time", elapsed},
          {"execution_count", executions},
          {"total_logical_reads", "10"},
          {"total_logical_writes", "1"},
          {"total_physical_reads", "0"},
          {"total_rows", "5"},
          {"total_grant_kb", "0"},
          {"procedure_execution_count", "0"},
          {"query_text", text},
          {"database_name", "app"},
          {"query_plan", "<ShowPlanXML><S StatementText=\"SELECT * FROM t WHERE id = 42\"/></ShowPlanXML>"},
          {"procedure_id", "0"},
          {"last_execution_time", "2026-12-29T10:00:00+00:00"},
          {"plan_creation_time", "2026-12-29T09:00:00+00:00"},
          {"sql_instance", "h:i"},
          {"computer_name", "h"}};
}

// Each record: event name and its attributes as texts.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> Records(const tlog::Logs& logs) {
  // Keeps the order of the records, which the tests rely on for plans before queries and for
  // ranking. Only the event name and attributes are copied; a test that needs the timestamp or
  // trace id reads the record itself.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto recs = sls.At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) {
        std::map<std::string, std::string> attrs;
        recs.At(k).Attributes().Range([&](std::string_view key, const tcommon::Value& v) {
          attrs[std::string(key)] = v.AsString();
          return true;
        });
        out.emplace_back(std::string(recs.At(k).EventName()), std::move(attrs));
      }
    }
  }
  return out;
}

Config TopConfig(bool plans) {
  Config c = DirectConfig();
  c.events.db_server_top_query.enabled = true;
  c.events.db_server_query_plan.enabled = plans;
  // One minute, so that tests can move the clock to just before and just after the point where a
  // new collection is allowed.
  c.top_query_collection.collection_interval = std::chrono::seconds(60);
  return c;
}

// Counters of a query grow from its first run, so a collection reports the difference from the one
// before. This test walks through three scrapes: one that fills the cache, one that reports and
// one that comes too early.
TEST(SqlServerTopQueriesTest, DeltasBetweenCollections) {
  auto core = std::make_shared<ObserverCore>();
  Harness h(TopQueriesQuery(), TopConfig(true), Logger(core), 16000);
  Row comment = TopRow("9", "1", "  -- only a comment");
  comment["query_hash"] = "other";
  h.Rows({TopRow("2000000", "3"), comment});
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(Records(got.data).empty());  // the first collection only fills the cache
  EXPECT_EQ(h.client->calls, 1);

  // The elapsed time is rounded up to whole seconds before it is compared: 59.2 seconds count as
  // 60 and reach the interval, while the 58.7 seconds further down count as 59 and do not. The
  // rounding lets a schedule that fires slightly early keep its pace.
  h.Advance(59'200'000'000);  // rounds up to 60: the gate opens
  h.Rows({TopRow("5000000", "7")});
  got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].first, "db.server.query_plan");  // plans come first
  EXPECT_EQ(recs[1].first, "db.server.top_query");
  const auto& top = recs[1].second;
  // (5000000 - 2000000) microseconds are 3 seconds, and 7 - 3 executions are 4.
  EXPECT_EQ(top.at("sqlserver.total_elapsed_time"), "3");
  EXPECT_EQ(top.at("sqlserver.execution_count"), "4");
  // The raw bytes are written as two lower-case hex digits each, zero bytes included, so 8 bytes
  // give 16 digits.
  EXPECT_EQ(top.at("sqlserver.query_hash"), "01ab000000000007");
  EXPECT_EQ(top.at("db.system.name"), "microsoft.sql_server");
  // The literal of the statement must not leave the receiver, neither in the query text nor, as
  // checked below, in the plan.
  EXPECT_EQ(top.at("db.query.text").find("42"), std::string::npos) << top.at("db.query.text");
  EXPECT_EQ(top.count("sqlserver.query_plan"), 0u);  // the plan travels in its own event
  EXPECT_EQ(recs[0].second.at("sqlserver.query_plan").find("42"), std::string::npos);
  ASSERT_EQ(got.data.ResourceLogs().Len(), 1);

  h.Advance(58'700'000'000);  // 58.7 s later: held back, an empty batch
  got = h.ScrapeLogs();
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.ResourceLogs().Len(), 0);
  // Still 2: a scrape that is held back does not even run its query.
  EXPECT_EQ(h.client->calls, 2);
  EXPECT_FALSE(core->WithMessage("Skipping the collection of top queries because the current time has not yet "
                                 "exceeded the last execution time plus the specified collection interval")
                   .empty());
}

// A text that cannot be obfuscated is skipped, and its literals never reach
// the log: only its length and a hash.
TEST(SqlServerTopQueriesTest, FailedObfuscationLogsNoText) {
  auto core = std::make_shared<ObserverCore>();
  Config c = TopConfig(false);
  // With an interval of 0 the second scrape may follow at the same instant, so the clock need not
  // be moved.
  c.top_query_collection.collection_interval = std::chrono::seconds(0);
  Harness h(TopQueriesQuery(), c, Logger(core), 16000);
  // The quote is left open on purpose, which makes the text impossible to clean.
  const std::string secret = "SELECT 1 FROM logins WHERE pw = 'hunter2";
  h.Rows({TopRow("100", "1", secret)});
  (void)h.ScrapeLogs();
  // The first scrape only fills the cache. This one shows growth, from 100 to 900 and from 1 to 2
  // executions, so the event would be sent if its text could be cleaned.
  h.Rows({TopRow("900", "2", secret)});
  auto got = h.ScrapeLogs();
  EXPECT_TRUE(Records(got.data).empty());
  auto logged = core->WithMessage("failed to obfuscate SQL statement, skipping event");
  ASSERT_FALSE(logged.empty());
  // Looks through every logged line and field, not just the expected warning, since the text could
  // slip out through another message.
  for (const auto& l : core->All()) {
    EXPECT_EQ(l.entry.message.find("hunter2"), std::string::npos) << l.entry.message;
    for (const Field& f : l.fields) EXPECT_EQ(f.value.AsString().find("hunter2"), std::string::npos) << f.key;
  }
  ASSERT_NE(logged[0].Find("length"), nullptr);
  EXPECT_EQ(logged[0].Find("length")->AsString(), std::to_string(secret.size()));
}

TEST(SqlServerTopQueriesTest, UnsupportedAndFailedQueries) {
  Harness h("SELECT 2", TopConfig(false));
  auto got = h.ScrapeLogs();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "Attempted to get logs from unsupported query: SELECT 2");
  Harness f(TopQueriesQuery(), TopConfig(false), Logger::Nop(), 16000);
  f.Rows({}, Error::New("mssql: error 208: invalid object"));
  got = f.ScrapeLogs();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "sqlServerScraperHelper failed getting rows: mssql: error 208: invalid object");
  // A failed query leaves the gate open: the next scrape tries again.
  f.Rows({TopRow("1", "1")});
  EXPECT_FALSE(f.ScrapeLogs().err);
  EXPECT_EQ(f.client->calls, 2);
}

Row ProcRow(std::string proc, std::string executions, std::string elapsed) {
  // The procedure number goes into both the name and the id, and elapsed also serves as worker
  // time. The other columns are the same in each row, so their growth between two collections is
  // 0.
  return {{"database_name", "app"},
          {"schema_name", "dbo"},
          {"procedure_name", "[dbo].[p" + proc + "]"},
          {"procedure_id", proc},
          {"database_id", "5"},
          {"execution_count", executions},
          {"total_worker_time", elapsed},
          {"total_elapsed_time", elapsed},
          {"total_physical_reads", "1"},
          {"total_logical_reads", "2"},
          {"total_logical_writes", "3"},
          {"total_spills", "4"},
          {"min_elapsed_time", "1000"},
          {"max_elapsed_time", "2500000"},
          {"last_execution_time", "2026-12-29T10:00:00+00:00"}};
}

// Ranks procedures by how much they grew since the last collection, not by their totals, and keeps
// the first two.
TEST(SqlServerTopProceduresTest, RankedGrowth) {
  Config c = DirectConfig();
  c.events.db_server_top_procedure.enabled = true;
  c.top_procedure_collection.top_procedure_count = 2;
  c.top_procedure_collection.collection_interval = std::chrono::seconds(0);
  Harness h(TopProceduresQuery(), c, Logger::Nop(), 14000);
  h.Rows({ProcRow("1", "10", "1000000"), ProcRow("2", "10", "1000000"), ProcRow("3", "10", "1000000")});
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_TRUE(Records(got.data).empty());  // every procedure new to the cache
  // Shows the form of the cache keys: database id, procedure id and column name joined by hyphens.
  // The database id is needed because procedure ids are unique only within one database.
  EXPECT_TRUE(h.scraper->DeltaCache().Get("5-1-execution_count").has_value());

  h.Advance(1'000'000'000);
  Row bad = ProcRow("3", "11", "x");
  // Procedure 2 grows by 3,000,000 microseconds and procedure 1 by 500,000, so 2 must come first
  // although 1 is the earlier row. Procedure 3 has a worker time that is not a number, and 4 has
  // no earlier reading to compare with.
  h.Rows({ProcRow("1", "12", "1500000"), ProcRow("2", "15", "4000000"), bad, ProcRow("4", "1", "9")});
  got = h.ScrapeLogs();
  // Unlike a metric scrape, this one returns its error together with the records that could be
  // built, so one bad row does not cost the others.
  ASSERT_TRUE(got.err);
  EXPECT_NE(got.err.Message().find("failed to parse total_worker_time for procedure 3: "), std::string::npos)
      << got.err.Message();
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 2u);  // 2 and 1, by elapsed growth; 4 is new, 3 failed
  EXPECT_EQ(recs[0].second.at("sqlserver.procedure_id"), "2");
  EXPECT_EQ(recs[0].second.at("sqlserver.total_elapsed_time"), "3");
  EXPECT_EQ(recs[0].second.at("sqlserver.procedure_execution_count"), "5");
  // The spill total is 4 both times, so the growth reported is 0. The longest duration is not a
  // running total: its 2500000 microseconds are reported as they stand, as 2.5 seconds.
  EXPECT_EQ(recs[0].second.at("sqlserver.procedure.tempdb.spilled_pages"), "0");
  EXPECT_EQ(recs[0].second.at("sqlserver.procedure.max_duration"), "2.5");
  EXPECT_EQ(recs[1].second.at("sqlserver.procedure_id"), "1");
  EXPECT_EQ(recs[1].second.at("sqlserver.total_elapsed_time"), "0.5");
}

// ---- query samples ----

// A running request as the sample statement gives it: numbers as the driver
// writes them, binary columns as raw bytes, absent NULLs.
Row SampleRow(std::string session, std::string statement = "SELECT * FROM orders WHERE id = 42") {
  return {{"sql_instance", "db:INST"},
          {"computer_name", "box1"},
          {"db_name", "app"},
          {"client_address", "10.1.2.3"},
          {"client_port", "50123"},
          {"query_start", "2026-12-29T10:00:00.123+00:00"},
          {"session_id", std::move(session)},
          {"session_status", "running"},
          {"request_status", "suspended"},
          {"host_name", "laptop7"},
          {"command", "SELECT"},
          {"statement_text", std::move(statement)},
          {"blocking_session_id", "0"},
          {"blocking_start_time", ""},
          {"wait_type", "LCK_M_S"},
          {"wait_time", "250"},
          {"wait_resource", "KEY: 5:720 (8194443284a0)"},
          {"open_transaction_count", "1"},
          {"transaction_id", "9001"},
          {"percent_complete", "12.5"},
          {"estimated_completion_time", "0"},
          {"cpu_time", "1500"},
          {"total_elapsed_time", "2000"},
          {"reads", "12.9"},
          {"writes", "3"},
          {"logical_reads", "40"},
          {"transaction_isolation_level", "2"},
          {"lock_timeout", "-1"},
          {"deadlock_priority", "0"},
          {"row_count", "1"},
          {"query_hash", std::string("\x01\xab", 2)},
          {"query_plan_hash", std::string("\x00\x10", 2)},
          {"context_info", ""},
          {"username", "app_user"},
          {"client_app_name", "billing"},
          {"session_start_time", "2026-12-29T09:58:30+00:00"},
          {"session_duration", "90"},
          {"procedure_id", ""},
          {"procedure_name", ""}};
}

Config SampleConfig() {
  Config c = DirectConfig();
  c.events.db_server_query_sample.enabled = true;
  c.metrics_builder.resource_attributes.sqlserver_computer_name.enabled = true;
  return c;
}

std::map<std::string, std::string> SampleResource(const tlog::Logs& logs) {
  std::map<std::string, std::string> out;
  // Returns an empty map for a batch without resources, so that the At(0) below is not reached
  // with nothing there.
  if (logs.ResourceLogs().Len() == 0) return out;
  logs.ResourceLogs().At(0).Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
    out[std::string(k)] = v.AsString();
    return true;
  });
  return out;
}

TEST(SqlServerQuerySampleTest, OneEventPerRequest) {
  Harness h(QuerySamplesQuery(), SampleConfig());
  h.Rows({SampleRow("61")});
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  // The statement takes one bound parameter, the number of rows to return, which is 100 with this
  // configuration. std::get would throw if the value were bound as another type than int64_t.
  ASSERT_EQ(h.client->args.size(), 1u);
  EXPECT_EQ(h.client->args[0].name, "top");
  EXPECT_EQ(std::get<int64_t>(h.client->args[0].value), 100);
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, "db.server.query_sample");
  const auto& a = recs[0].second;
  // Times in milliseconds come out as seconds, so cpu_time 1500 is 1.5 and wait_time 250 is 0.25.
  // The lock timeout goes through the same division, which turns its -1 into -0.001. The wait
  // resource is given whole and also split into its type, KEY, and its id, 720.
  const std::map<std::string, std::string> want{
      {"client.address", "laptop7"},  // the host name wins over the address
      {"client.port", "50123"},
      {"db.namespace", "app"},
      {"db.system.name", "microsoft.sql_server"},
      {"network.peer.address", "10.1.2.3"},
      {"network.peer.port", "50123"},
      {"sqlserver.blocking_session_id", "0"},
      {"sqlserver.client.app.name", "billing"},
      {"sqlserver.context_info", ""},
      {"sqlserver.command", "SELECT"},
      {"sqlserver.cpu_time", "1.5"},
      {"sqlserver.deadlock_priority", "0"},
      {"sqlserver.estimated_completion_time", "0"},
      {"sqlserver.lock_timeout", "-0.001"},
      {"sqlserver.logical_reads", "40"},
      {"sqlserver.open_transaction_count", "1"},
      {"sqlserver.percent_complete", "12.5"},
      {"sqlserver.query_hash", "01ab"},
      {"sqlserver.query_plan_hash", "0010"},
      {"sqlserver.query_start", "2026-12-29T10:00:00.123+00:00"},
      {"sqlserver.reads", "12"},  // a decimal text truncated, without an error
      {"sqlserver.request_status", "suspended"},
      {"sqlserver.wait.resource.id", "720"},
      {"sqlserver.wait.resource.type", "KEY"},
      {"sqlserver.row_count", "1"},
      {"sqlserver.session.duration", "90"},
      {"sqlserver.session.start_time", "2026-12-29T09:58:30+00:00"},
      {"sqlserver.session_id", "61"},
      {"sqlserver.session_status", "running"},
      {"sqlserver.total_elapsed_time", "2"},
      {"sqlserver.transaction_id", "9001"},
      {"sqlserver.transaction_isolation_level", "2"},
      {"sqlserver.wait_resource", "KEY: 5:720 (8194443284a0)"},
      {"sqlserver.wait_time", "0.25"},
      {"sqlserver.wait_type", "LCK_M_S"},
      {"sqlserver.writes", "3"},
      {"user.name", "app_user"},
      {"sqlserver.procedure_id", ""},
      {"sqlserver.procedure_name", ""},
  };
  // Checks that each listed attribute is present before comparing it, so a missing one is reported
  // by name. Attributes outside the table are not noticed here; the ones that must be absent are
  // checked separately below.
  for (const auto& [k, v] : want) {
    ASSERT_EQ(a.count(k), 1u) << k;
    EXPECT_EQ(a.at(k), v) << k;
  }
  // Not blocked: no blocking start (the empty optional attribute is left out).
  EXPECT_EQ(a.count("sqlserver.blocking.start_time"), 0u);
  EXPECT_EQ(a.at("db.query.text").find("42"), std::string::npos) << a.at("db.query.text");
  // Cleaning must take out the literals and nothing else: the table name is still needed to
  // recognise the statement.
  EXPECT_NE(a.at("db.query.text").find("orders"), std::string::npos) << a.at("db.query.text");
  tlog::LogRecord rec = got.data.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
  // The record carries the scraper's own clock, not the start time of the request, which travels
  // as the query_start attribute.
  EXPECT_EQ(static_cast<uint64_t>(rec.Timestamp()), static_cast<uint64_t>(h.reading.wall));
  EXPECT_TRUE(rec.TraceID().IsEmpty());
  const auto res = SampleResource(got.data);
  EXPECT_EQ(res.at("sqlserver.computer.name"), "box1");
  EXPECT_EQ(res.at("service.instance.id"), "db.example:1433");
  // Samples have no interval of their own: the next scrape queries again.
  EXPECT_EQ(Records(h.ScrapeLogs().data).size(), 1u);
  EXPECT_EQ(h.client->calls, 2);
}

// Six rows that differ in their statement text and command, of which three may be recorded. The
// two computer names set here tell which row the resource was built from.
TEST(SqlServerQuerySampleTest, StatementRules) {
  auto core = std::make_shared<ObserverCore>();
  Harness h(QuerySamplesQuery(), SampleConfig(), Logger(core));
  Row blank = SampleRow("51", "  \n ");
  blank["computer_name"] = "first";
  // A text that begins with a line comment is skipped even though a statement follows on the next
  // line.
  Row comment = SampleRow("52", "  -- select password from logins where pw = 'x'\nSELECT 1");
  Row block = SampleRow("53", "/* block */ SELECT 1");
  block["computer_name"] = "third";
  Row idle = SampleRow("54", "-- idle");
  idle["command"] = "IDLE_BLOCKER";
  Row unterminated = SampleRow("55", "SELECT 1 FROM logins WHERE pw = 'hunter2");
  // The same text that cannot be cleaned appears twice, once as an ordinary request, which is
  // dropped, and once as an idle blocker, which is kept with an empty text. Losing the blocker
  // would hide who holds the lock.
  Row unterminated_idle = unterminated;
  unterminated_idle["session_id"] = "56";
  unterminated_idle["command"] = "IDLE_BLOCKER";
  h.Rows({blank, comment, block, idle, unterminated, unterminated_idle});
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 3u);
  // A block comment is no comment-only text; idle blockers are kept whatever
  // their text, with an empty one when it cannot be cleaned.
  EXPECT_EQ(recs[0].second.at("sqlserver.session_id"), "53");
  EXPECT_EQ(recs[1].second.at("sqlserver.session_id"), "54");
  EXPECT_EQ(recs[2].second.at("sqlserver.session_id"), "56");
  EXPECT_EQ(recs[2].second.at("db.query.text"), "");
  // The resource is the first recorded row's, not the first row's.
  EXPECT_EQ(SampleResource(got.data).at("sqlserver.computer.name"), "third");
  // The blank text and the line comment. The idle session with a comment as its text is not among
  // them.
  EXPECT_EQ(core->WithMessage("skipping empty or comment-only SQL statement").size(), 2u);
  // Both rows with the open quote are logged, including the idle blocker that is still recorded,
  // so the count here is one more than the number of rows dropped for that reason.
  EXPECT_EQ(core->WithMessage("failed to obfuscate SQL statement, skipping event").size(), 2u);
  // Neither the comment nor the broken text reaches the log.
  for (const auto& l : core->All()) {
    for (const char* secret : {"hunter2", "password"}) {
      EXPECT_EQ(l.entry.message.find(secret), std::string::npos) << l.entry.message;
      for (const Field& f : l.fields) EXPECT_EQ(f.value.AsString().find(secret), std::string::npos) << f.key;
    }
  }
}

TEST(SqlServerQuerySampleTest, IdleBlockers) {
  auto core = std::make_shared<ObserverCore>();
  Harness h(QuerySamplesQuery(), SampleConfig(), Logger(core));
  Row blocked = SampleRow("61");
  // Session 55 blocks 61 but has no row among the requests, so it must be looked up. Session 61
  // blocks 62 and has a row already, so asking for it would report it twice.
  blocked["blocking_session_id"] = "55";
  blocked["blocking_start_time"] = "2026-12-29T10:00:01+00:00";
  Row by_seen = SampleRow("62");
  by_seen["blocking_session_id"] = "61";  // blocked by a session that has a row
  h.Rows({blocked, by_seen});
  Row head = SampleRow("55", "UPDATE accounts SET balance = 0 WHERE id = 7");
  head["command"] = "IDLE_BLOCKER";
  Row stranger = SampleRow("99");
  stranger["command"] = "IDLE_BLOCKER";
  Row broken = SampleRow("x");
  broken["command"] = "IDLE_BLOCKER";
  // The second query answers with a session id that is not a number, the blocker that was asked
  // for and a session nobody asked about. Just the middle one may be added.
  h.other->results = {{{broken, head, stranger}, {}}};
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(h.other_sql.size(), 1u);
  // The ids are part of the text, not bound parameters. The list holds 55 alone, because 61 is
  // already known.
  EXPECT_NE(h.other_sql[0].find("IN (55)"), std::string::npos) << h.other_sql[0];
  ASSERT_EQ(h.other->args.size(), 1u);
  EXPECT_EQ(h.other->args[0].name, "top");
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.at("sqlserver.session_id"), "61");
  EXPECT_EQ(recs[0].second.at("sqlserver.blocking.start_time"), "2026-12-29T10:00:01+00:00");
  EXPECT_EQ(recs[1].second.at("sqlserver.session_id"), "62");
  EXPECT_EQ(recs[2].second.at("sqlserver.session_id"), "55");  // after the requests
  EXPECT_EQ(recs[2].second.at("sqlserver.command"), "IDLE_BLOCKER");
  EXPECT_EQ(recs[2].second.at("db.query.text").find("7"), std::string::npos);
  // The row is left out with a warning that carries the offending value, and the scrape goes on
  // without an error.
  auto dropped = core->WithMessage("failed to parse idle blocker session id");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Find("value")->AsString(), "x");

  // No blocker above 0, or only blockers with rows of their own: no second query.
  Row negative = SampleRow("71");
  // A blocking session id below 1 names no session that could be looked up, so it must not cause a
  // second query.
  negative["blocking_session_id"] = "-2";
  h.Rows({SampleRow("70"), negative});
  EXPECT_EQ(Records(h.ScrapeLogs().data).size(), 2u);
  // The blocked request comes before its blocker here, so the rows must all be known before
  // deciding which blockers are missing.
  h.Rows({by_seen, SampleRow("61")});
  EXPECT_EQ(Records(h.ScrapeLogs().data).size(), 2u);
  // Still the one text from the first scrape: neither of the last two scrapes made a second query.
  EXPECT_EQ(h.other_sql.size(), 1u);

  // A failing idle-blocker query is a warning; the requests are still sampled.
  h.Rows({SampleRow("61"), [] {
            Row r = SampleRow("63");
            r["blocking_session_id"] = "77";
            return r;
          }()});
  // The lookup adds detail and may fail on its own, for example for lack of a permission. The two
  // requests are still returned and the scrape reports no error.
  h.other->results = {{{}, Error::New("mssql: error 297: permission denied")}};
  got = h.ScrapeLogs();
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Records(got.data).size(), 2u);
  EXPECT_EQ(core->WithMessage("problems encountered getting idle blocker log rows").size(), 1u);
}

TEST(SqlServerQuerySampleTest, ParseFailuresAreCollected) {
  auto core = std::make_shared<ObserverCore>();
  Harness h(QuerySamplesQuery(), SampleConfig(), Logger(core));
  Row row = SampleRow("61");
  // One bad cell and one missing column. The port is used for two attributes, so it is parsed
  // twice and gives two errors and two log lines, while writes gives one.
  row["client_port"] = "abc";
  row.erase("writes");
  h.Rows({row});
  auto got = h.ScrapeLogs();
  ASSERT_TRUE(got.err);
  const std::string msg = got.err.Message();
  EXPECT_EQ(msg,
            "strconv.ParseFloat: parsing \"abc\": invalid syntax\nstrconv.ParseFloat: parsing \"abc\": invalid "
            "syntax\nno value found for column writes");
  auto recs = Records(got.data);
  ASSERT_EQ(recs.size(), 1u);  // recorded all the same
  // An attribute whose column could not be read is sent as 0, so 0 in these fields may also mean a
  // failed parse. The scrape's error is what tells the two apart.
  EXPECT_EQ(recs[0].second.at("client.port"), "0");
  EXPECT_EQ(recs[0].second.at("network.peer.port"), "0");
  EXPECT_EQ(recs[0].second.at("sqlserver.writes"), "0");
  EXPECT_EQ(core->WithMessage("sqlServerScraperHelper failed parsing client_port. original value: abc, err: "
                              "strconv.ParseFloat: parsing \"abc\": invalid syntax")
                .size(),
            2u);
}

TEST(SqlServerQuerySampleTest, TraceParentInContextInfo) {
  Harness h(QuerySamplesQuery(), SampleConfig());
  Row traced = SampleRow("61");
  // A context info in W3C traceparent form links the sample to the trace that issued the request.
  // Its parts go into the record's trace id and span id, and the attribute is left empty, so the
  // same data is not sent twice.
  traced["context_info"] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  Row other = SampleRow("62");
  // Two raw bytes, the first of them zero, hence the explicit length. They form no trace parent,
  // so they are written as hex, "00ff", and the trace id stays empty.
  other["context_info"] = std::string("\x00\xff", 2);
  h.Rows({traced, other});
  auto got = h.ScrapeLogs();
  ASSERT_FALSE(got.err) << got.err.Message();
  tlog::LogRecordSlice recs = got.data.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(recs.Len(), 2);
  EXPECT_EQ(recs.At(0).TraceID().String(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(recs.At(0).SpanID().String(), "b7ad6b7169203331");
  EXPECT_EQ(recs.At(0).Attributes().Get("sqlserver.context_info").first.Str(), "");
  EXPECT_TRUE(recs.At(1).TraceID().IsEmpty());
  EXPECT_EQ(recs.At(1).Attributes().Get("sqlserver.context_info").first.Str(), "00ff");
}

TEST(SqlServerQuerySampleTest, QueryFailuresAndEmptyResults) {
  auto core = std::make_shared<ObserverCore>();
  Harness h(QuerySamplesQuery(), SampleConfig(), Logger(core));
  h.Rows({});
  auto got = h.ScrapeLogs();
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data.LogRecordCount(), 0);
  // Rows are given along with a real failure on purpose: they must be thrown away, because a
  // result cut short by an error cannot be told from a full one.
  h.Rows({SampleRow("61")}, Error::New("mssql: error 297: VIEW SERVER STATE permission denied"));
  got = h.ScrapeLogs();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(),
            "sqlServerScraperHelper failed getting log rows: mssql: error 297: VIEW SERVER STATE permission denied");
  EXPECT_EQ(got.data.LogRecordCount(), 0);
  // NULL columns: a warning, and the rows are used.
  Row nulls = SampleRow("61");
  // The column is removed from the row as well, the way a NULL arrives. The event is sent with an
  // empty db.namespace.
  nulls.erase("db_name");
  h.Rows({nulls}, Errorf("column {}: {}", "\"db_name\"", sqlquery::NullColumnWarning()));
  got = h.ScrapeLogs();
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Records(got.data).at(0).second.at("db.namespace"), "");
  EXPECT_EQ(core->WithMessage("problems encountered getting log rows").size(), 1u);
}

// Each row lacks one half of a pair. A blocking start is kept only when there is both a blocker
// and a start, so the second and the third row lose it for opposite reasons.
TEST(SqlServerQuerySampleTest, OptionalAttributesLeftOutWhenEmpty) {
  Harness h(QuerySamplesQuery(), SampleConfig());
  Row waits_on_nothing = SampleRow("61");
  waits_on_nothing["wait_resource"] = "";
  Row start_without_blocker = SampleRow("62");
  start_without_blocker["blocking_start_time"] = "2026-12-29T10:00:01+00:00";
  Row blocker_without_start = SampleRow("63");
  blocker_without_start["blocking_session_id"] = "61";
  h.Rows({waits_on_nothing, start_without_blocker, blocker_without_start});
  auto recs = Records(h.ScrapeLogs().data);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].second.count("sqlserver.wait.resource.type"), 0u);
  EXPECT_EQ(recs[0].second.count("sqlserver.wait.resource.id"), 0u);
  EXPECT_EQ(recs[0].second.at("sqlserver.wait_resource"), "");  // not optional
  EXPECT_EQ(recs[1].second.count("sqlserver.blocking.start_time"), 0u);
  EXPECT_EQ(recs[2].second.count("sqlserver.blocking.start_time"), 0u);
  EXPECT_EQ(recs[2].second.at("sqlserver.wait.resource.type"), "KEY");
}

TEST(SqlServerQuerySampleTest, IdleBlockerQueryText) {
  // The ids are given out of order and expected in ascending order, so the same set of blockers
  // gives the same text whatever order the rows came in.
  const std::string q = IdleBlockersQuery({77, 5, 1200});
  EXPECT_NE(q.find("s.session_id IN (5,77,1200)"), std::string::npos) << q;
  EXPECT_NE(q.find("TOP (@top)"), std::string::npos);
  EXPECT_NE(q.find("'IDLE_BLOCKER' AS [command]"), std::string::npos);
  // The same columns as the sample statement, so one row reader serves both.
  for (const auto& [column, _] : SampleRow("1")) {
    // A column counts as named if it stands in brackets, as an alias does, or is taken straight
    // from the sessions table under its own name. A column missing here would read as empty in the
    // samples of idle blockers.
    const bool named = q.find("[" + column + "]") != std::string::npos ||
                       q.find("s." + column + ",") != std::string::npos;
    EXPECT_TRUE(named) << column;
  }
}

TEST(SqlServerFactoryTest, LogsScrapers) {
  component::CreateSettings set;
  Config c = TopConfig(false);
  Scrapers made = SetupSQLServerLogsScrapers(c, set);
  ASSERT_EQ(made.scrapers.size(), 1u);
  EXPECT_EQ(made.scrapers[0]->Name(), "logs-query-0: " + TopQueriesQuery());
  c.events.db_server_top_procedure.enabled = true;
  // The scrapers are made anew and numbered by position: queries come before procedures. Once
  // samples are switched on below they take place 0, and the procedures move from 1 to 2.
  made = SetupSQLServerLogsScrapers(c, set);
  ASSERT_EQ(made.scrapers.size(), 2u);
  EXPECT_EQ(made.scrapers[1]->Name(), "logs-query-1: " + TopProceduresQuery());
  // The samples come first, with a cache of one entry.
  c.events.db_server_query_sample.enabled = true;
  made = SetupSQLServerLogsScrapers(c, set);
  ASSERT_EQ(made.scrapers.size(), 3u);
  EXPECT_EQ(made.scrapers[0]->Name(), "logs-query-0: " + QuerySamplesQuery());
  lru::Cache<std::string, int64_t>& cache = made.scrapers[0]->DeltaCache();
  // Two entries into a cache with room for one: adding "b" pushes "a" out. Samples compare nothing
  // between scrapes, so they need no more room than that.
  cache.Add("a", 1);
  cache.Add("b", 2);
  EXPECT_FALSE(cache.Get("a").has_value());
  EXPECT_EQ(made.scrapers[2]->Name(), "logs-query-2: " + TopProceduresQuery());
  Config only_plans = DirectConfig();
  // Plans are sent by the top query collection, so the plan event alone makes no scraper.
  only_plans.events.db_server_query_plan.enabled = true;
  EXPECT_TRUE(SetupSQLServerLogsScrapers(only_plans, set).scrapers.empty());
}

}  // namespace
}  // namespace quarnel::sqlserverreceiver
