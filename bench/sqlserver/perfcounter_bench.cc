// The performance-counter recorder against a direct loop building the same
// points.
//
// The rows: 150 databases (object "SQLServer:Databases", instance db<N>)
// with ten counters each, 1,500 rows shaped as the catalogue's columns:
// three per-second rates, a text-valued count, a double ratio, two plain
// integers, a truncated double and two counters of metrics that merge by
// attributes. BM_Recorder: one scrape (the recorder, every record, the
// resource of each row, Emit). BM_DirectLoop: the same 1,500 resource
// entries, each with its resource and one point, written straight into a
// batch from the row texts. BM_MergingRecorder / BM_MergingDirectLoop: the
// rows of the two merging counters only.
#include <benchmark/benchmark.h>

#include <charconv>
#include <string>
#include <vector>

#include "receiver/sqlserverreceiver/queries.h"
#include "receiver/sqlserverreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace {

using namespace quarnel;
using namespace quarnel::sqlserverreceiver;

struct CounterDef {
  const char* counter;
  const char* type;
  const char* metric;
  bool merging;
};
constexpr CounterDef kCounters[] = {
    {"Transactions/sec", "272696576", "sqlserver.transaction.rate", false},
    {"Batch Requests/sec", "272696576", "sqlserver.batch.request.rate", false},
    {"Lock Waits/sec", "272696576", "sqlserver.lock.wait.rate", false},
    {"Processes blocked", "65792", "sqlserver.processes.blocked", false},
    {"Buffer cache hit ratio", "537003264", "sqlserver.page.buffer_cache.hit_ratio", false},
    {"User Connections", "65792", "sqlserver.user.connection.count", false},
    {"Log Growths", "65792", "sqlserver.transaction_log.growth.count", false},
    {"Page life expectancy", "65792", "sqlserver.page.life_expectancy", false},
    {"Cache Pages", "65792", "sqlserver.memory.page.count", true},
    {"Active cursors", "65792", "sqlserver.cursor.count", true},
};

std::vector<Row> MakeRows(bool merging_only) {
  std::vector<Row> rows;
  for (int db = 0; db < 150; ++db) {
    for (const CounterDef& c : kCounters) {
      if (merging_only && !c.merging) continue;
      const std::string v = std::to_string(1000 + db);
      rows.push_back({{"measurement", "sqlserver_performance"},
                      {"sql_instance", "HOST1:INST"},
                      {"computer_name", "HOST1"},
                      {"object", "SQLServer:Databases"},
                      {"counter", c.counter},
                      {"instance", "db" + std::to_string(db)},
                      {"instance_raw", "db" + std::to_string(db)},
                      {"value", v},
                      {"raw_value", v},
                      {"counter_type", c.type}});
    }
  }
  return rows;
}

// Hands over the rows set before each scrape (copied outside the timed
// part, as a driver would have made them).
class FixedClient final : public sqlquery::DbClient {
 public:
  std::vector<Row> next;
  sqlquery::QueryResult QueryRows(const Context&, const std::vector<sqldb::Arg>& = {}) override {
    return {std::move(next), {}};
  }
  Error QueryEachRow(const Context&, const std::vector<sqldb::Arg>&, const sqlquery::RowFunc&) override { return {}; }
};

Config BenchConfig() {
  Config c;
  c.server = "db.example";
  c.username = "u";
  c.password = "p";
  c.port = 1433;
  c.metrics_builder.metrics.sqlserver_memory_page_count.enabled = true;
  c.metrics_builder.metrics.sqlserver_cursor_count.enabled = true;
  c.metrics_builder.metrics.sqlserver_processes_blocked.enabled = true;
  return c;
}

void RunRecorder(benchmark::State& state, bool merging_only) {
  static const Config cfg = BenchConfig();
  std::vector<Row> rows = MakeRows(merging_only);
  const size_t n = rows.size();
  auto client = std::make_shared<FixedClient>();
  SqlServerScraper s(
      "query-0", PerfCounterQuery(), cfg, [] { return Result<sqldb::DB*>(nullptr); },
      [client](sqldb::DB*, const std::string&) { return client; }, component::CreateSettings{}, 1);
  if (s.Start(Context::Background())) {
    state.SkipWithError("cannot start");
    return;
  }
  client->next = rows;
  (void)s.ScrapeMetrics(Context::Background());  // the rates' first samples
  for (auto _ : state) {
    state.PauseTiming();
    client->next = rows;
    state.ResumeTiming();
    scraper::Scraped<tmetric::Metrics> got = s.ScrapeMetrics(Context::Background());
    if (got.err || got.data.DataPointCount() != static_cast<int>(n)) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(got);
    state.PauseTiming();
    got = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RunDirect(benchmark::State& state, bool merging_only) {
  const std::vector<Row> rows = MakeRows(merging_only);
  const tcommon::Timestamp start = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
  for (auto _ : state) {
    const tcommon::Timestamp now = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
    tmetric::Metrics md = tmetric::NewMetrics();
    for (const Row& row : rows) {
      tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
      tcommon::Map attrs = rm.Resource().Attributes();
      attrs.PutStr("host.name", "db.example");
      attrs.PutStr("server.address", "db.example");
      attrs.PutInt("server.port", 1433);
      attrs.PutStr("service.instance.id", "db.example:1433");
      attrs.PutStr("sqlserver.database.name", row.at("instance"));
      tmetric::Metric m = rm.ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
      const std::string& counter = row.at("counter");
      const CounterDef* def = nullptr;
      for (const CounterDef& c : kCounters) {
        if (counter == c.counter) def = &c;
      }
      m.SetName(def->metric);
      tmetric::NumberDataPoint dp = m.SetEmptyGauge().DataPoints().AppendEmpty();
      dp.SetStartTimestamp(start);
      dp.SetTimestamp(now);
      const std::string& v = row.at("value");
      double d = 0;
      std::from_chars(v.data(), v.data() + v.size(), d);
      dp.SetDoubleValue(d);
      if (def->merging) dp.Attributes().PutStr("page.pool", "cache");
    }
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows.size()));
}

void BM_Recorder(benchmark::State& state) { RunRecorder(state, false); }
void BM_DirectLoop(benchmark::State& state) { RunDirect(state, false); }
void BM_MergingRecorder(benchmark::State& state) { RunRecorder(state, true); }
void BM_MergingDirectLoop(benchmark::State& state) { RunDirect(state, true); }
BENCHMARK(BM_Recorder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergingRecorder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MergingDirectLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
